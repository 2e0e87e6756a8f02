// The writer's string table: every distinct text once, numbered in the order
// first met, the empty string being string 0. It keeps its own copy of each
// text (TextBlocks), so what it is given may go right after.
//
// The index is one flat open-addressing array of (id, hash tag) slots rather
// than a node-based map: a checkpoint interns every key and string value of
// the graph, and a heap node per string (and a pointer chase per probe) was
// the larger part of its cost. A probe compares the tag first, so texts are
// read only for a likely match.
//
// A caller that knows a text is new may append it without the index
// (append_new): the index takes such texts in at the next intern or find,
// and is never built at all when nothing is looked up afterwards. Such a
// text's hash is worked out only when something needs it (the index, or a
// caller asking for it), on a few threads when there are many: a checkpoint
// appends every key that way, and most often nothing looks any of them up.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/cpu_features.h"
#include "platform/heap.h"
#include "util/checksum.h"
#include "util/parallel.h"

namespace morvid {

// Copies of texts in blocks that never move: a view of a copy stays valid
// while the blocks live, moved or not.
class TextBlocks {
 public:
  std::string_view keep(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > left_) {
      const size_t size = std::max(kBlockBytes, text.size());
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      at_ = blocks_.back().get();
      left_ = size;
    }
    std::memcpy(at_, text.data(), text.size());
    const std::string_view kept(at_, text.size());
    at_ += text.size();
    left_ -= text.size();
    return kept;
  }

 private:
  static constexpr size_t kBlockBytes = 64 << 10;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* at_ = nullptr;
  size_t left_ = 0;
};

class StringTable {
 public:
  StringTable() { intern(std::string_view()); }
  StringTable(const StringTable&) = delete;
  StringTable& operator=(const StringTable&) = delete;
  // Moves keep every text in place (they live in the blocks).
  StringTable(StringTable&&) = default;
  StringTable& operator=(StringTable&&) = default;

