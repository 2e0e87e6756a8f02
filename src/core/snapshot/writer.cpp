#include "core/snapshot/writer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>

#include "core/snapshot/format.h"
#include "core/snapshot/reader.h"
#include "core/snapshot/string_table.h"
#include "platform/clock.h"
#include "util/checksum.h"
#include "util/limits.h"
#include "util/parallel.h"

namespace morvid {
namespace {

DbError invalid(std::string text) { return DbError::make(DbError::Kind::InvalidSnapshot, std::move(text)); }

// Every section records its size in 32 bits; positions and ids inside the
// sections are 32-bit as well, and each is bounded by the size of the section
// that holds it, so checking the sizes covers them.
Status check_section_size(uint32_t id, const char* what, uint64_t count, uint64_t element_bytes) {
  const bool fits = count <= kMaxSectionBytes / element_bytes;
  if (fits) return {};
  return fail(invalid("Too many " + std::string(what) + " for one snapshot: section " + std::to_string(id) +
                      " would need " + std::to_string(count) + " elements of " + std::to_string(element_bytes) +
                      " bytes, more than " + std::to_string(kMaxSectionBytes) + " bytes"));
}

// The highest id of a name map, which sizes its name array (0 when empty).
uint32_t highest_name_id(const std::map<uint32_t, std::string>& names) {
  return names.empty() ? 0 : names.rbegin()->first;
}

struct InSlot {
  uint32_t etype;
  uint32_t src;  // phys
  uint32_t edge;  // edge index
};
struct KeyEntry {
  uint64_t bucket;  // hash mod the bucket count
  uint64_t hash;
  uint32_t sid;
  uint64_t node;
};

// Runs a piece of work on a thread of its own while the caller goes on,
// until the object goes (which waits for it). Where no thread can start,
// the work runs on the calling thread at once, or (Otherwise::Skip) not at
// all. The work must touch nothing the caller touches meanwhile.
class Beside {
 public:
  using Work = std::function<void()>;
  enum class Otherwise { RunHere, Skip };
  explicit Beside(Work work, Otherwise otherwise = Otherwise::RunHere) : work_(std::move(work)) {
    if (!work_) return;
    try {
      thread_ = std::thread([this] { work_(); });
    } catch (const std::system_error&) {
      if (otherwise == Otherwise::RunHere) work_();
    }
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  ~Beside() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  Work work_;
  std::thread thread_;
};

}  // namespace

// Lays the sections out in the format's emission order (kEmissionOrder),
// each at a multiple of 64, compressing them when the options ask for it.
// The builder hands each section in as soon as it is final (in any order),
// so that it is compressed while the rest of the graph is still being pulled.
//
// A section is kept in a buffer of its own (an array the builder made is
// taken over as it is, or shared while the builder still reads it) and
// handed to a few threads that compress it, a zstd section in chunks of
// kZstdChunkBytes on as many threads at once, each chunk its own frame.
// Equal sections give equal bytes: the chunks and their frames depend on the
// bytes alone. Once the builder has handed in the last section (and let go
// of the graph's locks: nothing is written while it pulls), each section is
// placed as soon as it and every section before it in the order are final,
// while the threads compress the rest. Without a target its stored bytes
// become a piece of the image; with one, they are written out at once and
// let go, so that the compressed snapshot is never held whole. The head goes
// last (SnapshotTarget).
class SectionSink {
 public:
  // `stored`: the snapshot being replaced, whose sections may be reused.
  // `target`, when set, gets the bytes (see SnapshotTarget).
  SectionSink(const CompressionOptions& options, const SnapshotReader* stored, const SnapshotTarget* target)
      : options_(options), target_(target) {
    sections_.reserve(kSectionCount);  // the threads hold pointers into it
    hashes_.resize(kSectionCount);
    for (uint32_t i = 0; i < kSectionCount; ++i) rank_[kEmissionOrder[i]] = i;
    if (stored && stored->written() && stored->written()->options == options &&
        stored->written()->hashes.size() == kSectionCount) {
      stored_ = stored;
    }
  }
  SectionSink(const SectionSink&) = delete;
  SectionSink& operator=(const SectionSink&) = delete;
  // A build that is refused drops what is still queued.
  ~SectionSink() {
    {
      std::lock_guard lock(mutex_);
      queue_.clear();
    }
    stop_threads();
  }

  // Section `id` of exactly `size` bytes, written by fill(uint8_t* dest).
  template <typename Fill>
  void emit(uint32_t id, uint64_t size, Fill&& fill) {
    Bytes bytes(size);
    if (size > 0) fill(bytes.data());
    emit_bytes(id, std::move(bytes));
  }

  // An array section of u32 values produced by at(i) for i in [0, n).
  template <typename At>
  void emit_u32(uint32_t id, uint64_t n, At&& at) {
    emit(id, 4 * n, [&](uint8_t* d) {
      for (uint64_t i = 0; i < n; ++i) store_le<uint32_t>(d + 4 * i, at(i));
    });
  }

  // Section `id` of these bytes, taken over.
  void emit_bytes(uint32_t id, Bytes&& bytes) {
    Section s;
    s.id = id;
    s.size = bytes.size();
    s.bytes = std::move(bytes);
    add(std::move(s));
  }

  // An array section of these u32 values, taken over: in memory they are
  // already the section's little-endian bytes.
  void emit_words(uint32_t id, std::vector<uint32_t>&& values) {
    if constexpr (std::endian::native != std::endian::little) {
      emit_u32(id, values.size(), [&](uint64_t i) { return values[i]; });
      values = {};
      return;
    }
    Section s;
    s.id = id;
    s.size = 4 * uint64_t{values.size()};
    s.words = std::move(values);
    add(std::move(s));
  }

  // An array section of these u32 values, shared with a caller that only
  // reads them (and lets go of them) before finish().
  void emit_shared(uint32_t id, std::shared_ptr<std::vector<uint32_t>> values) {
    if constexpr (std::endian::native != std::endian::little) {
      emit_u32(id, values->size(), [&](uint64_t i) { return (*values)[i]; });
      return;
    }
    Section s;
    s.id = id;
    s.size = 4 * uint64_t{values->size()};
    s.shared = std::move(values);
    add(std::move(s));
  }

  // Section `id` of exactly `size` bytes that is never held whole: it is
  // compressed piece by piece, or, stored as it is, produced piece by piece
  // where it is written (or each time the image is handed out). `fill` may
  // run on another thread until finish().
  void emit_produced(uint32_t id, uint64_t size, SnapshotImage::Fill fill) {
    Section s;
    s.id = id;
    s.size = size;
    s.produce = std::move(fill);
    add(std::move(s));
  }

  // Section `id` as the snapshot being replaced stores it, which the caller
  // knows to hold the very bytes it would hand in: its stored form is taken
  // over as it is, not decompressed, hashed or compressed again. False, with
  // nothing handed in, unless takes_stored(id).
  bool emit_as_stored(uint32_t id) {
    if (!takes_stored(id)) return false;
    const SectionEntry e = stored_->section_entry(id);
    const ByteSpan file_bytes = *stored_->stored_bytes(id);
    Section s;
    s.id = id;
    s.size = e.uncompressed_size;
    s.compression = static_cast<CompressionType>(e.compression);
    if (s.compression == CompressionType::None) {
      s.bytes.assign(file_bytes.begin(), file_bytes.end());
    } else {
      s.chunks.emplace_back(file_bytes.begin(), file_bytes.end());
    }
    s.final = true;
    hashes_[id] = stored_->written()->hashes[id];
    add(std::move(s));
    return true;
  }

  // Whether emit_as_stored(id) can take the stored form of section `id`:
  // that snapshot's sections may be reused (see the constructor), and it
  // holds the section whole, with the hash of its bytes.
  bool takes_stored(uint32_t id) const {
    if (!stored_ || id >= kSectionCount || !stored_->written()->hashes[id]) return false;
    const SectionEntry e = stored_->section_entry(id);
    const std::optional<ByteSpan> file_bytes = stored_->stored_bytes(id);
    if (e.length == 0 || !file_bytes || file_bytes->size() != e.length) return false;
    return static_cast<CompressionType>(e.compression) != CompressionType::None || e.length == e.uncompressed_size;
  }

  // Runs `work` (which hands in no section) while a thread of its own
  // places the sections that are final meanwhile, so that their writing is
  // not all left to finish(). Only once the graph's locks are let go. Where
  // no thread can start, finish() places them all.
  template <typename Work>
  void place_during(const Work& work) {
    {
      std::lock_guard lock(mutex_);
      placing_ = true;
    }
    Beside placer([this] { place_while_placing(); }, Beside::Otherwise::Skip);
    // Ends the placing (also when `work` throws) before the placer is joined.
    struct Stop {
      SectionSink& sink;
      ~Stop() {
        {
          std::lock_guard lock(sink.mutex_);
          sink.placing_ = false;
        }
        sink.placed_.notify_all();
      }
    } stop{*this};
    work();
  }

