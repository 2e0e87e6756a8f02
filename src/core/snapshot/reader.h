// The snapshot reader: a validated, read-only view of one snapshot inside a
// mapping of the database file. The parse checks the header, the section
// table and the checksum once; sections are then handed out on demand,
// uncompressed ones straight from the mapping, compressed ones decompressed
// once and kept for the reader's lifetime.
//
// The accessors (core/snapshot/accessors.cpp) answer single questions about
// the stored graph. None fails: a missing section, a short array, an index out
// of range or an undecodable record reads as absent. Lookups allocate nothing
// except what they return and are O(1), or O(log n) for find_edge.
//
// Thread safety: every const method may run from many threads at once.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/property_value.h"
#include "core/snapshot/format.h"
#include "core/snapshot/input.h"
#include "core/snapshot/read_back.h"
#include "core/snapshot/section_bytes.h"
#include "platform/file.h"
#include "platform/mapped_file.h"
#include "util/error.h"

namespace morvid {

inline constexpr const char* kCrcChunkEnvVar = "MORVID_SNAPSHOT_CRC_CHUNK_BYTES";

struct SnapshotParseOptions {
  // Piece size of the checksum pass; absent means one piece. Never changes the value.
  std::optional<uint64_t> crc_chunk_bytes;
  // Salvage mode: do not verify the trailer checksum.
  bool skip_crc = false;
  // The most bytes the snapshot may occupy from its start (its page run, from
  // the header page); absent means up to the end of the file.
  std::optional<uint64_t> max_bytes;
  // Salvage mode: a header count larger than the section it describes is cut
  // down to that section instead of failing the parse, and a node-id map
  // larger than the max node id allows is not read (the node ids are
  // searched instead).
  bool clamp_counts = false;
  // Checks that the node ids and the node-id map agree (node_id_check.h),
  // one pass over each, when both are stored as they are (or the map is
  // never read): the checksum pass reads their bytes anyway, where
  // compressed ones would have to be decompressed, which costs an open
  // several times what it does otherwise. A disagreement fails the parse.
  bool verify_stored_node_ids = false;
  // The checksum of the snapshot's first `bytes` bytes, already summed from
  // the file as it was written: taken in place of reading them again when the
  // trailer lies right after them.
  std::optional<ReadBackSum> read_back;
};

// The value of MORVID_SNAPSHOT_CRC_CHUNK_BYTES: an unsigned decimal number
// with an optional leading "+" that fits 64 bits and is not 0; anything else
// is absent.
std::optional<uint64_t> parse_crc_chunk_bytes(std::string_view text);
std::optional<uint64_t> crc_chunk_bytes_from_env();

// A read-only mapping of the whole file; an empty file is an Io error
// "cannot mmap an empty file".
Result<std::shared_ptr<const MappedFile>> map_file(const File& file);

class SnapshotEdgeIter;
class SnapshotInEdgeIter;
class SnapshotKeyIter;
class SectionReadThrough;

class SnapshotReader {
 public:
  SnapshotReader(const SnapshotReader&) = delete;
  SnapshotReader& operator=(const SnapshotReader&) = delete;

  const SnapshotHeader& header() const { return header_; }
  uint64_t generation() const { return header_.generation; }
  uint64_t created_at_ns() const { return header_.created_at_ns; }
  uint64_t node_count() const { return header_.node_count; }
  uint64_t edge_count() const { return header_.edge_count; }
  uint64_t max_node_id() const { return header_.max_node_id; }
  uint64_t label_count() const { return header_.label_count; }
  uint64_t etype_count() const { return header_.etype_count; }
  uint64_t propkey_count() const { return header_.propkey_count; }
  uint64_t string_count() const { return header_.string_count; }
  uint32_t version() const { return header_.version; }
  uint32_t min_reader_version() const { return header_.min_reader_version; }
  // The low seven bits of the flags byte.
  uint32_t flags() const { return flags_; }
  bool has_flag(uint32_t flag) const { return (flags_ & flag) != 0; }

