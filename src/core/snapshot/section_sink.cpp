/*
 * Gathers the sections of a new snapshot, compresses them on a pool of threads (or inline when
 * none start), and lays them out in the order kEmissionOrder gives, either by writing them to a
 * SnapshotTarget or by collecting them as pieces of a SnapshotImage. A section whose bytes hash
 * and decode the same as in the stored snapshot reuses that snapshot's stored form instead of
 * being compressed again. Jobs sit in a heap under mutex_, and sections become ready through
 * mark_ready. place_ready then lays the next-ranked section down, and can write the finished
 * leading chunks of a committed zstd section early. finish drives the whole run and ends with the
 * head and the trailer checksum.
 */
#include "core/snapshot/section_sink.h"

#include <algorithm>
#include <functional>
#include <tuple>

#include "core/snapshot/reader.h"
#include "platform/cpu_features.h"
#include "util/checksum.h"

namespace morvid {

// Sections are handed in by id, but they are placed by rank, their position in kEmissionOrder.
SectionSink::SectionSink(const CompressionOptions& options, const SnapshotReader* stored, const SnapshotTarget* target)
    : options_(options), target_(target) {
  sections_.reserve(kSectionCount);  // the threads hold pointers into it
  hashes_.resize(kSectionCount);
  // rank_ is the inverse of kEmissionOrder: if kEmissionOrder[0] were 5, rank_[5] would be 0.
  for (uint32_t i = 0; i < kSectionCount; ++i) rank_[kEmissionOrder[i]] = i;
  // Reuse is possible only when this process wrote the stored snapshot, with the same compression
  // options and a hash for every section; otherwise stored_ stays null and nothing is reused.
  if (stored && stored->written() && stored->written()->options == options &&
      stored->written()->hashes.size() == kSectionCount) {
    stored_ = stored;
  }
}

// Pending jobs are dropped first, so stop_threads only joins the threads and compresses nothing no
// one will place.
SectionSink::~SectionSink() {
  {
    std::lock_guard lock(mutex_);
    queue_.clear();
  }
  stop_threads();
}

void SectionSink::emit_bytes(uint32_t id, Bytes&& bytes) {
  Section s;
  s.id = id;
  s.size = bytes.size();
  s.bytes = std::move(bytes);
  add(std::move(s));
}

void SectionSink::emit_words(uint32_t id, std::vector<uint32_t>&& values) {
  // On a big-endian host the words are not in file order, so they are converted through emit_u32
  // and the vector is freed.
  if constexpr (std::endian::native != std::endian::little) {
    emit_u32(id, values.size(), [&](uint64_t i) { return values[i]; });
    values = {};
    return;
  }
  Section s;
  s.id = id;
  s.size = 4 * uint64_t{values.size()};
  // Kept as words: on a little-endian host their memory already is the section's bytes.
  s.words = std::move(values);
  add(std::move(s));
}

void SectionSink::emit_shared(uint32_t id, std::shared_ptr<std::vector<uint32_t>> values) {
  if constexpr (std::endian::native != std::endian::little) {
    emit_u32(id, values->size(), [&](uint64_t i) { return (*values)[i]; });
    return;
  }
  // The vector's memory is used as the bytes with no copy; `values` is passed on as the owner so
  // the view stays valid.
  const ByteSpan bytes(reinterpret_cast<const uint8_t*>(values->data()), 4 * uint64_t{values->size()});
  add_shared(id, std::move(values), bytes);
}

void SectionSink::emit_shared(uint32_t id, std::shared_ptr<const std::vector<uint64_t>> values) {
  if constexpr (std::endian::native != std::endian::little) {
    emit(id, 8 * values->size(), [&](uint8_t* d) {
      for (uint64_t i = 0; i < values->size(); ++i) store_le<uint64_t>(d + 8 * i, (*values)[i]);
    });
    return;
  }
  const ByteSpan bytes(reinterpret_cast<const uint8_t*>(values->data()), 8 * uint64_t{values->size()});
  add_shared(id, std::move(values), bytes);
}

void SectionSink::add_shared(uint32_t id, std::shared_ptr<const void> owner, ByteSpan bytes) {
  Section s;
  s.id = id;
  s.size = bytes.size();
  s.shared_bytes = bytes;
  s.shared = std::move(owner);
  add(std::move(s));
}

void SectionSink::emit_produced(uint32_t id, uint64_t size, SnapshotImage::Fill fill,
                                std::optional<CompressionOptions> own) {
  Section s;
  s.id = id;
  s.size = size;
  s.produce = std::move(fill);
  s.own_options = own;
  add(std::move(s));
}

// The caller guarantees that this section equals the stored one. It is taken as final, with its
// stored compression, size and hash, so it is never hashed or compressed again.
bool SectionSink::emit_as_stored(uint32_t id) {
  if (!takes_stored(id)) return false;
  const SectionEntry e = stored_->section_entry(id);
  // takes_stored has checked that the stored bytes exist, so this dereference holds.
  const ByteSpan file_bytes = *stored_->stored_bytes(id);
  Section s;
  s.id = id;
  s.size = e.uncompressed_size;
  s.compression = static_cast<CompressionType>(e.compression);
  // Not copied: read where it is written.
  s.stored = file_bytes;
  s.final = true;
  // The hash is carried over so that the next snapshot written from this image can reuse the
  // section as well.
  hashes_[id] = stored_->written()->hashes[id];
  add(std::move(s));
  return true;
}

bool SectionSink::takes_stored(uint32_t id) const {
  // A hash of 0 counts as unknown. hashes_ starts at 0 and first_look never hashes a produced
  // section, so such sections are never reused.
  if (!stored_ || id >= kSectionCount || !stored_->written()->hashes[id]) return false;
  const SectionEntry e = stored_->section_entry(id);
  const std::optional<ByteSpan> file_bytes = stored_->stored_bytes(id);
  if (e.length == 0 || !file_bytes || file_bytes->size() != e.length) return false;
  // An uncompressed entry must store exactly its uncompressed size; a compressed one is taken at
  // its stored length.
  return static_cast<CompressionType>(e.compression) != CompressionType::None || e.length == e.uncompressed_size;
}

Result<SnapshotImage> SectionSink::finish(const SnapshotHeader& header) {
  // Each section goes out as soon as it and the ones before it are final;
  // while the next one is not, this thread compresses beside the others.
  bool helped = false;
  while (true) {
    std::optional<Job> job;
    {
      std::unique_lock lock(mutex_);
      // Wakes when all compressed sections are ready, when the next rank can be placed, or when
      // there is a job this thread can run.
      placed_.wait(lock, [&] { return unready_ == 0 || next_is_ready() || !queue_.empty(); });
      if (!next_is_ready()) {
        if (queue_.empty()) break;  // all final; the next one was never handed in
        job = pop_job();
      }
    }
    if (job) {
      run(*job);
      helped = true;
      continue;
    }
    // Places as far as the ranks in order allow, and writes the finished leading chunks of a
    // committed section ahead of the rest.
    MORVID_TRY(place_ready(false));
  }
  // The compressing threads' contexts go with them; this one's goes now.
  if (helped) release_compression_context();
  // After the join no job is left, so the final pass with `all` set places every rank still
  // pending and skips the ones never handed in.
  stop_threads();
  MORVID_TRY(place_ready(true));
  uint64_t length = pos_;
  Bytes& head = image_.head_;
  // The head is the header followed by the full section table, zeroed. It holds entries only for
  // placed ids, so an absent section reads as all zero.
  head.assign(data_start(kSectionCount), 0);
  store_snapshot_header(head.data(), header);
  for (uint32_t id = 0; id < kSectionCount; ++id) {
    if (placed_ids_[id]) store_section_entry(head.data() + kSnapshotHeaderBytes + kSectionEntryBytes * id, table_[id]);
  }
  // Section data ends at the next multiple of kSectionAlign, and the 4-byte trailer follows it.
  image_.size_ = align_up(length, kSectionAlign) + 4;
  image_.written_ = WrittenSections{options_, std::move(hashes_)};
  if (target_) {
    // The checksum covers the head's bytes followed by the body up to the trailer, computed as if
    // the head came first.
    MORVID_TRY(pad_to(image_.size_ - 4));
    uint8_t trailer[4];
    // The head goes last, so the checksum is the head's and the rest's combined.
    store_le<uint32_t>(trailer, crc32_combine(crc32_update(0, head.data(), head.size()), body_crc_,
                                            image_.size_ - 4 - head.size()));
    MORVID_TRY(target_->append(pos_, ByteSpan(trailer, sizeof trailer)));
    MORVID_TRY(target_->finish(ByteSpan(head)));
  }
  return std::move(image_);
}

// This counts memory the sink owns, plus shared views. Reused stored bytes are borrowed from the
// mapping and are not counted.
uint64_t SectionSink::held_bytes() {
  std::lock_guard lock(mutex_);
  uint64_t n = 0;
  for (const Section& s : sections_) {
    n += s.bytes.capacity() + 4 * s.words.capacity();
    n += s.shared_bytes.size();
    for (const Bytes& c : s.chunks) n += c.capacity();
  }
  return n;
}

void SectionSink::add(Section&& section) {
  if (sections_.size() == sections_.capacity()) {
    // More sections than a snapshot has would move the ones being worked
    // on: finish those first.
    stop_threads();
  }
  // A final section, or one compresses_section declines, is ready at once and never enters the
  // queue or unready_.
  const bool compress = !section.final && compresses_section(options_of(section), section.id, section.size);
  sections_.push_back(std::move(section));
  Section* s = &sections_.back();
  {
    std::lock_guard lock(mutex_);
    by_rank_[rank_[s->id]] = s;
    if (compress) {
      push_job(s, kFirstLook);
      // unready_ counts only the sections that go through compression; mark_ready takes each one
      // off.
      ++unready_;
    } else {
      s->ready = true;
    }
  }
  if (!compress) {
    placed_.notify_all();  // placing may wait for it (place_during)
    return;
  }
  // Threads start with the first section that needs compressing; if none can start, every job from
  // then on runs on the calling thread.
  if (compress_threads_.empty() && !no_threads_) start_compressing();
  if (no_threads_) {
    run_queued();
  } else {
    wake_.notify_one();
  }
}

bool SectionSink::runs_later(const Job& a, const Job& b) {
  // The chunks of the sections begun go before the first look
  // (kFirstLook) of any other: a section's bytes are let go once its last
  // chunk is done, and a section begun while the graph was pulled would
  // otherwise wait for every section handed in after it that comes first in
  // the order, held beside them.
  const auto order = [](const Job& j) { return std::tuple(j.chunk == kFirstLook, j.rank, j.chunk); };
  // push_heap and pop_heap with a greater-than order keep the least tuple on top. So chunk jobs
  // (false) run before first looks, then the lower rank, then the lower chunk.
  return order(a) > order(b);
}

void SectionSink::push_job(Section* section, uint64_t chunk) {
  queue_.push_back(Job{section, chunk, rank_[section->id]});
  std::push_heap(queue_.begin(), queue_.end(), runs_later);
}

SectionSink::Job SectionSink::pop_job() {
  std::pop_heap(queue_.begin(), queue_.end(), runs_later);
  const Job job = queue_.back();
  queue_.pop_back();
  return job;
}

void SectionSink::start_compressing() {
  compress_threads_.start(std::min(kMaxCompressThreads, usable_cores()), [this] { compress_until_stopped(); });
  // Without a thread, the sections are compressed as they come.
  no_threads_ = compress_threads_.empty();
}

void SectionSink::run(const Job& job) {
  if (job.chunk == kFirstLook) {
    first_look(*job.section);
  } else {
    compress_chunk(*job.section, job.chunk);
  }
}

// This is the first job of a compressed section: it checks for reuse, then splits the section into
// chunk jobs.
void SectionSink::first_look(Section& s) {
  if (!s.produce) {
    const ByteSpan data = s.data();
    const uint64_t hash = xxh64(data.data(), data.size());
    hashes_[s.id] = hash;  // each section is one thread's alone here
    // On a match with a stored compressed form, the new bytes are dropped and the file's bytes are
    // placed instead. On a match with an uncompressed stored form, the new bytes are identical, so
    // they are placed uncompressed.
    if (const auto stored = stored_form(s.id, data, hash)) {
      const auto type = static_cast<CompressionType>(stored_->section_entry(s.id).compression);
      if (type != CompressionType::None) {
        // Not copied: read where it is written, as emit_as_stored's.
        s.compression = type;
        s.stored = *stored;
        s.drop_data();
      }
      mark_ready(s);
      return;
    }
  }
  const CompressionOptions& options = options_of(s);
  const uint64_t chunks = section_chunks(options, s.size);
  s.chunks.resize(chunks);
  {
    std::lock_guard lock(mutex_);
    s.chunks_left = chunks;
    s.chunk_done.assign(chunks, false);
    // bound_left starts as the sum of the worst-case zstd size of every chunk; compress_chunk
    // subtracts each chunk's bound as it finishes.
    if (options.compression_type == CompressionType::Zstd) {
      for (uint64_t c = 0; c < chunks; ++c) s.bound_left += zstd_chunk_bound(chunk_bytes(s, c));
    }
    for (uint64_t c = 1; c < chunks; ++c) push_job(&s, c);
  }
  if (chunks > 1) {
    wake_.notify_all();
    placed_.notify_one();  // the finishing thread helps too
  }
  // This thread takes chunk 0 itself; chunks 1 and up wait in the queue for any thread.
  compress_chunk(s, 0);
}

// Example: with a size of 2.5 times kZstdChunkBytes over three chunks, chunks 0 and 1 take
// kZstdChunkBytes each and chunk 2 takes the remaining half.
uint64_t SectionSink::chunk_bytes(const Section& s, uint64_t chunk) {
  if (s.chunks.size() <= 1) return s.size;
  return std::min<uint64_t>(kZstdChunkBytes, s.size - chunk * kZstdChunkBytes);
}

void SectionSink::compress_chunk(Section& s, uint64_t chunk) {
  const CompressionOptions& options = options_of(s);
  std::optional<Bytes> out;
  if (options.compression_type != CompressionType::Zstd) {
    // One stream, compressed whole.
    std::optional<CompressedSection> c;
    if (s.produce) {
      c = compress_produced(s);
    } else {
      c = compress_section(options, s.id, s.data());
    }
    if (c) out = std::move(c->bytes);
  } else {
    const uint64_t from = chunk * kZstdChunkBytes;
    const uint64_t take = chunk_bytes(s, chunk);
    if (s.produce) {
      // The buffer is per thread, since several chunks of one produced section may be filled at
      // once on different threads.
      thread_local Bytes piece;
      piece.resize(take);
      s.produce(from, std::span<uint8_t>(piece.data(), take));
      out = compress_zstd_chunk(options.level, ByteSpan(piece));
    } else {
      out = compress_zstd_chunk(options.level, s.data().subspan(from, take));
    }
  }
  bool last = false;
  bool committed = false;
  {
    std::lock_guard lock(mutex_);
    if (out) {
      s.compressed_bytes += out->size();
      s.chunks[chunk] = std::move(*out);
      s.chunk_done[chunk] = true;
    } else {
      s.chunk_failed = true;
    }
    if (options.compression_type == CompressionType::Zstd) {
      s.bound_left -= zstd_chunk_bound(chunk_bytes(s, chunk));
      // Committed means the result is sure to be shorter. Example: size 100 with two chunks of
      // bound 60 each; chunk 0 compresses to 20 and bound_left drops to 60. 20 + 60 < 100, so the
      // section commits and stays committed.
      s.committed = s.committed || (!s.chunk_failed && s.compressed_bytes + s.bound_left < s.size);
    }
    committed = s.committed;
    last = --s.chunks_left == 0;
  }
  if (!last) {
    // The placing thread may write it ahead of the rest.
    if (committed) placed_.notify_all();
    return;
  }
  // The last chunk decides: stored compressed only when strictly shorter
  // (which a committed section is sure to be; should one of its chunks
  // have failed, placing it fails).
  s.compression = options.compression_type;
  // An uncommitted section falls back to its raw bytes when a chunk failed or when compression
  // saved nothing.
  if (!committed && (s.chunk_failed || s.compressed_bytes >= s.size)) {
    s.compression = CompressionType::None;
    s.chunks = {};
  } else {
    s.drop_data();
  }
  mark_ready(s);
}

// Feeds a produced section to the whole-stream compressor in kPieceBytes pieces filled on demand,
// ending with an empty span.
std::optional<CompressedSection> SectionSink::compress_produced(Section& s) {
  Bytes piece;
  uint64_t done = 0;
  const std::function<ByteSpan()> next = [&]() -> ByteSpan {
    const uint64_t take = std::min<uint64_t>(SnapshotImage::kPieceBytes, s.size - done);
    if (take == 0) return {};
    piece.resize(take);
    s.produce(done, std::span<uint8_t>(piece.data(), take));
    done += take;
    return ByteSpan(piece.data(), take);
  };
  return compress_section_pieces(options_of(s), s.id, s.size, next);
}

void SectionSink::mark_ready(Section& s) {
  {
    std::lock_guard lock(mutex_);
    s.ready = true;
    // Each compressed section passes through here once, after its first look or its last chunk.
    --unready_;
  }
  placed_.notify_one();
}

// Returns the stored snapshot's bytes for section `id` when its hash and uncompressed size match
// `data` and its stored form decodes to exactly `data`. A hash match alone is not enough.
std::optional<ByteSpan> SectionSink::stored_form(uint32_t id, ByteSpan data, uint64_t hash) const {
  if (!stored_ || stored_->written()->hashes[id] != hash) return std::nullopt;
  const SectionEntry e = stored_->section_entry(id);
  if (e.length == 0 || e.uncompressed_size != data.size()) return std::nullopt;
  const std::optional<ByteSpan> file_bytes = stored_->stored_bytes(id);
  if (!file_bytes) return std::nullopt;
  // The stored bytes are read here, and again where they are written.
  struct Release {
    const SnapshotReader& reader;
    uint32_t id;
    // The pages are let go whether or not the comparison matches, since place reads them again by
    // piece only if it does.
    ~Release() { reader.release_stored_pages(id); }
  } release{*stored_, id};
  // Compared as it decodes: several sections are compared at once, and a
  // whole decoded copy of each would be held beside the new one.
  if (!section_decodes_to(*file_bytes, static_cast<CompressionType>(e.compression), data)) return std::nullopt;
  return file_bytes;
}

void SectionSink::run_queued() {
  while (true) {
    Job job;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      job = pop_job();
    }
    run(job);
  }
}

