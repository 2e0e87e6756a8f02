// Single graph entries: NodeProp (a property-key id and its value),
// NodeWithProps and EdgeWithProps (the items of the streams with
// properties).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/convert.h"
#include "bindings/instance.h"
#include "bindings/types/prop_value.h"

namespace morvid::py {

struct NodeProp {
  uint32_t key_id = 0;
  PropValue value;
};
MORVID_PY_CLASS(NodeProp);

struct NodeWithProps {
  int64_t id = 0;
  std::optional<std::string> key;
  std::vector<NodeProp> props;
};
MORVID_PY_CLASS(NodeWithProps);

struct EdgeWithProps {
  int64_t src = 0;
  uint32_t etype = 0;
  int64_t dst = 0;
  std::vector<NodeProp> props;
};
MORVID_PY_CLASS(EdgeWithProps);

// A new list of new NodeProp objects, in order.
inline PyRef node_props_to_py_list(std::vector<NodeProp> props) { return list_to_py(std::move(props)); }

}  // namespace morvid::py
