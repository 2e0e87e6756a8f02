// Garbage-collection settings and counters, and how one collector pass
// decides what to keep.
//
// A pass fixes its rule under the TxManager lock alone (briefly): the horizon
// (the oldest of the read clock, every Active start and every commit inside
// the retention window), the Active starts and the read clock. It then thins
// the chains in batches under the version-store lock, releasing it between
// batches, so begins and commits wait for at most one batch. The rule stays
// valid while commits continue: a transaction that begins later starts at or
// above the read clock the rule was built with, and versions committed later
// are at or above it too, which the rule keeps.
#pragma once

#include <cstdint>

#include "core/mvcc/tx_manager.h"
#include "core/mvcc/version_chain.h"

namespace morvid {

struct MvccGcState {
  uint64_t gc_interval_ms = 5000;
  uint64_t retention_ms = 60000;
  uint64_t max_chain_depth = 10;
  uint64_t versions_pruned = 0;  // statistics "versions_pruned"
  uint64_t gc_runs = 0;          // statistics "gc_runs"
  uint64_t last_gc_time = 0;     // wall-clock ms at the end of the last pass
};

// Items treated per hold of the version-store lock.
inline constexpr size_t kGcBatchItems = 512;
// The collector never sleeps less than this between passes (an interval of 0
// would otherwise run passes back to back).
inline constexpr uint64_t kGcMinIntervalMs = 10;
// ...nor waits longer than this at once (about a century): a longer wait
// would overflow the clock's arithmetic and return at once.
inline constexpr uint64_t kGcMaxIntervalMs = uint64_t{100} * 365 * 24 * 3600 * 1000;

// The rule of one pass, built under the TxManager lock at wall-clock `now_ms`.
// Also drops the TxManager's committed records and commit times below the
// horizon.
PruneRule build_prune_rule(TxManager& tx, const MvccGcState& gc, uint64_t now_ms);

}  // namespace morvid