  // Number of section table entries (23, 25, 27 or 29 by version).
  uint32_t section_count() const { return entry_count_; }
  // The table entry of a section with its offset made absolute within the
  // file; all zero for an absent section or an id beyond the table.
  SectionEntry section_entry(uint32_t id) const;
  // Where the snapshot starts in the file, and its length (trailer included).
  uint64_t start() const { return start_; }
  uint64_t length() const { return length_; }

  // The bytes of section `id`: absent for an id beyond the table, an absent
  // section, or a compressed section that fails to decompress (tried again on
  // the next call; a failure is never cached). Sections 27 and 28 (the vector
  // stores) come through here as well.
  std::optional<SectionBytes> section_data(uint32_t id) const;
  // The same bytes borrowed for the reader's lifetime, without taking a
  // reference on a decompressed copy: for a walk that reads a section once
  // per node while it holds the reader.
  std::optional<ByteSpan> section_view(uint32_t id) const { return section_span(id); }
  // Whether reading section `id` now costs no decompression: it is absent,
  // stored as it is, or its decompressed copy is kept already. For work
  // that may wait until another read has paid for a large section.
  bool section_at_hand(uint32_t id) const {
    if (id >= entry_count_ || entries_[id].length == 0 || entries_[id].compression == 0) return true;
    return cache_[id].load(std::memory_order_acquire) != nullptr;
  }

  // Decompresses those of sections `ids` that are compressed and not kept
  // yet, several at once on threads of their own (at most kAheadThreads
  // beside the calling thread and no more than the cores, all joined before
  // it returns; where none can start, here), the frames of a zstd section
  // apart, so that a pass about to read them all does not decompress them
  // one after the other, nor a large one on one thread. They are kept where a
  // read on this thread would keep them: by its hold on this reader
  // (SectionReadThrough), else by the reader. One that fails to decompress
  // is left for the read to report.
  static constexpr size_t kAheadThreads = 7;
  void decompress_ahead(std::span<const uint32_t> ids) const;

  // The section's bytes as the file holds them (compressed or not); absent
  // for an absent section or an id beyond the table.
  std::optional<ByteSpan> stored_bytes(uint32_t id) const {
    if (id >= entry_count_ || entries_[id].length == 0) return std::nullopt;
    return file_.subspan(entries_[id].offset, entries_[id].length);
  }
  // Lets the pages of section `id`'s stored bytes go from this process, once
  // a pass that reads them once is done with them: a pass that decompressed
  // its own copy (SectionReadThrough), or a writer that copied them into a
  // new snapshot. They stay in the page cache, and a later read maps them
  // again.
  void release_stored_pages(uint32_t id) const;
  // The same for bytes [from, from + length) of the section's stored bytes.
  void release_stored_pages(uint32_t id, uint64_t from, uint64_t length) const;
  // What this process's writer knows of the snapshot, when it wrote it
  // (absent for one read from a file); set once, before the reader is shared.
  const std::optional<WrittenSections>& written() const { return written_; }
  void note_written(WrittenSections w) { written_ = std::move(w); }

  // ---- accessors ----

