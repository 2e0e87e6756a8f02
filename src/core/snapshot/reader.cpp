#include "core/snapshot/reader.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/compression.h"
#include "core/snapshot/node_id_check.h"
#include "platform/cpu_features.h"
#include "util/checksum.h"
#include "util/parallel.h"

namespace morvid {
namespace {

std::string dec(uint64_t v) { return std::to_string(v); }

struct Range {
  uint64_t offset;
  uint64_t end;
  uint32_t id;
};

// Checks one table entry against the snapshot's n bytes; on success a present
// entry's range is added to `ranges`.
Status check_entry(uint32_t i, const SectionEntry& e, uint64_t first_data, uint64_t n, std::vector<Range>& ranges) {
  if (e.length == 0) {
    if (e.compression != 0 || e.uncompressed_size != 0) {
      return invalid_snapshot("Section " + dec(i) + " has length 0 but non-zero metadata");
    }
    return {};
  }
  if (e.offset == 0) return invalid_snapshot("Section " + dec(i) + " has data but offset is 0");
  if (e.offset < first_data) {
    return invalid_snapshot("Section " + dec(i) + " offset " + dec(e.offset) + " overlaps header/table");
  }
  if (e.offset % kSectionAlign != 0) {
    return invalid_snapshot("Section " + dec(i) + " offset " + dec(e.offset) + " is not " + dec(kSectionAlign) +
                            "-byte aligned");
  }
  const bool compressed = e.compression >= 1 && e.compression <= 3;
  if (compressed && e.uncompressed_size == 0) {
    return invalid_snapshot("Section " + dec(i) + " is compressed but uncompressed_size is 0");
  }
  if (e.compression == 0 && e.uncompressed_size != 0 && e.uncompressed_size != static_cast<uint32_t>(e.length)) {
    return invalid_snapshot("Section " + dec(i) + " uncompressed_size " + dec(e.uncompressed_size) +
                            " invalid for uncompressed data");
  }
  if (e.compression >= 4) {
    return invalid_snapshot("Section " + dec(i) + " has invalid compression type " + dec(e.compression));
  }
  if (e.length > UINT64_MAX - e.offset) return invalid_snapshot("Section " + dec(i) + " size overflow");
  const uint64_t end = e.offset + e.length;
  if (end > n) return invalid_snapshot("Section " + dec(i) + " exceeds snapshot size: " + dec(end) + " > " + dec(n));
  ranges.push_back(Range{e.offset, end, i});
  return {};
}

// Bytes of a mapping the checksum pass reads before it lets them go.
constexpr uint64_t kCrcReleaseBytes = 64 << 20;
// A large pass is split into stretches checked on threads of their own, at
// least kCrcStretchBytes each; they start at multiples of kCrcStretchAlign,
// a multiple of any page size, so that each releases whole pages of its own.
constexpr uint64_t kCrcStretchBytes = 16 << 20;
constexpr uint64_t kCrcStretchAlign = 1 << 20;
constexpr uint64_t kCrcThreads = 4;

// The checksum of bytes [from, to) of `data`, fed in pieces of at most
// `piece` bytes. Over a mapping (`data` at byte `offset` of it), every window
// already checked is released, so that checking a large snapshot does not
// leave all of it resident.
uint32_t crc_stretch(ByteSpan data, uint64_t from, uint64_t to, uint64_t piece, const MappedFile* mapping,
                     uint64_t offset) {
  uint32_t crc = 0;
  uint64_t released = from;
  for (uint64_t done = from; done < to;) {
    // A piece never runs past the next release point, which changes how the
    // bytes are fed, never the value.
    const uint64_t window_end = mapping ? std::min<uint64_t>(released + kCrcReleaseBytes, to) : to;
    const uint64_t take = std::min<uint64_t>(piece, window_end - done);
    crc = crc32_update(crc, data.data() + done, static_cast<size_t>(take));
    done += take;
    if (mapping && done == window_end) {
      mapping->release(offset + released, done - released);
      released = done;
    }
  }
  return crc;
}

// The checksum of `data`, fed in pieces of `chunk_bytes` (one piece per
// stretch when absent). A large one is checked in stretches on up to
// kCrcThreads threads and their checksums joined, which gives the value of
// one pass: a snapshot just written past the page cache comes back from the
// disk, and several places read at once come back faster than one.
uint32_t crc_chunked(ByteSpan data, std::optional<uint64_t> chunk_bytes, const MappedFile* mapping = nullptr,
                     uint64_t offset = 0) {
  const uint64_t n = data.size();
  const uint64_t piece = chunk_bytes.value_or(0) != 0 ? *chunk_bytes : std::max<uint64_t>(n, 1);
  const uint64_t parts = std::clamp<uint64_t>(n / kCrcStretchBytes, 1, kCrcThreads);
  if (parts == 1) return crc_stretch(data, 0, n, piece, mapping, offset);
  const uint64_t step = (n / parts + kCrcStretchAlign - 1) / kCrcStretchAlign * kCrcStretchAlign;
  const size_t count = static_cast<size_t>((n + step - 1) / step);
  std::vector<uint32_t> crcs(count);
  run_parts(count, [&](size_t i) {
    crcs[i] = crc_stretch(data, i * step, std::min((i + 1) * step, n), piece, mapping, offset);
  });
  uint32_t crc = crcs[0];
  for (size_t i = 1; i < count; ++i) crc = crc32_combine(crc, crcs[i], std::min((i + 1) * step, n) - i * step);
  return crc;
}

// Bytes a section holds once decompressed; 0 when absent.
uint64_t section_bytes(const std::array<SectionEntry, kSectionCount>& table, uint32_t id) {
  const SectionEntry& e = table[id];
  if (e.length == 0) return 0;
  return e.compression == 0 ? e.length : e.uncompressed_size;
}

// Every header count is checked against the section it describes before
// anything sizes a loop or an allocation from it: a count beyond its section
// is refused, or in salvage mode cut down to it.
Status check_header_counts(SnapshotHeader& h, const std::array<SectionEntry, kSectionCount>& table, bool clamp) {
  // The most entries of `width` bytes the section holds, minus the slots
  // that are not counted (the leading 0 of name and string tables).
  const auto limit = [&](uint32_t id, uint64_t width, uint64_t uncounted) {
    const uint64_t n = section_bytes(table, id) / width;
    return n > uncounted ? n - uncounted : 0;
  };
  struct Count {
    uint64_t* value;
    uint64_t limit;
    const char* what;
  };
  const Count counts[] = {
      {&h.node_count, limit(section::kNodeIds, 8, 0), "node count"},
      {&h.edge_count, limit(section::kOutDsts, 4, 0), "edge count"},
      {&h.max_node_id, limit(section::kNodeIdMap, 4, 1), "max node id"},
      {&h.label_count, limit(section::kLabelNames, 4, 1), "label count"},
      {&h.etype_count, limit(section::kEtypeNames, 4, 1), "edge type count"},
      {&h.propkey_count, limit(section::kPropkeyNames, 4, 1), "property key count"},
      {&h.string_count, limit(section::kStringOffsets, 4, 1), "string count"},
  };
  for (const Count& c : counts) {
    if (*c.value <= c.limit) continue;
    if (!clamp) {
      return invalid_snapshot("Snapshot " + std::string(c.what) + " " + dec(*c.value) +
                              " exceeds its section (at most " + dec(c.limit) + ")");
    }
    *c.value = c.limit;
  }
  return {};
}

}  // namespace

std::optional<uint64_t> parse_crc_chunk_bytes(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  if (v == 0) return std::nullopt;
  return v;
}

std::optional<uint64_t> crc_chunk_bytes_from_env() {
  const char* v = std::getenv(kCrcChunkEnvVar);
  if (v == nullptr) return std::nullopt;
  return parse_crc_chunk_bytes(v);
}

Result<std::shared_ptr<const MappedFile>> map_file(const File& file) {
  const uint64_t size = MORVID_TRY(file.size());
  if (size == 0) return fail(DbError::io("cannot mmap an empty file"));
  MappedFile m = MORVID_TRY(MappedFile::map(file, size));
  return std::make_shared<const MappedFile>(std::move(m));
}

Result<std::shared_ptr<SnapshotReader>> parse_snapshot(std::shared_ptr<const MappedFile> mapping, uint64_t start,
                                                       const SnapshotParseOptions& options) {
  const ByteSpan bytes = mapping->bytes();
  const MappedFile* pages = mapping.get();
  return parse_snapshot_in(bytes, std::move(mapping), start, options, pages);
}

Result<std::shared_ptr<SnapshotReader>> parse_snapshot_bytes(ByteSpan file, std::shared_ptr<const void> owner,
                                                             uint64_t start, const SnapshotParseOptions& options) {
  return parse_snapshot_in(file, std::move(owner), start, options, nullptr);
}

Result<std::shared_ptr<SnapshotReader>> parse_snapshot_in(ByteSpan file, std::shared_ptr<const void> owner,
                                                          uint64_t start, const SnapshotParseOptions& options,
                                                          const MappedFile* mapping) {
  if (start > file.size()) {
    return invalid_snapshot("Snapshot start " + dec(start) + " lies beyond the end of the file (" + dec(file.size()) +
                            " bytes)");
  }
  uint64_t n = file.size() - start;
  if (options.max_bytes) n = std::min(n, *options.max_bytes);
  const uint8_t* p = file.data() + start;

  if (n < kSnapshotHeaderBytes) return invalid_snapshot("Snapshot too small: " + dec(n) + " bytes");
  SnapshotHeader h = load_snapshot_header(p);
  if (h.magic != kSnapshotMagic) return fail(DbError::invalid_magic(kSnapshotMagic, h.magic));
  if (h.min_reader_version > kSnapshotReaderVersion) {
    return fail(DbError::version_mismatch(h.min_reader_version, kSnapshotReaderVersion));
  }
  const uint32_t entries = section_table_entries(h.version);
  const uint64_t table_end = kSnapshotHeaderBytes + kSectionEntryBytes * entries;
  if (n < table_end) return invalid_snapshot("Snapshot too small for section table: " + dec(n) + " bytes");

  const uint64_t first_data = data_start(entries);
  uint64_t highest_end = table_end;
  std::vector<Range> ranges;
  ranges.reserve(entries);
  std::array<SectionEntry, kSectionCount> table{};
  for (uint32_t i = 0; i < entries; ++i) {
    const SectionEntry e = load_section_entry(p + kSnapshotHeaderBytes + kSectionEntryBytes * i);
    MORVID_TRY(check_entry(i, e, first_data, n, ranges));
    if (e.length == 0) continue;
    highest_end = std::max(highest_end, e.offset + e.length);
    table[i] = SectionEntry{e.offset + start, e.length, e.compression, e.uncompressed_size};
  }
  std::stable_sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.offset < b.offset; });
  for (size_t k = 1; k < ranges.size(); ++k) {
    if (ranges[k].offset < ranges[k - 1].end) {
      return invalid_snapshot("Section " + dec(ranges[k].id) + " overlaps previous section (" + dec(ranges[k].offset) +
                              " < " + dec(ranges[k - 1].end) + ")");
    }
  }
  // highest_end <= n, which is far below 2^64, so neither step overflows.
  const uint64_t trailer = align_up(highest_end, kSectionAlign);
  if (trailer > n || n - trailer < 4) {
    return invalid_snapshot("Snapshot truncated: expected " + dec(trailer + 4) + " bytes, found " + dec(n));
  }
  if (!options.skip_crc) {
    const uint32_t stored = load_le<uint32_t>(p + trailer);
    const uint32_t computed = options.read_back && options.read_back->bytes == trailer
                                  ? options.read_back->crc
                                  : crc_chunked(ByteSpan(p, trailer), options.crc_chunk_bytes, mapping, start);
    // One checksum covers every section: the trailer is all it can name.
    if (stored != computed) {
      return fail(DbError::crc_mismatch(stored, computed,
                                        "the snapshot checksum (trailer at snapshot byte " + dec(trailer) + ")"));
    }
  }
  if (h.string_count == UINT64_MAX) return invalid_snapshot("Snapshot string table too large");
  MORVID_TRY(check_header_counts(h, table, options.clamp_counts));
  // The map holds one entry per id up to the max node id, no more: its
  // declared size is what a read reserves to decompress it, and entries past
  // the max node id name no node.
  const uint64_t map_entries = section_bytes(table, section::kNodeIdMap) / 4;
  const bool map_unusable = map_entries > h.max_node_id + 1;  // max_node_id < map_entries: no overflow
  if (map_unusable && !options.clamp_counts) {
    return invalid_snapshot("Snapshot node-id map holds " + dec(map_entries) + " entries, more than the " +
                            dec(h.max_node_id + 1) + " its max node id " + dec(h.max_node_id) + " allows");
  }

  std::shared_ptr<SnapshotReader> r(new SnapshotReader());
  r->owner_ = std::move(owner);
  r->file_ = file;
  r->start_ = start;
  r->length_ = trailer + 4;
  r->header_ = h;
  r->flags_ = p[12] & 0x7F;
  r->entry_count_ = entries;
  r->entries_ = table;
  r->pages_ = mapping;
  r->map_unusable_ = map_unusable;
  const bool stored = table[section::kNodeIds].compression == 0 &&
                      (table[section::kNodeIdMap].compression == 0 || r->searches_node_ids());
  if (options.verify_stored_node_ids && stored) {
    if (auto problem = node_ids_problem(*r, SearchedMap::Skip)) return invalid_snapshot(std::move(*problem));
    r->slots_sound_.store(1, std::memory_order_relaxed);  // every slot was found by its id
  }
  return r;
}