  // Waits for every section, places what is left, and gives the image (with
  // a target: its size and what the next write may reuse, the bytes being in
  // the target). Fails only when the target fails.
  Result<SnapshotImage> finish(const SnapshotHeader& header) {
    // Each section goes out as soon as it and the ones before it are final;
    // while the next one is not, this thread compresses beside the others.
    bool helped = false;
    while (true) {
      std::optional<Job> job;
      {
        std::unique_lock lock(mutex_);
        placed_.wait(lock, [&] { return unready_ == 0 || next_is_ready() || !queue_.empty(); });
        if (!next_is_ready()) {
          if (queue_.empty()) break;  // all final; the next one was never handed in
          job = queue_.front();
          queue_.pop_front();
        }
      }
      if (job) {
        run(*job);
        helped = true;
        continue;
      }
      MORVID_TRY(place_ready(false));
    }
    // The compressing threads' contexts go with them; this one's goes now.
    if (helped) release_compression_context();
    stop_threads();
    MORVID_TRY(place_ready(true));
    uint64_t length = pos_;
    Bytes& head = image_.head_;
    head.assign(data_start(kSectionCount), 0);
    store_snapshot_header(head.data(), header);
    for (uint32_t id = 0; id < kSectionCount; ++id) {
      if (placed_ids_[id]) store_section_entry(head.data() + kSnapshotHeaderBytes + kSectionEntryBytes * id, table_[id]);
    }
    image_.size_ = align_up(length, kSectionAlign) + 4;
    image_.written_ = WrittenSections{options_, std::move(hashes_)};
    if (target_) {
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

 private:
  struct Section {
    uint32_t id = 0;
    uint64_t size = 0;  // uncompressed
    // Its bytes: in `bytes`, in `words` for an array taken over, or in
    // `shared` for an array the builder still reads.
    Bytes bytes;
    std::vector<uint32_t> words;
    std::shared_ptr<std::vector<uint32_t>> shared;
    // Set: from emit_produced, never held whole; stored as it is (produced
    // when written) unless compression made it shorter.
    SnapshotImage::Fill produce;
    // Its stored form once final: `chunks` in order when compressed.
    CompressionType compression = CompressionType::None;
    std::vector<Bytes> chunks;
    uint64_t chunks_left = 0;  // being compressed; guarded by the mutex
    bool chunk_failed = false;  // guarded by the mutex
    bool ready = false;         // guarded by the mutex
    bool final = false;         // handed in in its stored form (emit_as_stored)

    void drop_data() {
      bytes = {};
      words = {};
      shared.reset();
      produce = {};
    }
    ByteSpan data() const {
      if (shared) return ByteSpan(reinterpret_cast<const uint8_t*>(shared->data()), 4 * shared->size());
      if (!words.empty()) return ByteSpan(reinterpret_cast<const uint8_t*>(words.data()), 4 * words.size());
      return ByteSpan(bytes);
    }
    uint64_t stored_size() const {
      if (compression == CompressionType::None) return size;
      uint64_t n = 0;
      for (const Bytes& c : chunks) n += c.size();
      return n;
    }
  };

  // One unit of work: a section's first look (kFirstLook: its hash, whether
  // the stored snapshot has it, how it is cut), or one of its chunks.
  static constexpr uint64_t kFirstLook = UINT64_MAX;
  struct Job {
    Section* section;
    uint64_t chunk;
  };

  // At most this many threads compress: the machine is shared with the
  // database's users.
  static constexpr size_t kMaxCompressThreads = 4;

  // Keeps the section; one that may be compressed is queued for the
  // threads, started with the first such section.
  void add(Section&& section) {
    if (sections_.size() == sections_.capacity()) {
      // More sections than a snapshot has would move the ones being worked
      // on: finish those first.
      stop_threads();
    }
    const bool compress = !section.final && compresses_section(options_, section.id, section.size);
    sections_.push_back(std::move(section));
    Section* s = &sections_.back();
    {
      std::lock_guard lock(mutex_);
      by_rank_[rank_[s->id]] = s;
      if (compress) {
        queue_.push_back(Job{s, kFirstLook});
        ++unready_;
      } else {
        s->ready = true;
      }
    }
    if (!compress) return;
    if (compress_threads_.empty() && !no_threads_) start_compressing();
    if (no_threads_) {
      run_queued();
    } else {
      wake_.notify_one();
    }
  }

  void start_compressing() {
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t wanted = std::min(kMaxCompressThreads, cores);
    for (size_t t = 0; t < wanted; ++t) {
      try {
        compress_threads_.emplace_back([this] { compress_until_stopped(); });
      } catch (const std::system_error&) {
        break;
      }
    }
    // Without a thread, the sections are compressed as they come.
    no_threads_ = compress_threads_.empty();
  }

  void run(const Job& job) {
    if (job.chunk == kFirstLook) {
      first_look(*job.section);
    } else {
      compress_chunk(*job.section, job.chunk);
    }
  }

  // Hashes the section and takes the stored snapshot's form of it when that
  // holds the same bytes; else queues its chunks and compresses the first.
  void first_look(Section& s) {
    if (!s.produce) {
      const ByteSpan data = s.data();
      const uint64_t hash = xxh64(data.data(), data.size());
      hashes_[s.id] = hash;  // each section is one thread's alone here
      if (auto reused = stored_form(s.id, data, hash)) {
        if (reused->compression != CompressionType::None) {
          s.compression = reused->compression;
          s.chunks.push_back(std::move(reused->bytes));
          s.drop_data();
        }
        mark_ready(s);
        return;
      }
    }
    const uint64_t chunks = section_chunks(options_, s.size);
    s.chunks.resize(chunks);
    {
      std::lock_guard lock(mutex_);
      s.chunks_left = chunks;
      for (uint64_t c = 1; c < chunks; ++c) queue_.push_back(Job{&s, c});
    }
    if (chunks > 1) {
      wake_.notify_all();
      placed_.notify_one();  // the finishing thread helps too
    }
    compress_chunk(s, 0);
  }

  void compress_chunk(Section& s, uint64_t chunk) {
    std::optional<Bytes> out;
    if (options_.compression_type != CompressionType::Zstd) {
      // One stream, compressed whole.
      std::optional<CompressedSection> c;
      if (s.produce) {
        c = compress_produced(s);
      } else {
        c = compress_section(options_, s.id, s.data());
      }
      if (c) out = std::move(c->bytes);
    } else {
      const uint64_t from = chunk * kZstdChunkBytes;
      const uint64_t take = std::min<uint64_t>(kZstdChunkBytes, s.size - from);
      if (s.produce) {
        thread_local Bytes piece;
        piece.resize(take);
        s.produce(from, std::span<uint8_t>(piece.data(), take));
        out = compress_zstd_chunk(options_.level, ByteSpan(piece));
      } else {
        out = compress_zstd_chunk(options_.level, s.data().subspan(from, take));
      }
    }
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      if (out) {
        s.chunks[chunk] = std::move(*out);
      } else {
        s.chunk_failed = true;
      }
      last = --s.chunks_left == 0;
    }
    if (!last) return;
    // The last chunk decides: stored compressed only when strictly shorter.
    s.compression = options_.compression_type;
    if (s.chunk_failed || s.stored_size() >= s.size) {
      s.compression = CompressionType::None;
      s.chunks = {};
    } else {
      s.drop_data();
    }
    mark_ready(s);
  }

  // A produced section compressed whole as one stream (gzip, deflate).
  std::optional<CompressedSection> compress_produced(Section& s) {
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
    return compress_section_pieces(options_, s.id, s.size, next);
  }

  void mark_ready(Section& s) {
    {
      std::lock_guard lock(mutex_);
      s.ready = true;
      --unready_;
    }
    placed_.notify_one();
  }

  // The stored form of section `id` in the snapshot being replaced, when
  // its bytes were these and that snapshot was written with these settings:
  // compressing them again would give the very same form. Compression None:
  // stored as it is. Equal hashes are confirmed by comparing the bytes.
  std::optional<CompressedSection> stored_form(uint32_t id, ByteSpan data, uint64_t hash) const {
    if (!stored_ || stored_->written()->hashes[id] != hash) return std::nullopt;
    const SectionEntry e = stored_->section_entry(id);
    if (e.length == 0 || e.uncompressed_size != data.size()) return std::nullopt;
    const std::optional<ByteSpan> file_bytes = stored_->stored_bytes(id);
    if (!file_bytes) return std::nullopt;
    const auto type = static_cast<CompressionType>(e.compression);
    if (type == CompressionType::None) {
      if (!std::equal(data.begin(), data.end(), file_bytes->begin(), file_bytes->end())) return std::nullopt;
      return CompressedSection{};
    }
    const auto was = decompress_section(*file_bytes, type, e.uncompressed_size);
    if (!was || !std::equal(data.begin(), data.end(), was->begin(), was->end())) return std::nullopt;
    return CompressedSection{type, Bytes(file_bytes->begin(), file_bytes->end())};
  }

  // Runs queued jobs on this thread until none is left.
  void run_queued() {
    while (true) {
      Job job;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return;
        job = queue_.front();
        queue_.pop_front();
      }
      run(job);
    }
  }

  void compress_until_stopped() {
    while (true) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) return;  // stopping, and nothing is left
        job = queue_.front();
        queue_.pop_front();
      }
      run(job);
    }
  }

  // place_during's thread: places the sections next in the order as they
  // become final, until the placing ends or a write fails (finish() reports
  // that failure).
  void place_while_placing() {
    while (true) {
      {
        std::unique_lock lock(mutex_);
        placed_.wait(lock, [&] { return !placing_ || next_is_ready(); });
        if (!next_is_ready()) return;
      }
      if (!place_ready(false)) return;
    }
  }

  // Whether the section next in the order is final; the mutex is held.
  bool next_is_ready() const {
    return next_rank_ < kSectionCount && by_rank_[next_rank_] != nullptr && by_rank_[next_rank_]->ready;
  }

  // Places the sections next in the order while they are final; at the end
  // (`all`, no other thread left) every one handed in, skipping those never
  // handed in. Only finish() places.
  Status place_ready(bool all) {
    if (write_error_) return fail(*write_error_);
    while (next_rank_ < kSectionCount) {
      Section* s;
      {
        std::lock_guard lock(mutex_);
        s = by_rank_[next_rank_];
        if (!all && (s == nullptr || !s->ready)) return {};
      }
      ++next_rank_;
      if (s == nullptr) continue;  // never handed in
      if (Status st = place(*s); !st) {
        write_error_ = st.error();
        return st;
      }
    }
    return {};
  }

  // Places one final section after the last one, and writes it out (with a
  // target) or makes it a piece of the image.
  Status place(Section& s) {
    const uint64_t at = align_up(pos_, kSectionAlign);
    const uint64_t stored = s.stored_size();
    table_[s.id] = SectionEntry{at, stored, static_cast<uint32_t>(s.compression), static_cast<uint32_t>(s.size)};
    placed_ids_[s.id] = true;
    if (stored == 0) return {};  // the next one starts at the same multiple of 64
    if (target_) {
      MORVID_TRY(pad_to(at));
      if (s.compression != CompressionType::None) {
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
    SnapshotImage::Piece piece;
    piece.at = at;
    piece.size = stored;
    if (s.compression != CompressionType::None) {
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
      piece.words = s.shared.use_count() == 1 ? std::move(*s.shared) : *s.shared;
    } else {
      piece.bytes = std::move(s.bytes);
      piece.words = std::move(s.words);
    }
    s.drop_data();
    pos_ = at + stored;
    image_.pieces_.push_back(std::move(piece));
    return {};
  }

  // Hands bytes to the target at the current position, adding them to the
  // checksum of everything after the head.
  Status append(ByteSpan bytes) {
    MORVID_TRY(target_->append(pos_, bytes));
    body_crc_ = crc32_update(body_crc_, bytes.data(), bytes.size());
    pos_ += bytes.size();
    return {};
  }

  Status pad_to(uint64_t at) {
    static constexpr uint8_t kZeros[kSectionAlign] = {};
    while (pos_ < at) MORVID_TRY(append(ByteSpan(kZeros, std::min<uint64_t>(at - pos_, sizeof kZeros))));
    return {};
  }

  // Lets the threads finish what is queued (unless abandoned) and end.
  void stop_threads() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : compress_threads_) t.join();
    compress_threads_.clear();
    run_queued();
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }

  const CompressionOptions& options_;
  const SnapshotTarget* target_;
  const SnapshotReader* stored_ = nullptr;  // set: its sections may be reused
  std::vector<std::optional<uint64_t>> hashes_;  // by section id: see WrittenSections
  SnapshotImage image_;
  std::vector<Section> sections_;  // as handed in
  std::array<uint32_t, kSectionCount> rank_{};  // by section id: its place in kEmissionOrder

  std::mutex mutex_;                // guards the queue, the flags and the sections' marks
  std::condition_variable wake_;    // a job is queued, or stopping
  std::condition_variable placed_;  // a section is final
  std::deque<Job> queue_;
  std::array<Section*, kSectionCount> by_rank_{};  // handed in, by place in the order
  uint64_t unready_ = 0;  // sections handed in and not final yet
  bool stopping_ = false;
  bool no_threads_ = false;
  bool placing_ = false;  // place_during is under way
  std::vector<std::thread> compress_threads_;

  // The placing side (finish()).
  uint32_t next_rank_ = 0;
  uint64_t pos_ = data_start(kSectionCount);  // where the next section may start
  uint32_t body_crc_ = 0;
  std::optional<DbError> write_error_;
  std::array<SectionEntry, kSectionCount> table_{};
  std::array<bool, kSectionCount> placed_ids_{};
};

namespace {

// Bytes [from, from + out.size()) of the node-id map over `ids` (ascending,
// a node's position is its phys): -1 for every id without a node. `from` and
// the length are multiples of 4.
void fill_node_id_map(const std::vector<uint64_t>& ids, uint64_t from, std::span<uint8_t> out) {
  const uint64_t first = from / 4;
  const uint64_t end = first + out.size() / 4;
  std::memset(out.data(), 0xFF, out.size());
  for (auto it = std::lower_bound(ids.begin(), ids.end(), first); it != ids.end() && *it < end; ++it) {
    store_le<int32_t>(out.data() + 4 * (*it - first), static_cast<int32_t>(it - ids.begin()));
  }
}

// Everything the sections are written from, gathered in one pull of the
// source (nodes, then edges) before the first byte: each section's contents
// in its final form, except string ids, which are renumbered once all texts
// are known.
class SnapshotBuilder {
 public:
  // `target`, when set, gets the snapshot's bytes as they are made.
  explicit SnapshotBuilder(const SnapshotMeta& meta, const SnapshotTarget* target = nullptr)
      : meta_(meta), target_(target) {}

