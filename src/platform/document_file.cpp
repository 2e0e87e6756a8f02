#include "platform/document_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/temp_name.h"

namespace morvid {
namespace {

constexpr int kMaxLinks = 40;

Result<std::string> read_link(const std::string& path) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return fail(DbError::io(errno));
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

// The name at the end of the chain of links that starts at `path`.
Result<std::string> end_of_links(std::string path) {
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;  // nothing there yet: the document creates it
      return fail(DbError::io(errno));
    }
    if (!S_ISLNK(st.st_mode)) return path;
    if (hops == kMaxLinks) return fail(DbError::io(ELOOP));
    std::string next = MORVID_TRY(read_link(path));
    if (next.find('/') != 0) {
      size_t slash = path.rfind('/');
      if (slash != std::string::npos) next = path.substr(0, slash + 1) + next;
    }
    path = std::move(next);
  }
}

}  // namespace

Result<DocumentTarget> resolve_document_target(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    // Opened by the name as given: a link such as /proc/self/fd/1 leads to
    // something that has no name of its own (a pipe).
    return DocumentTarget{path, true};
  }
  return DocumentTarget{MORVID_TRY(end_of_links(path)), false};
}

Result<DocumentFile> DocumentFile::create(const DocumentTarget& target) {
  if (target.stream) {
    int fd;
    do {
      fd = ::open(target.path.c_str(), O_WRONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(DbError::io(errno));
    return DocumentFile(fd);
  }
  sweep_stale_temps(target.path);
  return DocumentFile(MORVID_TRY(ReplacingFile::create(target.path)));
}

DocumentFile::DocumentFile(DocumentFile&& other) noexcept
    : replacing_(std::move(other.replacing_)), fd_(std::exchange(other.fd_, -1)) {
  other.replacing_.reset();
}

DocumentFile::~DocumentFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status DocumentFile::append(std::string_view bytes) {
  if (replacing_) return replacing_->append(bytes);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(DbError::io(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status DocumentFile::commit() {
  if (replacing_) return replacing_->commit();
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return fail(DbError::io(errno));
  return {};
}

}  // namespace morvid
