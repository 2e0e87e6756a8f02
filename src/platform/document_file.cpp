#include "platform/document_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/fs.h"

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

// The target at the end of the chain of links that starts at `path`.
Result<DocumentTarget> end_of_links(std::string path) {
  for (int hops = 0;; ++hops) {
    if (std::optional<int> fd = descriptor_named(path)) return DocumentTarget{path, DocumentKind::Descriptor, *fd};
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return DocumentTarget{path};  // nothing there yet: the document creates it
      return fail(DbError::io(errno));
    }
    if (S_ISREG(st.st_mode)) return DocumentTarget{path};
    // A folder is no file to replace: the rename would fail at the end.
    if (S_ISDIR(st.st_mode)) return fail(DbError::io(EISDIR));
    if (!S_ISLNK(st.st_mode)) return DocumentTarget{path, DocumentKind::Stream};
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

std::optional<int> descriptor_named(std::string_view path) {
  if (path == "/dev/stdin") return 0;
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  for (std::string_view folder : {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/")}) {
    if (!path.starts_with(folder)) continue;
    const std::string_view digits = path.substr(folder.size());
    int fd = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || fd < 0) return std::nullopt;
    return fd;
  }
  return std::nullopt;
}

Result<DocumentTarget> resolve_document_target(const std::string& path) {
  Result<DocumentTarget> target = end_of_links(path);
  if (!target) return fail(cannot_create(path, target.error()));
  return target;
}

Result<DocumentFile> DocumentFile::create(const DocumentTarget& target) {
  switch (target.kind) {
    case DocumentKind::Replace: {
      Result<ReplacingFile> file = ReplacingFile::create(target.path);
      if (!file) return fail(cannot_create(target.path, file.error()));
      return DocumentFile(target.path, std::move(*file));
    }
    case DocumentKind::Descriptor: {
      Result<File> copy = File::duplicate_for_writing(target.descriptor, target.path);
      if (!copy) return fail(cannot_write(target.path, copy.error()));
      const Result<PathInfo> info = stat_handle(copy->fd());
      if (!info) return fail(cannot_write(target.path, info.error()));
      if (info->is_regular) return DocumentFile(target.path, std::move(*copy), false);
      // A pipe or a terminal: a description of its own, whose writes need not
      // wait, reaches the same reader.
      break;
    }
    case DocumentKind::Stream: break;
  }
  Result<File> stream = File::open_stream(target.path, StreamEnd::Write);
  if (!stream) return fail(cannot_write(target.path, stream.error()));
  return DocumentFile(target.path, std::move(*stream), true);
}

DocumentFile::DocumentFile(DocumentFile&& other) noexcept
    : path_(std::move(other.path_)),
      replacing_(std::move(other.replacing_)),
      out_(std::move(other.out_)),
      stream_(other.stream_),
      held_(std::move(other.held_)),
      held_size_(std::exchange(other.held_size_, 0)),
      spill_failed_(other.spill_failed_) {
  other.replacing_.reset();
}

DbError DocumentFile::spill_error(const DbError& e) {
  spill_failed_ = true;
  const char* set = std::getenv("TMPDIR");
  std::string text = "cannot spill what the reader of " + path_ + " has not taken yet into ";
  text += set && *set ? "$TMPDIR " + unnamed_temp_folder() : unnamed_temp_folder() + " ($TMPDIR is not set)";
  return DbError::io(text + ": " + e.text());
}

Status DocumentFile::hold(std::string_view bytes) {
  if (!held_.is_open()) {
    Result<File> opened = File::open_unnamed_temp();
    if (!opened) return fail(spill_error(opened.error()));
    held_ = std::move(*opened);
  }
  if (Status written = held_.write_at(held_size_, bytes.data(), bytes.size()); !written) {
    return fail(spill_error(written.error()));
  }
  held_size_ += bytes.size();
  return {};
}

Status DocumentFile::append(std::string_view bytes) {
  if (replacing_) {
    Status written = replacing_->append(bytes);
    if (!written) return fail(cannot_write(path_, written.error()));
    return {};
  }
  if (!stream_) {
    Status written = out_.write_next(bytes);
    if (!written) return fail(cannot_write(path_, written.error()));
    return {};
  }
  if (!held_.is_open()) {
    Result<size_t> sent = out_.write_now(bytes);
    if (!sent) return fail(cannot_write(path_, sent.error()));
    bytes.remove_prefix(*sent);
    if (bytes.empty()) return {};
  }
  return hold(bytes);
}

Status DocumentFile::commit() {
  if (replacing_) {
    Status committed = replacing_->commit();
    if (!committed) return fail(cannot_write(path_, committed.error()));
    return {};
  }
  if (held_.is_open()) {
    std::vector<char> chunk(kSendChunk);
    for (uint64_t at = 0; at < held_size_;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), held_size_ - at));
      Result<size_t> n = held_.read_at(at, chunk.data(), want);
      if (!n) return fail(spill_error(n.error()));
      if (*n == 0) return fail(spill_error(DbError::io(EIO)));  // the temporary file lost bytes written to it
      Status sent = out_.write_next(std::string_view(chunk.data(), *n));
      if (!sent) return fail(cannot_write(path_, sent.error()));
      at += *n;
    }
    held_.close();
  }
  Status closed = out_.close_checked();
  if (!closed) return fail(cannot_write(path_, closed.error()));
  return {};
}

}  // namespace morvid