  Result<SnapshotImage> build(const SnapshotSource& source) {
    MORVID_TRY(check_name_arrays());
    name_sids_[0] = intern_names(meta_.label_names);
    name_sids_[1] = intern_names(meta_.etype_names);
    name_sids_[2] = intern_names(meta_.propkey_names);
    stored_ = source.stored;
    if (stored_) {
      const uint64_t slots = stored_->section_view(section::kNodeIds).value_or(ByteSpan()).size() / 8;
      stored_phys_.assign(slots, -1);
      // Read by the pull: decompressed a few at once rather than one by one
      // where first read.
      stored_->decompress_ahead(kStoredSectionsRead);
      reserve_like(*stored_);
      check_strings_in_sync();
    }
    const CompressionOptions options = meta_.compression.value_or(CompressionOptions{});
    SectionSink sink(options, stored_, target_);
    // Each section goes to the sink as soon as it is final, so that it is
    // compressed while the rest is pulled and built.
    MORVID_TRY(pull_nodes(source));
    number_strings(node_strings_, node_props_.values);
    node_sids_ = {};
    MORVID_TRY(check_key_sizes());
    // The key index is the stored one, or built anew on a thread of its
    // own while the edges are pulled (it reads and writes only the keys).
    const bool index_as_stored = source.reuse_stored && key_index_as_stored(sink);
    if (index_as_stored) emit_stored_key_index(sink);
    emit_nodes(sink);
    {
      Beside key_index(index_as_stored ? Beside::Work() : [this] { build_key_index(); });
      MORVID_TRY(pull_edges(source));
    }
    if (!index_as_stored) emit_key_index(sink);
    number_strings(edge_strings_, edge_props_.values);
    edge_sids_ = {};
    stored_phys_ = {};
    MORVID_TRY(check_sizes());
    emit_strings(sink);
    emit_props(sink, section::kEdgePropOffsets, edge_props_);
    // The out-edge arrays are compressed while the in-edges are built from them.
    edge_count_ = out_dsts_.size();
    const auto share = [&](uint32_t id, std::vector<uint32_t>& values) {
      auto shared = std::make_shared<std::vector<uint32_t>>(std::move(values));
      values = {};
      sink.emit_shared(id, shared);
      return shared;
    };
    {
      const auto off = share(section::kOutOffsets, out_off_);
      const auto dsts = share(section::kOutDsts, out_dsts_);
      const auto types = share(section::kOutTypes, out_types_);
      // The in-edge offsets are final before a single in-edge is placed.
      in_offsets_ = share(section::kInOffsets, count_in_edges(*dsts));
      // The sections before the in-edges in the order are written out
      // while these are placed.
      sink.place_during([&] { build_in_edges(*off, *dsts, *types); });
      in_offsets_.reset();
    }
    return emit_edges_and_finish(sink);
  }

 private:
  // The offsets, keys and value records of one kind of property holder, in
  // holder order.
  struct PropSections {
    std::vector<uint32_t> offsets;
    std::vector<uint32_t> keys;
    Bytes values;
  };

  Status check_name_arrays() {
    MORVID_TRY(check_section_size(section::kLabelNames, "label names",
                                  uint64_t{highest_name_id(meta_.label_names)} + 1, 4));
    MORVID_TRY(check_section_size(section::kEtypeNames, "edge-type names",
                                  uint64_t{highest_name_id(meta_.etype_names)} + 1, 4));
    MORVID_TRY(check_section_size(section::kPropkeyNames, "property-key names",
                                  uint64_t{highest_name_id(meta_.propkey_names)} + 1, 4));
    return {};
  }

  // The stored sections the pull reads (those of stored rows copied as they
  // are, and the string table the keys are checked against).
  static constexpr std::array<uint32_t, 15> kStoredSectionsRead = {
      section::kNodeIds,          section::kOutOffsets,     section::kOutDsts,         section::kOutTypes,
      section::kStringOffsets,    section::kStringBytes,    section::kNodeKeys,        section::kNodePropOffsets,
      section::kNodePropKeys,     section::kNodePropValues, section::kEdgePropOffsets, section::kEdgePropKeys,
      section::kEdgePropValues,   section::kLabelOffsets,   section::kLabelIds};

  // A new snapshot is mostly the size of the one it replaces: its arrays
  // start out at the size of the old sections (as read, not as their entries
  // claim) instead of growing into it copy by copy.
  void reserve_like(const SnapshotReader& stored) {
    const auto elements = [&](uint32_t id, uint64_t bytes) {
      return stored.section_view(id).value_or(ByteSpan()).size() / bytes;
    };
    label_off_.reserve(elements(section::kLabelOffsets, 4));
    label_ids_.reserve(elements(section::kLabelIds, 4));
    key_sids_.reserve(elements(section::kNodeKeys, 4));
    keys_.reserve(elements(section::kNodeKeys, 4));
    node_props_.offsets.reserve(elements(section::kNodePropOffsets, 4));
    node_props_.keys.reserve(elements(section::kNodePropKeys, 4));
    node_props_.values.reserve(elements(section::kNodePropValues, 1));
    out_dsts_.reserve(elements(section::kOutDsts, 4));
    out_types_.reserve(elements(section::kOutTypes, 4));
    edge_props_.offsets.reserve(elements(section::kEdgePropOffsets, 4));
    edge_props_.keys.reserve(elements(section::kEdgePropKeys, 4));
    edge_props_.values.reserve(elements(section::kEdgePropValues, 1));
    strings_.reserve(elements(section::kStringOffsets, 4));
  }

  std::vector<uint32_t> intern_names(const std::map<uint32_t, std::string>& names) {
    std::vector<uint32_t> sids(uint64_t{highest_name_id(names)} + 1, 0);
    for (const auto& [id, name] : names) {
      if (id != 0) sids[id] = strings_.intern(name);  // id 0 is never a name
    }
    return sids;
  }

  // Ids, labels (ascending, unique), keys and properties (by key, the last
  // value of a repeated key) of every node.
  Status pull_nodes(const SnapshotSource& source) {
    auto ids = std::make_shared<std::vector<uint64_t>>();
    // Sized once for the nodes expected (those of the stored snapshot and
    // those the source adds; no more than a snapshot holds), rather than
    // grown copy by copy.
    const uint64_t expected = std::min<uint64_t>(stored_phys_.size() + source.added_nodes_hint, UINT32_MAX);
    ids->reserve(expected);
    if (expected + 1 > label_off_.capacity()) {
      label_off_.reserve(expected + 1);
      key_sids_.reserve(expected);
      keys_.reserve(expected);  // address space only until used: keyless nodes add none
      node_props_.offsets.reserve(expected + 1);
    }
    label_off_.push_back(0);
    node_props_.offsets.push_back(0);
    while (SnapshotNodeInput* node = source.next_node()) {
      if (node->block && node->block->size() != 0) {
        MORVID_TRY(add_node_block(*node->block, source.block_keys_new, *ids));
        continue;
      }
      if (node->as_stored && node->stored_slot && node->stored_count > 1) {
        MORVID_TRY(add_stored_nodes(*node->stored_slot, node->stored_count, *ids));
        continue;
      }
      const uint64_t id = node->id;
      MORVID_TRY(take_id(id, *ids));
      if (node->stored_slot) {
        if (*node->stored_slot >= stored_phys_.size()) {
          return fail(DbError::Kind::Internal, "Snapshot source handed out node " + std::to_string(id) +
                                                   " from a slot its stored snapshot does not have");
        }
        stored_phys_[*node->stored_slot] = static_cast<int32_t>(ids->size() - 1);
      }
      if (node->as_stored) {
        if (!node->stored_slot) {
          return fail(DbError::Kind::Internal, "Snapshot source handed out node " + std::to_string(id) +
                                                   " as stored without its slot");
        }
        MORVID_TRY(add_stored_node(id, *node->stored_slot));
        continue;
      }

      auto& labels = node->labels;
      std::sort(labels.begin(), labels.end());
      labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
      label_ids_.insert(label_ids_.end(), labels.begin(), labels.end());
      MORVID_TRY(check_section_size(section::kLabelIds, "node labels", label_ids_.size(), 4));
      label_off_.push_back(static_cast<uint32_t>(label_ids_.size()));

      uint32_t key_sid = 0;
      if (node->key) {
        const uint64_t hash = xxh64(*node->key);
        key_sid = intern_key(*node->key, hash, node->stored_slot);
        keys_.push_back(KeyEntry{0, hash, key_sid, id});
        note_key(node->stored_slot, key_sid);
      }
      key_sids_.push_back(key_sid);

      normalize_props(node->props);
      MORVID_TRY(add_props(node->props, node_strings_, node_props_, section::kNodePropValues, "node properties"));
    }
    max_node_id_ = ids->empty() ? 0 : ids->back();
    ids_ = std::move(ids);
    // A dense map answers the edges' lookups fastest.
    if (dense_id_map_affordable(max_node_id_, ids_->size())) {
      dense_phys_.assign(max_node_id_ + 1, -1);
      for (size_t p = 0; p < ids_->size(); ++p) dense_phys_[(*ids_)[p]] = static_cast<int32_t>(p);
    }
    return {};
  }

  // Appends the next node's id, which must ascend and fit a snapshot.
  static Status take_id(uint64_t id, std::vector<uint64_t>& ids) {
    if (id > kMaxNodeId) {
      return fail(invalid("Node id " + std::to_string(id) + " is above the largest node id a snapshot can hold (" +
                          std::to_string(kMaxNodeId) + ")"));
    }
    if (!ids.empty() && id <= ids.back()) {
      if (id == ids.back()) return fail(invalid("Duplicate node id " + std::to_string(id)));
      return fail(DbError::Kind::Internal, "Snapshot source handed out node " + std::to_string(id) + " after node " +
                                               std::to_string(ids.back()));
    }
    MORVID_TRY(check_section_size(section::kNodeIds, "nodes", ids.size() + 1, 8));
    ids.push_back(id);
    return {};
  }

  // Nodes handed over as a block (SnapshotNodeBlock): what handing them
  // over one by one gives, their arrays appended as they are. `keys_new`:
  // see SnapshotSource::block_keys_new.
  Status add_node_block(const SnapshotNodeBlock& block, bool keys_new, std::vector<uint64_t>& ids) {
    const size_t n = block.size();
    if (block.keys.size() != n || block.label_ends.size() != n || block.value_ends.size() != n ||
        (n > 0 && (block.label_ends.back() != block.labels.size() || block.value_ends.back() != block.values.size()))) {
      return fail(DbError::Kind::Internal, "Snapshot source handed out a block of nodes whose arrays disagree");
    }
    for (size_t i = 0; i < n; ++i) MORVID_TRY(take_id(block.ids[i], ids));

    const size_t label_base = label_ids_.size();
    MORVID_TRY(check_section_size(section::kLabelIds, "node labels", label_base + block.labels.size(), 4));
    label_ids_.insert(label_ids_.end(), block.labels.begin(), block.labels.end());
    uint32_t from = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t end = block.label_ends[i];
      if (end < from || (end > from && std::adjacent_find(block.labels.begin() + from, block.labels.begin() + end,
                                                          std::greater_equal<uint32_t>()) !=
                                            block.labels.begin() + end)) {
        return fail(DbError::Kind::Internal, "Snapshot source handed out node " + std::to_string(block.ids[i]) +
                                                 " with labels out of order");
      }
      label_off_.push_back(static_cast<uint32_t>(label_base + end));
      from = end;
    }

    for (size_t i = 0; i < n; ++i) {
      const std::string_view key = block.keys[i];
      uint32_t key_sid = 0;
      if (!key.empty()) {
        const uint64_t hash = xxh64(key);
        key_sid = intern_key(key, hash, std::nullopt, keys_new);
        keys_.push_back(KeyEntry{0, hash, key_sid, block.ids[i]});
        keys_as_stored_ = false;
      }
      key_sids_.push_back(key_sid);
    }