  uint32_t intern(std::string_view text) { return intern(text, xxh64(text)); }
  // The same with the text's xxh64, for a caller that has it already.
  uint32_t intern(std::string_view text, uint64_t hash) {
    if (indexed_ < strings_.size()) index_appended();
    if (2 * (strings_.size() + 1) > slots_.size()) grow(2 * (strings_.size() + 1));
    const uint32_t tag = tag_of(hash);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.id_plus_one == 0) {
        const auto id = static_cast<uint32_t>(strings_.size());
        strings_.push_back(keep(text));
        hashes_.resize(id);  // already so: every string was indexed, so hashed
        hashes_.push_back(hash);
        slot = Slot{id + 1, tag};
        byte_size_ += text.size();
        indexed_ = hashed_ = strings_.size();  // every string was indexed, so hashed, before
        return id;
      }
      if (slot.tag == tag && strings_[slot.id_plus_one - 1] == text) return slot.id_plus_one - 1;
    }
  }
  // Appends `text` as a new string, its hash worked out when first needed.
  // The caller knows that the table does not hold it, and keeps `text` alive
  // as long as the table: it is not copied.
  uint32_t append_new(std::string_view text) {
    const auto id = static_cast<uint32_t>(strings_.size());
    strings_.push_back(text);
    byte_size_ += text.size();
    return id;
  }
  // The same for a text the caller knows the table does not hold, kept as a
  // copy: the index takes it in when it is next used.
  uint32_t add_new(std::string_view text) { return append_new(keep(text)); }
  // The same two with the text's xxh64, for a caller that has it already.
  uint32_t append_new(std::string_view text, uint64_t hash) {
    const uint32_t id = append_new(text);
    hashes_.resize(id + 1);
    hashes_[id] = hash;
    if (hashed_ == id) hashed_ = id + 1;
    return id;
  }
  uint32_t add_new(std::string_view text, uint64_t hash) { return append_new(keep(text), hash); }
  // Room for `n` new strings, ids [count(), count() + n), each a text the
  // caller knows the table does not hold and keeps alive (as append_new),
  // with its hash, written into the two spans (on any threads) before the
  // table is used again: as `n` calls of append_new(text, hash). `bytes`:
  // the texts' total length.
  struct NewRun {
    std::span<std::string_view> texts;
    std::span<uint64_t> hashes;
  };
  NewRun append_new_run(size_t n, uint64_t bytes) {
    const size_t at = strings_.size();
    strings_.resize(at + n);
    hashes_.resize(at + n);
    if (hashed_ == at) hashed_ = at + n;
    byte_size_ += bytes;
    return {std::span<std::string_view>(strings_).subspan(at), std::span<uint64_t>(hashes_).subspan(at)};
  }
  // Interns every string of `part` (with its hash) in `part`'s order; what
  // each of `part`'s ids became here, or nothing when `part` holds the empty
  // string alone (whose id does not change).
  std::vector<uint32_t> intern_all(const StringTable& part) {
    std::vector<uint32_t> to;
    if (part.count() <= 1) return to;
    to.resize(part.count());
    for (size_t i = 0; i < to.size(); ++i) to[i] = intern(part.strings()[i], part.hash(static_cast<uint32_t>(i)));
    return to;
  }
  // Empties the table (down to the empty string), its arrays handed back to
  // the system at once: they are as long as the strings are many.
  void let_go() {
    morvid::let_go(strings_);
    morvid::let_go(hashes_);
    morvid::let_go(slots_);
    *this = StringTable();
  }
  // Room for `n` strings; the index is sized when it is next used.
  void reserve(size_t n) {
    strings_.reserve(n);
    hashes_.reserve(n);
  }
  // The memory reserved past the strings held (and past the hashes given),
  // for a caller that makes it resident ahead of their appending.
  std::array<std::span<uint8_t>, 2> room() {
    return {std::span<uint8_t>(reinterpret_cast<uint8_t*>(strings_.data() + strings_.size()),
                               (strings_.capacity() - strings_.size()) * sizeof(std::string_view)),
            std::span<uint8_t>(reinterpret_cast<uint8_t*>(hashes_.data() + hashes_.size()),
                               (hashes_.capacity() - hashes_.size()) * sizeof(uint64_t))};
  }
  std::optional<uint32_t> find(std::string_view text) {
    if (indexed_ < strings_.size()) index_appended();
    const uint64_t hash = xxh64(text);
    const uint32_t tag = tag_of(hash);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.id_plus_one == 0) return std::nullopt;
      if (slot.tag == tag && strings_[slot.id_plus_one - 1] == text) return slot.id_plus_one - 1;
    }
  }

  // Number of strings, the empty string included.
  uint64_t count() const { return strings_.size(); }
  // Total bytes of all texts.
  uint64_t byte_size() const { return byte_size_; }
  const std::vector<std::string_view>& strings() const { return strings_; }
  // The xxh64 of string `id`'s text, once it is worked out: for a string
  // interned, appended with its hash, or appended before settle_hashes last
  // ran (0 before).
  uint64_t hash(uint32_t id) const { return id < hashes_.size() ? hashes_[id] : 0; }
  // Works out the hashes of the strings appended without one, on a few
  // threads when there are many.
  void settle_hashes() {
    const size_t from = hashed_, to = strings_.size();
    if (from == to) return;
    hashes_.resize(to);
    const size_t parts = to - from < 2 * kHashesPerPart
                             ? 1
                             : std::min({(to - from) / kHashesPerPart, kMaxHashParts, usable_cores()});
    run_parts(parts, [&](size_t t) {
      for (size_t id = from + (to - from) * t / parts, end = from + (to - from) * (t + 1) / parts; id < end; ++id) {
        hashes_[id] = xxh64(strings_[id]);
      }
    });
    hashed_ = to;
  }

 private:
  // settle_hashes hashes at least this many strings per thread, on at most
  // kMaxHashParts threads.
  static constexpr size_t kHashesPerPart = size_t{1} << 16;
  static constexpr size_t kMaxHashParts = 4;

  struct Slot {
    uint32_t id_plus_one = 0;  // 0: empty
    uint32_t tag = 0;          // the high half of the text's hash
  };

  static uint32_t tag_of(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }

  // Takes the strings appended by append_new into the index.
  void index_appended() {
    settle_hashes();
    if (2 * (strings_.size() + 1) > slots_.size()) {
      grow(2 * (strings_.size() + 1));  // places every string
      return;
    }
    for (size_t id = indexed_; id < strings_.size(); ++id) place(id);
    indexed_ = strings_.size();
  }

  void place(size_t id) {
    const uint64_t hash = hashes_[id];
    size_t i = hash & mask_;
    while (slots_[i].id_plus_one != 0) i = (i + 1) & mask_;
    slots_[i] = Slot{static_cast<uint32_t>(id + 1), tag_of(hash)};
  }

  // Places every string again in a power of two of at least `wanted` slots.
  void grow(size_t wanted) {
    size_t size = std::max<size_t>(16, slots_.size());
    while (size < wanted) size *= 2;
    if (size == slots_.size()) return;
    settle_hashes();
    slots_.assign(size, Slot{});
    mask_ = size - 1;
    for (size_t id = 0; id < strings_.size(); ++id) place(id);
    indexed_ = strings_.size();
  }

  std::string_view keep(std::string_view text) { return kept_.keep(text); }

  std::vector<std::string_view> strings_;
  // By id; [hashed_, count()) not worked out yet, and held only as far as a
  // hash was given: a table of texts appended without their hashes (a
  // checkpoint's keys while the stored key index may be taken over) need not
  // hold, nor touch, a hash per string that nothing may ever ask for.
  std::vector<uint64_t> hashes_;
  size_t hashed_ = 0;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t indexed_ = 0;  // strings [0, indexed_) are in the index
  TextBlocks kept_;
  uint64_t byte_size_ = 0;
};

}  // namespace morvid
