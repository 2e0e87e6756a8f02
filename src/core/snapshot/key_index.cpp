#include "core/snapshot/key_index.h"

#include <algorithm>
#include <tuple>

#include "core/snapshot/format.h"
#include "core/snapshot/section_sink.h"
#include "core/snapshot/section_size.h"
#include "platform/cpu_features.h"
#include "util/checksum.h"
#include "util/parallel.h"

namespace morvid {

Status KeyIndexBuilder::size_buckets(uint64_t keys) {
  count_ = keys;
  buckets_ = std::max<uint64_t>(kMinKeyBuckets, 2 * keys);
  MORVID_TRY(check_section_size(section::kKeyEntries, "keyed nodes", keys, kKeyIndexEntryBytes));
  MORVID_TRY(check_section_size(section::kKeyBuckets, "keyed nodes", buckets_ + 1, 4));
  return {};
}

void KeyIndexBuilder::add_deferred(const Deferred& deferred, size_t parts) {
  if (deferred.nodes == 0) return;
  deferred.strings->settle_hashes();
  const StringTable& strings = *deferred.strings;
  const std::vector<uint32_t>& sids = *deferred.key_sids;
  const std::vector<uint64_t>& ids = *deferred.ids;
  const uint64_t nodes = std::min<uint64_t>({deferred.nodes, sids.size(), ids.size()});
  const std::span<const uint32_t> empty = deferred.empty_keys;
  // Range r of the nodes counts its keyed ones, then puts their entries
  // after those of the ranges before it.
  const auto range = [&](size_t r) { return std::pair(nodes * r / parts, nodes * (r + 1) / parts); };
  std::vector<uint64_t> start(parts + 1, 0);
  start[0] = words_.size() / kWords;
  run_parts(parts, [&](size_t r) {
    const auto [from, to] = range(r);
    start[r + 1] = static_cast<uint64_t>(std::count_if(sids.begin() + static_cast<ptrdiff_t>(from),
                                                       sids.begin() + static_cast<ptrdiff_t>(to),
                                                       [](uint32_t sid) { return sid != 0; }));
  });
  for (size_t r = 0; r < parts; ++r) start[r + 1] += start[r];
  words_.resize(kWords * (start[parts] + empty.size()));
  const auto put = [&](uint64_t at, uint64_t hash, uint32_t sid, uint64_t node) {
    const auto entry = entry_words(hash, sid, node);
    std::copy(entry.begin(), entry.end(), words_.begin() + static_cast<ptrdiff_t>(kWords * at));
  };
  run_parts(parts, [&](size_t r) {
    const auto [from, to] = range(r);
    uint64_t at = start[r];
    for (uint64_t p = from; p < to; ++p) {
      if (sids[p] != 0) put(at++, strings.hash(sids[p]), sids[p], ids[p]);
    }
  });
  const uint64_t empty_hash = xxh64(std::string_view());
  for (size_t i = 0; i < empty.size(); ++i) {
    put(start[parts] + i, empty_hash, 0, empty[i] < ids.size() ? ids[empty[i]] : 0);
  }
}

// Placed by bucket in one counting pass (a bucket holds about two keys),
// then each bucket sorted on its own. Many keys are placed on a few threads,
// each a run of buckets of its own (its keys, their counts, its part of the
// entries and their sorting), with the same result.
void KeyIndexBuilder::build(const Deferred& deferred) {
  const size_t parts =
      static_cast<size_t>(std::clamp<uint64_t>(count_ / kKeysPerPart, 1, std::min(kMaxParts, usable_cores())));
  add_deferred(deferred, parts);
  const size_t n = words_.size() / kWords;
  const uint64_t buckets = buckets_;
  // Part t holds buckets [first(t), first(t + 1)).
  const auto part_of = [&](uint64_t b) { return static_cast<size_t>(b * parts / buckets); };
  const auto first = [&](size_t t) { return (t * buckets + parts - 1) / parts; };
  // First each range of keys is hashed into its buckets, and the keys of
  // each part are counted (ahead[r * parts + t]: range r's keys in part t).
  std::vector<uint32_t> bucket(n);  // fits: the bucket offsets are a section of u32 values
  std::vector<uint64_t> ahead(parts * parts, 0);
  run_parts(parts, [&](size_t r) {
    uint64_t* const count = ahead.data() + r * parts;
    for (size_t k = n * r / parts, end = n * (r + 1) / parts; k < end; ++k) {
      const auto b = static_cast<uint32_t>(hash(k) % buckets);
      bucket[k] = b;
      ++count[part_of(b)];
    }
  });
  // Then listed by part (each part's keys in key order, the ranges' keys
  // one after the other): base[t] is where part t's keys start, among the
  // keys and among the entries alike.
  std::vector<uint64_t> base(parts + 1, 0);
  counts_to_starts<uint64_t>(ahead, parts, parts, base);
  std::vector<uint32_t> keys(n);
  run_parts(parts, [&](size_t r) {
    uint64_t* const next = ahead.data() + r * parts;
    for (size_t k = n * r / parts, end = n * (r + 1) / parts; k < end; ++k) {
      keys[next[part_of(bucket[k])]++] = static_cast<uint32_t>(k);
    }
  });
  std::vector<uint32_t> at(buckets + 1, 0);
  std::vector<uint32_t> placed(words_.size());
  run_parts(parts, [&](size_t t) {
    const uint64_t lo = first(t), hi = first(t + 1);
    const std::span<const uint32_t> mine(keys.data() + base[t], base[t + 1] - base[t]);
    // at[b] counts bucket b's keys, then holds where the next of them goes.
    for (const uint32_t k : mine) ++at[bucket[k]];
    uint64_t begin = base[t];
    for (uint64_t b = lo; b < hi; ++b) {
      const uint32_t count = at[b];
      at[b] = static_cast<uint32_t>(begin);
      begin += count;
    }
    for (const uint32_t k : mine) {
      std::copy_n(words_.begin() + static_cast<ptrdiff_t>(kWords * k), kWords,
                  placed.begin() + static_cast<ptrdiff_t>(kWords * at[bucket[k]]++));
    }
    // at[b] is now where bucket b ends.
    struct Entry {
      uint64_t hash;
      uint32_t sid;
      uint64_t node;
    };
    std::vector<Entry> group;
    begin = base[t];
    for (uint64_t b = lo; b < hi; ++b) {
      if (at[b] - begin > 1) {
        group.clear();
        for (uint64_t k = begin; k < at[b]; ++k) {
          const uint32_t* w = placed.data() + kWords * k;
          group.push_back(Entry{uint64_t{w[1]} << 32 | w[0], w[2], uint64_t{w[5]} << 32 | w[4]});
        }
        std::sort(group.begin(), group.end(), [](const Entry& x, const Entry& y) {
          return std::tie(x.hash, x.sid, x.node) < std::tie(y.hash, y.sid, y.node);
        });
        for (uint64_t k = begin; k < at[b]; ++k) {
          const Entry& e = group[k - begin];
          uint32_t* w = placed.data() + kWords * k;
          w[0] = static_cast<uint32_t>(e.hash);
          w[1] = static_cast<uint32_t>(e.hash >> 32);
          w[2] = e.sid;
          w[4] = static_cast<uint32_t>(e.node);
          w[5] = static_cast<uint32_t>(e.node >> 32);
        }
      }
      begin = at[b];
    }
  });
  std::vector<uint32_t>().swap(bucket);
  std::vector<uint32_t>().swap(keys);
  words_ = std::move(placed);
  // Moved up one place, where bucket b ends is where bucket b + 1 starts:
  // the offsets of the buckets section, with no second pass over the keys.
  std::copy_backward(at.begin(), at.end() - 1, at.end());
  at[0] = 0;
  bucket_starts_ = std::move(at);
}

void KeyIndexBuilder::emit(SectionSink& sink) {
  sink.emit_words(section::kKeyEntries, std::move(words_));
  std::vector<uint32_t>().swap(words_);
  sink.emit_words(section::kKeyBuckets, std::move(bucket_starts_));
  std::vector<uint32_t>().swap(bucket_starts_);
}

}  // namespace morvid