SectionEntry SnapshotReader::section_entry(uint32_t id) const {
  if (id >= entry_count_) return SectionEntry{};
  return entries_[id];
}

const Bytes* SnapshotReader::decompressed(uint32_t id) const {
  if (const Bytes* hit = cache_[id].load(std::memory_order_acquire)) return hit;
  const SectionEntry& e = entries_[id];
  const ByteSpan stored = file_.subspan(e.offset, e.length);
  auto out = decompress_section(stored, static_cast<CompressionType>(e.compression), e.uncompressed_size);
  if (!out) return nullptr;  // absent now; a later call tries again
  return keep_decompressed(id, std::move(*out));
}

const Bytes* SnapshotReader::keep_decompressed(uint32_t id, Bytes&& bytes) const {
  auto buffer = std::make_shared<const Bytes>(std::move(bytes));
  std::lock_guard lock(cache_mutex_);
  if (const Bytes* first = cache_[id].load(std::memory_order_acquire)) return first;  // another thread won
  cache_owner_[id] = std::move(buffer);
  cache_[id].store(cache_owner_[id].get(), std::memory_order_release);
  return cache_owner_[id].get();
}

void SnapshotReader::release_stored_pages(uint32_t id) const {
  release_stored_pages(id, 0, entries_[id].length);
}

