#include "replication/epoch_history.h"

namespace morvid {
namespace {

const EpochStart* start_of(const ReplicationManifest& m, uint64_t epoch) {
  for (const EpochStart& s : m.epoch_starts) {
    if (s.epoch == epoch) return &s;
  }
  return nullptr;
}

}  // namespace

const EpochStart* superseding_start(const ReplicationManifest& m, LogPosition at) {
  for (const EpochStart& s : m.epoch_starts) {
    if (s.epoch > at.epoch && s.follows < at) return &s;
  }
  return nullptr;
}

bool comes_next(const ReplicationManifest& m, LogPosition last, LogPosition next) {
  if (next.epoch > last.epoch) {
    if (const EpochStart* s = start_of(m, next.epoch)) {
      return s->follows == last && next.log_index == s->first_log_index;
    }
  }
  return next.log_index <= (last.log_index == UINT64_MAX ? last.log_index : last.log_index + 1);
}

const EpochStart* last_start(const ReplicationManifest& m) {
  const EpochStart* last = nullptr;
  for (const EpochStart& s : m.epoch_starts) {
    if (s.epoch <= m.epoch && (!last || s.epoch > last->epoch)) last = &s;
  }
  return last;
}

const EpochStart* start_with_no_frame(const ReplicationManifest& m) {
  const EpochStart* s = last_start(m);
  return s && m.head_log_index < s->first_log_index ? s : nullptr;
}

bool history_goes_past(const ReplicationManifest& m, LogPosition applied) {
  // No frame since the latest start: the history ends where it began.
  if (const EpochStart* s = start_with_no_frame(m)) return applied < s->follows;
  return applied.log_index < m.head_log_index;
}

}  // namespace morvid
