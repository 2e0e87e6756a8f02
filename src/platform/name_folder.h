// A name's folder, opened once, and the name's last part in it. A writer
// that looks at a name and then replaces it does both through the open
// folder (the look, the temporary file beside the name, its lock file, the
// rename, the flush of the folder): a folder on the way that another
// process renames or swaps for a link meanwhile cannot send any of them to
// another folder than the one looked at. The folder is found as the system
// finds it (links, "." and ".." on the way followed), once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace morvid {

// A name cut into its folder and its last part: "a/b" into "a" and "b",
// "a//b" into "a" and "b", "/b" into "/" and "b", "b" into "." and "b".
std::pair<std::string, std::string> split_name(const std::string& path);

class NameFolder {
 public:
  NameFolder() = default;  // no folder

  // Opens the folder that holds `path`'s last part, from `start` (a folder's
  // descriptor, or AT_FDCWD) for a relative name. `spelled` is the name as
  // messages give it. The folder is opened only to be looked in (it need
  // not be readable). A missing folder is the Io error ENOENT, a part that
  // is no folder ENOTDIR, and a name with no last part (ending with '/')
  // EISDIR.
  static Result<NameFolder> open(const std::string& path);
  static Result<NameFolder> open_from(int start, const std::string& path, std::string spelled);

  bool is_open() const { return dir_ != nullptr; }
  int fd() const;
  const std::string& name() const { return name_; }
  // The name as given (or as a chain of links spells it from where it began).
  const std::string& path() const { return path_; }
  // Another name of the same folder as it would be spelled: "a/x" for "x"
  // beside "a/b".
  std::string path_of(std::string_view other) const;
  // The same open folder with another last part.
  NameFolder beside(std::string other) const;

  // Forces the folder's entries (a rename, a new file) to stable storage,
  // through a readable handle of its own on the same folder.
  Status sync() const;

 private:
  // Closes the folder once the last NameFolder sharing it is gone.
  struct Handle {
    explicit Handle(int d) : fd(d) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle();
    int fd;
  };
  NameFolder(std::shared_ptr<const Handle> dir, std::string name, std::string path)
      : dir_(std::move(dir)), name_(std::move(name)), path_(std::move(path)) {}

  std::shared_ptr<const Handle> dir_;
  std::string name_;
  std::string path_;
};

}  // namespace morvid