// This is a worker's loop. It returns only once stopping_ is set and the queue is empty, so a stop
// drains every queued job first.
void SectionSink::compress_until_stopped() {
  while (true) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;  // stopping, and nothing is left
      job = pop_job();
    }
    run(job);
  }
}

// Places sections as they become ready while placing_ is set, and returns once it clears with the
// next rank not ready, or when placing fails.
void SectionSink::place_while_placing() {
  while (true) {
    {
      std::unique_lock lock(mutex_);
      placed_.wait(lock, [&] { return !placing_ || next_is_ready(); });
      if (!next_is_ready()) return;
    }
    if (!place_ready(false)) return;
  }
}

bool SectionSink::next_is_ready() const {
  if (next_rank_ >= kSectionCount || by_rank_[next_rank_] == nullptr) return false;
  const Section& s = *by_rank_[next_rank_];
  // The next rank counts as ready when it is final, or when it has done chunks beyond those
  // already written.
  return s.ready || written_ahead(s) > s.chunks_written;
}

uint64_t SectionSink::written_ahead(const Section& s) const {
  uint64_t upto = s.chunks_written;
  // Writing ahead needs a target and a committed section: an image takes each section whole, and
  // an uncommitted one may still fall back to its raw bytes.
  if (!target_ || !s.committed) return upto;
  while (upto < s.chunk_done.size() && s.chunk_done[upto]) ++upto;
  return upto;
}

