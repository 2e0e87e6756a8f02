#include "platform/mapped_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace morvid {

MappedFile::~MappedFile() { reset(); }

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Result<MappedFile> MappedFile::map(const File& file, uint64_t length) {
  MappedFile m;
  if (length == 0) return m;
  if (length > SIZE_MAX) return fail(DbError::io(EFBIG));
  // Mapped through a handle of its own where the system gives one (the
  // mapping keeps it; this one closes at return), so the database's locks,
  // which live on the caller's handle, go as soon as the process is gone.
  const Result<File> own = file.open_for_mapping();
  const int fd = own ? own->fd() : file.fd();
  void* p = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return fail(DbError::io(errno));
  m.data_ = static_cast<const uint8_t*>(p);
  m.size_ = static_cast<size_t>(length);
  return m;
}

Result<MappedFile> MappedFile::map_whole(const File& file) {
  auto size = file.size();
  if (!size) return fail(size.error());
  return map(file, *size);
}

void MappedFile::reset() {
  if (data_ != nullptr) {
    ::munmap(const_cast<uint8_t*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
  }
}

void MappedFile::release(uint64_t offset, uint64_t length) const {
  if (offset >= size_) return;
  length = std::min<uint64_t>(length, size_ - offset);
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t base = reinterpret_cast<uintptr_t>(data_);
  const uintptr_t first = (base + offset + page - 1) / page * page;
  const uintptr_t end = (base + offset + length) / page * page;
  if (end <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

}  // namespace morvid
