// The section sink of the snapshot writer: takes each section as it is
// made, hashes and compresses it on a few threads, and lays the sections out
// in order, into an image or straight to a target.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/compression.h"
#include "core/snapshot/format.h"
#include "core/snapshot/image.h"
#include "core/snapshot/input.h"
#include "platform/heap.h"
#include "util/binary.h"
#include "util/error.h"
#include "util/parallel.h"

namespace morvid {

class SnapshotReader;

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
// bytes alone. Once the builder has let go of the graph's locks (nothing is
// written while it pulls), each section is placed as soon as it and every
// section before it in the order are final, while the threads compress the
// rest and the builder hands in the last ones (place_during, then
// finish()). With a target, a section of several chunks need not wait for
// its last one: once the chunks done are sure to leave it shorter than its
// bytes (whatever the rest give, up to their bound), it is stored
// compressed, and its chunks go out in order as they are done, so that
// writing overlaps compressing. Without a target its stored bytes become a
// piece of the image; with one, they are written out at once and let go, so
// that the compressed snapshot is never held whole. The head goes last
// (SnapshotTarget).
class SectionSink {
 public:
  // `stored`: the snapshot being replaced, whose sections may be reused.
  // `target`, when set, gets the bytes (see SnapshotTarget).
  SectionSink(const CompressionOptions& options, const SnapshotReader* stored, const SnapshotTarget* target);
  SectionSink(const SectionSink&) = delete;
  SectionSink& operator=(const SectionSink&) = delete;
  // A build that is refused drops what is still queued.
  ~SectionSink();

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
  void emit_bytes(uint32_t id, Bytes&& bytes);

  // An array section of these u32 values, taken over: in memory they are
  // already the section's little-endian bytes.
  void emit_words(uint32_t id, std::vector<uint32_t>&& values);

  // An array section of these u32 (or u64) values, shared with a caller that
  // only reads them (and lets go of them) before finish(): in memory they are
  // already the section's little-endian bytes, and are not copied.
  void emit_shared(uint32_t id, std::shared_ptr<std::vector<uint32_t>> values);
  void emit_shared(uint32_t id, std::shared_ptr<const std::vector<uint64_t>> values);

  // Section `id` of exactly `size` bytes that is never held whole: it is
  // compressed piece by piece, or, stored as it is, produced piece by piece
  // where it is written (or each time the image is handed out). `fill` may
  // run on another thread until finish(). `own`, when set, is the
  // compression asked for this section instead of the sink's.
  void emit_produced(uint32_t id, uint64_t size, SnapshotImage::Fill fill,
                     std::optional<CompressionOptions> own = std::nullopt);

  // Section `id` as the snapshot being replaced stores it, which the caller
  // knows to hold the very bytes it would hand in: its stored form is taken
  // over as it is, not decompressed, hashed or compressed again. False, with
  // nothing handed in, unless takes_stored(id).
  bool emit_as_stored(uint32_t id);

  // Whether emit_as_stored(id) can take the stored form of section `id`:
  // that snapshot's sections may be reused (see the constructor), and it
  // holds the section whole, with the hash of its bytes.
  bool takes_stored(uint32_t id) const;

  // Runs `work` while a thread of its own places the sections that are
  // final meanwhile (those `work` hands in among them), so that their
  // writing is not all left to finish() and their compressed bytes are not
  // held until then. Only once the graph's locks are let go. Where no thread
  // can start, finish() places them all. Gives what `work` gives.
  template <typename Work>
  auto place_during(const Work& work) {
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
    return work();
  }

  // Waits for every section, places what is left, and gives the image (with
  // a target: its size and what the next write may reuse, the bytes being in
  // the target). Fails only when the target fails.
  Result<SnapshotImage> finish(const SnapshotHeader& header);

  // The bytes of the sections it still holds, as made or as compressed
  // (what it has allocated for them): with a target, a section is let go as
  // soon as it is written. Only once finish() has returned: the threads
  // let go of a section's bytes without the lock.
  uint64_t held_bytes();

 private:
  struct Section {
    uint32_t id = 0;
    uint64_t size = 0;  // uncompressed
    // Its bytes: in `bytes`, in `words` for an array taken over, or in
    // `shared_bytes` of an array the builder still reads, kept by `shared`.
    Bytes bytes;
    std::vector<uint32_t> words;
    std::shared_ptr<const void> shared;
    ByteSpan shared_bytes;
    // Set: from emit_produced, never held whole; stored as it is (produced
    // when written) unless compression made it shorter.
    SnapshotImage::Fill produce;
    // Set: the compression asked for this section instead of the sink's.
    std::optional<CompressionOptions> own_options;
    // Its stored form once final: `chunks` in order when compressed.
    CompressionType compression = CompressionType::None;
    std::vector<Bytes> chunks;
    uint64_t chunks_left = 0;  // being compressed; guarded by the mutex
    bool chunk_failed = false;  // guarded by the mutex
    bool ready = false;         // guarded by the mutex
    // Guarded by the mutex: which chunks are compressed, the bytes they
    // came to, and the bound of those not yet; `committed` once the section
    // is sure to be stored compressed (see the class comment), from when its
    // chunks may be written before the last is done.
    std::vector<bool> chunk_done;
    uint64_t compressed_bytes = 0;
    uint64_t bound_left = 0;
    bool committed = false;
    // The placing side's: where the section starts and how many of its
    // chunks are written, once the first is (let go once written).
    uint64_t at = 0;
    uint64_t chunks_written = 0;
    bool started = false;
    bool final = false;         // handed in in its stored form (emit_as_stored)
    // Set: that stored form, in the snapshot being replaced, which outlives
    // the sink; read only where it is written.
    ByteSpan stored;

