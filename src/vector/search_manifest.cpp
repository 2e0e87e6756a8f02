/*
 * Resolves each vector id of a search-ready manifest to its stored floats once, ahead of any
 * search. FragmentTable sorts the fragments by id for binary lookup; stored_vector then walks one
 * location through fragment, deletion bit, row group and row, returning null at any step that
 * fails. prepare_search_manifest moves the manifest into the result first and only then builds the
 * row table, so every pointer leads into the owned copy; read_search_manifest parses the JSON and
 * hands the result to it.
 */
#include "vector/search_manifest.h"

#include <algorithm>
#include <vector>

namespace morvid {
namespace {

// Fragment id -> fragment, the later of two equal ids winning.
class FragmentTable {
 public:
  explicit FragmentTable(const std::vector<Fragment>& fragments) {
    entries_.reserve(fragments.size());
    for (const Fragment& f : fragments) entries_.push_back({f.id, &f});
    // The stable sort keeps input order among equal ids, and find takes the last of such a run, so
    // the later fragment wins: ids 5, 3, 5 sort to 3, 5a, 5b, and upper_bound(5) lands past 5b.
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
  }
  const Fragment* find(uint64_t id) const {
    auto it = std::upper_bound(entries_.begin(), entries_.end(), id,
                               [](uint64_t v, const Entry& e) { return v < e.id; });
    if (it == entries_.begin() || (it - 1)->id != id) return nullptr;
    return (it - 1)->fragment;
  }

 private:
  struct Entry {
    uint64_t id;
    const Fragment* fragment;
  };
  std::vector<Entry> entries_;
};

// The stored floats at a location, or null when the store cannot give them
// (no fragment, deleted, outside its row group).
const float* stored_vector(const VectorManifest& store, const FragmentTable& fragments, const VectorLocation& loc) {
  // With zero dimensions a row holds no floats, yet the id must still be listed, so a non-null
  // pointer to this static stands for it.
  static const float kNoValues = 0.0f;
  const Fragment* f = fragments.find(loc.fragment_id);
  if (!f) return nullptr;
  const uint64_t local = loc.local_index;
  if (f->is_deleted(local)) return nullptr;
  const uint64_t group_size = store.config.row_group_size;
  // A zero group size would divide by zero below.
  if (group_size == 0) return nullptr;
  // For example, a row group size of 100 and a local index of 250 give group 2, offset 50.
  const uint64_t g = local / group_size;
  const uint64_t o = local % group_size;
  if (g >= f->row_groups.size()) return nullptr;
  const RowGroup& group = f->row_groups[g];
  const uint64_t dims = store.config.dimensions;
  if (o >= group.count) return nullptr;
  if (dims == 0) return &kNoValues;
  // The row must lie inside the data, whatever `count` claims.
  if (group.data.size() / dims <= o) return nullptr;
  return group.data.data() + o * dims;
}

}  // namespace

std::unique_ptr<SearchManifest> prepare_search_manifest(VectorManifest manifest, ManifestUse use) {
  auto out = std::make_unique<SearchManifest>();
  out->manifest = std::move(manifest);
  out->use = use;
  if (use == ManifestUse::Search) {
    const VectorManifest& store = out->manifest;
    // The table reads out->manifest, not the argument, which was moved from; the row pointers must
    // lead into storage the result owns.
    const FragmentTable fragments(store.fragments);
    out->rows.reserve(store.vector_locations.size());
    for (const auto& [id, loc] : store.vector_locations) {
      // Ids the store cannot give are left out, so row() yields null for them.
      if (const float* v = stored_vector(store, fragments, loc)) out->rows.emplace(id, v);
    }
  }
  return out;
}

std::expected<std::unique_ptr<SearchManifest>, std::string> read_search_manifest(std::string_view text,
                                                                                  ManifestUse use) {
  auto manifest = read_manifest_json(text, use);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return prepare_search_manifest(std::move(*manifest), use);
}

}  // namespace morvid
