/*
 * Reads and writes a database file in whole pages, keeping a cached file length and refusing any
 * write that touches the lock-byte page range. Every write path goes through prepare_run, which
 * checks that range, grows the file and drops the memory mapping, so mapped_range never serves
 * bytes from before a write. Snapshot writes stream pieces from a producer, sending whole pages
 * straight to the file or gathering them in a bounded staging buffer, then pad the last page and
 * sync. copy_snapshot_pages reuses that path by reading the source pages as its pieces.
 */
#include "core/pager.h"

#include <algorithm>
#include <string>

#include "util/arith.h"
#include "util/limits.h"

namespace morvid {
namespace {

std::string lock_page_text(uint64_t page) {
  return "Cannot write to lock byte page range (page " + std::to_string(page) + ")";
}

constexpr uint64_t kOsPageSize = 4096;

// The most bytes a streamed snapshot write or copy holds at once.
constexpr uint64_t kSnapshotStagingBytes = 4 << 20;

}  // namespace

// Yields the half-open page range [first, end) that covers the lock bytes; a page larger than the
// first or the last lock byte offset collapses first to page 0 or end to page 1.
LockPageRange lock_page_range(uint64_t page_size) {
  LockPageRange r;
  r.first = page_size > kLockByteStart ? 0 : kLockByteStart / page_size;
  r.end = page_size > kLockByteEnd ? 1 : div_ceil(kLockByteEnd, page_size);
  return r;
}

Result<Pager> Pager::open(File file, uint64_t page_size) {
  if (!is_valid_page_size(page_size)) {
    return fail(DbError::Kind::Internal, "Invalid page size " + std::to_string(page_size));
  }
  const uint64_t length = MORVID_TRY(file.size());
  return Pager(std::move(file), page_size, length);
}

Pager::Pager(File file, uint64_t page_size, uint64_t file_length)
    : file_(std::move(file)),
      page_size_(page_size),
      file_length_(file_length),
      lock_pages_(lock_page_range(page_size)) {}

// A partial trailing page counts as a page.
uint64_t Pager::page_count() const { return div_ceil(file_length_, page_size_); }

Result<Bytes> Pager::read_page(uint32_t page) {
  Bytes out(page_size_, 0);
  MORVID_TRY(read_page_into(page, out));
  return out;
}

Status Pager::read_page_into(uint32_t page, std::span<uint8_t> out) {
  if (out.size() != page_size_) {
    return fail(DbError::Kind::Internal, "Page buffer must be exactly " + std::to_string(page_size_) + " bytes, got " +
                                             std::to_string(out.size()));
  }
  // Computed in 64 bits; page * page_size_ in 32 bits could overflow.
  const uint64_t offset = uint64_t{page} * page_size_;
  // Zeroing first makes a page past the end of the file, or the unread tail of a short read, come
  // back as zeros.
  std::fill(out.begin(), out.end(), uint8_t{0});
  if (offset >= file_length_) return {};
  MORVID_TRY(file_.read_at(offset, out.data(), out.size()));  // a short read leaves zeros
  return {};
}

Status Pager::refresh_length() {
  file_length_ = MORVID_TRY(file_.size());
  // The mapping may no longer match the file, so it is discarded and rebuilt on the next
  // mapped_range.
  drop_mapping();
  return {};
}

Status Pager::ensure_length(uint64_t length) {
  // Only grows the file; a shorter length is never applied.
  if (file_length_ >= length) return {};
  MORVID_TRY(file_.set_size(length));
  file_length_ = length;
  return {};
}

Status Pager::write_page(uint32_t page, ByteSpan data) {
  if (data.size() != page_size_) {
    return fail(DbError::Kind::Internal, "Page data must be exactly " + std::to_string(page_size_) + " bytes, got " +
                                             std::to_string(data.size()));
  }
  return write_pages(page, data);
}

Status Pager::write_pages(uint32_t first, ByteSpan data) {
  if (data.empty() || data.size() % page_size_ != 0) {
    return fail(DbError::Kind::Internal, "Page data must be a non-zero multiple of " + std::to_string(page_size_) +
                                             " bytes, got " + std::to_string(data.size()));
  }
  const uint64_t offset = MORVID_TRY(prepare_run(first, data.size() / page_size_));
  MORVID_TRY(file_.write_at(offset, data.data(), data.size()));
  return {};
}

Status Pager::write_pages(uint32_t first, std::span<const ByteSpan> pages) {
  if (pages.empty()) return fail(DbError::Kind::Internal, "Page run must hold at least one page");
  for (ByteSpan page : pages) {
    if (page.size() != page_size_) {
      return fail(DbError::Kind::Internal, "Page data must be exactly " + std::to_string(page_size_) + " bytes, got " +
                                               std::to_string(page.size()));
    }
  }
  const uint64_t offset = MORVID_TRY(prepare_run(first, pages.size()));
  MORVID_TRY(file_.write_parts_at(offset, pages));
  return {};
}

Result<uint64_t> Pager::prepare_run(uint32_t first, uint64_t count) {
  if (lock_pages_.overlaps(first, count)) {
    // Names the first run page that falls in the lock range: a run from page 3 against lock pages
    // starting at 5 reports 5; a run from 6 reports 6.
    return fail(DbError::Kind::Internal, lock_page_text(std::max<uint64_t>(first, lock_pages_.first)));
  }
  const uint64_t offset = uint64_t{first} * page_size_;
  MORVID_TRY(ensure_length(offset + count * page_size_));
  drop_mapping();
  return offset;
}

Result<uint32_t> Pager::allocate_pages(uint32_t n) {
  if (n == 0) return fail(DbError::Kind::Internal, "Must allocate at least 1 page");
  const uint64_t current = page_count();
  // A new run that would reach into the lock pages is moved to start just past them, leaving those
  // pages as an unwritten hole: with 10 pages, n = 4 and lock pages [12, 13), first is 13 and the
  // file becomes 17 pages.
  const uint64_t first = (current < lock_pages_.end && lock_pages_.first < current + n) ? lock_pages_.end : current;
  // The last page, first + n - 1, must still fit in 32 bits.
  if (first + n > uint64_t{UINT32_MAX} + 1) {
    return fail(DbError::Kind::Internal, "Cannot allocate " + std::to_string(n) + " pages from page " +
                                             std::to_string(first) + ": page numbers are 32-bit");
  }
  const uint64_t length = (first + n) * page_size_;
  // first is never below the rounded-up page count, so this only grows the file and pads a partial
  // last page to full size.
  MORVID_TRY(file_.set_size(length));
  file_length_ = length;
  drop_mapping();
  return static_cast<uint32_t>(first);
}

Status Pager::write_snapshot_pages(uint32_t start, ByteSpan data) {
  return write_snapshot_pages(start, data.size(), [&](const PieceSink& sink) { return sink(data); });
}

Status Pager::write_snapshot_pages(uint32_t start, uint64_t size,
                                   const std::function<Status(const PieceSink&)>& produce) {
  const uint64_t count = div_ceil(size, page_size_);
  // Nothing to write, but the file is still synced.
  if (count == 0) return flush();
  const uint64_t end = uint64_t{start} + count;
  if (end > uint64_t{UINT32_MAX} + 1) {
    return fail(DbError::Kind::Internal, "Snapshot of " + std::to_string(count) + " pages from page " +
                                             std::to_string(start) + " exceeds 32-bit page numbers");
  }
  if (lock_pages_.overlaps(start, count)) {
    return fail(DbError::Kind::Internal, lock_page_text(std::max<uint64_t>(start, lock_pages_.first)));
  }
  // The file is grown once for the whole snapshot, so the runs below never extend it themselves.
  MORVID_TRY(ensure_length(end * page_size_));

  // Whole pages go straight from a piece while nothing is staged; the rest
  // gathers in the staging buffer until it holds a full batch of pages.
  const uint64_t batch = std::max<uint64_t>(1, kSnapshotStagingBytes / page_size_) * page_size_;
  Bytes staged;
  uint64_t next = start;
  uint64_t taken = 0;
  const auto write_run = [&](ByteSpan run) -> Status {
    MORVID_TRY(write_pages(static_cast<uint32_t>(next), run));
    next += run.size() / page_size_;
    return {};
  };
  const PieceSink sink = [&](ByteSpan piece) -> Status {
    // Rejected before counting or writing, so an oversized piece leaves nothing staged from it.
    if (piece.size() > size - taken) {
      return fail(DbError::Kind::Internal, "Snapshot pieces exceed the announced " + std::to_string(size) + " bytes");
    }
    taken += piece.size();
    while (!piece.empty()) {
      // Direct writes only while nothing is staged, so bytes reach the file in order; e.g. a
      // 10000-byte piece at 4096-byte pages writes 8192 bytes here and stages 1808.
      if (staged.empty() && piece.size() >= page_size_) {
        const uint64_t whole = std::min<uint64_t>(piece.size() / page_size_ * page_size_, batch);
        MORVID_TRY(write_run(piece.first(whole)));
        piece = piece.subspan(whole);
        continue;
      }
      if (staged.capacity() < batch) staged.reserve(batch);
      const uint64_t take = std::min<uint64_t>(batch - staged.size(), piece.size());
      staged.insert(staged.end(), piece.begin(), piece.begin() + static_cast<ptrdiff_t>(take));
      piece = piece.subspan(take);
      if (staged.size() == batch) {
        MORVID_TRY(write_run(staged));
        staged.clear();
      }
    }
    return {};
  };
  MORVID_TRY(produce(sink));
  // The producer must deliver exactly the announced size; a short delivery fails here after its
  // pages were already written.
  if (taken != size) {
    return fail(DbError::Kind::Internal, "Snapshot pieces hold " + std::to_string(taken) + " of the announced " +
                                             std::to_string(size) + " bytes");
  }
  if (!staged.empty()) {
    // The tail is zero-padded to a whole page, since write_pages accepts only page multiples.
    staged.resize(div_ceil(staged.size(), page_size_) * page_size_, 0);
    MORVID_TRY(write_run(staged));
  }
  return flush();
}

Status Pager::copy_snapshot_pages(uint32_t from, uint32_t to, uint32_t count) {
  const uint64_t size = uint64_t{count} * page_size_;
  return write_snapshot_pages(to, size, [&](const PieceSink& sink) -> Status {
    // Each read holds at most the staging size rounded down to whole pages, or the whole copy when
    // smaller.
    Bytes buffer(static_cast<size_t>(std::min<uint64_t>(size, kSnapshotStagingBytes / page_size_ * page_size_)));
    for (uint64_t done = 0; done < size;) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - done));
      const uint64_t offset = uint64_t{from} * page_size_ + done;
      std::fill(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(take), uint8_t{0});
      // Source bytes past the cached file length are not read and stay zero.
      if (offset < file_length_) MORVID_TRY(file_.read_at(offset, buffer.data(), take));  // short reads leave zeros
      MORVID_TRY(sink(ByteSpan(buffer.data(), take)));
      done += take;
    }
    return Status{};
  });
}

