#include "engine/integrity.h"

#include <algorithm>
#include <optional>
#include <tuple>

#include "core/snapshot/node_id_check.h"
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

bool triple_less(const EdgeTriple& a, const EdgeTriple& b) {
  return std::tie(a.src, a.etype, a.dst) < std::tie(b.src, b.etype, b.dst);
}

bool triple_in(const std::vector<EdgeTriple>& sorted, const EdgeTriple& e) {
  return std::binary_search(sorted.begin(), sorted.end(), e, triple_less);
}

// An edge is stored twice, from its source and into its destination (the
// snapshot keeps separate in-edge sections): each listed edge must be an
// in-edge of its destination, and each in-edge of a node an edge listed
// from its source. Reported in the order found: the listed edges in list
// order, then the in-edges by node in list order. A listed edge with a
// missing end was reported already and is not compared.
void compare_in_edges_with_out_edges(const GraphView& v, const std::vector<uint64_t>& nodes,
                                     const std::vector<EdgeTriple>& edges, const std::vector<bool>& ends_exist,
                                     CheckReport& report) {
  std::vector<EdgeTriple> in;
  std::vector<AdjEntry> adjacency;
  for (uint64_t n : nodes) {
    if (v.mvcc) v.mvcc->note_neighbors_in(n, std::nullopt);
    in_edges_into(v, n, adjacency);
    for (const AdjEntry& a : adjacency) in.push_back(EdgeTriple{a.node, a.etype, n});
  }
  std::vector<EdgeTriple> out = edges;
  std::sort(out.begin(), out.end(), triple_less);
  std::vector<EdgeTriple> in_sorted = in;
  std::sort(in_sorted.begin(), in_sorted.end(), triple_less);
  for (size_t i = 0; i < edges.size(); ++i) {
    const EdgeTriple& e = edges[i];
    if (ends_exist[i] && !triple_in(in_sorted, e)) {
      report.errors.push_back("Edge inconsistency: edge " + edge_text(e) + " listed but not found via in-edges");
    }
  }
  for (const EdgeTriple& e : in) {
    if (!triple_in(out, e)) {
      report.errors.push_back("Edge inconsistency: edge " + edge_text(e) + " found via in-edges but not listed");
    }
  }
}

}  // namespace

CheckReport check_database(SingleFileDB& db) {
  // Looked up before the check's view is held: the lookup takes the locks
  // that view holds.
  const std::vector<NodeVectorKey> stray_vectors = db.vectors_without_node();
  // One read view for the whole check: its listings and its existence tests
  // see the same state (under MVCC, the caller's snapshot).
  const ReadView view = db.read_view();
  const GraphView& v = view;
  CheckReport report;
  // A slot whose id does not find it holds no node for any read, so the
  // listings below cannot see the loss: the snapshot says it itself.
  if (v.snapshot) {
    if (auto problem = node_ids_problem(*v.snapshot)) report.errors.push_back(std::move(*problem));
  }
  const std::vector<uint64_t> nodes = list_nodes(v);
  const uint64_t node_total = nodes.size();
  if (node_total == 0) {
    report.warnings.push_back("No nodes in database");
    return report;
  }
  const std::vector<EdgeTriple> edges = list_edges(v);
  std::vector<bool> ends_exist(edges.size(), true);
  for (size_t i = 0; i < edges.size(); ++i) {
    const EdgeTriple& e = edges[i];
    if (!node_found(v, e.src)) {
      report.errors.push_back("Edge references non-existent source node: " + edge_text(e));
      ends_exist[i] = false;
    }
    if (!node_found(v, e.dst)) {
      report.errors.push_back("Edge references non-existent destination node: " + edge_text(e));
      ends_exist[i] = false;
    }
  }
  for (const EdgeTriple& e : edges) {
    if (!edge_found(v, e)) {
      report.errors.push_back("Edge inconsistency: edge " + edge_text(e) + " listed but not found via edge_exists");
    }
  }
  compare_in_edges_with_out_edges(v, nodes, edges, ends_exist, report);
  for (const NodeVectorKey& at : stray_vectors) {
    report.errors.push_back("Vector of non-existent node: node " + std::to_string(at.node) + ", property key " +
                            std::to_string(at.propkey));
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
