#include "platform/document_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "platform/temp_name.h"

namespace morvid {
namespace {

constexpr int kMaxLinks = 40;
// The piece of held bytes sent to a stream at a time.
constexpr size_t kSendChunk = 65536;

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
  if (target.stream) return DocumentFile(MORVID_TRY(File::open_stream(target.path, StreamEnd::Write)));
  sweep_stale_temps(target.path);
  return DocumentFile(MORVID_TRY(ReplacingFile::create(target.path)));
}

DocumentFile::DocumentFile(DocumentFile&& other) noexcept
    : replacing_(std::move(other.replacing_)),
      stream_(std::move(other.stream_)),
      held_(std::move(other.held_)),
      held_size_(std::exchange(other.held_size_, 0)) {
  other.replacing_.reset();
}

Status DocumentFile::append(std::string_view bytes) {
  if (replacing_) return replacing_->append(bytes);
  if (!held_.is_open()) {
    bytes.remove_prefix(MORVID_TRY(stream_.write_now(bytes)));
    if (bytes.empty()) return {};
    held_ = MORVID_TRY(File::open_unnamed_temp());
  }
  MORVID_TRY(held_.write_at(held_size_, bytes.data(), bytes.size()));
  held_size_ += bytes.size();
  return {};
}

Status DocumentFile::commit() {
  if (replacing_) return replacing_->commit();
  if (held_.is_open()) {
    std::vector<char> chunk(kSendChunk);
    for (uint64_t at = 0; at < held_size_;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), held_size_ - at));
      const size_t n = MORVID_TRY(held_.read_at(at, chunk.data(), want));
      if (n == 0) return fail(DbError::io(EIO));  // the temporary file lost bytes written to it
      MORVID_TRY(stream_.write_next(std::string_view(chunk.data(), n)));
      at += n;
    }
    held_.close();
  }
  return stream_.close_checked();
}

}  // namespace morvid
