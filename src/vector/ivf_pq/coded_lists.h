// The inverted lists of the IVF-PQ index with the codes of their vectors:
// each list keeps its ids and, in the same order, code_size bytes per id in
// one contiguous array, so a search reads a probed list front to back.
//
// An id stands in one list, once, with its one code: inserting a listed id
// again replaces its listing and code. Bytes may still hold a listed id
// without a code (kept, never scored) or a code for an id in no list (kept
// for the bytes written back); the few ids that need it are tracked aside
// (`uncoded_`, `unlisted_`); every other id costs its listing and one entry
// of `cluster_of_`.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

#include "vector/ivf/index.h"

namespace morvid {

struct PqList {
  std::vector<uint64_t> ids;
  std::vector<uint8_t> codes;  // ids.size() x code_size
  // One per listing when the lists are scaled (ListingScale), else empty.
  std::vector<float> scales;
  bool operator==(const PqList&) const = default;
};
inline std::span<const uint64_t> list_ids(const PqList& list) { return list.ids; }

// A number kept beside each listing, computed from its list and its code
// when the listing is made or its code changes (the cosine search's inverse
// length of the reconstructed vector). Empty: the lists keep none.
using ListingScale = std::function<float(uint64_t cluster, const uint8_t* code)>;

// Vector id -> code bytes: the codes as the byte form holds them.
using PqCodes = std::unordered_map<uint64_t, std::vector<uint8_t>, RandomKeyedHash>;

class CodedLists {
 public:
  using Lists = std::unordered_map<uint64_t, PqList, RandomKeyedHash>;

  explicit CodedLists(size_t code_size = 0) : code_size_(code_size) {}

  // From the byte form: `lists` of ids and `codes` (each code_size bytes).
  // A listed id without a code is kept and never scored; an id in more than
  // one listing keeps one of them (read_inverted_lists already keeps the
  // first in the bytes). `zero` names the ids whose vectors were all zeros
  // (see insert).
  static CodedLists from_parts(size_t code_size, const InvertedLists& lists, const PqCodes& codes,
                               std::span<const uint64_t> zero = {});

  size_t code_size() const { return code_size_; }
  const Lists& lists() const { return lists_; }
  const PqList* find(uint64_t cluster) const {
    auto it = lists_.find(cluster);
    return it == lists_.end() ? nullptr : &it->second;
  }
  // False for a listed id that the bytes it was read from held no code for
  // (as builds whose delete dropped only the code wrote them).
  bool has_code(uint64_t id) const { return uncoded_.empty() || !uncoded_.contains(id); }

  // Lists `id` under `cluster` with `code` (code_size bytes): an id listed
  // under `cluster` keeps its place and takes the code, one listed under
  // another cluster leaves that list. `scale` gives the listing's scale and
  // must be the one of the last rescale. A `zero` vector (all zeros) has no
  // direction: its listing keeps scale 0 whatever its code reconstructs, so
  // that the cosine search puts it at distance 1 from every query, until the
  // id is coded again. When memory runs out (std::bad_alloc) nothing has
  // changed.
  void insert(uint64_t cluster, uint64_t id, const uint8_t* code, const ListingScale& scale = {}, bool zero = false);
  // Removes the id's listing (the last listing of its list takes its place)
  // and its code, wherever they are. True when either was there.
  bool remove(uint64_t id);
  // The lists a training leaves: an empty list for every cluster below
  // n_clusters, lists under other keys kept; the codes of ids whose listings
  // all went are kept unlisted.
  CodedLists after_training(uint64_t n_clusters) const;
  void clear();
  // Computes every listing's scale with `scale` (drops them all when it is
  // empty); done whenever what the scale reads changes.
  void rescale(const ListingScale& scale);

  // The coded ids whose vectors were all zeros (unordered).
  std::vector<uint64_t> zero_ids() const;

  // Number of codes, and each (id, code) once, as the byte form holds them.
  size_t code_count() const { return cluster_of_.size() - uncoded_.size() + unlisted_.size(); }
  template <class F>
  void for_each_code(F&& f) const;
  // The same as plain maps (for comparisons).
  PqCodes codes() const;
  InvertedLists ids() const;

 private:
  // Drops the id's listing in `cluster` (not its entry in cluster_of_).
  void unlist(uint64_t cluster, uint64_t id);
  float scale_of(uint64_t cluster, uint64_t id, const uint8_t* code, const ListingScale& scale) const {
    return zero_.contains(id) ? 0.0f : scale(cluster, code);
  }

  size_t code_size_ = 0;
  Lists lists_;
  ListedClusters cluster_of_;                            // listed id -> its cluster
  absl::flat_hash_set<uint64_t> uncoded_;                // listed ids without a code
  absl::flat_hash_map<uint64_t, std::vector<uint8_t>> unlisted_;  // codes of ids in no list
  absl::flat_hash_set<uint64_t> zero_;  // ids coded from a vector of zeros
};

template <class F>
void CodedLists::for_each_code(F&& f) const {
  for (const auto& [cluster, list] : lists_) {
    for (size_t i = 0; i < list.ids.size(); ++i) {
      if (!has_code(list.ids[i])) continue;
      f(list.ids[i], std::span<const uint8_t>(list.codes.data() + i * code_size_, code_size_));
    }
  }
  for (const auto& [id, code] : unlisted_) f(id, std::span<const uint8_t>(code));
}

}  // namespace morvid