  // The phys of a node id (section 1); absent past the map, for a -1 entry,
  // and for an entry whose slot in the id array holds another id.
  std::optional<uint32_t> phys_of_node(uint64_t id) const;
  // Whether phys_of_node searches the ascending node ids (section 0) rather
  // than reading the id map: when the map is compressed and its ids too sparse
  // for its decompressed copy (4 bytes per id up to the largest) to be held,
  // and when a salvage parse found the map larger than the max node id
  // allows. Both give the same phys in a sound snapshot.
  bool searches_node_ids() const;
  // The node-id map is larger than the max node id allows, which a strict
  // parse refuses: a salvage parse never reads it.
  bool node_id_map_unusable() const { return map_unusable_; }
  std::optional<uint64_t> node_id(uint32_t phys) const;
  // Whether every slot of the id array holds a node: its id's phys_of_node
  // names the slot back. Only a damaged file says no; then a slot that
  // fails the test holds no node, and readers that walk slots (listings,
  // adjacency) skip it. Checked in one pass on first use, then remembered.
  bool node_slots_sound() const;
  // Whether slot `phys`, whose id array entry is `id`, holds a node.
  bool slot_holds_node(uint32_t phys, uint64_t id) const {
    return node_slots_sound() || phys_of_node(id) == phys;
  }
  // The node's key; absent for a node without key and for the empty key
  // (both stored as string 0; the key index still finds an empty key).
  std::optional<std::string> node_key(uint32_t phys) const;
  // The node's properties sorted by key (a later record of a repeated key
  // wins, undecodable records are left out); absent when flag 0x02 is clear
  // or the sections do not cover the node.
  std::optional<SnapshotProps> node_props(uint32_t phys) const;
  std::optional<PropertyValue> node_prop(uint32_t phys, uint32_t key) const;
  // Label ids in stored order; absent when flag 0x10 is clear.
  std::optional<std::vector<uint32_t>> node_labels(uint32_t phys) const;
  // The stored rows behind node_key, node_labels, node_props and edge_props,
  // for a caller that copies a node or an edge as it is stored rather than
  // decode it. The key's text, borrowed (absent where node_key is).
  std::optional<std::string_view> node_key_ref(uint32_t phys) const;
  // The label ids of a node: elements [start, end) of the id section `ids`,
  // in stored order; absent where node_labels is.
  struct LabelRows {
    ByteSpan ids;
    uint64_t start = 0, end = 0;
  };
  std::optional<LabelRows> label_rows(uint32_t phys) const;
  // The property records of a holder: keys [start, end) of `keys` beside the
  // value records at the same positions of `values` (a record cut short by
  // the end of `values` is not decodable); absent where node_props (for
  // `node`) or edge_props is.
  struct PropRows {
    ByteSpan keys, values;
    uint64_t start = 0, end = 0;
  };
  std::optional<PropRows> prop_rows(bool node, uint64_t index) const;
  // Out-edges of a node as (destination phys, edge type) pairs.
  SnapshotEdgeIter out_edges(uint32_t phys) const;
  // In-edges of a node as (source phys, edge type, edge index); empty when
  // flag 0x01 is clear.
  SnapshotInEdgeIter in_edges(uint32_t phys) const;
  // The edge index of (src, etype, dst), the lowest among parallel edges; a
  // binary search over the source's out-edges.
  std::optional<uint64_t> find_edge(uint32_t src, uint32_t etype, uint32_t dst) const;
  std::optional<SnapshotProps> edge_props(uint64_t edge) const;
  std::optional<PropertyValue> edge_prop(uint64_t edge, uint32_t key) const;
  // Decodes the 16-byte value record at byte `pos` of a value section (19 or 22).
  std::optional<PropertyValue> prop_value(ByteSpan values, uint64_t pos) const;
  // The text of a string id, borrowed for the reader's lifetime; string 0 is
  // the empty text. Absent when the table does not cover the id or the bytes
  // are not valid UTF-8.
  std::optional<std::string_view> string_ref(uint32_t sid) const;
  // The string table's sections looked up once, for a pass that reads many
  // strings: at(sid) is string_ref(sid) while the views are valid (see
  // section_view).
  struct StringRefs {
    std::optional<ByteSpan> offsets, bytes;
    std::optional<std::string_view> at(uint32_t sid) const;
    // The same without the UTF-8 check, for a caller that had at(sid) give
    // the text before.
    std::optional<std::string_view> checked_at(uint32_t sid) const;
  };
  StringRefs string_refs() const;
  // The same for ids up to the header's string count, for names read often.
  std::optional<std::string_view> cached_string(uint32_t sid) const;
  // Node ids whose key is `key`, through the key index (sections 15, 16);
  // `key` must outlive the iterator.
  SnapshotKeyIter nodes_with_key(std::string_view key) const;

 private:
  friend Result<std::shared_ptr<SnapshotReader>> parse_snapshot_in(ByteSpan, std::shared_ptr<const void>, uint64_t,
                                                                  const SnapshotParseOptions&, const MappedFile*);
  friend class SectionReadThrough;
  SnapshotReader() = default;

