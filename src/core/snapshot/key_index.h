// The key index of a snapshot: one entry (hash, string id, node id) for
// every keyed node, placed in hash buckets (twice as many as keys, at least
// kMinKeyBuckets), each bucket ordered by (hash, string id, node id), and
// the offsets where each bucket starts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "util/error.h"

namespace morvid {

class SectionSink;

class KeyIndexBuilder {
 public:
  void reserve(size_t keys) { keys_.reserve(keys); }
  void add(uint64_t hash, uint32_t sid, uint64_t node) { keys_.push_back(Entry{0, hash, sid, node}); }
  // The memory reserved for the next `keys` keys (no more than reserved).
  std::span<uint8_t> room(size_t keys) {
    const size_t n = std::min(keys, keys_.capacity() - keys_.size());
    return {reinterpret_cast<uint8_t*>(keys_.data() + keys_.size()), n * sizeof(Entry)};
  }
  size_t size() const { return keys_.size(); }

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
  void drop() { std::vector<Entry>().swap(keys_); }

 private:
  struct Entry {
    uint64_t bucket;  // hash mod the bucket count
    uint64_t hash;
    uint32_t sid;
    uint64_t node;
  };
  std::vector<Entry> keys_;
  std::vector<uint32_t> bucket_starts_;  // once built
  uint64_t buckets_ = 0;
};

}  // namespace morvid
