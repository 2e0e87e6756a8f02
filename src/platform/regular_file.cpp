#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace morvid {

Result<File> open_regular_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(DbError::io(errno));
  if (S_ISDIR(st.st_mode)) return fail(DbError::io(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(DbError::io(std::string(kNotARegularFile)));
  // O_NONBLOCK: should a FIFO stand there by now, opening it returns at once
  // instead of waiting for a writer; the check below then refuses it.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(DbError::io(errno));
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(DbError::io(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(DbError::io(std::string(kNotARegularFile)));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return File::adopt_read_only(fd, path);
}

std::string open_failure_reason(const DbError& e) {
  if (const int code = e.os_code(); code != 0) return std::strerror(code);
  return e.text();
}

}  // namespace morvid
