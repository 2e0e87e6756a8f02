/*
 * Registers the three entry classes used by the property streams; each class_def builds its
 * ClassDef once on the first call and returns it afterwards. NodeProp and EdgeWithProps take every
 * member as a required positional argument. NodeWithProps goes through make_node_with_props, so
 * its key and props may be left out. None of the three registers equality, only a repr.
 */
#include "bindings/types/entries.h"

#include "bindings/call.h"
#include "bindings/class_builder.h"
#include "bindings/repr_text.h"

namespace morvid::py {
namespace {

// Backs the NodeWithProps constructor. props arrives wrapped in Defaulted, matching the
// "props=..." name below, and its vector is moved into the record along with the key.
NodeWithProps make_node_with_props(int64_t id, std::optional<std::string> key,
                                   Defaulted<std::vector<NodeProp>> props) {
  return NodeWithProps{id, std::move(key), std::move(props.value)};
}

std::string node_prop_repr(const NodeProp& p) {
  return fill("NodeProp(key_id={}, value={})", plain(p.key_id), prop_value_debug(p.value));
}

std::string node_with_props_repr(const NodeWithProps& n) {
  // Props appear only as a count, so a node with three properties prints props_count=3; key goes
  // through debug rather than plain.
  return fill("NodeWithProps(id={}, key={}, props_count={})", plain(n.id), debug(n.key), plain(n.props.size()));
}

std::string edge_with_props_repr(const EdgeWithProps& e) {
  return fill("EdgeWithProps(src={}, etype={}, dst={}, props_count={})", plain(e.src), plain(e.etype),
              plain(e.dst), plain(e.props.size()));
}

}  // namespace

template <>
ClassDef& class_def<NodeProp>() {
  using P = NodeProp;
  static ClassDef& def = ClassBuilder<P>("NodeProp", "Node property key-value pair")
                             .constructor<&record_of<&P::key_id, &P::value>>({"key_id", "value"})
                             .field<&P::key_id>("key_id")
                             .field<&P::value>("value")
                             .repr<&node_prop_repr>()
                             .done();
  return def;
}

template <>
ClassDef& class_def<NodeWithProps>() {
  using N = NodeWithProps;
  static ClassDef& def = ClassBuilder<N>("NodeWithProps", "Node entry with properties (used in streaming)")
                             .constructor<&make_node_with_props>({"id", "key=None", "props=..."})
                             .field<&N::id>("id")
                             .field<&N::key>("key")
                             .field<&N::props>("props")
                             .repr<&node_with_props_repr>()
                             .done();
  return def;
}

template <>
ClassDef& class_def<EdgeWithProps>() {
  using E = EdgeWithProps;
  // Unlike NodeWithProps, props here has no default and must be passed.
  static ClassDef& def =
      ClassBuilder<E>("EdgeWithProps", "Edge entry with properties (used in streaming)")
          .constructor<&record_of<&E::src, &E::etype, &E::dst, &E::props>>({"src", "etype", "dst", "props"})
          .field<&E::src>("src")
          .field<&E::etype>("etype")
          .field<&E::dst>("dst")
          .field<&E::props>("props")
          .repr<&edge_with_props_repr>()
          .done();
  return def;
}

}  // namespace morvid::py
