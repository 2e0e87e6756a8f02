#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace morvid {

namespace {

// The refusal of what stands at a name, or nothing for a regular file.
std::optional<DbError> refusal_of(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return DbError::io(EISDIR);
  return DbError::io(std::string(kNotARegularFile));
}

// Takes `fd`, opened without blocking, once it is known to be a regular
// file, and makes its I/O blocking again; closes it otherwise.
Result<int> keep_if_regular(int fd) {
  if (fd < 0) {
    // O_NOFOLLOW met a link at the name.
    if (errno == ELOOP) return fail(DbError::io(std::string(kNotARegularFile)));
    return fail(DbError::io(errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(DbError::io(err));
  }
  if (auto refused = refusal_of(st)) {
    ::close(fd);
    return fail(std::move(*refused));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// O_NONBLOCK: should a FIFO stand at the name by the time it is opened, the
// open returns at once instead of waiting for its other end; keep_if_regular
// then refuses it.
int open_nonblocking(int folder, const std::string& name, int flags) {
  int fd;
  do {
    fd = ::openat(folder, name.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Looks at the name without following a link there: nothing when it is a
// regular file, or missing and `missing_is_fine`.
Status look_before_opening(int folder, const std::string& name, bool missing_is_fine) {
  struct stat st;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(DbError::io(std::string(kNotARegularFile)));
    if (auto refused = refusal_of(st)) return fail(std::move(*refused));
    return {};
  }
  if (errno == ENOENT && missing_is_fine) return {};
  return fail(DbError::io(errno));
}

}  // namespace

Result<File> open_regular_file(const std::string& path, AtLink links) {
  struct stat st;
  const int looked = links == AtLink::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (looked != 0) return fail(DbError::io(errno));
  if (auto refused = refusal_of(st)) return fail(std::move(*refused));
  const int flags = O_RDONLY | (links == AtLink::Refuse ? O_NOFOLLOW : 0);
  const int fd = MORVID_TRY(keep_if_regular(open_nonblocking(AT_FDCWD, path, flags)));
  return File::adopt_read_only(fd, path);
}

Result<File> open_regular_file_for_writing(const std::string& path, Env* env) {
  MORVID_TRY(look_before_opening(AT_FDCWD, path, true));
  const int fd = MORVID_TRY(keep_if_regular(open_nonblocking(AT_FDCWD, path, O_RDWR | O_CREAT | O_NOFOLLOW)));
  return File::adopt_read_write(fd, path, env);
}

Result<File> open_regular_file_at(const NameFolder& at) {
  MORVID_TRY(look_before_opening(at.fd(), at.name(), false));
  const int fd = MORVID_TRY(keep_if_regular(open_nonblocking(at.fd(), at.name(), O_RDONLY | O_NOFOLLOW)));
  return File::adopt_read_only(fd, at.path());
}

Result<File> open_regular_file_for_writing_at(const NameFolder& at) {
  MORVID_TRY(look_before_opening(at.fd(), at.name(), true));
  const int fd = MORVID_TRY(keep_if_regular(open_nonblocking(at.fd(), at.name(), O_RDWR | O_CREAT | O_NOFOLLOW)));
  return File::adopt_read_write(fd, at.path());
}

std::string open_failure_reason(const DbError& e) {
  if (const int code = e.os_code(); code != 0) return std::strerror(code);
  return e.text();
}

}  // namespace morvid
