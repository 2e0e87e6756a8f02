/*
 * Registers Edge and FullEdge with the Python class machinery. Each class_def specialization
 * builds its ClassDef once, with a positional constructor, one field per member, value equality
 * and a repr, and returns that same definition on every later call.
 */
#include "bindings/types/edges.h"

#include "bindings/class_builder.h"
#include "bindings/repr_text.h"

namespace morvid::py {
namespace {

// Two Edge objects are equal exactly when both etype and node_id match.
bool edge_equal(const Edge& a, const Edge& b) { return a.etype == b.etype && a.node_id == b.node_id; }

std::string edge_repr(const Edge& e) { return fill("Edge(etype={}, node_id={})", plain(e.etype), plain(e.node_id)); }

bool full_edge_equal(const FullEdge& a, const FullEdge& b) {
  return a.src == b.src && a.etype == b.etype && a.dst == b.dst;
}

std::string full_edge_repr(const FullEdge& e) {
  return fill("FullEdge(src={}, etype={}, dst={})", plain(e.src), plain(e.etype), plain(e.dst));
}

}  // namespace

template <>
ClassDef& class_def<Edge>() {
  // The function-local static is initialised on the first call only, and later calls return the
  // same definition. The constructor's argument names must stay in the order of record_of's
  // members.
  static ClassDef& def =
      ClassBuilder<Edge>("Edge", "Edge representation (neighbor style - used for traversal results)")
          .constructor<&record_of<&Edge::etype, &Edge::node_id>>({"etype", "node_id"})
          .field<&Edge::etype>("etype")
          .field<&Edge::node_id>("node_id")
          .equality<&edge_equal>()
          .repr<&edge_repr>()
          .done();
  return def;
}

template <>
ClassDef& class_def<FullEdge>() {
  using E = FullEdge;
  // Same pattern as Edge, with three positional members; equality requires src, etype and dst all
  // to match.
  static ClassDef& def = ClassBuilder<E>("FullEdge", "Full edge representation (src, etype, dst)")
                             .constructor<&record_of<&E::src, &E::etype, &E::dst>>({"src", "etype", "dst"})
                             .field<&E::src>("src")
                             .field<&E::etype>("etype")
                             .field<&E::dst>("dst")
                             .equality<&full_edge_equal>()
                             .repr<&full_edge_repr>()
                             .done();
  return def;
}

}  // namespace morvid::py
