#include "platform/file.h"

#include <algorithm>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace morvid {

File::~File() { close(); }

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), writable_(other.writable_), path_(std::move(other.path_)), env_(other.env_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    writable_ = other.writable_;
    path_ = std::move(other.path_);
    env_ = other.env_;
  }
  return *this;
}

Result<File> File::open(const std::string& path, OpenMode mode, Env* env) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::ReadOnly: flags |= O_RDONLY; break;
    case OpenMode::ReadWrite: flags |= O_RDWR; break;
    case OpenMode::CreateNew: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    case OpenMode::CreateOrOpen: flags |= O_RDWR | O_CREAT; break;
    case OpenMode::Truncate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(DbError::io(errno));
  File f;
  f.fd_ = fd;
  f.writable_ = mode != OpenMode::ReadOnly;
  f.path_ = path;
  f.env_ = env;
  return f;
}

File File::adopt_read_only(int fd, std::string path) {
  File f;
  f.fd_ = fd;
  f.path_ = std::move(path);
  return f;
}

Result<File> File::reopened(int flags, bool writable) const {
  if (fd_ < 0) return fail(DbError::io(EBADF));
  // Through the descriptor, not the path: the same file even if its name
  // has changed since it was opened.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  int fd;
  do {
    fd = ::open(self.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(DbError::io(errno));
  File f;
  f.fd_ = fd;
  f.writable_ = writable;
  f.path_ = path_;
  f.env_ = env_;
  return f;
}

Result<File> File::open_for_mapping() const { return reopened(O_RDONLY, false); }

Result<size_t> File::read_at(uint64_t offset, void* buf, size_t len) const {
  return env().read_at(fd_, path_, offset, buf, len);
}

Result<size_t> File::read_next(void* buf, size_t len) const {
  for (;;) {
    const ssize_t n = ::read(fd_, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(DbError::io(errno));
  }
}

Status File::write_at(uint64_t offset, const void* buf, size_t len) {
  return env().write_at(fd_, path_, offset, buf, len);
}

Status File::write_parts_at(uint64_t offset, std::span<const std::span<const uint8_t>> parts) {
  return env().write_parts_at(fd_, path_, offset, parts);
}

Result<uint64_t> File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(DbError::io(errno));
  return static_cast<uint64_t>(st.st_size);
}

uint64_t File::next_data(uint64_t offset) const { return env().next_data(fd_, path_, offset); }

Status File::set_size(uint64_t size) { return env().set_size(fd_, path_, size); }

Status File::sync() { return env().sync(fd_, path_); }

void File::start_write_back(uint64_t offset, uint64_t len) const {
  if (fd_ >= 0 && len > 0) {
    (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
  }
}

namespace {

Status ofd_lock(int fd, short type, uint64_t offset, uint64_t len, LockWait wait) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(len);
  fl.l_pid = 0;  // required for open-file-description locks
  const int cmd = wait == LockWait::Wait ? F_OFD_SETLKW : F_OFD_SETLK;
  int rc;
  do {
    rc = ::fcntl(fd, cmd, &fl);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(DbError::io(errno == EACCES ? EAGAIN : errno));
  return {};
}

}  // namespace

Status File::lock(uint64_t offset, uint64_t len, LockWait wait) {
  return ofd_lock(fd_, F_WRLCK, offset, len, wait);
}

Status File::lock_shared(uint64_t offset, uint64_t len, LockWait wait) {
  return ofd_lock(fd_, F_RDLCK, offset, len, wait);
}

Status File::unlock(uint64_t offset, uint64_t len) { return ofd_lock(fd_, F_UNLCK, offset, len, LockWait::Fail); }

Result<bool> File::locked_elsewhere(uint64_t offset, uint64_t len) const {
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(len);
  fl.l_pid = 0;
  if (::fcntl(fd_, F_OFD_GETLK, &fl) != 0) return fail(DbError::io(errno));
  return fl.l_type != F_UNLCK;
}

Status lock_database_writer(File& file) {
  Status st = file.lock(kLockByteRangeStart, kLockByteRangeLength, LockWait::Fail);
  if (!st && st.error().os_code() == EAGAIN) {
    return fail(DbError::Kind::LockFailed,
                "database " + file.path() + " is already open for writing (in this or another process)");
  }
  return st;
}

Status unlock_database_writer(File& file) { return file.unlock(kLockByteRangeStart, kLockByteRangeLength); }

Result<bool> database_has_writer(const File& file) {
  auto held = file.locked_elsewhere(kLockByteRangeStart, kLockByteRangeLength);
  if (!held) return false;  // no such locks here: nothing to ask
  return *held;
}

Status lock_database_reader(File& file) {
  Status st = file.lock_shared(kReaderLockByte, 1, LockWait::Wait);
  if (!st && st.error().os_code() != EAGAIN && st.error().os_code() != EDEADLK) return {};  // no such locks here
  return st;
}

Result<bool> database_has_readers(const File& file) {
  auto held = file.locked_elsewhere(kReaderLockByte, 1);
  if (!held) return false;  // no such locks here: nothing to ask
  return *held;
}

Result<bool> hold_out_database_readers(File& file) {
  Status st = file.lock(kReaderLockByte, 1, LockWait::Fail);
  if (st) return true;
  if (st.error().os_code() == EAGAIN) return false;
  return true;  // no such locks here: nothing held, nothing to keep out
}

Status release_database_readers(File& file) {
  (void)file.unlock(kReaderLockByte, 1);
  return {};
}

void File::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace morvid
