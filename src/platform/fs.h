// Whole-file and directory services: existence checks, reading and writing
// whole files, atomic replacement of side files, copies, directory creation
// and recursive removal.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace morvid {

// Whether a path exists; any failure to examine it other than "not there" is an Io error.
Result<bool> path_exists(const std::string& path);
Result<std::vector<uint8_t>> read_whole_file(const std::string& path);
// Writes (creating or truncating) a whole file and flushes it to stable storage.
Status write_whole_file(const std::string& path, std::span<const uint8_t> data);
// Replaces `path` atomically: a temporary file beside it is written and
// flushed, renamed over `path`, and the directory is flushed.
Status atomic_replace(const std::string& path, std::span<const uint8_t> data);
Status rename_path(const std::string& from, const std::string& to);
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

}  // namespace morvid