    PropSections& out = node_props_;
    MORVID_TRY(check_section_size(section::kNodePropValues, "node properties", out.keys.size() + block.values.size(),
                                  kValueRecordBytes));
    const size_t base = out.keys.size();
    out.keys.resize(base + block.values.size());
    out.values.resize(kValueRecordBytes * (base + block.values.size()), 0);
    uint8_t* d = out.values.data() + kValueRecordBytes * base;
    from = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t end = block.value_ends[i];
      if (end < from) return fail(DbError::Kind::Internal, "Snapshot source handed out a block of nodes whose arrays disagree");
      for (uint32_t v = from; v < end; ++v, d += kValueRecordBytes) {
        const SnapshotValueRef& value = block.values[v];
        if (v > from && block.values[v - 1].key >= value.key) {
          return fail(DbError::Kind::Internal, "Snapshot source handed out node " + std::to_string(block.ids[i]) +
                                                   " with properties out of order");
        }
        uint64_t payload = value.bits;
        switch (value.tag) {
          case PropTag::Null:
          case PropTag::Bool:
          case PropTag::Int:
          case PropTag::Float: break;
          case PropTag::String:
            payload = node_strings_.intern(std::string_view(static_cast<const char*>(value.data), value.size));
            break;
          case PropTag::Vector:
            payload = add_vector(std::span<const float>(static_cast<const float*>(value.data), value.size));
            break;
        }
        d[0] = static_cast<uint8_t>(value.tag);
        store_le<uint64_t>(d + 8, payload);
        out.keys[base + v] = value.key;
      }
      out.offsets.push_back(static_cast<uint32_t>(base + end));
      from = end;
    }
    if (!block.values.empty()) has_props_ = true;
    return {};
  }

  // Stored slots [first, first + count), each handed out exactly as stored
  // (SnapshotNodeInput::stored_count). Labels, keys and properties are
  // separate streams (keys number into the final table, property strings
  // into their own), so a range may fill them one after the other and give
  // what a pass node by node gives: labels and properties are copied as
  // blocks where the stored rows allow it, else node by node.
  Status add_stored_nodes(uint32_t first, uint32_t count, std::vector<uint64_t>& ids) {
    const ByteSpan stored_ids = stored_->section_view(section::kNodeIds).value_or(ByteSpan());
    if (uint64_t{first} + count > stored_phys_.size() || uint64_t{first} + count > stored_ids.size() / 8) {
      return fail(DbError::Kind::Internal, "Snapshot source handed out slots its stored snapshot does not have");
    }
    const size_t first_phys = ids.size();
    const uint64_t end = uint64_t{first} + count;
    for (uint64_t s = first; s < end; ++s) {
      MORVID_TRY(take_id(load_le<uint64_t>(stored_ids.data() + 8 * s), ids));
      stored_phys_[s] = static_cast<int32_t>(ids.size() - 1);
    }
    if (!copy_stored_labels(first, count)) {
      for (uint64_t s = first; s < end; ++s) MORVID_TRY(add_stored_labels(static_cast<uint32_t>(s)));
    }
    for (uint32_t i = 0; i < count; ++i) add_stored_key(ids[first_phys + i], static_cast<uint32_t>(first + i));
    if (!copy_stored_node_props(first, count)) {
      for (uint64_t s = first; s < end; ++s) {
        MORVID_TRY(add_stored_props(true, s, node_strings_, node_sids_, node_props_, section::kNodePropValues,
                                    "node properties"));
      }
    }
    return {};
  }

  // The labels of slots [first, first + count) as one block, when their
  // offsets ascend within the stored ids and every node's labels ascend
  // without repeats (as a written snapshot holds them). False, with nothing
  // added, otherwise.
  bool copy_stored_labels(uint32_t first, uint32_t count) {
    if (!stored_->has_flag(snapshot_flag::kLabels)) return false;
    const auto offsets = stored_->section_view(section::kLabelOffsets);
    // No label at all leaves the id section empty, and absent.
    const auto ids = stored_->section_view(section::kLabelIds).value_or(ByteSpan());
    if (!offsets || offsets->size() / 4 < uint64_t{first} + count + 1) return false;
    const auto off = [&](uint64_t s) { return load_le<uint32_t>(offsets->data() + 4 * s); };
    const auto id = [&](uint64_t i) { return load_le<uint32_t>(ids.data() + 4 * i); };
    const uint32_t begin = off(first);
    uint32_t prev = begin;
    for (uint64_t s = first; s < uint64_t{first} + count; ++s) {
      const uint32_t end = off(s + 1);
      if (end < prev || end > ids.size() / 4) return false;
      for (uint32_t i = prev + 1; i < end; ++i) {
        if (id(i - 1) >= id(i)) return false;
      }
      prev = end;
    }
    const uint64_t base = label_ids_.size();
    if (!check_section_size(section::kLabelIds, "node labels", base + (prev - begin), 4)) return false;
    label_ids_.resize(base + (prev - begin));
    for (uint32_t i = begin; i < prev; ++i) label_ids_[base + (i - begin)] = id(i);
    for (uint64_t s = first; s < uint64_t{first} + count; ++s) {
      label_off_.push_back(static_cast<uint32_t>(base + (off(s + 1) - begin)));
    }
    return true;
  }

  // The properties of node slots [first, first + count) as one block, when
  // every record is one add_stored_props copies as it is (keys ascending
  // within each node, a null, bool, int, float or readable string with the
  // payload a read gives, padding zero): string ids are mapped in place.
  // False, with nothing added, otherwise; strings met on the way stay in the
  // property table, in the order the pass node by node meets them too.
  bool copy_stored_node_props(uint32_t first, uint32_t count) {
    const auto rows = stored_->prop_rows(true, first);
    if (!rows) {
      // Without the flag or one of the sections every holder reads as
      // having none.
      const bool all_there = stored_->has_flag(snapshot_flag::kProperties) &&
                             stored_->section_view(section::kNodePropOffsets) &&
                             stored_->section_view(section::kNodePropKeys) &&
                             stored_->section_view(section::kNodePropValues);
      if (all_there) return false;
      for (uint32_t i = 0; i < count; ++i) node_props_.offsets.push_back(static_cast<uint32_t>(node_props_.keys.size()));
      return true;
    }
    const auto offsets = stored_->section_view(section::kNodePropOffsets);
    if (!offsets || offsets->size() / 4 < uint64_t{first} + count + 1) return false;
    const auto off = [&](uint64_t s) { return load_le<uint32_t>(offsets->data() + 4 * s); };
    const auto key = [&](uint64_t i) { return load_le<uint32_t>(rows->keys.data() + 4 * i); };
    const uint64_t begin = off(first);
    uint64_t prev = begin;
    for (uint64_t s = first; s < uint64_t{first} + count; ++s) {
      const uint64_t end = off(s + 1);
      if (end < prev || end > rows->keys.size() / 4 || end > rows->values.size() / kValueRecordBytes) return false;
      for (uint64_t i = prev + 1; i < end; ++i) {
        if (key(i - 1) >= key(i)) return false;
      }
      prev = end;
    }
    const uint64_t records = prev - begin;
    const uint8_t* from = rows->values.data() + kValueRecordBytes * begin;
    for (uint64_t i = 0; i < records; ++i) {
      const uint8_t* r = from + kValueRecordBytes * i;
      const uint64_t payload = load_le<uint64_t>(r + 8);
      if (std::any_of(r + 1, r + 8, [](uint8_t b) { return b != 0; })) return false;
      switch (r[0]) {
        case static_cast<uint8_t>(PropTag::Null):
          if (payload != 0) return false;
          break;
        case static_cast<uint8_t>(PropTag::Bool):
          if (payload > 1) return false;
          break;
        case static_cast<uint8_t>(PropTag::Int):
        case static_cast<uint8_t>(PropTag::Float): break;
        case static_cast<uint8_t>(PropTag::String):
          if (payload > UINT32_MAX ||
              stored_sid(static_cast<uint32_t>(payload), node_strings_, node_sids_) == kBadSid) {
            return false;
          }
          break;
        default: return false;
      }
    }
    PropSections& out = node_props_;
    if (!check_section_size(section::kNodePropValues, "node properties", out.keys.size() + records,
                            kValueRecordBytes)) {
      return false;
    }
    const uint64_t base = out.keys.size();
    out.keys.resize(base + records);
    for (uint64_t i = 0; i < records; ++i) out.keys[base + i] = key(begin + i);
    const size_t at = out.values.size();
    out.values.resize(at + kValueRecordBytes * records);
    if (records > 0) {
      uint8_t* d = out.values.data() + at;
      std::memcpy(d, from, kValueRecordBytes * records);
      for (uint64_t i = 0; i < records; ++i, d += kValueRecordBytes) {
        if (d[0] == static_cast<uint8_t>(PropTag::String)) {
          store_le<uint64_t>(d + 8, stored_sid(static_cast<uint32_t>(load_le<uint64_t>(d + 8)), node_strings_,
                                               node_sids_));
        }
      }
      has_props_ = true;
    }
    for (uint64_t s = first; s < uint64_t{first} + count; ++s) {
      out.offsets.push_back(static_cast<uint32_t>(base + (off(s + 1) - begin)));
    }
    return true;
  }

  // Whether the final string table so far is the stored snapshot's table cut
  // at the same count: names and keys then come in the same order as when
  // that snapshot was written. Only trusted for a snapshot this process wrote
  // (its table holds each text once, as interning made it).
  void check_strings_in_sync() {
    strings_in_sync_ = false;
    if (!stored_ || !stored_->written()) return;
    const auto& list = strings_.strings();
    for (uint32_t i = 0; i < list.size(); ++i) {
      const auto text = stored_->string_ref(i);
      if (!text || *text != list[i]) return;
    }
    stored_keys_ = stored_->section_view(section::kNodeKeys).value_or(ByteSpan());
    strings_in_sync_ = true;
  }

  // The final string id of a node's key, `hash` its xxh64, `slot` the stored
  // slot the node's version comes from, if any. While the table is in sync
  // with the stored one and the key is the one that slot stores, its stored
  // id is the id interning would give: below the count it is that very
  // string, at the count it is a new one, appended without a lookup (and
  // without a copy: the stored snapshot outlives the build).
  uint32_t intern_key(std::string_view key, uint64_t hash, std::optional<uint32_t> slot, bool known_new = false) {
    const uint64_t count = strings_.count();
    if (known_new) {
      // Known to be new to the table: appended (a copy) without a lookup.
      const uint32_t sid = strings_.add_new(key, hash);
      if (strings_in_sync_) {
        const auto text = stored_->string_ref(sid);
        strings_in_sync_ = text && *text == key;
      }
      return sid;
    }
    if (strings_in_sync_ && slot) {
      const auto sid = u32_at(stored_keys_, *slot);
      if (sid && *sid != 0 && *sid < count && strings_.strings()[*sid] == key) return *sid;
      if (sid && *sid == count) {
        const auto text = stored_->string_ref(*sid);
        if (text && *text == key) return strings_.append_new(*text, hash);
      }
    }
    const uint32_t sid = strings_.intern(key, hash);
    if (strings_in_sync_ && sid >= count) {
      const auto text = stored_->string_ref(sid);
      strings_in_sync_ = text && *text == key;
    }
    return sid;
  }

  // A node as stored slot `slot` holds it, with what a read of that slot
  // gives: its labels ascending without repeats, its key, its properties
  // (sorted, the undecodable ones left out). The rows are copied as they
  // are, a string value mapped once per stored string id; a holder whose
  // rows are out of order goes through the decoded properties.
  Status add_stored_node(uint64_t id, uint32_t slot) {
    MORVID_TRY(add_stored_labels(slot));
    add_stored_key(id, slot);
    return add_stored_props(true, slot, node_strings_, node_sids_, node_props_, section::kNodePropValues,
                            "node properties");
  }

  Status add_stored_labels(uint32_t slot) {
    const size_t first_label = label_ids_.size();
    if (const auto rows = stored_->label_rows(slot)) {
      for (uint64_t i = rows->start; i < rows->end; ++i) label_ids_.push_back(load_le<uint32_t>(rows->ids.data() + 4 * i));
    }
    const auto labels = label_ids_.begin() + static_cast<ptrdiff_t>(first_label);
    if (std::adjacent_find(labels, label_ids_.end(), std::greater_equal<uint32_t>()) != label_ids_.end()) {
      std::sort(labels, label_ids_.end());
      label_ids_.erase(std::unique(labels, label_ids_.end()), label_ids_.end());
    }
    MORVID_TRY(check_section_size(section::kLabelIds, "node labels", label_ids_.size(), 4));
    label_off_.push_back(static_cast<uint32_t>(label_ids_.size()));
    return {};
  }

  void add_stored_key(uint64_t id, uint32_t slot) {
    if (strings_in_sync_) {
      // A stored id below the count names this very text in the new table
      // (see intern_key), whose hash the table keeps: the text is not read.
      const auto sid = u32_at(stored_keys_, slot);
      if (sid && *sid < strings_.count()) {
        if (*sid != 0) keys_.push_back(KeyEntry{0, strings_.hash(*sid), *sid, id});
        key_sids_.push_back(*sid);
        return;
      }
      // At the count: the stored text is the next string, appended as
      // intern_key would append it, the text read once.
      if (sid && *sid == strings_.count()) {
        if (const auto text = stored_->string_ref(*sid)) {
          const uint64_t hash = xxh64(*text);
          const uint32_t key_sid = strings_.append_new(*text, hash);
          keys_.push_back(KeyEntry{0, hash, key_sid, id});
          key_sids_.push_back(key_sid);
          return;
        }
      }
    }
    uint32_t key_sid = 0;
    if (const auto key = stored_->node_key_ref(slot)) {
      const uint64_t hash = xxh64(*key);
      key_sid = intern_key(*key, hash, slot);
      keys_.push_back(KeyEntry{0, hash, key_sid, id});
      note_key(slot, key_sid);
    }
    key_sids_.push_back(key_sid);
  }

  // A stored holder's properties (see add_stored_node). `sids` maps a stored
  // string id to its id in `strings` (kNoSid: not met yet, kBadSid: not
  // readable, a record a read leaves out).
  static constexpr uint32_t kNoSid = UINT32_MAX;
  static constexpr uint32_t kBadSid = UINT32_MAX - 1;
  Status add_stored_props(bool node, uint64_t index, StringTable& strings, std::vector<uint32_t>& sids,
                          PropSections& out, uint32_t values_section, const char* what) {
    const auto rows = stored_->prop_rows(node, index);
    if (!rows || rows->start == rows->end) return add_props(SnapshotProps{}, strings, out, values_section, what);
    const uint64_t count = rows->end - rows->start;
    for (uint64_t i = rows->start + 1; i < rows->end; ++i) {
      if (load_le<uint32_t>(rows->keys.data() + 4 * (i - 1)) >= load_le<uint32_t>(rows->keys.data() + 4 * i)) {
        const auto props = node ? stored_->node_props(static_cast<uint32_t>(index)) : stored_->edge_props(index);
        return add_props(props.value_or(SnapshotProps{}), strings, out, values_section, what);
      }
    }
    MORVID_TRY(check_section_size(values_section, what, out.keys.size() + count, kValueRecordBytes));
    const size_t first = out.keys.size();
    out.values.resize(out.values.size() + kValueRecordBytes * count, 0);
    uint8_t* d = out.values.data() + kValueRecordBytes * first;
    for (uint64_t i = rows->start; i < rows->end; ++i) {
      const uint64_t pos = i * kValueRecordBytes;
      if (pos > rows->values.size() || rows->values.size() - pos < kValueRecordBytes) continue;
      const uint8_t tag = rows->values[pos];
      uint64_t payload = load_le<uint64_t>(rows->values.data() + pos + 8);
      switch (tag) {
        case static_cast<uint8_t>(PropTag::Null): payload = 0; break;
        case static_cast<uint8_t>(PropTag::Bool): payload = payload != 0 ? 1 : 0; break;
        case static_cast<uint8_t>(PropTag::Int):
        case static_cast<uint8_t>(PropTag::Float): break;
        case static_cast<uint8_t>(PropTag::String): {
          const uint32_t sid = stored_sid(static_cast<uint32_t>(payload), strings, sids);
          if (sid == kBadSid) continue;
          payload = sid;
          break;
        }
        case static_cast<uint8_t>(PropTag::Vector): {
          const auto value = stored_->prop_value(rows->values, pos);
          if (!value) continue;
          payload = add_vector(value->as_vector());
          break;
        }
        default: continue;  // not a value a read gives
      }
      d[0] = tag;
      store_le<uint64_t>(d + 8, payload);
      d += kValueRecordBytes;
      out.keys.push_back(load_le<uint32_t>(rows->keys.data() + 4 * i));
    }
    out.values.resize(kValueRecordBytes * out.keys.size());
    if (out.keys.size() > first) has_props_ = true;
    out.offsets.push_back(static_cast<uint32_t>(out.keys.size()));
    return {};
  }

  // The id in `strings` of stored string `sid`; kBadSid when the stored
  // table cannot give its text.
  uint32_t stored_sid(uint32_t sid, StringTable& strings, std::vector<uint32_t>& sids) {
    if (sids.empty()) {
      const uint64_t offsets = stored_->section_view(section::kStringOffsets).value_or(ByteSpan()).size() / 4;
      sids.assign(std::max<uint64_t>(offsets, 1), kNoSid);
    }
    if (sid < sids.size() && sids[sid] != kNoSid) return sids[sid];
    const auto text = stored_->string_ref(sid);
    const uint32_t mapped = text ? strings.intern(*text) : kBadSid;
    if (sid < sids.size()) sids[sid] = mapped;
    return mapped;
  }

  int32_t phys_of(uint64_t id) const {
    if (id > max_node_id_) return -1;
    // Ids without a gap (a load's, most graphs'): the phys is the id's
    // distance from the first, read from no table.
    if (ids_without_gaps_) return id >= first_id_ ? static_cast<int32_t>(id - first_id_) : -1;
    if (!dense_phys_.empty()) return dense_phys_[id];
    const auto it = std::lower_bound(ids_->begin(), ids_->end(), id);
    return it != ids_->end() && *it == id ? static_cast<int32_t>(it - ids_->begin()) : -1;
  }

  // Out-edges grouped by source phys, each group by (edge type, destination
  // phys): the order of the source, since phys follow the ids.
  Status pull_edges(const SnapshotSource& source) {
    const std::vector<uint64_t>& ids = *ids_;
    ids_without_gaps_ = !ids.empty() && ids.back() - ids.front() == ids.size() - 1;
    first_id_ = ids.empty() ? 0 : ids.front();
    out_off_.assign(ids.size() + 1, 0);
    // Sized once for the edges expected (those of the stored snapshot, as
    // reserve_like read them, and those the source adds; no more than a
    // snapshot holds), rather than grown copy by copy.
    const uint64_t expected = std::min<uint64_t>(out_dsts_.capacity() + source.added_edges_hint, UINT32_MAX);
    if (expected > out_dsts_.capacity()) {
      out_dsts_.reserve(expected);
      out_types_.reserve(expected);
      edge_props_.offsets.reserve(expected + 1);
    }
    edge_props_.offsets.push_back(0);
    std::tuple<uint32_t, uint32_t, uint32_t> last{0, 0, 0};
    while (SnapshotEdgeInput* edge = source.next_edge()) {
      if (edge->source_slots > 0) {
        MORVID_TRY(add_stored_edge_rows(edge->first_slot, edge->source_slots, last));
        continue;
      }
      if (!edge->stored_edges.empty()) {
        MORVID_TRY(add_stored_edges(*edge, last));
        continue;
      }
      if (!edge->plain_edges.empty()) {
        MORVID_TRY(add_plain_edges(*edge, last));
        continue;
      }
      if (!edge->offset_words.empty()) {
        MORVID_TRY(add_offset_edges(*edge, last));
        continue;
      }
      const int32_t s = phys_of(edge->src);
      const int32_t d = phys_of(edge->dst);
      if (s < 0 || d < 0) {
        return fail(invalid("Edge references missing node(s): src=" + std::to_string(edge->src) +
                            ", dst=" + std::to_string(edge->dst)));
      }
      const std::tuple<uint32_t, uint32_t, uint32_t> here{static_cast<uint32_t>(s), edge->etype,
                                                          static_cast<uint32_t>(d)};
      if (here < last) return edge_out_of_order(edge->src, edge->etype, edge->dst);
      last = here;
      MORVID_TRY(check_section_size(section::kOutDsts, "edges", out_dsts_.size() + 1, 4));
      ++out_off_[static_cast<uint32_t>(s) + 1];
      out_dsts_.push_back(static_cast<uint32_t>(d));
      out_types_.push_back(edge->etype);
      normalize_props(edge->props);
      MORVID_TRY(add_props(edge->props, edge_strings_, edge_props_, section::kEdgePropValues, "edge properties"));
    }
    for (size_t p = 0; p + 1 < out_off_.size(); ++p) out_off_[p + 1] += out_off_[p];
    dense_phys_ = {};
    return {};
  }

  // Stored out-edges of one source (SnapshotEdgeInput::stored_edges), each
  // with its stored properties; `last` is the last edge placed.
  Status add_stored_edges(const SnapshotEdgeInput& edge, std::tuple<uint32_t, uint32_t, uint32_t>& last) {
    const int32_t s = phys_of(edge.src);
    if (s < 0 || !stored_) {
      return fail(DbError::Kind::Internal, "Snapshot source handed out stored edges of node " +
                                               std::to_string(edge.src) + ", which it did not hand out");
    }
    const ByteSpan dsts = stored_->section_view(section::kOutDsts).value_or(ByteSpan());
    const ByteSpan types = stored_->section_view(section::kOutTypes).value_or(ByteSpan());
    const ByteSpan prop_offsets = stored_->section_view(section::kEdgePropOffsets).value_or(ByteSpan());
    const size_t count = edge.stored_edges.size();
    MORVID_TRY(check_section_size(section::kOutDsts, "edges", out_dsts_.size() + count, 4));
    out_off_[static_cast<uint32_t>(s) + 1] += static_cast<uint32_t>(count);
    // Written in place: the edges go on the ends of these arrays, one each.
    size_t at = out_dsts_.size();
    out_dsts_.resize(at + count);
    out_types_.resize(at + count);
    for (const uint64_t index : edge.stored_edges) {
      const auto slot = u32_at(dsts, index);
      const auto etype = u32_at(types, index);
      const int32_t d = slot && *slot < stored_phys_.size() ? stored_phys_[*slot] : -1;
      if (!etype || d < 0) {
        return fail(DbError::Kind::Internal, "Snapshot source handed out stored edge " + std::to_string(index) +
                                                 " of node " + std::to_string(edge.src) +
                                                 " whose destination it did not hand out");
      }
      const std::tuple<uint32_t, uint32_t, uint32_t> here{static_cast<uint32_t>(s), *etype, static_cast<uint32_t>(d)};
      if (here < last) {
        return fail(DbError::Kind::Internal, "Snapshot source handed out stored edge " + std::to_string(index) +
                                                 " of node " + std::to_string(edge.src) + " out of order");
      }
      last = here;
      out_dsts_[at] = static_cast<uint32_t>(d);
      out_types_[at] = *etype;
      ++at;
      // Most edges have no properties: two equal offsets say so without
      // reading the rows.
      const auto first = u32_at(prop_offsets, index);
      if (first && first == u32_at(prop_offsets, index + 1)) {
        edge_props_.offsets.push_back(static_cast<uint32_t>(edge_props_.keys.size()));
        continue;
      }
      MORVID_TRY(add_stored_props(false, index, edge_strings_, edge_sids_, edge_props_, section::kEdgePropValues,
                                  "edge properties"));
    }
    return {};
  }

  // Out-edges of one source without properties (SnapshotEdgeInput::
  // plain_edges), placed as one by one they would be.
  Status add_plain_edges(const SnapshotEdgeInput& edge, std::tuple<uint32_t, uint32_t, uint32_t>& last) {
    const int32_t s = phys_of(edge.src);
    const size_t count = edge.plain_edges.size();
    const size_t begin = out_dsts_.size();
    MORVID_TRY(check_section_size(section::kOutDsts, "edges", begin + count, 4));
    out_dsts_.resize(begin + count);
    out_types_.resize(begin + count);
    for (size_t i = 0; i < count; ++i) {
      const SnapshotEdgeEnd& e = edge.plain_edges[i];
      const int32_t d = phys_of(e.dst);
      if (s < 0 || d < 0) {
        out_dsts_.resize(begin);
        out_types_.resize(begin);
        return fail(invalid("Edge references missing node(s): src=" + std::to_string(edge.src) +
                            ", dst=" + std::to_string(e.dst)));
      }
      const std::tuple<uint32_t, uint32_t, uint32_t> here{static_cast<uint32_t>(s), e.etype, static_cast<uint32_t>(d)};
      if (here < last) return edge_out_of_order(edge.src, e.etype, e.dst);
      last = here;
      out_dsts_[begin + i] = static_cast<uint32_t>(d);
      out_types_[begin + i] = e.etype;
    }
    out_off_[static_cast<uint32_t>(s) + 1] += static_cast<uint32_t>(count);
    edge_props_.offsets.insert(edge_props_.offsets.end(), count, static_cast<uint32_t>(edge_props_.keys.size()));
    return {};
  }

  // Out-edges of one source without properties as the delta's columns hold
  // them (SnapshotEdgeInput::offset_words), those whose destination is a
  // node placed as one by one they would be.
  Status add_offset_edges(const SnapshotEdgeInput& edge, std::tuple<uint32_t, uint32_t, uint32_t>& last) {
    const int32_t s = phys_of(edge.src);
    const size_t count = edge.offset_words.size();
    const auto etype_of = [&](size_t i) { return static_cast<uint32_t>(edge.offset_words[i] >> 32); };
    const auto dst_of = [&](size_t i) { return edge.offset_base + static_cast<uint32_t>(edge.offset_words[i]); };
    if (s < 0) {
      return fail(DbError::Kind::Internal,
                  "Snapshot source handed out edges of node " + std::to_string(edge.src) + ", which it did not hand out");
    }
    const auto src = static_cast<uint32_t>(s);
    if (src < std::get<0>(last)) return edge_out_of_order(edge.src, etype_of(0), dst_of(0));
    const size_t begin = out_dsts_.size();
    MORVID_TRY(check_section_size(section::kOutDsts, "edges", begin + count, 4));
    out_dsts_.resize(begin + count);
    out_types_.resize(begin + count);
    uint32_t* const out_dsts = out_dsts_.data();
    uint32_t* const out_types = out_types_.data();
    // The last edge placed, its type and destination phys as one key.
    uint64_t floor = src == std::get<0>(last) ? uint64_t{std::get<1>(last)} << 32 | std::get<2>(last) : 0;
    size_t at = begin;
    for (size_t i = 0; i < count; ++i) {
      const uint64_t dst = dst_of(i);
      const int32_t d = phys_of(dst);
      if (d < 0) continue;
      const uint32_t etype = etype_of(i);
      const uint64_t key = uint64_t{etype} << 32 | static_cast<uint32_t>(d);
      if (key < floor) return edge_out_of_order(edge.src, etype, dst);
      floor = key;
      out_dsts[at] = static_cast<uint32_t>(d);
      out_types[at] = etype;
      ++at;
    }
    out_dsts_.resize(at);
    out_types_.resize(at);
    if (at == begin) return {};
    last = {src, static_cast<uint32_t>(floor >> 32), static_cast<uint32_t>(floor)};
    out_off_[src + 1] += static_cast<uint32_t>(at - begin);
    edge_props_.offsets.insert(edge_props_.offsets.end(), at - begin, static_cast<uint32_t>(edge_props_.keys.size()));
    return {};
  }

  Status edge_out_of_order(uint64_t src, uint32_t etype, uint64_t dst) {
    return fail(DbError::Kind::Internal, "Snapshot source handed out edge " + std::to_string(src) + "-" +
                                             std::to_string(etype) + "->" + std::to_string(dst) + " out of order");
  }

  // The stored out-edges of the nodes handed out from slots [first, first +
  // count) (SnapshotEdgeInput::source_slots), each with its stored type and
  // properties: a slot handed out as no node is passed over, and an edge
  // whose destination slot was not handed out is left out. Each row is what
  // out_edges(slot) hands out (its range bounded by the arrays behind it),
  // read straight from the arrays; the block's rows are sized first, so the
  // out-edge arrays grow once per block, not once per row.
  Status add_stored_edge_rows(uint32_t first, uint32_t count, std::tuple<uint32_t, uint32_t, uint32_t>& last) {
    if (!stored_ || uint64_t{first} + count > stored_phys_.size()) {
      return fail(DbError::Kind::Internal, "Snapshot source handed out the stored edges of slots its stored "
                                           "snapshot does not have");
    }
    const ByteSpan offsets = stored_->section_view(section::kOutOffsets).value_or(ByteSpan());
    const ByteSpan dsts = stored_->section_view(section::kOutDsts).value_or(ByteSpan());
    const ByteSpan types = stored_->section_view(section::kOutTypes).value_or(ByteSpan());
    const ByteSpan prop_offsets = stored_->section_view(section::kEdgePropOffsets).value_or(ByteSpan());
    const uint64_t held = std::min(dsts.size(), types.size()) / 4;
    const uint64_t row_count = offsets.size() / 4;
    const auto row = [&](uint64_t slot) -> std::pair<uint64_t, uint64_t> {
      if (row_count < 2 || slot > row_count - 2) return {0, 0};
      const uint64_t from = load_le<uint32_t>(offsets.data() + 4 * slot);
      const uint64_t to = std::min<uint64_t>(load_le<uint32_t>(offsets.data() + 4 * slot + 4), held);
      return from < to ? std::pair{from, to} : std::pair<uint64_t, uint64_t>{0, 0};
    };
    const uint64_t end_slot = uint64_t{first} + count;
    uint64_t most = 0;  // the edges of the block's rows, before any is left out
    for (uint64_t slot = first; slot < end_slot; ++slot) {
      if (stored_phys_[slot] < 0) continue;
      const auto [from, to] = row(slot);
      most += to - from;
    }
    // Rows of a damaged file may overlap: never more room at once than the
    // stored edges, and a row that does not fit then grows the arrays.
    const size_t begin = out_dsts_.size();
    const auto make_room = [&](uint64_t size) -> Status {
      MORVID_TRY(check_section_size(section::kOutDsts, "edges", size, 4));
      out_dsts_.resize(size);
      out_types_.resize(size);
      return {};
    };
    MORVID_TRY(make_room(begin + std::min(most, held)));
    const int32_t* const phys = stored_phys_.data();
    const uint64_t slots = stored_phys_.size();
    const uint64_t prop_rows = prop_offsets.size() / 4;
    // Without stored edge property keys no stored edge has properties (the
    // rows read as empty): none is looked for.
    const bool stored_props = stored_->section_view(section::kEdgePropKeys).has_value();
    const bool same_phys = stored_slots_keep_phys();
    size_t at = begin;
    // The last edge placed as (source phys, then type and destination phys
    // in one key).
    uint32_t last_src = std::get<0>(last);
    uint64_t last_key = uint64_t{std::get<1>(last)} << 32 | std::get<2>(last);
    bool any = last != std::tuple<uint32_t, uint32_t, uint32_t>{0, 0, 0};
    for (uint64_t slot = first; slot < end_slot; ++slot) {
      const int32_t s = phys[slot];
      if (s < 0) continue;
      const auto [from, to] = row(slot);
      if (at + (to - from) > out_dsts_.size()) MORVID_TRY(make_room(at + (to - from)));
      uint32_t* const out_dsts = out_dsts_.data();
      uint32_t* const out_types = out_types_.data();
      const size_t row_begin = at;
      if (any && static_cast<uint32_t>(s) < last_src) return rows_out_of_order(begin, from, slot);
      uint64_t floor = any && static_cast<uint32_t>(s) == last_src ? last_key : 0;
      for (uint64_t edge = from; edge < to; ++edge) {
        const uint32_t dst = load_le<uint32_t>(dsts.data() + 4 * edge);
        const int32_t d = dst >= slots ? -1 : same_phys ? static_cast<int32_t>(dst) : phys[dst];
        if (d < 0) continue;
        const uint32_t etype = load_le<uint32_t>(types.data() + 4 * edge);
        const uint64_t key = uint64_t{etype} << 32 | static_cast<uint32_t>(d);
        if (key < floor) return rows_out_of_order(begin, edge, slot);
        floor = last_key = key;
        last_src = static_cast<uint32_t>(s);
        any = true;
        out_dsts[at] = static_cast<uint32_t>(d);
        out_types[at] = etype;
        ++at;
        if (!stored_props) continue;
        // Most edges have no properties: two equal offsets say so.
        if (edge + 1 < prop_rows &&
            load_le<uint32_t>(prop_offsets.data() + 4 * edge) == load_le<uint32_t>(prop_offsets.data() + 4 * edge + 4)) {
          edge_props_.offsets.push_back(static_cast<uint32_t>(edge_props_.keys.size()));
          continue;
        }
        MORVID_TRY(add_stored_props(false, edge, edge_strings_, edge_sids_, edge_props_, section::kEdgePropValues,
                                    "edge properties"));
      }
      out_off_[static_cast<uint32_t>(s) + 1] += static_cast<uint32_t>(at - row_begin);
      if (!stored_props) {
        edge_props_.offsets.insert(edge_props_.offsets.end(), at - row_begin,
                                   static_cast<uint32_t>(edge_props_.keys.size()));
      }
    }
    if (any) last = {last_src, static_cast<uint32_t>(last_key >> 32), static_cast<uint32_t>(last_key)};
    out_dsts_.resize(at);
    out_types_.resize(at);
    return {};
  }

  // Whether every stored slot went to the phys of the same number (no
  // stored node left out and none created before a stored one): a stored
  // edge's destination slot is then its phys. Learnt once per snapshot.
  bool stored_slots_keep_phys() {
    if (!same_phys_known_) {
      same_phys_known_ = true;
      same_phys_ = true;
      for (size_t s = 0; s < stored_phys_.size() && same_phys_; ++s) same_phys_ = stored_phys_[s] == static_cast<int32_t>(s);
    }
    return same_phys_;
  }

  Status rows_out_of_order(size_t begin, uint64_t edge, uint64_t slot) {
    out_dsts_.resize(begin);
    out_types_.resize(begin);
    return fail(DbError::Kind::Internal, "Snapshot source handed out stored edge " + std::to_string(edge) +
                                             " of slot " + std::to_string(slot) + " out of order");
  }

  // Appends one holder's properties (sorted, unique). A string's record holds
  // its id in `strings` until number_strings; a vector takes the next vector
  // index.
  Status add_props(const SnapshotProps& props, StringTable& strings, PropSections& out, uint32_t values_section,
                   const char* what) {
    if (!props.empty()) {
      MORVID_TRY(check_section_size(values_section, what, out.keys.size() + props.size(), kValueRecordBytes));
      out.values.resize(out.values.size() + kValueRecordBytes * props.size(), 0);
      uint8_t* d = out.values.data() + kValueRecordBytes * out.keys.size();
      for (const auto& [key, value] : props) {
        uint64_t payload = 0;
        switch (value.tag()) {
          case PropTag::Null: break;
          case PropTag::Bool: payload = value.as_bool() ? 1 : 0; break;
          case PropTag::Int: payload = static_cast<uint64_t>(value.as_int()); break;
          case PropTag::Float: {
            const double f = value.as_float();
            std::memcpy(&payload, &f, sizeof payload);
            break;
          }
          case PropTag::String: payload = strings.intern(value.as_string()); break;
          case PropTag::Vector: payload = add_vector(value.as_vector()); break;
        }
        d[0] = static_cast<uint8_t>(value.tag());
        store_le<uint64_t>(d + 8, payload);
        d += kValueRecordBytes;
        out.keys.push_back(key);
      }
      has_props_ = true;
    }
    out.offsets.push_back(static_cast<uint32_t>(out.keys.size()));
    return {};
  }

  uint64_t add_vector(std::span<const float> v) {
    if (!v.empty()) {
      const size_t at = vector_data_.size();
      vector_data_.resize(at + 4 * v.size());
      std::memcpy(vector_data_.data() + at, v.data(), 4 * v.size());
    }
    vector_ends_.push_back(vector_data_.size());
    return vector_ends_.size() - 1;
  }

  // Strings are numbered as first met in this order: names, keys, the string
  // values of nodes (by phys, then key), then those of edges (by edge index,
  // then key). Names and keys went to the final table as they came; values
  // were numbered apart in `part` while the source was pulled and get their
  // ids here, the nodes' once all nodes are pulled (every key is in by then),
  // the edges' after them. `part` is emptied.
  void number_strings(StringTable& part, Bytes& values) {
    if (part.count() > 1) {  // the empty string alone: ids do not change
      std::vector<uint32_t> to(part.count());
      strings_.reserve(strings_.count() + part.count());
      for (size_t i = 0; i < to.size(); ++i) {
        to[i] = strings_.intern(part.strings()[i], part.hash(static_cast<uint32_t>(i)));
      }
      for (size_t at = 0; at < values.size(); at += kValueRecordBytes) {
        if (values[at] == static_cast<uint8_t>(PropTag::String)) {
          store_le<uint64_t>(&values[at + 8], to[load_le<uint64_t>(&values[at + 8])]);
        }
      }
    }
    part = StringTable();
  }

  // Up to this many edge types, the in-edges are placed in a pass per type.
  static constexpr size_t kTypePasses = 4;

  // The in-edge offsets: where each destination phys's group starts.
  std::vector<uint32_t>& count_in_edges(const std::vector<uint32_t>& out_dsts) {
    const size_t n = ids_->size();
    in_off_.assign(n + 1, 0);
    for (uint32_t d : out_dsts) ++in_off_[d + 1];
    for (size_t p = 0; p < n; ++p) in_off_[p + 1] += in_off_[p];
    return in_off_;
  }

  // In-edges grouped by destination phys (their offsets in in_offsets_),
  // each group by (edge type, source phys, edge index).
  void build_in_edges(const std::vector<uint32_t>& out_off, const std::vector<uint32_t>& out_dsts,
                      const std::vector<uint32_t>& out_types) {
    const size_t n = ids_->size();
    const std::vector<uint32_t>& in_off = *in_offsets_;
    std::vector<uint32_t> cursor(in_off.begin(), in_off.end() - 1);
    const size_t edges = out_dsts.size();
    in_srcs_.resize(edges);
    in_types_.resize(edges);
    in_edges_.resize(edges);
    const auto place = [&](uint32_t edge, uint32_t src) {
      const uint32_t at = cursor[out_dsts[edge]]++;
      in_srcs_[at] = src;
      in_types_[at] = out_types[edge];
      in_edges_[at] = edge;
    };
    // While edge type ids are few enough to count, the edges are placed
    // type by type, each type's in edge order (which is source order): that
    // leaves every node's group in its final order, with no sort per node.
    const uint32_t max_type = out_types.empty() ? 0 : *std::max_element(out_types.begin(), out_types.end());
    if (uint64_t{max_type} < std::max<uint64_t>(uint64_t{1} << 16, out_types.size())) {
      std::vector<uint32_t> type_at(uint64_t{max_type} + 2, 0);
      for (uint32_t t : out_types) ++type_at[t + 1];
      std::vector<uint32_t> present;
      for (uint64_t t = 0; t <= max_type && present.size() <= kBucketTypes; ++t) {
        if (type_at[t + 1] != 0) present.push_back(static_cast<uint32_t>(t));
      }
      if (present.size() <= kBucketTypes && place_by_buckets(present, max_type, out_off, out_dsts, out_types, cursor)) {
        return;
      }
      // A few types: one pass over the edges per type, in place of a copy
      // of the edges ordered by type.
      if (present.size() <= kTypePasses) {
        // A pass places its type's edges where the cursors stand and moves
        // them on: the type's run of each group lies between where a cursor
        // started and where it stopped, and is filled in order afterwards
        // rather than an edge at a time at scattered places.
        std::vector<uint32_t> started(n);
        for (const uint32_t t : present) {
          std::copy(cursor.begin(), cursor.end(), started.begin());
          for (size_t p = 0; p < n; ++p) {
            for (uint32_t e = out_off[p]; e < out_off[p + 1]; ++e) {
              if (out_types[e] != t) continue;
              const uint32_t at = cursor[out_dsts[e]]++;
              in_srcs_[at] = static_cast<uint32_t>(p);
              in_edges_[at] = e;
            }
          }
          for (size_t d = 0; d < n; ++d) {
            std::fill(in_types_.begin() + started[d], in_types_.begin() + cursor[d], t);
          }
        }
        return;
      }
      for (uint64_t t = 0; t <= max_type; ++t) type_at[t + 1] += type_at[t];
      std::vector<std::pair<uint32_t, uint32_t>> by_type(out_types.size());  // (edge, source phys)
      for (size_t p = 0; p < n; ++p) {
        for (uint32_t e = out_off[p]; e < out_off[p + 1]; ++e) {
          by_type[type_at[out_types[e]]++] = {e, static_cast<uint32_t>(p)};
        }
      }
      for (const auto& [edge, p] : by_type) place(edge, p);
      return;
    }
    // Many edge types: each group is placed in source order and sorted on
    // its own, through a small buffer as long as the largest group.
    for (size_t p = 0; p < n; ++p) {
      for (uint32_t edge = out_off[p]; edge < out_off[p + 1]; ++edge) place(edge, static_cast<uint32_t>(p));
    }
    std::vector<InSlot> group;
    for (size_t p = 0; p < n; ++p) {
      const uint32_t begin = in_off[p], end = in_off[p + 1];
      if (end - begin < 2) continue;
      group.clear();
      for (uint32_t i = begin; i < end; ++i) group.push_back(InSlot{in_types_[i], in_srcs_[i], in_edges_[i]});
      std::sort(group.begin(), group.end(), [](const InSlot& a, const InSlot& b) {
        return std::tie(a.etype, a.src, a.edge) < std::tie(b.etype, b.src, b.edge);
      });
      for (uint32_t i = begin; i < end; ++i) {
        const InSlot& slot = group[i - begin];
        in_types_[i] = slot.etype;
        in_srcs_[i] = slot.src;
        in_edges_[i] = slot.edge;
      }
    }
  }

  // The in-edges of up to kBucketTypes edge types are placed in two steps,
  // each writing near where it wrote last rather than all over the arrays:
  // first every edge goes, in edge order, to the stretch of its (range of
  // destinations, edge type) (the ranges are kInEdgeBuckets runs of
  // consecutive phys; each stretch lies where its range's in-edges will lie),
  // then each range's stretches are placed into their destination groups,
  // type after type, through a copy of the range's edges. Each group comes
  // out by (type, source, edge index), as the type passes leave it. False,
  // with nothing written, when one range holds so many more in-edges than
  // the others that its copy would be large (a node with most of the
  // in-edges): the type passes place those. Many edges are placed on a few
  // threads: the first step's by ranges of sources, the second's by runs of
  // ranges, with the same result.
  static constexpr uint64_t kInEdgeBuckets = 256;
  static constexpr size_t kBucketTypes = 16;
  bool place_by_buckets(const std::vector<uint32_t>& present, uint32_t max_type, const std::vector<uint32_t>& out_off,
                        const std::vector<uint32_t>& out_dsts, const std::vector<uint32_t>& out_types,
                        std::vector<uint32_t>& cursor) {
    const auto n = static_cast<uint32_t>(ids_->size());
    const uint64_t edges = out_dsts.size();
    if (n == 0 || edges == 0) return true;
    unsigned shift = 0;
    while ((uint64_t{n} >> shift) > kInEdgeBuckets) ++shift;
    const uint64_t buckets = ((uint64_t{n} - 1) >> shift) + 1;
    const std::vector<uint32_t>& in_off = *in_offsets_;
    const auto group_start = [&](uint64_t b) { return in_off[std::min<uint64_t>(b << shift, n)]; };
    uint64_t largest = 0;
    for (uint64_t b = 0; b < buckets; ++b) largest = std::max<uint64_t>(largest, group_start(b + 1) - group_start(b));
    if (largest > std::max<uint64_t>(uint64_t{1} << 16, 8 * edges / buckets)) return false;
    const size_t kinds = present.size();
    std::vector<uint8_t> kind_of(uint64_t{max_type} + 1, 0);
    for (size_t k = 0; k < kinds; ++k) kind_of[present[k]] = static_cast<uint8_t>(k);
    // A part's loops keep what they read in locals of their own: the
    // arrays they write could otherwise alias them.
    const struct Cells {
      const uint32_t* dsts;
      const uint32_t* types;
      const uint8_t* kind_of;
      unsigned shift;
      size_t kinds;
      uint64_t operator()(uint32_t e) const { return (dsts[e] >> shift) * kinds + kind_of[types[e]]; }
    } cells_of{out_dsts.data(), out_types.data(), kind_of.data(), shift, kinds};
    // The sources cut into parts of about equal out-edge counts: part t
    // holds sources [from[t], from[t + 1]).
    const size_t parts = in_edge_parts(edges);
    std::vector<uint32_t> from(parts + 1, n);
    from[0] = 0;
    for (size_t t = 1; t < parts; ++t) {
      const uint64_t share = edges * t / parts;
      const auto p = static_cast<uint32_t>(std::lower_bound(out_off.begin(), out_off.end() - 1, share) - out_off.begin());
      from[t] = std::max(from[t - 1], p);
    }
    // at[t * cells + c]: the count of part t's edges in cell c (a range and
    // a type), then where the next of them goes: within a cell, the parts'
    // edges follow one another in part order, which is edge order.
    const uint64_t cells = buckets * kinds;
    std::vector<uint32_t> at(parts * cells, 0);
    run_parts(parts, [&](size_t t) {
      const Cells cell_of = cells_of;
      uint32_t* const count = at.data() + t * cells;
      for (uint32_t e = out_off[from[t]], end = out_off[from[t + 1]]; e < end; ++e) ++count[cell_of(e)];
    });
    std::vector<uint32_t> stretch(cells + 1, 0);  // where each cell's stretch starts
    uint32_t placed = 0;
    for (uint64_t c = 0; c < cells; ++c) {
      stretch[c] = placed;
      for (size_t t = 0; t < parts; ++t) {
        const uint32_t count = at[t * cells + c];
        at[t * cells + c] = placed;
        placed += count;
      }
    }
    stretch[cells] = placed;
    // First step: in_types_ holds each edge's destination until the second.
    run_parts(parts, [&](size_t t) {
      const Cells cell_of = cells_of;
      const uint32_t* const row = out_off.data();
      uint32_t* const next = at.data() + t * cells;
      uint32_t* const srcs = in_srcs_.data();
      uint32_t* const edge_of = in_edges_.data();
      uint32_t* const dst_of = in_types_.data();
      for (uint32_t p = from[t], last = from[t + 1]; p < last; ++p) {
        for (uint32_t e = row[p], end = row[p + 1]; e < end; ++e) {
          const uint32_t i = next[cell_of(e)]++;
          srcs[i] = p;
          edge_of[i] = e;
          dst_of[i] = cell_of.dsts[e];
        }
      }
    });
    // Second step: each part a run of ranges, whose destinations' cursors
    // and groups are its own.
    run_parts(parts, [&](size_t t) {
      std::vector<uint32_t> srcs(largest), edge_of(largest), dst_of(largest);
      uint32_t* const in_srcs = in_srcs_.data();
      uint32_t* const in_edges = in_edges_.data();
      uint32_t* const in_types = in_types_.data();
      uint32_t* const at_dst = cursor.data();
      const size_t kinds_here = kinds;
      for (uint64_t b = buckets * t / parts; b < buckets * (t + 1) / parts; ++b) {
        const uint32_t lo = stretch[b * kinds_here], hi = stretch[(b + 1) * kinds_here];
        std::copy(in_srcs + lo, in_srcs + hi, srcs.begin());
        std::copy(in_edges + lo, in_edges + hi, edge_of.begin());
        std::copy(in_types + lo, in_types + hi, dst_of.begin());
        for (size_t k = 0; k < kinds_here; ++k) {
          const uint32_t type = present[k];
          for (uint32_t i = stretch[b * kinds_here + k] - lo, end = stretch[b * kinds_here + k + 1] - lo; i < end; ++i) {
            const uint32_t j = at_dst[dst_of[i]]++;
            in_srcs[j] = srcs[i];
            in_edges[j] = edge_of[i];
            in_types[j] = type;
          }
        }
      }
    });
    return true;
  }

  // How many threads place `edges` in-edges: one per kInEdgesPerThread, at
  // most kInEdgeThreads and the cores there are (the caller being one of
  // them: with the thread writing meanwhile, four beside the caller).
  static constexpr size_t kInEdgeThreads = 4;
  static constexpr uint64_t kInEdgesPerThread = uint64_t{1} << 17;
  static size_t in_edge_parts(uint64_t edges) {
    const uint64_t cores = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<size_t>(std::clamp<uint64_t>(edges / kInEdgesPerThread, 1, std::min<uint64_t>(kInEdgeThreads, cores)));
  }

  // Keys ordered by (bucket, hash, string id, node): placed by bucket in
  // one counting pass (a bucket holds about two keys), then each bucket
  // sorted on its own.
  // A key numbered `sid` of the node handed out with stored slot `slot`, if
  // any: it is the one that slot stores, with the same string id, only while
  // the table is in sync with the stored one and the ids are equal.
  void note_key(std::optional<uint32_t> slot, uint32_t sid) {
    keys_as_stored_ = keys_as_stored_ && strings_in_sync_ && slot && u32_at(stored_keys_, *slot) == sid;
  }

  // Whether the key index is the stored snapshot's, byte for byte: every
  // key is one a stored slot holds under the same string id (the same text,
  // so the same hash) and node id, and there are as many as that snapshot
  // indexes (so each of its entries is one of them). Only for a snapshot
  // this process wrote, whose index was built as build_key_index builds it.
  // Its stored form goes to `sink` as it is (neither read nor copied
  // into memory of ours first).
  bool key_index_as_stored(const SectionSink& sink) const {
    if (!keys_as_stored_ || !stored_ || !stored_->written() || !sink.takes_stored(section::kKeyEntries) ||
        !sink.takes_stored(section::kKeyBuckets)) {
      return false;
    }
    return stored_->section_entry(section::kKeyEntries).uncompressed_size == kKeyIndexEntryBytes * keys_.size() &&
           stored_->section_entry(section::kKeyBuckets).uncompressed_size == 4 * (buckets_ + 1);
  }

  void emit_stored_key_index(SectionSink& sink) {
    for (const uint32_t id : {section::kKeyEntries, section::kKeyBuckets}) sink.emit_as_stored(id);
    keys_ = {};
  }

  void build_key_index() {
    std::vector<uint32_t> at(buckets_ + 1, 0);
    for (KeyEntry& k : keys_) {
      k.bucket = k.hash % buckets_;
      ++at[k.bucket + 1];
    }
    for (uint64_t b = 0; b < buckets_; ++b) at[b + 1] += at[b];
    std::vector<KeyEntry> placed(keys_.size());
    for (const KeyEntry& k : keys_) placed[at[k.bucket]++] = k;
    keys_ = std::move(placed);
    // at[b] is now where bucket b ends.
    uint64_t begin = 0;
    for (uint64_t b = 0; b < buckets_; ++b) {
      if (at[b] - begin > 1) {
        std::sort(keys_.begin() + static_cast<ptrdiff_t>(begin), keys_.begin() + at[b],
                  [](const KeyEntry& x, const KeyEntry& y) {
                    return std::tie(x.hash, x.sid, x.node) < std::tie(y.hash, y.sid, y.node);
                  });
      }
      begin = at[b];
    }
    // Moved up one place, where bucket b ends is where bucket b + 1 starts:
    // the offsets of the buckets section, with no second pass over the keys.
    std::copy_backward(at.begin(), at.end() - 1, at.end());
    at[0] = 0;
    key_buckets_ = std::move(at);
  }

  // Sizes the key index (buckets_) and checks that it fits.
  Status check_key_sizes() {
    buckets_ = std::max<uint64_t>(kMinKeyBuckets, 2 * uint64_t{keys_.size()});
    MORVID_TRY(check_section_size(section::kKeyEntries, "keyed nodes", keys_.size(), kKeyIndexEntryBytes));
    MORVID_TRY(check_section_size(section::kKeyBuckets, "keyed nodes", buckets_ + 1, 4));
    return {};
  }

  Status check_sizes() {
    MORVID_TRY(check_section_size(section::kStringOffsets, "strings", strings_.count() + 1, 4));
    MORVID_TRY(check_section_size(section::kStringBytes, "string bytes", strings_.byte_size(), 1));
    MORVID_TRY(check_section_size(section::kVectorOffsets, "vector values", vector_ends_.size() + 1, 8));
    MORVID_TRY(check_section_size(section::kVectorData, "vector components", vector_data_.size() / 4, 4));
    MORVID_TRY(check_section_size(section::kVectorStoreIndex, "vector-store bytes", meta_.vector_stores.index.size(), 1));
    MORVID_TRY(check_section_size(section::kVectorStoreData, "vector-store bytes", meta_.vector_stores.data.size(), 1));
    return {};
  }

  static void emit_array(SectionSink& sink, uint32_t id, std::vector<uint32_t>& values) {
    sink.emit_words(id, std::move(values));
    values = {};
  }
  static void emit_bytes(SectionSink& sink, uint32_t id, Bytes& bytes) {
    sink.emit_bytes(id, std::move(bytes));
    bytes = {};
  }

  // The sections that are final once the nodes are pulled.
  void emit_nodes(SectionSink& sink) {
    const auto& ids = *ids_;
    const uint64_t n = ids.size();
    sink.emit(section::kNodeIds, 8 * n, [&](uint8_t* d) {
      for (uint64_t p = 0; p < n; ++p) store_le<uint64_t>(d + 8 * p, ids[p]);
    });
    sink.emit_produced(section::kNodeIdMap, 4 * (max_node_id_ + 1),
                       [ids = ids_](uint64_t from, std::span<uint8_t> out) { fill_node_id_map(*ids, from, out); });
    for (uint32_t i = 0; i < 3; ++i) emit_array(sink, section::kLabelNames + i, name_sids_[i]);
    emit_array(sink, section::kNodeKeys, key_sids_);
    emit_array(sink, section::kLabelOffsets, label_off_);
    emit_array(sink, section::kLabelIds, label_ids_);
    emit_props(sink, section::kNodePropOffsets, node_props_);
  }

  // The edge sections, the vector values and the stores, and the image.
  Result<SnapshotImage> emit_edges_and_finish(SectionSink& sink) {
    const uint64_t n = ids_->size();
    const uint64_t e = edge_count_;
    emit_array(sink, section::kInSrcs, in_srcs_);
    emit_array(sink, section::kInTypes, in_types_);
    emit_array(sink, section::kInEdgeIndexes, in_edges_);
    const uint64_t vector_count = vector_ends_.size();
    if (vector_count > 0) {
      sink.emit(section::kVectorOffsets, 8 * (vector_count + 1), [&](uint8_t* d) {
        store_le<uint64_t>(d, 0);
        for (uint64_t v = 0; v < vector_count; ++v) store_le<uint64_t>(d + 8 * (v + 1), vector_ends_[v]);
      });
      emit_bytes(sink, section::kVectorData, vector_data_);
    }
    const VectorStoreSections& stores = meta_.vector_stores;
    if (!stores.empty()) {
      sink.emit_bytes(section::kVectorStoreIndex, Bytes(stores.index));
      sink.emit_bytes(section::kVectorStoreData, Bytes(stores.data));
    }

    SnapshotHeader h;
    h.flags = snapshot_flag::kInEdges | snapshot_flag::kLabels | snapshot_flag::kKeyBuckets;
    if (has_props_) h.flags |= snapshot_flag::kProperties;
    if (vector_count > 0) h.flags |= snapshot_flag::kVectorValues;
    if (!stores.empty()) h.flags |= snapshot_flag::kVectorStores;
    h.generation = meta_.generation;
    const uint64_t now = wall_clock_ns();
    h.created_at_ns = now > INT64_MAX ? 0 : now;  // a clock before 1970 wraps to a huge value
    h.node_count = n;
    h.edge_count = e;
    h.max_node_id = max_node_id_;
    h.label_count = highest_name_id(meta_.label_names);
    h.etype_count = highest_name_id(meta_.etype_names);
    h.propkey_count = highest_name_id(meta_.propkey_names);
    h.string_count = string_count_;
    return sink.finish(h);
  }

  // The table's texts, hashes and index are as large as the string sections:
  // they go once those are made.
  void emit_strings(SectionSink& sink) {
    string_count_ = strings_.count();
    const auto& list = strings_.strings();
    sink.emit(section::kStringOffsets, 4 * (list.size() + 1), [&](uint8_t* d) {
      uint32_t off = 0;
      store_le<uint32_t>(d, 0);
      for (size_t s = 0; s < list.size(); ++s) {
        off += static_cast<uint32_t>(list[s].size());
        store_le<uint32_t>(d + 4 * (s + 1), off);
      }
    });
    sink.emit(section::kStringBytes, strings_.byte_size(), [&](uint8_t* d) {
      for (std::string_view s : list) {
        if (s.empty()) continue;  // an empty view may have no data pointer at all
        std::memcpy(d, s.data(), s.size());
        d += s.size();
      }
    });
    strings_ = StringTable();
  }

  void emit_key_index(SectionSink& sink) {
    sink.emit(section::kKeyEntries, kKeyIndexEntryBytes * keys_.size(), [&](uint8_t* d) {
      for (const KeyEntry& k : keys_) {
        store_le<uint64_t>(d, k.hash);
        store_le<uint32_t>(d + 8, k.sid);
        store_le<uint64_t>(d + 16, k.node);
        d += kKeyIndexEntryBytes;
      }
    });
    emit_array(sink, section::kKeyBuckets, key_buckets_);
    keys_ = {};
  }

  static void emit_props(SectionSink& sink, uint32_t first_section, PropSections& props) {
    emit_array(sink, first_section, props.offsets);
    emit_array(sink, first_section + 1, props.keys);
    emit_bytes(sink, first_section + 2, props.values);
  }

  const SnapshotMeta& meta_;
  const SnapshotTarget* target_;
  uint64_t max_node_id_ = 0;
  std::shared_ptr<const std::vector<uint64_t>> ids_;  // node ids by phys, ascending
  std::vector<int32_t> dense_phys_;                   // phys by id, while edges are pulled, when small
  bool same_phys_known_ = false, same_phys_ = false;  // see stored_slots_keep_phys
  bool ids_without_gaps_ = false;                     // while edges are pulled: ids_ is first_id_, first_id_ + 1, ...
  uint64_t first_id_ = 0;
  std::vector<uint32_t> label_off_, label_ids_;
  std::vector<uint32_t> key_sids_;  // by phys; 0 for no key
  std::vector<KeyEntry> keys_;
  std::vector<uint32_t> key_buckets_;  // the key index's bucket offsets, once built
  PropSections node_props_, edge_props_;
  std::vector<uint64_t> vector_ends_;  // byte offset in vector_data_ where each vector ends
  Bytes vector_data_;
  std::vector<uint32_t> out_off_, out_dsts_, out_types_, in_off_;
  std::shared_ptr<const std::vector<uint32_t>> in_offsets_;  // in_off_ once handed in
  std::vector<uint32_t> in_srcs_, in_types_, in_edges_;  // in-edges: source phys, type, edge index
  StringTable strings_;  // the final numbering: names, then keys as pulled
  StringTable node_strings_, edge_strings_;  // numbered apart while pulling
  const SnapshotReader* stored_ = nullptr;    // the source's stored snapshot, if any
  std::vector<int32_t> stored_phys_;          // by stored slot: the phys of the node handed out from it, or -1
  std::vector<uint32_t> node_sids_, edge_sids_;  // by stored string id: see add_stored_props
  std::array<std::vector<uint32_t>, 3> name_sids_;
  uint64_t buckets_ = kMinKeyBuckets;
  bool has_props_ = false;
  uint64_t string_count_ = 0;  // of the final table, once emitted
  bool strings_in_sync_ = false;  // see check_strings_in_sync
  ByteSpan stored_keys_;          // the stored snapshot's node keys, while in sync
  uint64_t edge_count_ = 0;    // once the out-edges are emitted
  bool keys_as_stored_ = true;  // see note_key
};

}  // namespace


