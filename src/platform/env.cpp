#include "platform/env.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/uio.h>
#include <unistd.h>

namespace morvid {

namespace {

// The most one call hands the system to write. Measured on Linux (ext4, a
// virtual machine's disk): a write of 2 MiB or more took the bytes into the
// page cache four to five times slower than the same bytes in pieces of
// 1 MiB, while the extra calls cost next to nothing.
constexpr size_t kWritePieceBytes = size_t{1} << 20;

}  // namespace

Result<size_t> Env::read_at(int fd, const std::string&, uint64_t offset, void* buf, size_t len) {
  size_t done = 0;
  auto* p = static_cast<uint8_t*>(buf);
  while (done < len) {
    ssize_t n = ::pread(fd, p + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(DbError::io(errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

uint64_t Env::next_data(int fd, const std::string&, uint64_t offset) {
  // Moves the descriptor's offset, which no read or write here uses.
  const off_t at = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
  if (at >= 0) return std::max(static_cast<uint64_t>(at), offset);
  return errno == ENXIO ? UINT64_MAX : offset;
}

Status Env::write_at(int fd, const std::string&, uint64_t offset, const void* buf, size_t len) {
  size_t done = 0;
  const auto* p = static_cast<const uint8_t*>(buf);
  while (done < len) {
    const size_t take = std::min(len - done, kWritePieceBytes);
    ssize_t n = ::pwrite(fd, p + done, take, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(DbError::io(errno));
    }
    if (n == 0) return fail(DbError::io("write returned zero bytes"));
    done += static_cast<size_t>(n);
  }
  return {};
}

Status Env::write_parts_at(int fd, const std::string& path, uint64_t offset,
                           std::span<const std::span<const uint8_t>> parts) {
  constexpr size_t kMaxParts = 512;  // below every system's IOV_MAX
  size_t next = 0;   // first part not fully written
  size_t skip = 0;   // bytes of it already written
  while (next < parts.size()) {
    iovec iov[kMaxParts];
    size_t count = 0;
    size_t bytes = 0;
    for (size_t i = next; i < parts.size() && count < kMaxParts && bytes < kWritePieceBytes; ++i, ++count) {
      const size_t from = i == next ? skip : 0;
      iov[count].iov_base = const_cast<uint8_t*>(parts[i].data() + from);
      iov[count].iov_len = std::min(parts[i].size() - from, kWritePieceBytes - bytes);
      bytes += iov[count].iov_len;
    }
    ssize_t n = ::pwritev(fd, iov, static_cast<int>(count), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(DbError::io(errno));
    }
    if (n == 0) return fail(DbError::io("write returned zero bytes"));
    offset += static_cast<uint64_t>(n);
    size_t left = static_cast<size_t>(n);
    while (next < parts.size() && left >= parts[next].size() - skip) {
      left -= parts[next].size() - skip;
      skip = 0;
      ++next;
    }
    skip += left;
  }
  (void)path;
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
