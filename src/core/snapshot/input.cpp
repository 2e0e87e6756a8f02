#include "core/snapshot/input.h"

#include <algorithm>

namespace morvid {

void normalize_props(SnapshotProps& props) {
  bool ordered = true;
  for (size_t i = 1; i < props.size() && ordered; ++i) ordered = props[i - 1].first < props[i].first;
  if (ordered) return;
  std::stable_sort(props.begin(), props.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t out = 0;
  for (size_t i = 0; i < props.size(); ++i) {
    if (i + 1 < props.size() && props[i + 1].first == props[i].first) continue;
    if (out != i) props[out] = std::move(props[i]);
    ++out;
  }
  props.resize(out);
}

}  // namespace morvid
