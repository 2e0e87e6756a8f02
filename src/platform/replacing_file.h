// The one way a whole file is replaced: the bytes go to a new temporary file
// beside the target (temp_name.h), which commit() flushes as asked, renames
// over the target and follows with a flush of the directory as asked. The
// target's folder is opened once (name_folder.h) and every step is taken
// in it, so all of them reach the same folder however its name moves. The
// temporary file is created exclusively and never through a link: whatever
// already stands at a name it might take (a link planted there, a FIFO, a
// folder, a device, another writer's file) is left alone, and the next name
// is taken. Dropped without a commit, it removes the temporary file, so the
// target keeps what it held before; what a killed writer left is removed by
// the next writer of the same target (sweep_stale_temps).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/name_folder.h"
#include "util/error.h"

namespace morvid {

// What reaches stable storage before the call returns.
enum class Durability : uint8_t {
  None,              // nothing forced: advice that may be lost in a crash
  File,              // the new file before the rename; a lost rename leaves the old file
  FileAndDirectory,  // and the rename itself
};

struct ReplaceOptions {
  Durability durability = Durability::FileAndDirectory;
  mode_t mode = 0644;  // of the new file, before the process's umask
};

class ReplacingFile {
 public:
  // Fails with the Io error of opening the folder (ENOENT when it is
  // missing) or of creating the temporary file (no permission).
  static Result<ReplacingFile> create(const std::string& target, ReplaceOptions options = {});
  // In the target's folder, already open.
  static Result<ReplacingFile> create(NameFolder target, ReplaceOptions options = {});

  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;
  ~ReplacingFile();

  // The temporary file's descriptor, for writers that fill it themselves.
  int fd() const { return file_.fd(); }

  // Appends bytes at the end of what was written.
  Status append(std::string_view bytes);
  Status commit();
  // The same, with `put_in_place(target, temporary)` instead of the rename,
  // for a caller whose target may hold only some things. `temporary` is the
  // temporary file's name in the target's folder.
  using PutInPlace = std::function<Status(const NameFolder& target, const std::string& temp)>;
  Status commit(const PutInPlace& put_in_place);

 private:
  ReplacingFile(File file, NameFolder target, std::string temp, ReplaceOptions options, uint64_t device,
                uint64_t inode)
      : file_(std::move(file)), target_(std::move(target)), temp_(std::move(temp)), options_(options),
        device_(device), inode_(inode) {}

  File file_;
  NameFolder target_;
  std::string temp_;  // the temporary file's name in the target's folder
  ReplaceOptions options_;
  uint64_t device_ = 0;  // the temporary file's identity, so that only it is removed
  uint64_t inode_ = 0;
  uint64_t offset_ = 0;
  bool committed_ = false;
};

// Replaces `target` with `bytes` through a ReplacingFile.
Status replace_file(const std::string& target, std::span<const uint8_t> bytes, Durability durability);

}  // namespace morvid
