// The graph queries' view (api/read_view.h) of the calling thread, built over
// an open database with the locks it needs held for as long as it lives:
// the thread's transaction mutex, the delta (read) and snapshot (read)
// locks, and under MVCC the version-store lock, taken after them, as commit
// takes it after the delta (write) while it records versions; a reader that
// held the version store while waiting for the delta would deadlock against
// such a commit. The reader context is fixed first: the transaction's {txid,
// start stamp}, or id 0 and the read clock (TxManager lock, briefly).
//
// When it ends, the read keys the queries noted join the transaction's read
// set, after the version store, snapshot and delta locks are released.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "api/mvcc_context.h"
#include "api/read_view.h"
#include "core/single_file/db_state.h"

namespace morvid {

class QueryView {
 public:
  explicit QueryView(DbState& db);
  ~QueryView();
  QueryView(const QueryView&) = delete;
  QueryView& operator=(const QueryView&) = delete;

  const GraphView& view() const { return view_; }

 private:
  TxHandle tx_;
  std::unique_lock<std::mutex> tx_lock_;
  MvccManager* recorder_ = nullptr;
  MvccReadContext mvcc_;
  std::shared_lock<std::shared_mutex> delta_;
  std::shared_lock<std::shared_mutex> snapshot_;
  std::unique_lock<std::mutex> versions_;
  GraphView view_;
};

}  // namespace morvid
