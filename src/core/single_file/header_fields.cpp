#include "core/single_file/header_fields.h"

#include <cstdio>
#include <string>

#include "util/limits.h"

namespace morvid {
namespace {

// Refused in strict; in salvage `repair` is applied and the open goes on.
template <typename Repair>
Status impossible(bool salvage, DbError::Kind kind, const std::string& problem, const char* read_as, Repair repair) {
  if (!salvage) return fail(kind, problem);
  std::fprintf(stderr, "Warning: %s; %s\n", problem.c_str(), read_as);
  repair();
  return {};
}

}  // namespace

Status check_header_fields(DbHeader& h, bool salvage) {
  if (h.log_start_page != 1) {
    MORVID_TRY(impossible(salvage, DbError::Kind::InvalidWal,
                          "log start page " + std::to_string(h.log_start_page) +
                              " is not page 1, where the log region begins",
                          "read as 1", [&] { h.log_start_page = 1; }));
  }
  if (h.log_base_txid > h.next_txid) {
    MORVID_TRY(impossible(salvage, DbError::Kind::InvalidWal,
                          "log base txid " + std::to_string(h.log_base_txid) + " is above the next txid " +
                              std::to_string(h.next_txid),
                          "ignored", [&] { h.log_base_txid = 0; }));
  } else if (h.log_base_txid != 0 && h.log_base_txid == h.next_txid && h.next_txid != UINT64_MAX && h.head != h.tail) {
    // Every logged record's txid lies in [base txid, next txid) (the counter
    // stops at its last value, which it then hands out again).
    MORVID_TRY(impossible(salvage, DbError::Kind::InvalidWal,
                          "log base txid " + std::to_string(h.log_base_txid) +
                              " is not below the next txid " + std::to_string(h.next_txid) +
                              " while the log holds records",
                          "ignored", [&] { h.log_base_txid = 0; }));
  }
  const uint64_t log_bytes = h.log_page_count > UINT64_MAX / h.page_size ? UINT64_MAX : h.log_page_count * h.page_size;
  if (h.log_synced_head > log_bytes) {
    MORVID_TRY(impossible(salvage, DbError::Kind::InvalidWal,
                          "log synced head " + std::to_string(h.log_synced_head) + " lies beyond the log region of " +
                              std::to_string(log_bytes) + " bytes",
                          "ignored", [&] { h.log_synced_head = 0; }));
  }
  if (h.max_node_id > kMaxNodeId) {
    MORVID_TRY(impossible(salvage, DbError::Kind::InvalidSnapshot,
                          "max node id " + std::to_string(h.max_node_id) + " lies beyond the node id range (at most " +
                              std::to_string(kMaxNodeId) + ")",
                          "ignored", [&] { h.max_node_id = 0; }));
  }
  if (h.secondary_active > 1) {
    // Any other value would read as a redirected log whose secondary area no
    // interrupted checkpoint left behind: writes would go there, or fail.
    MORVID_TRY(impossible(salvage, DbError::Kind::InvalidWal,
                          "secondary_active " + std::to_string(h.secondary_active) + " (offset " +
                              std::to_string(kHeaderSecondaryActiveOffset) + ") is neither 0 nor 1",
                          "read as an interrupted background checkpoint", [&] {
                            h.secondary_active = 1;
                            h.background_checkpoint = 1;
                          }));
  }
  // Epochs past what a replica can follow: a log going on from them would
  // hand out tokens no replica takes.
  const auto past_last_epoch = [](const char* field, uint64_t epoch, size_t offset) {
    return beyond_last_epoch(std::string(field) + " " + std::to_string(epoch) + " (offset " +
                             std::to_string(offset) + ")");
  };
  if (h.primary_epoch > kMaxReplicationEpoch) {
    MORVID_TRY(impossible(salvage, DbError::Kind::InvalidReplication,
                          past_last_epoch("primary position epoch", h.primary_epoch, kHeaderPrimaryEpochOffset),
                          "ignored", [&] {
                            h.primary_epoch = 0;
                            h.primary_log_index = 0;
                          }));
  }
  if (h.primary_epoch_reached > kMaxReplicationEpoch) {
    MORVID_TRY(impossible(salvage, DbError::Kind::InvalidReplication,
                          past_last_epoch("recorded primary epoch", h.primary_epoch_reached,
                                          kHeaderEpochReachedOffset),
                          "ignored", [&] {
                            h.primary_epoch_reached = 0;
                            h.primary_epoch_flags = 0;
                          }));
  }
  if (auto problem = snapshot_pages_problem(h)) {
    const DbError error = DbError::make(DbError::Kind::InvalidSnapshot, std::move(*problem));
    if (!salvage) return fail(error);
    // Salvage goes on without it, as without any snapshot that does not parse.
    std::fprintf(stderr, "Warning: Failed to parse snapshot: %s\n", error.message().c_str());
    h.snapshot_start_page = 0;
    h.snapshot_page_count = 0;
  }
  return {};
}

}  // namespace morvid
