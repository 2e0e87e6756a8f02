/*
 * Splits a name into its folder and last part, and opens that folder once as an O_PATH descriptor
 * that every NameFolder copied from it or made beside it shares; the Handle closes it when the
 * last of them goes. sync() opens the folder again readable through that descriptor, since an
 * O_PATH descriptor cannot be flushed itself.
 */
#include "platform/name_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace morvid {

std::pair<std::string, std::string> split_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;  // "a//b": the folder is "a"
  // For "/b" or "//b" end reaches 0, so the folder keeps every slash through the last one: "/" or
  // "//".
  return {end == 0 ? path.substr(0, slash + 1) : path.substr(0, end), path.substr(slash + 1)};
}

NameFolder::Handle::~Handle() { ::close(fd); }

Result<NameFolder> NameFolder::open(const std::string& path) { return open_from(AT_FDCWD, path, path); }

Result<NameFolder> NameFolder::open_from(int start, const std::string& path, std::string spelled) {
  auto [folder, last] = split_name(path);
  // A trailing slash leaves the last part empty: "a/" splits into "a" and "".
  if (last.empty()) return fail(DbError::io(EISDIR));
  int fd;
  // Tried again while a signal interrupts the open.
  do {
    fd = ::openat(start, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);  // an absolute name ignores `start`
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(DbError::io(errno));
  return NameFolder(std::make_shared<const Handle>(fd), std::move(last), std::move(spelled));
}

int NameFolder::fd() const { return dir_ ? dir_->fd : -1; }

std::string NameFolder::path_of(std::string_view other) const {
  const size_t slash = path_.rfind('/');
  // Keeps path_'s own text up to its last slash: "x" beside "a//b" gives "a//x".
  std::string out = slash == std::string::npos ? std::string() : path_.substr(0, slash + 1);
  out += other;
  return out;
}

NameFolder NameFolder::beside(std::string other) const {
  std::string spelled = path_of(other);
  return NameFolder(dir_, std::move(other), std::move(spelled));
}

Status NameFolder::sync() const {
  if (!dir_) return fail(DbError::io(EBADF));
  int fd;
  do {
    fd = ::openat(dir_->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(DbError::io(errno));
  const int rc = ::fsync(fd);
  // errno is saved before close, which may overwrite it.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(DbError::io(err));
  return {};
}

}  // namespace morvid
