// Database methods of replication: wait_for_token, the two status
// dictionaries, and a primary's maintenance (promotion, replica progress
// reports, retention).
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>

#include "bindings/call.h"
#include "bindings/database.h"

namespace morvid::py::methods {

PyResult<bool> wait_for_token(const Database& db, std::string_view token, int64_t timeout_ms);
PyResult<PyRef> primary_replication_status(const Database& db);
PyResult<PyRef> replica_replication_status(const Database& db);
PyResult<int64_t> primary_promote_to_next_epoch(const Database& db);
PyStatus primary_report_replica_progress(const Database& db, std::string_view replica_id, int64_t epoch,
                                         int64_t applied_log_index);
PyResult<std::tuple<int64_t, int64_t>> primary_run_retention(const Database& db);

}  // namespace morvid::py::methods
