// The key index of a snapshot: one entry (hash, string id, node id) for
// every keyed node, placed in hash buckets (twice as many as keys, at least
// kMinKeyBuckets), each bucket ordered by (hash, string id, node id), and
// the offsets where each bucket starts.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/snapshot/format.h"
#include "util/error.h"

namespace morvid {

class SectionSink;

class KeyIndexBuilder {
 public:
  void reserve(size_t keys) { words_.reserve(kWords * keys); }
  // Each key is kept as its entry in the index is stored (as u32 words), so
  // that the entries are placed and handed to the sink without another copy.
  void add(uint64_t hash, uint32_t sid, uint64_t node) {
    const std::array<uint32_t, kWords> entry = {static_cast<uint32_t>(hash), static_cast<uint32_t>(hash >> 32), sid, 0,
                                                static_cast<uint32_t>(node), static_cast<uint32_t>(node >> 32)};
    words_.insert(words_.end(), entry.begin(), entry.end());
  }
  // The memory reserved for the next `keys` keys (no more than reserved).
  std::span<uint8_t> room(size_t keys) {
    const size_t n = std::min(kWords * keys, words_.capacity() - words_.size());
    return {reinterpret_cast<uint8_t*>(words_.data() + words_.size()), n * sizeof(uint32_t)};
  }
  size_t size() const { return words_.size() / kWords; }

  // Sizes the buckets for the keys added, and refuses an index whose
  // sections would not fit. No key is added after.
  Status size_buckets();
  uint64_t buckets() const { return buckets_; }

  // Places the keys in their buckets, in order. Touches nothing but this
  // builder: it may run on a thread of its own.
  void build();
  // Hands both sections to `sink` (after build()), and lets go of the keys.
  void emit(SectionSink& sink);
  // Lets go of the keys (an index taken over from elsewhere).
  void drop() { std::vector<uint32_t>().swap(words_); }

 private:
  // An entry as stored: the hash (low word first), the string id, a zero
  // word, the node id (low word first).
  static constexpr size_t kWords = kKeyIndexEntryBytes / 4;
  // build() places this many keys or more per thread, on at most kMaxParts
  // threads: it runs beside the pull of the edges.
  static constexpr uint64_t kKeysPerPart = uint64_t{1} << 16;
  static constexpr size_t kMaxParts = 4;
  uint64_t hash(size_t key) const {
    return uint64_t{words_[kWords * key + 1]} << 32 | words_[kWords * key];
  }

  std::vector<uint32_t> words_;
  std::vector<uint32_t> bucket_starts_;  // once built
  uint64_t buckets_ = 0;
};

}  // namespace morvid