  // The section's bytes without taking a reference on a decompressed copy.
  // Inline for what nearly every call finds: a stored section, or a
  // compressed one already decompressed.
  std::optional<ByteSpan> section_span(uint32_t id) const {
    if (id >= entry_count_) return std::nullopt;
    const SectionEntry& e = entries_[id];
    if (e.length == 0) return std::nullopt;
    if (e.compression == 0) return file_.subspan(e.offset, e.length);
    if (const Bytes* hit = cache_[id].load(std::memory_order_acquire)) return ByteSpan(*hit);
    return decompressed_span(id);
  }
  std::optional<ByteSpan> decompressed_span(uint32_t id) const;
  // The properties of one node or edge from its offset, key and value sections.
  std::optional<SnapshotProps> props_in(uint32_t offsets_id, uint32_t keys_id, uint32_t values_id,
                                        uint64_t index) const;
  const Bytes* decompressed(uint32_t id) const;
  // Keeps `bytes` as section `id`'s decompressed copy for the reader's
  // lifetime, unless another thread kept one first; the copy kept.
  const Bytes* keep_decompressed(uint32_t id, Bytes&& bytes) const;

  std::shared_ptr<const void> owner_;  // keeps the file bytes mapped
  ByteSpan file_;                      // the whole file
  const MappedFile* pages_ = nullptr;  // the mapping file_ lies in, if any (owned by owner_)
  uint64_t start_ = 0;
  uint64_t length_ = 0;
  SnapshotHeader header_;
  uint32_t flags_ = 0;
  uint32_t entry_count_ = 0;
  std::array<SectionEntry, kSectionCount> entries_{};
  std::optional<WrittenSections> written_;

  // Decompressed sections: the first copy installed stays for the reader's
  // lifetime, so views of it never dangle. `cache_` is published with
  // release/acquire after `cache_owner_` is set under `cache_mutex_`.
  mutable std::mutex cache_mutex_;
  mutable std::array<std::shared_ptr<const Bytes>, kSectionCount> cache_owner_;
  mutable std::array<std::atomic<const Bytes*>, kSectionCount> cache_{};
  // node_slots_sound: 0 not yet checked, 1 sound, 2 not (a racing first
  // check computes the same answer twice).
  mutable std::atomic<uint8_t> slots_sound_{0};
  // The id map is never read (salvage of a map larger than its ids).
  bool map_unusable_ = false;
};

// While it lives, the compressed sections of `reader` that this thread reads
// through borrowed views (section_view and the accessors) and that the
// reader does not keep yet are decompressed for the hold alone instead of
// being kept for the reader's lifetime: for a pass that reads a snapshot
// once just before it is replaced (the checkpoint), whose copies can go as
// soon as the pass is done with them rather than with the reader. Views of
// them are valid until they are released or the hold ends. Other threads,
// section_data and the sections the reader keeps already are not affected.
// A hold on a thread that has one already holds nothing.
//
// Threads that work for the pass share its hold (Share): they read the
// copies it has made, and one that reads a section first makes the copy for
// all of them, rather than each decompressing its own into the reader.
class SectionReadThrough {
 public:
  explicit SectionReadThrough(const SnapshotReader* reader);  // null: holds nothing
  ~SectionReadThrough();
  SectionReadThrough(const SectionReadThrough&) = delete;
  SectionReadThrough& operator=(const SectionReadThrough&) = delete;

  // The calling thread's hold, if any: for a thread that hands work to
  // others (see Share).
  static SectionReadThrough* current();

  // While it lives, `hold` (another thread's, which outlives it; null:
  // none) is the calling thread's hold too, unless that thread has one.
  class Share {
   public:
    explicit Share(SectionReadThrough* hold);
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

   private:
    bool active_ = false;
  };

  // Lets go of the copies of every section but those in `keep`; a later read
  // of one decompresses it again. Only while no other thread shares the hold.
  void release_all_but(std::span<const uint32_t> keep);
  // The bytes of the copies held now.
  uint64_t held_bytes() const;

 private:
  friend class SnapshotReader;
  // Makes section `id`'s copy unless one is held, under mutex_; the copy, or
  // null when the section fails to decompress.
  const Bytes* copy_of(uint32_t id);
  void hold_copy(uint32_t id, std::unique_ptr<const Bytes> copy);

