/*
 * Answers questions about the epoch starts a manifest records, keeping no state: each function
 * scans `m.epoch_starts` in full, picks a start by epoch number and compares log positions against
 * it. `comes_next` and `history_goes_past` lean on the latest start to decide where the history
 * continues, and `start_text` turns a start into words for messages.
 */
#include "replication/epoch_history.h"

namespace morvid {
namespace {

// The latest start of an epoch after `after` and up to `upto`.
const EpochStart* latest_start_between(const ReplicationManifest& m, uint64_t after, uint64_t upto) {
  // The starts are not assumed sorted: the loop keeps the highest epoch in (after, upto]; with
  // starts at epochs 2 and 4, after 1 and upto 5 give epoch 4.
  const EpochStart* latest = nullptr;
  for (const EpochStart& s : m.epoch_starts) {
    if (s.epoch > after && s.epoch <= upto && (!latest || s.epoch > latest->epoch)) latest = &s;
  }
  return latest;
}

std::string pos_text(LogPosition p) { return std::to_string(p.epoch) + ":" + std::to_string(p.log_index); }

}  // namespace

const EpochStart* superseding_start(const ReplicationManifest& m, LogPosition at) {
  for (const EpochStart& s : m.epoch_starts) {
    // A start that follows none holds an empty optional, which compares below every position, so
    // it supersedes any frame of an earlier epoch.
    if (s.epoch > at.epoch && s.follows < at) return &s;
  }
  return nullptr;
}

bool comes_next(const ReplicationManifest& m, LogPosition last, LogPosition next) {
  if (next.epoch > last.epoch) {
    if (const EpochStart* s = latest_start_between(m, last.epoch, next.epoch)) {
      // With such a start, only its own first frame comes next, and only when the start follows
      // `last` exactly.
      return s->follows == last && next.log_index == s->first_log_index;
    }
  }
  // The guard keeps the index from wrapping past UINT64_MAX; from 3:7, index 8 passes and index 9
  // does not.
  return next.log_index <= (last.log_index == UINT64_MAX ? last.log_index : last.log_index + 1);
}

std::string start_text(const EpochStart& s) {
  const std::string epoch = "epoch " + std::to_string(s.epoch);
  if (!s.follows) return epoch + " begins a new history on data no earlier position holds";
  if (*s.follows == LogPosition{}) return epoch + " begins at an empty database";
  // Index 0 names no frame: the history as it stood when that epoch began.
  if (s.follows->log_index == 0) {
    return epoch + " follows the start of epoch " + std::to_string(s.follows->epoch) + ", before its first frame";
  }
  return epoch + " follows " + pos_text(*s.follows);
}

const EpochStart* last_start(const ReplicationManifest& m) {
  const EpochStart* last = nullptr;
  for (const EpochStart& s : m.epoch_starts) {
    // Starts recorded above the manifest's current epoch are ignored.
    if (s.epoch <= m.epoch && (!last || s.epoch > last->epoch)) last = &s;
  }
  return last;
}

const EpochStart* start_with_no_frame(const ReplicationManifest& m) {
  const EpochStart* s = last_start(m);
  // Example: first_log_index 11 with head_log_index 10 means no frame came after that start.
  return s && m.head_log_index < s->first_log_index ? s : nullptr;
}

bool history_goes_past(const ReplicationManifest& m, LogPosition applied) {
  // No frame since the latest start: the history ends where it began.
  if (const EpochStart* s = start_with_no_frame(m)) return applied < s->follows;
  return applied.log_index < m.head_log_index;
}

}  // namespace morvid
