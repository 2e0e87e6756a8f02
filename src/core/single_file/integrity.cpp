/*
 * Checks a database's consistency through its read API and returns the problems as text, split
 * into errors and warnings. Every listed edge must have existing endpoints and must be found again
 * by the existence check, and the node count from counting must match the listing. Each with_view
 * call takes its locks afresh, so a commit between two reads can make later figures differ from
 * earlier ones.
 */
#include "core/single_file/integrity.h"

#include <mutex>
#include <shared_mutex>

#include "api/edge_reads.h"
#include "api/node_reads.h"
#include "core/single_file/db_state.h"
#include "core/tx/tx_access.h"

namespace morvid {
namespace {

// Runs `read(view)` over the calling thread's view, under the read locks.
template <typename F>
auto with_view(DbState& db, F&& read) {
  // A thread inside a transaction reads its own uncommitted delta; holding that transaction's
  // mutex keeps the delta from changing under the read.
  TxHandle tx = find_current_tx(db);
  std::unique_lock<std::mutex> tx_lock;
  if (tx) tx_lock = std::unique_lock(tx->mutex);
  // The shared locks let readers run together while writers to the shared delta or the snapshot
  // wait.
  std::shared_lock delta(db.delta_mutex);
  std::shared_lock snapshot(db.snapshot_mutex);
  const GraphView view{.snapshot = db.snapshot.get(), .shared = &db.delta, .tx = tx ? &tx->delta : nullptr};
  return read(view);
}

std::string edge_text(const EdgeTriple& e) {
  return std::to_string(e.src) + " -[" + std::to_string(e.etype) + "]-> " + std::to_string(e.dst);
}

}  // namespace

CheckReport check_database(SingleFileDB& db) {
  DbState& state = db.state();
  CheckReport report;
  const uint64_t node_total = with_view(state, [](const GraphView& v) { return list_nodes(v).size(); });
  // An empty database ends the check at once with one warning, so no edges are listed.
  if (node_total == 0) {
    report.warnings.push_back("No nodes in database");
    return report;
  }
  // The edge list is taken once and walked twice: once for endpoints and once for existence.
  const std::vector<EdgeTriple> edges = with_view(state, [](const GraphView& v) { return list_edges(v); });
  for (const EdgeTriple& e : edges) {
    // Each missing endpoint adds its own error, so an edge whose two ends are both missing is
    // reported twice.
    if (!db.tx_node_exists(e.src)) {
      report.errors.push_back("Edge references non-existent source node: " + edge_text(e));
    }
    if (!db.tx_node_exists(e.dst)) {
      report.errors.push_back("Edge references non-existent destination node: " + edge_text(e));
    }
  }
  for (const EdgeTriple& e : edges) {
    if (!db.tx_edge_exists(e.src, e.etype, e.dst)) {
      report.errors.push_back("Edge inconsistency: edge " + edge_text(e) + " listed but not found via edge_exists");
    }
  }
  const uint64_t counted = with_view(state, [](const GraphView& v) { return count_nodes(v); });
  // A mismatch here is only a warning, and the report still returns without errors from it.
  if (counted != node_total) {
    report.warnings.push_back("Node count mismatch: list_nodes returned " + std::to_string(node_total) +
                              " but count_nodes returned " + std::to_string(counted));
  }
  const uint64_t edge_total = with_view(state, [](const GraphView& v) { return list_edges(v).size(); });
  if (edge_total != edges.size()) {
    report.warnings.push_back("Edge count mismatch: list_edges returned " + std::to_string(edges.size()) +
                              " but count_edges returned " + std::to_string(edge_total));
  }
  return report;
}

}  // namespace morvid