Status SectionSink::place_ready(bool all) {
  // Once a write has failed, every later call fails with the same error.
  if (write_error_) return fail(*write_error_);
  while (next_rank_ < kSectionCount) {
    Section* s;
    uint64_t ahead = 0;  // chunks of a section not final that may go out now
    {
      std::lock_guard lock(mutex_);
      s = by_rank_[next_rank_];
      // Without `all`, the pass stops at a rank not handed in, or at one not ready with no done
      // chunks to write ahead.
      if (!all && (s == nullptr || !s->ready)) {
        if (s == nullptr || (ahead = written_ahead(*s)) == s->chunks_written) return {};
      }
    }
    Status st;
    if (ahead > 0) {
      st = write_chunks(*s, ahead);
    } else {
      // Once a rank's section is placed, or it is found missing, the pass moves on to the next
      // rank.
      ++next_rank_;
      if (s == nullptr) continue;  // never handed in
      st = place(*s);
    }
    if (!st) {
      write_error_ = st.error();
      return st;
    }
  }
  return {};
}

// The first early write fixes the section's aligned start, so the chunks written later must follow
// it with nothing written in between.
Status SectionSink::write_chunks(Section& s, uint64_t upto) {
  if (!s.started) {
    s.at = align_up(pos_, kSectionAlign);
    MORVID_TRY(pad_to(s.at));
    s.started = true;
  }
  for (; s.chunks_written < upto; ++s.chunks_written) {
    MORVID_TRY(append(ByteSpan(s.chunks[s.chunks_written])));
    // Swapping with an empty buffer frees the chunk's memory as soon as it is written.
    Bytes().swap(s.chunks[s.chunks_written]);
  }
  return {};
}

