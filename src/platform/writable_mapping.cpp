/*
 * Keeps one shared, writable mapping of a file window. map_window first drops any earlier window,
 * rounds the start down to a page, and grows the file with reserved blocks when it ends before the
 * window does, then maps. begin_ and end_ hold the window's file offsets, which at() uses to turn
 * a file offset into a pointer. Moves hand the mapping over and leave the source empty, so only
 * one object ever unmaps it.
 */
#include "platform/writable_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace morvid {

WritableMapping::~WritableMapping() { reset(); }

WritableMapping::WritableMapping(WritableMapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      begin_(std::exchange(other.begin_, 0)),
      end_(std::exchange(other.end_, 0)) {}

WritableMapping& WritableMapping::operator=(WritableMapping&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    begin_ = std::exchange(other.begin_, 0);
    end_ = std::exchange(other.end_, 0);
  }
  return *this;
}

Status WritableMapping::map_window(File& file, uint64_t from, uint64_t to) {
  reset();
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, from 5000 and to 10000 give begin 4096 and a 5904-byte mapping.
  const uint64_t begin = from / page * page;
  if (to <= begin) return fail(DbError::io(EINVAL));
  // Keeps the end within off_t and the length within size_t for the casts below.
  if (to > static_cast<uint64_t>(INT64_MAX) || to - begin > SIZE_MAX / 2) return fail(DbError::io(EFBIG));
  if (!file.is_open() || !file.writable()) return fail(DbError::io(EBADF));
  const uint64_t have = MORVID_TRY(file.size());
  if (to > have) {
    // Reserved, not just sized: a sparse file would fail its first store to
    // a page the disk has no room for with a SIGBUS instead of an error.
    int rc;
    do {
      // posix_fallocate returns its error instead of setting errno, and is retried when a signal
      // interrupts it. Only the bytes past the current size are reserved.
      rc = ::posix_fallocate(file.fd(), static_cast<off_t>(have), static_cast<off_t>(to - have));
    } while (rc == EINTR);
    if (rc != 0) return fail(DbError::io(rc));
  }
  void* p = ::mmap(nullptr, static_cast<size_t>(to - begin), PROT_READ | PROT_WRITE, MAP_SHARED, file.fd(),
                   static_cast<off_t>(begin));
  // The file may already have grown here; nothing is mapped, since reset() ran first.
  if (p == MAP_FAILED) return fail(DbError::io(errno));
  data_ = static_cast<uint8_t*>(p);
  begin_ = begin;
  end_ = to;
  return {};
}

void WritableMapping::reset() {
  if (data_ != nullptr) {
    ::munmap(data_, static_cast<size_t>(end_ - begin_));
    data_ = nullptr;
    begin_ = 0;
    end_ = 0;
  }
}

}  // namespace morvid