  const SnapshotReader* reader_ = nullptr;
  bool active_ = false;  // installed as this thread's hold
  // Copies are made under mutex_ and published through views_, which the
  // threads sharing the hold read without it.
  std::mutex mutex_;
  std::array<std::unique_ptr<const Bytes>, kSectionCount> copies_;
  std::array<std::atomic<const Bytes*>, kSectionCount> views_{};
};

// Parses the snapshot at byte `start` of a mapped file. Failures, in check
// order (InvalidSnapshot unless noted): a start beyond the file; fewer than 88
// bytes ("Snapshot too small: {} bytes"); the magic (InvalidMagic); a
// min_reader_version above 4 (VersionMismatch); the table ("Snapshot too small
// for section table: {} bytes"); each table entry; overlapping sections; the
// trailer ("Snapshot truncated: expected {} bytes, found {}"); the checksum
// (CrcMismatch, unless skip_crc); a string count of 2^64 - 1; a header count
// beyond its section; a node-id map of more entries than the max node id
// allows (unless clamp_counts); node ids and a map that disagree (with
// verify_stored_node_ids).
Result<std::shared_ptr<SnapshotReader>> parse_snapshot(std::shared_ptr<const MappedFile> mapping, uint64_t start,
                                                       const SnapshotParseOptions& options = {});
// The same over bytes kept alive by `owner` (a buffer in tests and fuzzing).
Result<std::shared_ptr<SnapshotReader>> parse_snapshot_bytes(ByteSpan file, std::shared_ptr<const void> owner,
                                                             uint64_t start, const SnapshotParseOptions& options = {});

// The parse itself; `mapping`, when given, is the mapping `file` lies in.
Result<std::shared_ptr<SnapshotReader>> parse_snapshot_in(ByteSpan file, std::shared_ptr<const void> owner,
                                                          uint64_t start, const SnapshotParseOptions& options,
                                                          const MappedFile* mapping);

// A new copy of the text of a string id (see SnapshotReader::string_ref).
std::optional<std::string> snapshot_string(const SnapshotReader& reader, uint32_t sid);

// The out-edges of one node. Borrows the reader's sections: must not outlive it.
class SnapshotEdgeIter {
 public:
  struct Edge {
    uint32_t dst;    // phys
    uint32_t etype;
    uint64_t edge;   // edge index
  };
  std::optional<Edge> next() {
    if (pos_ >= end_) return std::nullopt;
    auto dst = u32_at(dsts_, pos_);
    auto type = u32_at(types_, pos_);
    if (!dst || !type) return std::nullopt;
    return Edge{*dst, *type, pos_++};
  }
  // The edge-index range of the node (empty when the offsets do not cover it).
  uint64_t begin_index() const { return begin_; }
  uint64_t end_index() const { return end_; }
  // How many edges next() can still hand out: the range bounded by the arrays
  // behind it, so a damaged offset never sizes anything beyond the file.
  uint64_t remaining() const {
    const uint64_t held = std::min(types_.size(), dsts_.size()) / 4;
    return pos_ >= std::min(end_, held) ? 0 : std::min(end_, held) - pos_;
  }

 private:
  friend class SnapshotReader;
  ByteSpan types_, dsts_;
  uint64_t begin_ = 0, pos_ = 0, end_ = 0;
};

// The in-edges of one node. Must not outlive its reader.
class SnapshotInEdgeIter {
 public:
  struct Edge {
    uint32_t src;    // phys
    uint32_t etype;
    uint32_t edge;   // edge index in the out-edge arrays
  };
  std::optional<Edge> next();

 private:
  friend class SnapshotReader;
  ByteSpan srcs_, types_, edges_;
  uint64_t pos_ = 0, end_ = 0;
};

// Node ids of one key through the key index. Must not outlive its reader or
// the key it was made for.
class SnapshotKeyIter {
 public:
  std::optional<uint64_t> next();

 private:
  friend class SnapshotReader;
  const SnapshotReader* reader_ = nullptr;
  std::string_view key_;
  uint64_t hash_ = 0;
  ByteSpan entries_;
  uint64_t pos_ = 0, end_ = 0;
};

// Whether the snapshot (none: null) holds the edge (src, etype, dst) of node ids.
bool snapshot_has_edge(const SnapshotReader* snapshot, uint64_t src, uint32_t etype, uint64_t dst);

}  // namespace morvid
