// The calling thread's read view of an open database for the graph queries
// (api/): its own transaction's delta, the shared delta and the snapshot,
// held for as long as the view lives (the shared delta by reference, the
// others under their locks), and the database's ListingIndex with the
// change counters that keep its cached orders honest.
//
// Lock order (core/db/db_state.h, reads): the transaction's mutex,
// then the delta lock (read), then the snapshot lock (read), then under MVCC
// the version-store lock; the delta lock goes once they are all taken, so
// commits go on while the view lives (without MVCC). A ReadView must be gone
// before the same thread writes, commits, checkpoints or takes the delta
// lock: those take the same locks, and a checkpoint's switch may hold the
// delta (write) while it waits for the snapshot the view holds.
//
// Under MVCC the view carries the reader context (core/mvcc/read_context.h),
// fixed first: the transaction's {txid, start stamp}, or id 0 and the read
// clock (TxManager lock, briefly). The version store is locked after the
// delta and snapshot, as commit takes it after the delta (write) while it
// records versions: a reader holding the version store while waiting for the
// delta would deadlock against such a commit. When the view ends, the read
// keys its queries noted join the transaction's read set, after the version
// store, snapshot and delta locks are released.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/db/tx_state.h"
#include "core/mvcc/read_context.h"
#include "core/view/graph_view.h"
#include "core/view/listing_index.h"

namespace morvid {

struct DbState;
struct GraphState;
class MvccManager;

// Per-database state of the read views: the listing index, whose cached
// orders follow the database's layer versions (DbState::versions).
struct ReadViewState {
  ListingIndex index;
};

// How a view holds the shared delta. A query's view holds it by reference,
// so that commits go on while the query runs. A point read's view holds the
// delta lock (read) for its few reads instead: a commit waits no longer
// than those take, and the view costs no reference count and no snapshot
// lock (the snapshot is replaced only under the delta lock too), which a
// read otherwise as short as a lookup would notice.
enum class ViewLength : uint8_t { Query, Point };

// Building one costs a thread-map lookup and the three locks (and, for a
// query, a reference count); it allocates nothing.
class ReadView {
 public:
  // The calling thread's view: its transaction's changes included.
  explicit ReadView(DbState& db, ViewLength length = ViewLength::Query);
  // The same for a caller that has already found the calling thread's
  // transaction (`tx`, null without one).
  ReadView(DbState& db, TxHandle tx, ViewLength length);
  ~ReadView();
  ReadView(const ReadView&) = delete;
  ReadView& operator=(const ReadView&) = delete;

  const GraphView& view() const { return view_; }
  operator const GraphView&() const { return view_; }
  // Drops the read keys noted so far: what a refused write looked at joins
  // no read set.
  void forget_reads() { mvcc_.reads.clear(); }

 private:
  TxHandle tx_;
  const GraphState* graph_;
  std::unique_lock<std::mutex> tx_lock_;
  std::shared_ptr<const SharedDelta> shared_;  // a query's
  std::shared_lock<std::shared_mutex> delta_lock_;  // a point read's
  std::shared_lock<std::shared_mutex> snapshot_lock_;
  std::unique_lock<std::mutex> versions_lock_;
  MvccManager* recorder_ = nullptr;  // set when the reads join a read set
  MvccReadContext mvcc_;
  GraphView view_;
};

}  // namespace morvid
