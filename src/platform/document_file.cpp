#include "platform/document_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/name_destination.h"
#include "platform/replaceable_target.h"

namespace morvid {
namespace {

// The piece of held bytes sent to a stream at a time.
constexpr size_t kSendChunk = 65536;

DbError not_replaced_through_proc() {
  return DbError::io("a link of /proc that is no descriptor of this program, and the file it leads to is not "
                     "replaced: name that file itself");
}

// What another process put at the document's name since it was looked at,
// which is left as it is.
DbError changed_since_the_look(std::string_view what) {
  return DbError::io("what stands there is " + std::string(what) +
                     " now, put there while the document was written, and it is left as it was");
}

Result<DocumentTarget> target_of(const std::string& path) {
  const NameDestination d = MORVID_TRY(where_name_leads(path));
  switch (d.leads) {
    case Destination::Nothing:
    case Destination::RegularFile: return DocumentTarget{d.path, DocumentKind::Replace, -1, d.end};
    // A folder is no file to replace: the rename would fail at the end.
    case Destination::Folder: return fail(DbError::io(EISDIR));
    case Destination::Device:
    case Destination::Fifo:
    case Destination::Socket: return DocumentTarget{d.path, DocumentKind::Stream, -1, d.end};
    case Destination::Descriptor: return DocumentTarget{d.path, DocumentKind::Descriptor, d.descriptor};
    case Destination::ProcessLink:
      // Another process's descriptor, say: a pipe or a terminal behind it is
      // opened as one, but nothing there is renamed over.
      if (d.behind == Destination::Folder) return fail(DbError::io(EISDIR));
      if (d.behind == Destination::RegularFile || d.behind == Destination::Nothing) {
        return fail(not_replaced_through_proc());
      }
      return DocumentTarget{d.path, DocumentKind::Stream};
  }
  return fail(DbError::io(EINVAL));
}

}  // namespace

Result<DocumentTarget> resolve_document_target(const std::string& path) {
  Result<DocumentTarget> target = target_of(path);
  if (!target) return fail(cannot_create(path, target.error()));
  return target;
}

Result<DocumentFile> DocumentFile::create(const DocumentTarget& target) {
  switch (target.kind) {
    case DocumentKind::Replace: {
      Result<ReplacingFile> file =
          target.at.is_open() ? ReplacingFile::create(target.at) : ReplacingFile::create(target.path);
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
      // wait, reaches the same reader. Opened through the descriptor, not
      // the name, which may lead elsewhere by now.
      Result<File> stream = File::open_stream(own_descriptor_name(copy->fd()), StreamEnd::Write);
      if (!stream) return fail(cannot_write(target.path, stream.error()));
      stream->set_path(target.path);
      return DocumentFile(target.path, std::move(*stream), true);
    }
    case DocumentKind::Stream: break;
  }
  if (!target.at.is_open()) {
    Result<File> stream = File::open_stream(target.path, StreamEnd::Write);
    if (!stream) return fail(cannot_write(target.path, stream.error()));
    return DocumentFile(target.path, std::move(*stream), true);
  }
  Result<File> stream = File::open_stream_at(target.at.fd(), target.at.name(), target.path, StreamEnd::Write);
  if (!stream && stream.error().os_code() == ELOOP) {
    return fail(cannot_write(target.path, changed_since_the_look("a symbolic link")));
  }
  if (!stream) return fail(cannot_write(target.path, stream.error()));
  // What the look found was no file; one put there since is not written into.
  const Result<PathInfo> info = stat_handle(stream->fd());
  if (!info) return fail(cannot_write(target.path, info.error()));
  if (info->is_regular) return fail(cannot_write(target.path, changed_since_the_look("a regular file")));
  return DocumentFile(target.path, std::move(*stream), true);
}

DocumentFile::DocumentFile(DocumentFile&& other) noexcept
    : path_(std::move(other.path_)),
      replacing_(std::move(other.replacing_)),
      out_(std::move(other.out_)),
      stream_(other.stream_),
      held_(std::move(other.held_)),
      held_size_(std::exchange(other.held_size_, 0)) {
  other.replacing_.reset();
}

DbError DocumentFile::spill_error(const DbError& e) const {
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
    // Only what the look allowed is replaced, in the folder it looked in.
    Status committed = replacing_->commit([](const NameFolder& at, const std::string& temp) -> Status {
      const std::optional<NameDestination> kept = MORVID_TRY(replace_if_replaceable(at, temp));
      if (kept) return fail(changed_since_the_look(describe(*kept)));
      return {};
    });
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