void SnapshotReader::release_stored_pages(uint32_t id, uint64_t from, uint64_t length) const {
  const SectionEntry& e = entries_[id];
  if (pages_ == nullptr || from >= e.length) return;
  pages_->release(e.offset + from, std::min(length, e.length - from));
}

namespace {
// This thread's SectionReadThrough, if any.
thread_local SectionReadThrough* t_read_through = nullptr;
}  // namespace

std::optional<ByteSpan> SnapshotReader::decompressed_span(uint32_t id) const {
  SectionReadThrough* hold = t_read_through;
  if (hold != nullptr && hold->reader_ == this) {
    const Bytes* copy = hold->views_[id].load(std::memory_order_acquire);
    if (copy == nullptr) copy = hold->copy_of(id);
    if (copy == nullptr) return std::nullopt;  // absent now; a later call tries again
    return ByteSpan(*copy);
  }
  const Bytes* d = decompressed(id);
  if (d == nullptr) return std::nullopt;
  return ByteSpan(*d);
}

std::optional<SectionBytes> SnapshotReader::section_data(uint32_t id) const {
  if (id >= entry_count_ || entries_[id].length == 0) return std::nullopt;
  const SectionEntry& e = entries_[id];
  if (e.compression == 0) return SectionBytes{file_.subspan(e.offset, e.length), nullptr};
  // Kept by the reader even under a SectionReadThrough: the caller may hold
  // the bytes longer than the hold lives.
  const Bytes* d = decompressed(id);
  if (d == nullptr) return std::nullopt;
  // The owner was set before the pointer was published and never changes.
  return SectionBytes{ByteSpan(*d), cache_owner_[id]};
}

