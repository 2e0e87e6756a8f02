// Database methods of replication: wait_for_token, the two status
// dictionaries, a primary's maintenance (promotion, replica progress
// reports, retention) and transport exports, and a replica's catch-up,
// bootstrap and reseed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "bindings/call.h"
#include "bindings/database.h"

namespace morvid::py::methods {

// Returns True once the engine has observed the token, False when timeout_ms runs out first; a
// negative timeout or an unparsable token raises.
PyResult<bool> wait_for_token(const Database& db, std::string_view token, int64_t timeout_ms);
// A status dict when the database is opened as primary, otherwise None, never an error.
PyResult<PyRef> primary_replication_status(const Database& db);
PyResult<PyRef> replica_replication_status(const Database& db);
// Returns the epoch value from the promotion as int64_t; fails unless the role is primary.
PyResult<int64_t> primary_promote_to_next_epoch(const Database& db);
// Negative epoch or applied_log_index raises before the engine is reached.
PyStatus primary_report_replica_progress(const Database& db, std::string_view replica_id, int64_t epoch,
                                         int64_t applied_log_index);
PyResult<std::tuple<int64_t, int64_t>> primary_run_retention(const Database& db);
// include_data is false unless given.
PyResult<std::string> export_replication_snapshot_transport_json(const Database& db, Defaulted<bool, false> include_data);
// max_frames and max_bytes must each be at least 1; without a cursor the export gets nullopt.
PyResult<std::string> export_replication_log_transport_json(const Database& db, std::optional<std::string> cursor,
                                                            Defaulted<int64_t, 128> max_frames,
                                                            Defaulted<int64_t, 1048576> max_bytes,
                                                            Defaulted<bool, true> include_payload);
// Shares one body with replica_reseed_from_snapshot; only the error message differs.
PyStatus replica_bootstrap_from_snapshot(const Database& db);
// max_frames may be zero but not negative; returns the count reported by the core.
PyResult<uint64_t> replica_catch_up_once(const Database& db, int64_t max_frames);
PyStatus replica_reseed_from_snapshot(const Database& db);

}  // namespace morvid::py::methods

namespace morvid::py {

// The module functions of the transport exports (the same bodies).
PyResult<std::string> collect_replication_snapshot_transport_json(const Shared<Database>& db,
                                                                  Defaulted<bool, false> include_data);
// Forwards to the method with the same defaults: 128 frames, 1048576 bytes, payload included.
PyResult<std::string> collect_replication_log_transport_json(const Shared<Database>& db,
                                                             std::optional<std::string> cursor,
                                                             Defaulted<int64_t, 128> max_frames,
                                                             Defaulted<int64_t, 1048576> max_bytes,
                                                             Defaulted<bool, true> include_payload);

}  // namespace morvid::py