Status SectionSink::place(Section& s) {
  // A committed section cannot fall back to raw bytes, so a failed chunk leaves nothing valid to
  // store.
  if (s.committed && s.chunk_failed) {
    return fail(DbError::Kind::Internal, "Snapshot section " + std::to_string(s.id) + " could not be compressed");
  }
  if (s.started) {
    MORVID_TRY(write_chunks(s, s.chunks.size()));
    // The length is the sum of the chunk sizes, and the offset is where the first early write
    // began.
    table_[s.id] = SectionEntry{s.at, s.compressed_bytes, static_cast<uint32_t>(s.compression),
                                static_cast<uint32_t>(s.size)};
    placed_ids_[s.id] = true;
    s.chunks = {};
    s.drop_data();
    return {};
  }
  // An empty section gets an entry at the aligned position with length 0, and pos_ does not move.
  const uint64_t at = align_up(pos_, kSectionAlign);
  const uint64_t stored = s.stored_size();
  table_[s.id] = SectionEntry{at, stored, static_cast<uint32_t>(s.compression), static_cast<uint32_t>(s.size)};
  placed_ids_[s.id] = true;
  if (stored == 0) return {};  // the next one starts at the same multiple of 64
  if (target_) {
    MORVID_TRY(pad_to(at));
    if (!s.stored.empty()) {
      // A piece at a time, each one's pages let go once written (it is not
      // read again): a large stored section is never mapped in whole.
      for (uint64_t done = 0; done < s.stored.size(); done += SnapshotImage::kPieceBytes) {
        const uint64_t take = std::min<uint64_t>(SnapshotImage::kPieceBytes, s.stored.size() - done);
        MORVID_TRY(append(s.stored.subspan(done, take)));
        stored_->release_stored_pages(s.id, done, take);
      }
      stored_->release_stored_pages(s.id);  // the pages pieces shared
    } else if (s.compression != CompressionType::None) {
      for (const Bytes& c : s.chunks) MORVID_TRY(append(ByteSpan(c)));
    } else if (s.produce) {
      Bytes piece(std::min<uint64_t>(s.size, SnapshotImage::kPieceBytes));
      for (uint64_t done = 0; done < s.size;) {
        const uint64_t take = std::min<uint64_t>(piece.size(), s.size - done);
        s.produce(done, std::span<uint8_t>(piece.data(), take));
        MORVID_TRY(append(ByteSpan(piece.data(), take)));
        done += take;
      }
    } else {
      MORVID_TRY(append(s.data()));
    }
    s.chunks = {};
    s.drop_data();
    return {};
  }
  // Without a target, the section becomes a piece of the image: its position and size plus
  // whichever source holds its bytes, moved in without a copy except for reused stored bytes.
  SnapshotImage::Piece piece;
  piece.at = at;
  piece.size = stored;
  if (!s.stored.empty()) {
    piece.bytes.assign(s.stored.begin(), s.stored.end());
    stored_->release_stored_pages(s.id);
  } else if (s.compression != CompressionType::None) {
    if (s.chunks.size() == 1) {
      piece.bytes = std::move(s.chunks[0]);
    } else {
      piece.bytes.reserve(stored);
      for (const Bytes& c : s.chunks) piece.bytes.insert(piece.bytes.end(), c.begin(), c.end());
    }
    s.chunks = {};
  } else if (s.produce) {
    piece.fill = std::move(s.produce);
  } else if (s.shared) {
    piece.shared = std::move(s.shared);
    piece.shared_bytes = s.shared_bytes;
  } else {
    piece.bytes = std::move(s.bytes);
    piece.words = std::move(s.words);
  }
  s.drop_data();
  // Only the target path advances pos_ through append, so here it is moved past the piece by hand.
  pos_ = at + stored;
  image_.pieces_.push_back(std::move(piece));
  return {};
}

// The body checksum follows the writes in file order, which place_ready's rank order keeps.
Status SectionSink::append(ByteSpan bytes) {
  MORVID_TRY(target_->append(pos_, bytes));
  body_crc_ = crc32_update(body_crc_, bytes.data(), bytes.size());
  pos_ += bytes.size();
  return {};
}

Status SectionSink::pad_to(uint64_t at) {
  static constexpr uint8_t kZeros[kSectionAlign] = {};
  while (pos_ < at) MORVID_TRY(append(ByteSpan(kZeros, std::min<uint64_t>(at - pos_, sizeof kZeros))));
  return {};
}

void SectionSink::stop_threads() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  compress_threads_.join();
  // Jobs still queued, for instance when no thread ever started, run here on the calling thread.
  run_queued();
  std::lock_guard lock(mutex_);
  // stopping_ is cleared so that workers started by a later add do not exit at once.
  stopping_ = false;
}

}  // namespace morvid
