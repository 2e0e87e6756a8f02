#include "engine/integrity.h"

#include "core/tx/read_view.h"
#include "core/view/edge_reads.h"
#include "core/view/node_reads.h"
#include "core/view/version_layer.h"

namespace morvid {
namespace {

std::string edge_text(const EdgeTriple& e) {
  return std::to_string(e.src) + " -[" + std::to_string(e.etype) + "]-> " + std::to_string(e.dst);
}

// The existence tests of the check, noting what they read as the single-item
// reads do, so that under MVCC a check inside a transaction joins its read set.
bool node_found(const GraphView& v, uint64_t n) {
  if (v.mvcc) v.mvcc->note_node(n);
  return node_exists(v, n);
}

bool edge_found(const GraphView& v, const EdgeTriple& e) {
  if (v.mvcc) v.mvcc->note_edge(e.src, e.etype, e.dst);
  return edge_exists(v, e.src, e.etype, e.dst);
}

}  // namespace

CheckReport check_database(SingleFileDB& db) {
  // One read view for the whole check: its listings and its existence tests
  // see the same state (under MVCC, the caller's snapshot).
  const ReadView view = db.read_view();
  const GraphView& v = view;
  CheckReport report;
  const uint64_t node_total = list_nodes(v).size();
  if (node_total == 0) {
    report.warnings.push_back("No nodes in database");
    return report;
  }
  const std::vector<EdgeTriple> edges = list_edges(v);
  for (const EdgeTriple& e : edges) {
    if (!node_found(v, e.src)) {
      report.errors.push_back("Edge references non-existent source node: " + edge_text(e));
    }
    if (!node_found(v, e.dst)) {
      report.errors.push_back("Edge references non-existent destination node: " + edge_text(e));
    }
  }
  for (const EdgeTriple& e : edges) {
    if (!edge_found(v, e)) {
      report.errors.push_back("Edge inconsistency: edge " + edge_text(e) + " listed but not found via edge_exists");
    }
  }
  const uint64_t counted = count_nodes(v);
  if (counted != node_total) {
    report.warnings.push_back("Node count mismatch: list_nodes returned " + std::to_string(node_total) +
                              " but count_nodes returned " + std::to_string(counted));
  }
  const uint64_t edge_total = list_edges(v).size();
  if (edge_total != edges.size()) {
    report.warnings.push_back("Edge count mismatch: list_edges returned " + std::to_string(edges.size()) +
                              " but count_edges returned " + std::to_string(edge_total));
  }
  return report;
}

}  // namespace morvid
