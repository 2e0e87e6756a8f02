#include "core/snapshot/key_index.h"

#include <algorithm>
#include <tuple>

#include "core/snapshot/format.h"
#include "core/snapshot/section_sink.h"
#include "core/snapshot/section_size.h"

namespace morvid {

Status KeyIndexBuilder::size_buckets() {
  buckets_ = std::max<uint64_t>(kMinKeyBuckets, 2 * uint64_t{keys_.size()});
  MORVID_TRY(check_section_size(section::kKeyEntries, "keyed nodes", keys_.size(), kKeyIndexEntryBytes));
  MORVID_TRY(check_section_size(section::kKeyBuckets, "keyed nodes", buckets_ + 1, 4));
  return {};
}

// Placed by bucket in one counting pass (a bucket holds about two keys),
// then each bucket sorted on its own.
void KeyIndexBuilder::build() {
  std::vector<uint32_t> at(buckets_ + 1, 0);
  for (Entry& k : keys_) {
    k.bucket = k.hash % buckets_;
    ++at[k.bucket + 1];
  }
  for (uint64_t b = 0; b < buckets_; ++b) at[b + 1] += at[b];
  std::vector<Entry> placed(keys_.size());
  for (const Entry& k : keys_) placed[at[k.bucket]++] = k;
  keys_ = std::move(placed);
  // at[b] is now where bucket b ends.
  uint64_t begin = 0;
  for (uint64_t b = 0; b < buckets_; ++b) {
    if (at[b] - begin > 1) {
      std::sort(keys_.begin() + static_cast<ptrdiff_t>(begin), keys_.begin() + at[b], [](const Entry& x, const Entry& y) {
        return std::tie(x.hash, x.sid, x.node) < std::tie(y.hash, y.sid, y.node);
      });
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
  sink.emit(section::kKeyEntries, kKeyIndexEntryBytes * keys_.size(), [&](uint8_t* d) {
    for (const Entry& k : keys_) {
      store_le<uint64_t>(d, k.hash);
      store_le<uint32_t>(d + 8, k.sid);
      store_le<uint64_t>(d + 16, k.node);
      d += kKeyIndexEntryBytes;
    }
  });
  sink.emit_words(section::kKeyBuckets, std::move(bucket_starts_));
  std::vector<uint32_t>().swap(bucket_starts_);
  std::vector<Entry>().swap(keys_);
}

}  // namespace morvid
