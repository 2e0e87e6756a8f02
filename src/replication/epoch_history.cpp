#include "replication/epoch_history.h"

namespace morvid {
namespace {

const EpochStart* start_of(const ReplicationManifest& m, uint64_t epoch) {
  for (const EpochStart& s : m.epoch_starts) {
    if (s.epoch == epoch) return &s;
  }
  return nullptr;
}

// The start of the latest epoch at or before `head`'s that records one,
// when no frame came after it: `head`'s index, the last one handed out, lies
// below its first. The epochs after it (promotions, which record no start)
// hold no frame either, and the history still ends where it began.
const EpochStart* start_with_no_frame(const ReplicationManifest& m, LogPosition head) {
  const EpochStart* latest = nullptr;
  for (const EpochStart& s : m.epoch_starts) {
    if (s.epoch <= head.epoch && (!latest || s.epoch > latest->epoch)) latest = &s;
  }
  return latest && head.log_index < latest->first_log_index ? latest : nullptr;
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

LogPosition history_end(const ReplicationManifest& m, LogPosition head) {
  const EpochStart* s = start_with_no_frame(m, head);
  return s ? s->follows : head;
}

const EpochStart* last_start(const ReplicationManifest& m) {
  const EpochStart* last = nullptr;
  for (const EpochStart& s : m.epoch_starts) {
    if (s.epoch <= m.epoch && (!last || s.epoch > last->epoch)) last = &s;
  }
  return last;
}

bool history_goes_past(const ReplicationManifest& m, LogPosition applied) {
  // No frame since the last start: the history ends where it began.
  if (const EpochStart* s = start_with_no_frame(m, {m.epoch, m.head_log_index})) return applied < s->follows;
  return applied.log_index < m.head_log_index;
}

}  // namespace morvid