    void drop_data() {
      // Assigning {} would keep the buffers: it clears, it does not free.
      // A section's buffer is large, and freed on another thread than the
      // one that made it, which reuses it for nothing: its pages go back.
      let_go(bytes);
      let_go(words);
      shared.reset();
      shared_bytes = {};
      produce = {};
    }
    ByteSpan data() const {
      if (shared) return shared_bytes;
      if (!words.empty()) return ByteSpan(reinterpret_cast<const uint8_t*>(words.data()), 4 * words.size());
      return ByteSpan(bytes);
    }
    uint64_t stored_size() const {
      if (!stored.empty()) return stored.size();
      if (compression == CompressionType::None) return size;
      return compressed_bytes;
    }
  };

  // One unit of work: a section's first look (kFirstLook: its hash, whether
  // the stored snapshot has it, how it is cut), or one of its chunks.
  static constexpr uint64_t kFirstLook = UINT64_MAX;
  struct Job {
    Section* section;
    uint64_t chunk;
    uint32_t rank;  // the section's place in the order
  };

  // Jobs are taken in the order their bytes are laid out, not as they were
  // queued: the section next to be written is done first, so that writing it
  // overlaps the compression of those after it rather than waiting for all
  // of them. The chunks of the sections begun come before any first look,
  // so that a section is let go soon after it is begun. The mutex is held.
  static bool runs_later(const Job& a, const Job& b);
  void push_job(Section* section, uint64_t chunk);
  Job pop_job();

  // At most this many threads compress: the machine is shared with the
  // database's users.
  static constexpr size_t kMaxCompressThreads = 4;

  // The compression asked for `s`.
  const CompressionOptions& options_of(const Section& s) const { return s.own_options ? *s.own_options : options_; }

  // Keeps the section; one that may be compressed is queued for the
  // threads, started with the first such section.
  void add(Section&& section);
  // A section whose bytes lie in an array `owner` keeps (see emit_shared).
  void add_shared(uint32_t id, std::shared_ptr<const void> owner, ByteSpan bytes);

  void start_compressing();

  void run(const Job& job);

  // Hashes the section and takes the stored snapshot's form of it when that
  // holds the same bytes; else queues its chunks and compresses the first.
  void first_look(Section& s);

  void compress_chunk(Section& s, uint64_t chunk);

  // The bytes chunk `chunk` of `s` covers (once its chunks are counted).
  static uint64_t chunk_bytes(const Section& s, uint64_t chunk);

  // A produced section compressed whole as one stream (gzip, deflate).
  std::optional<CompressedSection> compress_produced(Section& s);

  void mark_ready(Section& s);

  // The stored form of section `id` in the snapshot being replaced (its
  // bytes there, which outlive the sink), when its bytes were these and that
  // snapshot was written with these settings: compressing them again would
  // give the very same form. Equal hashes are confirmed by comparing the
  // bytes.
  std::optional<ByteSpan> stored_form(uint32_t id, ByteSpan data, uint64_t hash) const;

  // Runs queued jobs on this thread until none is left.
  void run_queued();

  void compress_until_stopped();

  // place_during's thread: places the sections next in the order as they
  // become final, until the placing ends or a write fails (finish() reports
  // that failure).
  void place_while_placing();

  // Whether the section next in the order is final, or has chunks that may
  // be written ahead of it (written_ahead); the mutex is held.
  bool next_is_ready() const;

  // How many of the chunks of `s` (not final) are written once those that
  // may go out now are: each one done, in order, of a committed section,
  // with a target. `s.chunks_written` when none may; the mutex is held.
  uint64_t written_ahead(const Section& s) const;

  // Places the sections next in the order while they are final; at the end
  // (`all`, no other thread left) every one handed in, skipping those never
  // handed in. Only finish() places.
  Status place_ready(bool all);

  // Places one final section after the last one, and writes it out (with a
  // target) or makes it a piece of the image.
  Status place(Section& s);

  // Writes chunks [s.chunks_written, upto) of a committed section, starting
  // it after the last one placed if none of it is written yet, and lets them
  // go.
  Status write_chunks(Section& s, uint64_t upto);

  // Hands bytes to the target at the current position, adding them to the
  // checksum of everything after the head.
  Status append(ByteSpan bytes);

  Status pad_to(uint64_t at);

  // Lets the threads finish what is queued (unless abandoned) and end.
  void stop_threads();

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
  std::vector<Job> queue_;  // a heap, first the job to run next (runs_later)
  std::array<Section*, kSectionCount> by_rank_{};  // handed in, by place in the order
  uint64_t unready_ = 0;  // sections handed in and not final yet
  bool stopping_ = false;
  bool no_threads_ = false;
  bool placing_ = false;  // place_during is under way
  ThreadGroup compress_threads_;

  // The placing side (finish()).
  uint32_t next_rank_ = 0;
  uint64_t pos_ = data_start(kSectionCount);  // where the next section may start
  uint32_t body_crc_ = 0;
  std::optional<DbError> write_error_;
  std::array<SectionEntry, kSectionCount> table_{};
  std::array<bool, kSectionCount> placed_ids_{};
};

}  // namespace morvid
