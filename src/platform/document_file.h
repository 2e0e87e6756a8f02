// Where a document written front to back goes, as the user means the name
// they gave. A regular file, or a name nothing stands at yet, is replaced
// whole once the document is complete (ReplacingFile); through a symbolic
// link that is the file the link leads to, so the link stays and its target
// gets the document. A FIFO or a device (a terminal) is written straight
// into, as a stream: renaming a file over it would take it away from its
// reader. Both happen in the folder where the look found the file (its open
// folder, name_folder.h), and only to what the look allowed: should another
// process put something else at the name meanwhile, the rename puts it back
// and fails naming it (replaceable_target.h), and a stream is opened only
// if it is still no regular file or link.
//
// A name that leads to one of the process's own descriptors (/dev/stdout,
// /dev/fd/N, /proc/self/fd/N, however spelled: name_destination.h) is the
// descriptor, whatever it leads to: never renamed over, since the file it
// leads to (a log the shell opened for the program's output, say) belongs
// to whoever opened it. A regular file there is written through the
// descriptor itself, at its offset (at its end when it was opened to
// append), as the program's other output is; anything else is opened anew
// through the descriptor as a stream. A descriptor not open for writing is
// refused. Another process's descriptor (/proc/<pid>/fd/N) is opened as a
// stream when it leads to one, and refused when it leads to a file.
//
// A stream's reader may lag or stop reading a while; the writer's caller
// may meanwhile hold locks that the program's other threads need, so
// appending never waits for it: what the reader is not ready for waits in an
// unnamed temporary file, and the commit sends it, waiting (the program's
// other threads running, Ctrl-C ending the wait) with no such lock held.
//
// Every failure names the place it concerns: the document's path, or the
// temporary folder a stream's unread part was to wait in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/name_folder.h"
#include "platform/replacing_file.h"
#include "util/error.h"

namespace morvid {

enum class DocumentKind : uint8_t {
  Replace,     // a regular file, or nothing yet: replaced whole at the commit
  Stream,      // a FIFO or a device: written straight into
  Descriptor,  // one of the process's descriptors, by a name of it
};

struct DocumentTarget {
  std::string path;  // the name written: the end of any chain of links, or the name of a descriptor
  DocumentKind kind = DocumentKind::Replace;
  int descriptor = -1;  // Descriptor: which one
  // Replace and Stream: the open folder `path` is in, and its last part
  // there. None for a stream reached through a link of /proc, and where the
  // folder is missing.
  NameFolder at;
};

// Where the document named `path` goes (where_name_leads). Fails with the
// Io error, naming the path, of a loop, of examining a name, of a folder
// standing there, or of a file reached through a link of /proc.
Result<DocumentTarget> resolve_document_target(const std::string& path);

class DocumentFile {
 public:
  // A stream is opened for writing (a FIFO waits for its reader, and
  // Ctrl-C ends the wait); otherwise the temporary file is created, after
  // removing those that killed writes to the same name left behind.
  static Result<DocumentFile> create(const DocumentTarget& target);

  DocumentFile(DocumentFile&& other) noexcept;
  DocumentFile& operator=(DocumentFile&&) = delete;

  const std::string& path() const { return path_; }

  // Never waits for a stream's reader. A failure to keep what the reader is
  // not ready for is an Io error naming the temporary folder.
  Status append(std::string_view bytes);
  // Puts the complete document in place; a stream gets what it has not
  // taken yet, waiting for its reader. Call with no lock held that another
  // thread of the program may need.
  Status commit();

 private:
  DocumentFile(std::string path, ReplacingFile file) : path_(std::move(path)), replacing_(std::move(file)) {}
  DocumentFile(std::string path, File out, bool stream)
      : path_(std::move(path)), out_(std::move(out)), stream_(stream) {}

  // Appends what the stream's reader was not ready for to held_.
  Status hold(std::string_view bytes);
  DbError spill_error(const DbError& e) const;

  std::string path_;
  std::optional<ReplacingFile> replacing_;
  File out_;  // a stream, or a descriptor's regular file
  bool stream_ = false;
  File held_;  // what the stream's reader was not ready for, in order
  uint64_t held_size_ = 0;
};

}  // namespace morvid
