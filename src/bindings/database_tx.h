// Database methods of transactions: begin, begin_bulk, commit, rollback,
// has_transaction, commit_with_token. Transactions belong to the calling
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bindings/database.h"

namespace morvid::py::methods {

PyResult<int64_t> begin(const Database& db, std::optional<bool> read_only);
PyResult<int64_t> begin_bulk(const Database& db);
PyStatus commit(const Database& db);
PyStatus rollback(const Database& db);
PyResult<bool> has_transaction(const Database& db);
// The commit token as "epoch:log_index" (only a replication primary has one).
PyResult<std::optional<std::string>> commit_with_token(const Database& db);

}  // namespace morvid::py::methods
