/*
 * Registers the Python classes NodePage, EdgePage and NodePageIterator. Each class is built by one
 * ClassBuilder chain and kept in a function-local static. Both page classes take the same four
 * constructor arguments, expose their fields, report their item count as len and render a
 * count-based repr. Only NodePage is iterable: it hands out a NodePageIterator that walks the ids
 * by position until next returns nullopt.
 */
#include "bindings/types/pages.h"

#include "bindings/call.h"
#include "bindings/class_builder.h"
#include "bindings/repr_text.h"

namespace morvid::py {
namespace {

// Omitting has_more gives false, and dereferencing the Defaulted wrapper yields either that
// default or the passed value. The items vector and the cursor are moved into the page.
NodePage make_node_page(std::vector<int64_t> items, std::optional<std::string> next_cursor,
                        Defaulted<bool, false> has_more, std::optional<int64_t> total) {
  return NodePage{std::move(items), std::move(next_cursor), *has_more, total};
}

EdgePage make_edge_page(std::vector<FullEdge> items, std::optional<std::string> next_cursor,
                        Defaulted<bool, false> has_more, std::optional<int64_t> total) {
  return EdgePage{std::move(items), std::move(next_cursor), *has_more, total};
}

// Both page reprs share this helper. It fills the template's three placeholders with the item
// count, has_more and the debug form of total, so next_cursor and the items themselves never
// appear.
template <class Page>
std::string page_repr(const char* tmpl, const Page& p) {
  return fill(tmpl, plain(p.items.size()), plain(p.has_more), debug(p.total));
}

std::string node_page_repr(const NodePage& p) { return page_repr("NodePage(count={}, has_more={}, total={})", p); }
std::string edge_page_repr(const EdgePage& p) { return page_repr("EdgePage(count={}, has_more={}, total={})", p); }

size_t node_page_len(const NodePage& p) { return p.items.size(); }
size_t edge_page_len(const EdgePage& p) { return p.items.size(); }

// NodePageIterator stores items by value, so the iterator owns its own copy of the ids. Edits made
// to the page's items after iter() don't reach an iterator that is already running.
NodePageIterator node_page_iter(const NodePage& p) { return NodePageIterator{p.items, 0}; }

// Returns each id once, in order, and advances position only on success. Once position reaches the
// size, every further call returns nullopt, and on an empty page the first call already does.
std::optional<int64_t> node_page_iterator_next(NodePageIterator& it) {
  if (it.position >= it.items.size()) return std::nullopt;
  return it.items[it.position++];
}

}  // namespace

template <>
ClassDef& class_def<NodePage>() {
  using P = NodePage;
  // The static reference makes the builder chain run only on the first call; every later call
  // returns the same ClassDef.
  static ClassDef& def =
      ClassBuilder<P>("NodePage", "Page of node IDs (cursor-based pagination)")
          .constructor<&make_node_page>({"items", "next_cursor=None", "has_more=False", "total=None"})
          .field<&P::items>("items")
          .field<&P::next_cursor>("next_cursor")
          .field<&P::has_more>("has_more")
          .field<&P::total>("total")
          .len<&node_page_len>()
          .iter<&node_page_iter>()
          .repr<&node_page_repr>()
          .done();
  return def;
}

template <>
ClassDef& class_def<EdgePage>() {
  using P = EdgePage;
  // Unlike NodePage, no iter is registered here, so an EdgePage offers len but not iteration
  // through this definition.
  static ClassDef& def =
      ClassBuilder<P>("EdgePage", "Page of edges (cursor-based pagination)")
          .constructor<&make_edge_page>({"items", "next_cursor=None", "has_more=False", "total=None"})
          .field<&P::items>("items")
          .field<&P::next_cursor>("next_cursor")
          .field<&P::has_more>("has_more")
          .field<&P::total>("total")
          .len<&edge_page_len>()
          .repr<&edge_page_repr>()
          .done();
  return def;
}

template <>
ClassDef& class_def<NodePageIterator>() {
  // Only next is registered, with no constructor or fields, so instances come from NodePage's
  // iter.
  static ClassDef& def = ClassBuilder<NodePageIterator>("NodePageIterator", "Iterator for NodePage")
                             .next<&node_page_iterator_next>()
                             .done();
  return def;
}

}  // namespace morvid::py