Status SnapshotImage::write_body(const std::function<Status(uint64_t at, ByteSpan)>& out) const {
  static constexpr uint8_t kZeros[kSectionAlign] = {};
  uint64_t pos = head_.size();
  const auto hand = [&](ByteSpan bytes) -> Status {
    MORVID_TRY(out(pos, bytes));
    pos += bytes.size();
    return {};
  };
  const auto pad_to = [&](uint64_t at) -> Status {
    while (pos < at) MORVID_TRY(hand(ByteSpan(kZeros, std::min<uint64_t>(at - pos, sizeof kZeros))));
    return {};
  };
  Bytes produced;
  for (const Piece& p : pieces_) {
    MORVID_TRY(pad_to(p.at));
    if (p.fill) {
      produced.resize(std::min<uint64_t>(p.size, kPieceBytes));
      for (uint64_t done = 0; done < p.size;) {
        const uint64_t take = std::min<uint64_t>(produced.size(), p.size - done);
        p.fill(done, std::span<uint8_t>(produced.data(), take));
        MORVID_TRY(hand(ByteSpan(produced.data(), take)));
        done += take;
      }
    } else if (!p.words.empty()) {
      MORVID_TRY(hand(ByteSpan(reinterpret_cast<const uint8_t*>(p.words.data()), 4 * p.words.size())));
    } else {
      MORVID_TRY(hand(ByteSpan(p.bytes)));
    }
  }
  return pad_to(size_ - 4);
}

