/*
 * Wraps the core's transaction calls for Python: each runs inside with_core, turns a failed Result
 * into a raised database error with a prefix naming the step, and converts unsigned ids and token
 * fields to their Python form.
 */
#include "bindings/database_tx.h"

#include "bindings/repr_text.h"

namespace morvid::py::methods {

PyResult<int64_t> begin(const Database& db, std::optional<bool> read_only) {
  return with_core(db, [&](SingleFileDB& core) -> PyResult<int64_t> {
    // A plain begin passes false as the second flag; read_only defaults to false when not given.
    Result<uint64_t> txid = core.begin_tx(read_only.value_or(false), false);
    if (!txid) return raise_db_error("Failed to begin transaction: {}", txid.error());
    return static_cast<int64_t>(*txid);
  });
}

PyResult<int64_t> begin_bulk(const Database& db) {
  return with_core(db, [&](SingleFileDB& core) -> PyResult<int64_t> {
    // The same core call as begin, but never read-only and with the second flag set.
    Result<uint64_t> txid = core.begin_tx(false, true);
    if (!txid) return raise_db_error("Failed to begin bulk transaction: {}", txid.error());
    return static_cast<int64_t>(*txid);
  });
}

PyStatus commit(const Database& db) {
  return with_core(db, [&](SingleFileDB& core) -> PyStatus {
    Result<std::optional<CommitToken>> token = core.commit_tx();
    // A successful commit's token is dropped here; commit_with_token is the variant that returns
    // it.
    if (!token) return raise_db_error("Failed to commit: {}", token.error());
    return {};
  });
}

PyStatus rollback(const Database& db) {
  return with_core(db, [&](SingleFileDB& core) { return db_result(core.rollback_tx(), "Failed to rollback: {}"); });
}

PyResult<bool> has_transaction(const Database& db) {
  return with_core(db, [&](SingleFileDB& core) -> PyResult<bool> { return core.has_transaction(); });
}

PyResult<std::optional<std::string>> commit_with_token(const Database& db) {
  PyResult<std::optional<CommitToken>> token = with_core(db, [&](SingleFileDB& core) {
    return db_result(core.commit_tx(), "Failed to commit: {}");
  });
  if (!token) return error_set();
  if (!*token) return std::optional<std::string>();
  // Example: a token with epoch 3 and log_index 42 becomes "3:42".
  return std::optional<std::string>(fill("{}:{}", plain((*token)->epoch), plain((*token)->log_index)));
}

}  // namespace morvid::py::methods
