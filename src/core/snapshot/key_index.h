// The key index of a snapshot: one entry (hash, string id, node id) for
// every keyed node, placed in hash buckets (twice as many as keys, at least
// kMinKeyBuckets), each bucket ordered by (hash, string id, node id), and
// the offsets where each bucket starts.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/snapshot/format.h"
#include "core/snapshot/string_table.h"
#include "util/error.h"

namespace morvid {

class SectionSink;

class KeyIndexBuilder {
 public:
  // Nodes whose entries are made from the builder's columns when the index
  // is built rather than added as they are pulled (add): while the stored
  // index may be taken over as it is, they are most likely never needed.
  // Node p (by phys) below `nodes` has id ids[p] and key string key_sids[p]
  // (0: no key), and so do the nodes at the phys in `empty_keys`, whose key
  // is the empty text (string 0).
  struct Deferred {
    uint64_t nodes = 0;
    std::shared_ptr<const std::vector<uint32_t>> key_sids;
    std::shared_ptr<const std::vector<uint64_t>> ids;
    std::vector<uint32_t> empty_keys;
    StringTable* strings = nullptr;  // the final table the string ids are in; build() settles its hashes
  };

  void reserve(size_t keys) { words_.reserve(kWords * keys); }
  // Each key is kept as its entry in the index is stored (as u32 words), so
  // that the entries are placed and handed to the sink without another copy.
  void add(uint64_t hash, uint32_t sid, uint64_t node) {
    const std::array<uint32_t, kWords> entry = entry_words(hash, sid, node);
    words_.insert(words_.end(), entry.begin(), entry.end());
  }
  // Entries for `keys` more keyed nodes, in order, each set (set_entry) on
  // any thread before the index is used again: as `keys` calls of add.
  class Run {
   public:
    void set_entry(size_t i, uint64_t hash, uint32_t sid, uint64_t node) const {
      const std::array<uint32_t, kWords> entry = entry_words(hash, sid, node);
      std::copy(entry.begin(), entry.end(), words_ + kWords * i);
    }

   private:
    friend class KeyIndexBuilder;
    explicit Run(uint32_t* words) : words_(words) {}
    uint32_t* words_;
  };
  Run add_run(size_t keys) {
    const size_t at = words_.size();
    words_.resize(at + kWords * keys);
    return Run(words_.data() + at);
  }
  // The memory reserved for the next `keys` keys (no more than reserved).
  std::span<uint8_t> room(size_t keys) {
    const size_t n = std::min(kWords * keys, words_.capacity() - words_.size());
    return {reinterpret_cast<uint8_t*>(words_.data() + words_.size()), n * sizeof(uint32_t)};
  }

  // Sizes the buckets for `keys` keyed nodes (those added and those
  // deferred), and refuses an index whose sections would not fit.
  Status size_buckets(uint64_t keys);
  uint64_t size() const { return count_; }  // as sized
  uint64_t buckets() const { return buckets_; }

  // Makes the entries of the deferred nodes, and places every entry in its
  // bucket, in order. Touches nothing but this builder and the table's
  // hashes: it may run on a thread of its own.
  void build(const Deferred& deferred);
  // Hands both sections to `sink` (after build()), and lets go of the keys.
  void emit(SectionSink& sink);

 private:
  // An entry as stored: the hash (low word first), the string id, a zero
  // word, the node id (low word first).
  static constexpr size_t kWords = kKeyIndexEntryBytes / 4;
  // build() places this many keys or more per thread, on at most kMaxParts
  // threads: it runs beside the pull of the edges.
  static constexpr uint64_t kKeysPerPart = uint64_t{1} << 16;
  static constexpr size_t kMaxParts = 4;

  static std::array<uint32_t, kKeyIndexEntryBytes / 4> entry_words(uint64_t hash, uint32_t sid, uint64_t node) {
    return {static_cast<uint32_t>(hash), static_cast<uint32_t>(hash >> 32), sid, 0,
            static_cast<uint32_t>(node), static_cast<uint32_t>(node >> 32)};
  }
  // Appends the entries of the deferred nodes (those of empty keys last),
  // `parts` ranges of nodes at once.
  void add_deferred(const Deferred& deferred, size_t parts);
  uint64_t hash(size_t key) const {
    return uint64_t{words_[kWords * key + 1]} << 32 | words_[kWords * key];
  }

  std::vector<uint32_t> words_;          // the entries added, then the deferred ones
  std::vector<uint32_t> bucket_starts_;  // once built
  uint64_t count_ = 0;  // keyed nodes, as sized
  uint64_t buckets_ = 0;
};

}  // namespace morvid
