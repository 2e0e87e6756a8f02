#include "platform/env.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace morvid {

Status Env::write_at(int fd, const std::string&, uint64_t offset, const void* buf, size_t len) {
  size_t done = 0;
  const auto* p = static_cast<const uint8_t*>(buf);
  while (done < len) {
    ssize_t n = ::pwrite(fd, p + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(DbError::io(errno));
    }
    if (n == 0) return fail(DbError::io("write returned zero bytes"));
    done += static_cast<size_t>(n);
  }
  return {};
}

Status Env::sync(int fd, const std::string&) {
  int rc;
  do {
    rc = ::fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(DbError::io(errno));
  return {};
}

Status Env::set_size(int fd, const std::string&, uint64_t size) {
  int rc;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(DbError::io(errno));
  return {};
}

Status Env::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(DbError::io(errno));
  return {};
}

Env& posix_env() {
  static Env env;
  return env;
}

}  // namespace morvid