Status SnapshotImage::write_to(const Sink& sink) const {
  uint32_t crc = crc32_update(0, head_.data(), head_.size());
  MORVID_TRY(sink(ByteSpan(head_)));
  MORVID_TRY(write_body([&](uint64_t, ByteSpan bytes) -> Status {
    crc = crc32_update(crc, bytes.data(), bytes.size());
    return sink(bytes);
  }));
  uint8_t trailer[4];
  store_le<uint32_t>(trailer, crc);
  return sink(ByteSpan(trailer, sizeof trailer));
}

Bytes SnapshotImage::to_bytes() const {
  Bytes out;
  out.reserve(size_);
  (void)write_to([&](ByteSpan b) -> Status {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  });
  return out;
}

Result<SnapshotImage> build_snapshot(const SnapshotMeta& meta, const SnapshotSource& source) {
  SnapshotBuilder builder(meta);
  return builder.build(source);
}

Result<StreamedSnapshot> stream_snapshot(const SnapshotMeta& meta, const SnapshotSource& source,
                                         const SnapshotTarget& target) {
  SnapshotBuilder builder(meta, &target);
  const SnapshotImage image = MORVID_TRY(builder.build(source));  // its bytes are in the target
  return StreamedSnapshot{image.size(), image.written()};
}

Result<SnapshotImage> build_snapshot(SnapshotInput input) {
  return build_snapshot(input, in_memory_source(input));
}

Result<Bytes> write_snapshot(SnapshotInput input) {
  const SnapshotImage image = MORVID_TRY(build_snapshot(std::move(input)));
  return image.to_bytes();
}

}  // namespace morvid