void SnapshotReader::decompress_ahead(std::span<const uint32_t> ids) const {
  SectionReadThrough* hold = t_read_through != nullptr && t_read_through->reader_ == this ? t_read_through : nullptr;
  // The sections still to decompress, largest first, so that the last one
  // started is a small one.
  std::vector<uint32_t> todo;
  for (const uint32_t id : ids) {
    if (id >= entry_count_ || entries_[id].length == 0 || entries_[id].compression == 0) continue;
    // A sparse id map is searched around, never read: decompressed, it
    // would take 4 bytes for every id up to the largest.
    if (id == section::kNodeIdMap && searches_node_ids()) continue;
    // A section the reader keeps is read from there, under a hold too.
    if (cache_[id].load(std::memory_order_acquire) != nullptr ||
        (hold && hold->views_[id].load(std::memory_order_acquire) != nullptr)) {
      continue;
    }
    if (std::find(todo.begin(), todo.end(), id) == todo.end()) todo.push_back(id);
  }
  std::sort(todo.begin(), todo.end(), [&](uint32_t a, uint32_t b) {
    return entries_[a].uncompressed_size > entries_[b].uncompressed_size;
  });
  // The pieces of work: each frame of a zstd section of several frames,
  // decoded into its place in the section's buffer; any other section whole.
  struct Piece {
    size_t section;  // in todo
    ByteSpan frame;  // empty: the whole section
    uint64_t at = 0;
    uint64_t size = 0;
  };
  std::vector<Piece> pieces;
  std::vector<uint8_t> framed(todo.size(), 0);
  for (size_t i = 0; i < todo.size(); ++i) {
    const SectionEntry& e = entries_[todo[i]];
    if (static_cast<CompressionType>(e.compression) == CompressionType::Zstd) {
      const auto frames = zstd_frames(file_.subspan(e.offset, e.length), e.uncompressed_size);
      if (frames && frames->size() > 1) {
        framed[i] = 1;
        uint64_t at = 0;
        for (const ZstdFrame& f : *frames) {
          pieces.push_back(Piece{i, f.stored, at, f.size});
          at += f.size;
        }
        continue;
      }
    }
    pieces.push_back(Piece{i, ByteSpan(), 0, 0});
  }
  const size_t threads = std::min({kAheadThreads + 1, usable_cores(), pieces.size()});
  std::vector<std::unique_ptr<Bytes>> copies(todo.size());
  std::unique_ptr<std::atomic<bool>[]> failed(new std::atomic<bool>[todo.size()]());
  // The pieces of each section not decoded yet: a hold's copy lets the
  // stored pages it came from go as soon as it is whole.
  std::unique_ptr<std::atomic<size_t>[]> left(new std::atomic<size_t>[todo.size()]());
  for (const Piece& p : pieces) ++left[p.section];
  const auto done = [&](size_t i) {
    if (--left[i] == 0 && hold && !failed[i]) release_stored_pages(todo[i]);
  };
  // The buffers of the framed sections first, a few at once: first touching
  // that much fresh memory takes long.
  std::atomic<size_t> next{0};
  run_parts(std::min<size_t>(threads, std::count(framed.begin(), framed.end(), 1)), [&](size_t) {
    for (size_t i = next++; i < todo.size(); i = next++) {
      if (framed[i]) copies[i] = std::make_unique<Bytes>(entries_[todo[i]].uncompressed_size);
    }
  });
  // Then each worker takes the next piece; a hold's copies are handed to the
  // hold once every worker is joined.
  next = 0;
  run_parts(threads, [&](size_t) {
    for (size_t k = next++; k < pieces.size(); k = next++) {
      const Piece& p = pieces[k];
      const SectionEntry& e = entries_[todo[p.section]];
      if (framed[p.section]) {
        if (!decompress_zstd_frame(p.frame, std::span<uint8_t>(copies[p.section]->data() + p.at, p.size))) {
          failed[p.section] = true;
        }
        done(p.section);
        continue;
      }
      if (!hold) {
        decompressed(todo[p.section]);
        continue;
      }
      auto out = decompress_section(file_.subspan(e.offset, e.length), static_cast<CompressionType>(e.compression),
                                    e.uncompressed_size);
      if (out) {
        copies[p.section] = std::make_unique<Bytes>(std::move(*out));
      } else {
        failed[p.section] = true;
      }
      done(p.section);
    }
  });
  for (size_t i = 0; i < todo.size(); ++i) {
    if (!copies[i] || failed[i]) continue;
    if (hold) {
      hold->hold_copy(todo[i], std::move(copies[i]));
    } else {
      keep_decompressed(todo[i], std::move(*copies[i]));
    }
  }
}

