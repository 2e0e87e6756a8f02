#include "platform/file.h"

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/blocking_region.h"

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

File File::adopt_read_write(int fd, std::string path, Env* env) {
  File f;
  f.fd_ = fd;
  f.writable_ = true;
  f.path_ = std::move(path);
  f.env_ = env;
  return f;
}

namespace {

// How often the writing end of a FIFO tries again to find its reader.
constexpr std::chrono::milliseconds kReaderRetry{10};

bool is_fifo(int folder, const std::string& name, int flags) {
  struct stat st;
  return ::fstatat(folder, name.c_str(), &st, flags) == 0 && S_ISFIFO(st.st_mode);
}

// Whether `fd` is ready for `events` (or its other end is gone) within
// `timeout_ms`.
Result<bool> poll_ready(int fd, short events, int timeout_ms) {
  struct pollfd p{};
  p.fd = fd;
  p.events = events;
  const int rc = ::poll(&p, 1, timeout_ms);
  if (rc > 0) return true;
  if (rc == 0 || errno == EINTR) return false;
  return fail(DbError::io(errno));
}

// Waits until a stream is ready for `events`. Ready at once (data or room
// there), it costs one poll and the program's other threads are not
// disturbed; otherwise they run while it waits, and Ctrl-C ends the wait.
//
// A FIFO's reading end opened before any writer connected reports nothing
// here until one has, and hang-up only once the writers that connected
// since have all closed: the wait is for the first writer, then for what it
// sends, and ends at its close. (A read before that would find no writer
// and return the end of the stream: hence the poll before every read.)
Status wait_ready(int fd, short events) {
  if (MORVID_TRY(poll_ready(fd, events, 0))) return {};
  BlockingRegion region;
  for (;;) {
    if (region.interrupted()) return fail(interrupted_wait_error());
    if (MORVID_TRY(poll_ready(fd, events, static_cast<int>(kInterruptPollInterval.count())))) return {};
  }
}

}  // namespace

Result<File> File::open_stream(const std::string& path, StreamEnd end) {
  return open_stream_in(AT_FDCWD, path, path, end, 0);
}

Result<File> File::open_stream_at(int folder, const std::string& name, std::string path, StreamEnd end) {
  return open_stream_in(folder, name, std::move(path), end, O_NOFOLLOW);
}

Result<File> File::open_stream_in(int folder, const std::string& name, std::string path, StreamEnd end,
                                  int more_flags) {
  const int flags = O_CLOEXEC | O_NONBLOCK | more_flags | (end == StreamEnd::Read ? O_RDONLY : O_WRONLY);
  const int look = (more_flags & O_NOFOLLOW) ? AT_SYMLINK_NOFOLLOW : 0;
  std::optional<BlockingRegion> waiting;
  for (;;) {
    const int fd = ::openat(folder, name.c_str(), flags);
    if (fd >= 0) {
      File f;
      f.fd_ = fd;
      f.writable_ = end == StreamEnd::Write;
      f.path_ = std::move(path);
      return f;
    }
    if (errno == EINTR) continue;
    // A FIFO without a reader refuses a writer that will not wait for one
    // (a socket gives the same error, and is no reason to wait).
    if (errno != ENXIO || end != StreamEnd::Write || !is_fifo(folder, name, look)) return fail(DbError::io(errno));
    if (!waiting) waiting.emplace();
    if (!waiting->sleep_for(kReaderRetry)) return fail(interrupted_wait_error());
  }
}

std::string unnamed_temp_folder() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

Result<File> File::open_unnamed_temp() {
  std::string folder = unnamed_temp_folder();
  int fd;
  do {
    fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = folder + "/morvid-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) return fail(DbError::io(errno));
  return adopt_read_write(fd, std::move(folder));
}

Result<File> File::duplicate_for_writing(int fd, std::string path) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(DbError::io(errno));
  // Asked of the copy, which shares the description: what it was opened for
  // cannot change between this look and the writes.
  const int flags = ::fcntl(copy, F_GETFL);
  if (flags < 0 || (flags & O_PATH) || (flags & O_ACCMODE) == O_RDONLY) {
    ::close(copy);
    return fail(DbError::io("descriptor " + std::to_string(fd) + " of this program is open for " +
                            (flags >= 0 && !(flags & O_PATH) ? "reading only" : "neither reading nor writing")));
  }
  return adopt_read_write(copy, std::move(path));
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
    MORVID_TRY(wait_ready(fd_, POLLIN));
    const ssize_t n = ::read(fd_, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR && errno != EAGAIN) return fail(DbError::io(errno));
  }
}

Result<size_t> File::write_now(std::string_view bytes) {
  for (;;) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN) return 0;
    if (errno != EINTR) return fail(DbError::io(errno));
  }
}

Status File::write_next(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t n = MORVID_TRY(write_now(bytes));
    if (n == 0) MORVID_TRY(wait_ready(fd_, POLLOUT));
    bytes.remove_prefix(n);
  }
  return {};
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

Status File::close_checked() {
  if (fd_ < 0) return {};
  // The descriptor is gone even when close fails.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return fail(DbError::io(errno));
  return {};
}

}  // namespace morvid
