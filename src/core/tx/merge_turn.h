// A commit's turn at the shared delta (MergeOrder, core/delta/
// unmerged_commits.h). Commits sharing a group write wake in any order, and
// so may commits that write the log themselves; merged out of order, a
// later commit's changes would lie beneath an earlier one's in memory but
// above them in the log (a property's last value, a node deleted after an
// edge was added at it), and reads would change at the next open.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/db/db_state.h"

namespace morvid {

class MergeTurn {
 public:
  explicit MergeTurn(DbState& db) : order_(db.graph.merge_order) {}
  // A commit numbered and never merged (its write failed) still passes its
  // turn on, once the commits before it have had theirs.
  ~MergeTurn();
  MergeTurn(const MergeTurn&) = delete;
  MergeTurn& operator=(const MergeTurn&) = delete;

  // Numbers the commit; under the commit mutex, once its Commit record is
  // cached.
  void take();
  // Runs `merge` once the commits numbered before have merged or given up,
  // on this thread or on the one merging in turn: the first thread whose
  // turn comes runs every queued merge after its own, in order, so that a
  // group's followers are not woken one after another. Returns once it ran.
  // The wait lets the embedding program's other threads run and does not
  // end on a signal: it lasts as long as work already under way. Hold no
  // lock of the core; `merge` must not fail and takes no lock held here.
  void merge(const std::function<void()>& merge);

 private:
  MergeOrder& order_;
  std::optional<uint32_t> number_;
};

}  // namespace morvid