SectionReadThrough::SectionReadThrough(const SnapshotReader* reader) : reader_(reader) {
  if (reader_ == nullptr || t_read_through != nullptr) return;
  t_read_through = this;
  active_ = true;
}

SectionReadThrough::~SectionReadThrough() {
  if (active_) t_read_through = nullptr;
}

SectionReadThrough* SectionReadThrough::current() { return t_read_through; }

SectionReadThrough::Share::Share(SectionReadThrough* hold) {
  if (hold == nullptr || t_read_through != nullptr) return;
  t_read_through = hold;
  active_ = true;
}

SectionReadThrough::Share::~Share() {
  if (active_) t_read_through = nullptr;
}

const Bytes* SectionReadThrough::copy_of(uint32_t id) {
  std::lock_guard lock(mutex_);
  if (const Bytes* copy = views_[id].load(std::memory_order_acquire)) return copy;
  const SectionEntry& e = reader_->entries_[id];
  auto out = decompress_section(reader_->file_.subspan(e.offset, e.length),
                                static_cast<CompressionType>(e.compression), e.uncompressed_size);
  if (!out) return nullptr;
  copies_[id] = std::make_unique<const Bytes>(std::move(*out));
  views_[id].store(copies_[id].get(), std::memory_order_release);
  reader_->release_stored_pages(id);
  return copies_[id].get();
}

void SectionReadThrough::hold_copy(uint32_t id, std::unique_ptr<const Bytes> copy) {
  std::lock_guard lock(mutex_);
  copies_[id] = std::move(copy);
  views_[id].store(copies_[id].get(), std::memory_order_release);
}

void SectionReadThrough::release_all_but(std::span<const uint32_t> keep) {
  std::lock_guard lock(mutex_);
  for (uint32_t id = 0; id < kSectionCount; ++id) {
    if (std::find(keep.begin(), keep.end(), id) != keep.end()) continue;
    views_[id].store(nullptr, std::memory_order_release);
    copies_[id].reset();
  }
}

uint64_t SectionReadThrough::held_bytes() const {
  uint64_t n = 0;
  for (const auto& copy : copies_) n += copy ? copy->size() : 0;
  return n;
}

}  // namespace morvid
