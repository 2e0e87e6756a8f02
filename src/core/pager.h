// Page-level access to the single database file: whole pages at page-aligned
// offsets, file growth, a snapshot written as a run of pages, and an optional
// read-only mapping for bulk reads.
//
// The pages that overlap the bytes [0x40000000, 0x40000200) (the lock-byte
// range at 1 GiB) are never written and allocation never places pages there.
//
// Not synchronised: the database uses it under its pager mutex (taken before
// the log mutex on paths that hold both).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>

#include "platform/file.h"
#include "platform/mapped_file.h"
#include "util/binary.h"
#include "util/error.h"

namespace morvid {

inline constexpr uint64_t kLockByteStart = kLockByteRangeStart;
inline constexpr uint64_t kLockByteEnd = kLockByteRangeStart + kLockByteRangeLength;

// The lock-byte pages for page size P: first <= page < end (one page for
// every valid page size).
struct LockPageRange {
  uint64_t first = 0;
  uint64_t end = 0;
  bool contains(uint64_t page) const { return page >= first && page < end; }
  // Whether the run [page, page + count) touches a lock-byte page.
  bool overlaps(uint64_t page, uint64_t count) const { return page < end && first < page + count; }
};
LockPageRange lock_page_range(uint64_t page_size);

class Pager {
 public:
  // A pager over `file`, whose length is read from the file. `page_size` must
  // be a valid page size (an Internal error otherwise).
  static Result<Pager> open(File file, uint64_t page_size);
  Pager(File file, uint64_t page_size, uint64_t file_length);

  Pager(Pager&&) noexcept = default;
  Pager& operator=(Pager&&) noexcept = default;

  uint64_t page_size() const { return page_size_; }
  // The length the pager knows the file to have (only grows through the pager).
  uint64_t file_length() const { return file_length_; }
  // Takes the file's length again, for a reader beside a writer that grew the
  // file since the pager was opened.
  Status refresh_length();
  // Number of pages the file holds: the known length / page size, rounded up.
  uint64_t page_count() const;
  File& file() { return file_; }
  const File& file() const { return file_; }

  // Exactly one page; a page at or past the end of the file reads as zeros
  // (without touching the file), a page running past the end is zero-padded.
  Result<Bytes> read_page(uint32_t page);
  // The same into a caller buffer of exactly page_size bytes.
  Status read_page_into(uint32_t page, std::span<uint8_t> out);

  // Writes `data` (exactly page_size bytes) as page `page`, growing the file
  // when needed. Refuses a lock-byte page.
  Status write_page(uint32_t page, ByteSpan data);
  // Writes consecutive whole pages from `first` in one positioned write;
  // `data` must be a non-zero multiple of page_size. Refuses the whole run,
  // writing nothing, when it touches a lock-byte page.
  Status write_pages(uint32_t first, ByteSpan data);
  // The same for pages held apart (each exactly page_size bytes, at least
  // one), written back to back from `first` in one vectored write, so a
  // caller never gathers them into one buffer first.
  Status write_pages(uint32_t first, std::span<const ByteSpan> pages);

  // Extends the file by n pages and returns the first new page; new pages that
  // would reach into the lock-byte range start after it instead.
  Result<uint32_t> allocate_pages(uint32_t n);

  // Writes `data` as consecutive pages from `start` (the last page zero-padded),
  // growing the file as needed, then forces the file to stable storage. Any
  // start page works, so a new snapshot can be placed beside the live one. A
  // run that would touch a lock-byte page is refused before anything is written.
  Status write_snapshot_pages(uint32_t start, ByteSpan data);

  // The same for a snapshot of `size` bytes that `produce` hands over in
  // order, in pieces of any size, through the sink it is given; only a
  // bounded staging buffer is held here, so a snapshot larger than memory can
  // be written. The pieces must add up to exactly `size` bytes.
  using PieceSink = std::function<Status(ByteSpan)>;
  Status write_snapshot_pages(uint32_t start, uint64_t size, const std::function<Status(const PieceSink&)>& produce);

  // Copies the run of `count` pages at `from` to `to` (runs that do not
  // overlap) through a bounded buffer, then forces the file to stable storage.
  Status copy_snapshot_pages(uint32_t from, uint32_t to, uint32_t count);

  // A copy of `count` pages from `start`, read through a read-only mapping of
  // the whole file (re-made when the file's length changed or after a write).
  Result<Bytes> mapped_range(uint32_t start, uint32_t count);

  // Forces written pages to stable storage.
  Status flush();

  // Pages released by a replaced snapshot; kept for the lifecycle, unused here.
  std::set<uint32_t>& free_pages() { return free_pages_; }

 private:
  Status ensure_length(uint64_t length);
  // Checks a run of `count` pages from `first` for the lock-byte pages and
  // grows the file to hold it; the byte offset of `first`.
  Result<uint64_t> prepare_run(uint32_t first, uint64_t count);
  void drop_mapping() { mapping_.reset(); }

  File file_;
  uint64_t page_size_ = 0;
  uint64_t file_length_ = 0;
  LockPageRange lock_pages_;
  MappedFile mapping_;
  std::set<uint32_t> free_pages_;
};

}  // namespace morvid
