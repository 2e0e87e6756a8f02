// Where a document written front to back goes, as the user means the name
// they gave. A regular file, or a name nothing stands at yet, is replaced
// whole once the document is complete (ReplacingFile); through a symbolic
// link that is the file the link leads to, so the link stays and its target
// gets the document. A FIFO or a device (a terminal, /dev/stdout) is written
// straight into, as a stream: renaming a file over it would take it away
// from its reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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
  // A stream is opened for writing (a FIFO waits for its reader); otherwise
  // the temporary file is created, after removing those that killed writes
  // to the same name left behind.
  static Result<DocumentFile> create(const DocumentTarget& target);

  DocumentFile(DocumentFile&& other) noexcept;
  DocumentFile& operator=(DocumentFile&&) = delete;
  ~DocumentFile();

  Status append(std::string_view bytes);
  // Puts the complete document in place (a stream has it already).
  Status commit();

 private:
  explicit DocumentFile(ReplacingFile file) : replacing_(std::move(file)) {}
  explicit DocumentFile(int fd) : fd_(fd) {}

  std::optional<ReplacingFile> replacing_;
  int fd_ = -1;  // the stream
};

}  // namespace morvid
