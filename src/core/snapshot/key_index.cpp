#include "core/snapshot/key_index.h"

#include <algorithm>
#include <tuple>

#include "core/snapshot/format.h"
#include "core/snapshot/section_sink.h"
#include "core/snapshot/section_size.h"

namespace morvid {

Status KeyIndexBuilder::size_buckets() {
  buckets_ = std::max<uint64_t>(kMinKeyBuckets, 2 * uint64_t{size()});
  MORVID_TRY(check_section_size(section::kKeyEntries, "keyed nodes", size(), kKeyIndexEntryBytes));
  MORVID_TRY(check_section_size(section::kKeyBuckets, "keyed nodes", buckets_ + 1, 4));
  return {};
}

// Placed by bucket in one counting pass (a bucket holds about two keys),
// then each bucket sorted on its own.
void KeyIndexBuilder::build() {
  const size_t n = size();
  std::vector<uint32_t> bucket(n);  // fits: the bucket offsets are a section of u32 values
  std::vector<uint32_t> at(buckets_ + 1, 0);
  for (size_t k = 0; k < n; ++k) {
    bucket[k] = static_cast<uint32_t>(hash(k) % buckets_);
    ++at[bucket[k] + 1];
  }
  for (uint64_t b = 0; b < buckets_; ++b) at[b + 1] += at[b];
  std::vector<uint32_t> placed(words_.size());
  for (size_t k = 0; k < n; ++k) {
    std::copy_n(words_.begin() + static_cast<ptrdiff_t>(kWords * k), kWords,
                placed.begin() + static_cast<ptrdiff_t>(kWords * at[bucket[k]]++));
  }
  std::vector<uint32_t>().swap(bucket);
  words_ = std::move(placed);
  // at[b] is now where bucket b ends.
  struct Entry {
    uint64_t hash;
    uint32_t sid;
    uint64_t node;
  };
  std::vector<Entry> group;
  uint64_t begin = 0;
  for (uint64_t b = 0; b < buckets_; ++b) {
    if (at[b] - begin > 1) {
      group.clear();
      for (uint64_t k = begin; k < at[b]; ++k) {
        const uint32_t* w = words_.data() + kWords * k;
        group.push_back(Entry{hash(k), w[2], uint64_t{w[5]} << 32 | w[4]});
      }
      std::sort(group.begin(), group.end(), [](const Entry& x, const Entry& y) {
        return std::tie(x.hash, x.sid, x.node) < std::tie(y.hash, y.sid, y.node);
      });
      for (uint64_t k = begin; k < at[b]; ++k) {
        const Entry& e = group[k - begin];
        uint32_t* w = words_.data() + kWords * k;
        w[0] = static_cast<uint32_t>(e.hash);
        w[1] = static_cast<uint32_t>(e.hash >> 32);
        w[2] = e.sid;
        w[4] = static_cast<uint32_t>(e.node);
        w[5] = static_cast<uint32_t>(e.node >> 32);
      }
    }
    begin = at[b];
  }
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