Result<Bytes> Pager::mapped_range(uint32_t start, uint32_t count) {
  const uint64_t offset = uint64_t{start} * page_size_;
  // The offset must be OS-page aligned; e.g. with 1024-byte pages, start 3 gives offset 3072 and
  // fails.
  if (offset % kOsPageSize != 0) {
    return fail(DbError::Kind::Internal, "mmap offset " + std::to_string(offset) + " must be aligned to OS page size " +
                                             std::to_string(kOsPageSize));
  }
  const uint64_t length = MORVID_TRY(file_.size());
  // Compared against the file's real size, not the cached length, so a file grown by any means
  // triggers a remap.
  if (mapping_.empty() || mapping_.size() != length) {
    drop_mapping();
    mapping_ = MORVID_TRY(MappedFile::map(file_, length));
  }
  const uint64_t end = (uint64_t{start} + count) * page_size_;
  if (end > mapping_.size()) {
    return fail(DbError::Kind::Internal, "mmap range " + std::to_string(offset) + ".." + std::to_string(end) +
                                             " exceeds file size " + std::to_string(mapping_.size()));
  }
  return Bytes(mapping_.data() + offset, mapping_.data() + end);
}

// Every snapshot write ends here, syncing the file to storage.
Status Pager::flush() { return file_.sync(); }

}  // namespace morvid
