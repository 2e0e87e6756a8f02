#include "core/delta/edge_prop_combine.h"

#include <utility>

namespace morvid {

std::optional<PropMap> combine_edge_props(const PropMap* below, bool removed, PropMap* tx, bool visible) {
  if (removed) below = nullptr;
  if (!tx) return below ? std::optional<PropMap>(*below) : std::nullopt;
  if (!visible) return std::nullopt;
  PropMap props = below ? *below : PropMap{};
  for (auto& [key, value] : *tx) props.insert_or_assign(key, std::move(value));
  return props;
}

}  // namespace morvid
