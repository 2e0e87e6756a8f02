// A commit's turn at the shared delta (MergeOrder, core/db/merge_order.h).
// Commits sharing a group write wake in any order, and so may commits that
// write the log themselves; merged out of order, a later commit's changes
// would lie beneath an earlier one's in memory but above them in the log (a
// property's last value, a node deleted after an edge was added at it), and
// reads would change at the next open.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/db/db_state.h"

namespace morvid {

class MergeTurn {
 public:
  // Whether a queued merge may run: unknown yet (nullopt), left out (false:
  // its commit failed) or run (true).
  using Ready = std::function<std::optional<bool>()>;

  explicit MergeTurn(DbState& db) : order_(db.graph.merge_order) {}
  // A commit numbered and never merged (its write failed) still passes its
  // turn on, once the commits before it have had theirs.
  ~MergeTurn();
  MergeTurn(const MergeTurn&) = delete;
  MergeTurn& operator=(const MergeTurn&) = delete;

  // Numbers the commit; under the commit mutex, once its Commit record is
  // cached.
  void take();
  // Queues `merge` before the commit knows whether it may merge (its group
  // write may still be under way): whichever thread merges in turn runs it
  // once the commits numbered before it have merged and `ready` tells, so
  // that the thread whose write covered a group merges the group before its
  // members wake. `ready` is asked under the merge order's lock, which is
  // taken under no lock of the core; both must outlive finish().
  void queue(const std::function<void()>& merge, const Ready& ready);
  // Returns once the queued merge ran or was left out: on this thread, which
  // then runs the later ones that may run too, in order, or on the one
  // merging in turn. The wait lets the embedding program's other threads run
  // and does not end on a signal: it lasts as long as work already under
  // way. Hold no lock of the core; a merge must not fail and takes no lock
  // held here. Passes the point "merge.turn" first (platform/
  // blocking_region.h), where a test may hold a commit written and not merged.
  void finish();
  // queue() with a merge that may always run, then finish().
  void merge(const std::function<void()>& merge);

 private:
  MergeOrder& order_;
  std::optional<uint32_t> number_;  // taken, not queued yet
  MergeOrder::Job job_;
  bool queued_ = false;             // queued, not finished yet
};

}  // namespace morvid
