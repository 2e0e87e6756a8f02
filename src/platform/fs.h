// Whole-file and directory services: existence checks, reading and writing
// whole files, copies, directory creation
// and recursive removal.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "platform/name_folder.h"
#include "util/error.h"

namespace morvid {

// The system ends a path at its first NUL byte, so a path text holding one
// names another file than the one given: refused with InvalidPath "path
// contains a NUL byte", before anything is done with it.
Status refuse_nul_in_path(std::string_view path);

// Whether a path exists; any failure to examine it other than "not there" is an Io error.
Result<bool> path_exists(const std::string& path);
Result<std::vector<uint8_t>> read_whole_file(const std::string& path);
// Writes (creating or truncating) a whole file and flushes it to stable storage.
Status write_whole_file(const std::string& path, std::span<const uint8_t> data);
Status rename_path(const std::string& from, const std::string& to, Env& env = posix_env());
// Moves `from` to `to` only when nothing exists at `to` (an Io error with
// EEXIST otherwise), in one step: a crash leaves one of the two names.
Status rename_no_replace(const std::string& from, const std::string& to);
Status copy_file(const std::string& from, const std::string& to);
Status sync_directory(const std::string& dir);
// Creates a directory and its missing parents; an existing directory is fine.
Status create_directories(const std::string& path);
// Removes a file or a directory tree; a missing path is fine.
Status remove_all(const std::string& path);
std::string parent_directory(const std::string& path);

// The Io error `e` of failing to create, to read or to write the file at
// `path`, with the file named: "cannot create {path}: ...", "cannot read
// {path}: ..." or "cannot write {path}: ...". The system's error alone names
// neither the file nor, for ENOENT, what is missing: when the folder above
// the file does not exist, the text says so ("folder {folder} does not
// exist") instead. An error of another kind, or a wait the user ended, is
// returned as it is.
DbError cannot_create(const std::string& path, const DbError& e);
DbError cannot_read(const std::string& path, const DbError& e);
DbError cannot_write(const std::string& path, const DbError& e);

// Metadata of what a path names, links followed.
struct PathInfo {
  bool is_directory = false;
  bool is_regular = false;  // a plain file: no directory, FIFO, device or socket
  uint64_t size = 0;
  int64_t mtime_ns = 0;  // last modification, nanoseconds since the Unix epoch
  uint64_t device = 0;
  uint64_t inode = 0;
};
// Fails with the Io error of stat (ENOENT for a missing path or a broken link).
Result<PathInfo> stat_path(const std::string& path);
// Metadata of the file an open handle refers to, whatever its name is now.
Result<PathInfo> stat_handle(int fd);
inline bool same_identity(const PathInfo& a, const PathInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}
// Whether the path itself is a symbolic link (not followed).
bool is_symlink(const std::string& path);
// Whether two paths name the same file: same device and inode when both
// exist, else the same canonical path.
bool same_file(const std::string& a, const std::string& b);
// Puts a copy of the file an open handle refers to (from its first byte; the
// handle's file offset is left alone) at the name `to` of an open folder
// (name_folder.h) durably and atomically, as a ReplacingFile replaces a file
// (replacing_file.h). With `overwrite`, only a regular file, or a symbolic
// link to one or to nothing, standing at `to` is replaced (the link itself,
// never followed); anything else is refused as refuse_unreplaceable says,
// `role` naming the path in the refusal. Without it nothing standing at
// `to` by the time of the rename is replaced: a file or a link there gives
// the Io error EEXIST (the only error with that code), anything else its
// refusal. Until the rename, whatever stood at `to` is untouched; on
// failure the temporary file is removed. Other Io errors name `to`.
// `amend`, when given, gets the whole copy before it is made durable and put
// in place; its failure fails the call.
using CopyAmend = std::function<Status(int copy_fd)>;
Status replace_with_copy(int from_fd, const NameFolder& to, std::string_view role, bool overwrite,
                         const CopyAmend& amend = {});

}  // namespace morvid
