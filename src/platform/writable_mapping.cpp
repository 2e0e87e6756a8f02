#include "platform/writable_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <utility>

namespace morvid {

WritableMapping::~WritableMapping() { reset(); }

WritableMapping::WritableMapping(WritableMapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

WritableMapping& WritableMapping::operator=(WritableMapping&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Status WritableMapping::grow(File& file, uint64_t length) {
  if (length <= size_) return {};
  if (length > SIZE_MAX / 2 || length > static_cast<uint64_t>(INT64_MAX)) return fail(DbError::io(EFBIG));
  if (!file.is_open() || !file.writable()) return fail(DbError::io(EBADF));
  const uint64_t have = MORVID_TRY(file.size());
  if (length > have) {
    // Reserved, not just sized: a sparse file would fail its first store to
    // a page the disk has no room for with a SIGBUS instead of an error.
    int rc;
    do {
      rc = ::posix_fallocate(file.fd(), static_cast<off_t>(have), static_cast<off_t>(length - have));
    } while (rc == EINTR);
    if (rc != 0) return fail(DbError::io(rc));
  }
  void* p = data_ == nullptr
                ? ::mmap(nullptr, static_cast<size_t>(length), PROT_READ | PROT_WRITE, MAP_SHARED, file.fd(), 0)
                : ::mremap(data_, static_cast<size_t>(size_), static_cast<size_t>(length), MREMAP_MAYMOVE);
  if (p == MAP_FAILED) return fail(DbError::io(errno));
  data_ = static_cast<uint8_t*>(p);
  size_ = length;
  return {};
}

void WritableMapping::reset() {
  if (data_ != nullptr) {
    ::munmap(data_, static_cast<size_t>(size_));
    data_ = nullptr;
    size_ = 0;
  }
}

}  // namespace morvid
