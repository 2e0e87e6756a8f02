// Where a document written front to back goes, as the user means the name
// they gave. A regular file, or a name nothing stands at yet, is replaced
// whole once the document is complete (ReplacingFile); through a symbolic
// link that is the file the link leads to, so the link stays and its target
// gets the document. A FIFO or a device (a terminal, /dev/stdout) is written
// straight into, as a stream: renaming a file over it would take it away
// from its reader.
//
// A stream's reader may lag or stop reading a while; the writer's caller
// may meanwhile hold locks that the program's other threads need, so
// appending never waits for it: what the reader is not ready for waits in an
// unnamed temporary file, and the commit sends it, waiting (the program's
// other threads running, Ctrl-C ending the wait) with no such lock held.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/replacing_file.h"
#include "util/error.h"

namespace morvid {

struct DocumentTarget {
  std::string path;  // the name written: the end of any chain of links
  bool stream = false;
};

// Follows the links at `path` (at most 40) to the name the document goes
// to. Fails with the Io error of a loop or of examining a name.
Result<DocumentTarget> resolve_document_target(const std::string& path);

class DocumentFile {
 public:
  // A stream is opened for writing (a FIFO waits for its reader, and
  // Ctrl-C ends the wait); otherwise the temporary file is created, after
  // removing those that killed writes to the same name left behind.
  static Result<DocumentFile> create(const DocumentTarget& target);

  DocumentFile(DocumentFile&& other) noexcept;
  DocumentFile& operator=(DocumentFile&&) = delete;

  // Never waits for a stream's reader.
  Status append(std::string_view bytes);
  // Puts the complete document in place; a stream gets what it has not
  // taken yet, waiting for its reader. Call with no lock held that another
  // thread of the program may need.
  Status commit();

 private:
  explicit DocumentFile(ReplacingFile file) : replacing_(std::move(file)) {}
  explicit DocumentFile(File stream) : stream_(std::move(stream)) {}

  std::optional<ReplacingFile> replacing_;
  File stream_;
  File held_;  // what the stream's reader was not ready for, in order
  uint64_t held_size_ = 0;
};

}  // namespace morvid
