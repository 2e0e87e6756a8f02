// The file operations a database must survive failing: reading, writing,
// syncing, resizing and renaming. Every File goes through the Env it was opened with;
// the default is the operating system's. Tests open a database with a
// FaultEnv (fault_env.h) to make one of them fail on demand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "util/error.h"

namespace morvid {

enum class FileOp : uint8_t { Write = 0, Sync = 1, Truncate = 2, Rename = 3, Read = 4 };

class Env {
 public:
  virtual ~Env() = default;

  // Reads up to `len` bytes at `offset`, looping over short reads; returns the
  // number read, less than `len` only at the end of the file.
  virtual Result<size_t> read_at(int fd, const std::string& path, uint64_t offset, void* buf, size_t len);
  // The first offset at or after `offset` that may hold data (see
  // File::next_data).
  virtual uint64_t next_data(int fd, const std::string& path, uint64_t offset);

  // Writes all `len` bytes at `offset`, looping over short writes.
  virtual Status write_at(int fd, const std::string& path, uint64_t offset, const void* buf, size_t len);
  // Writes the parts back to back from `offset`, in as few calls as the
  // system allows; the default gathers them into vectored writes.
  virtual Status write_parts_at(int fd, const std::string& path, uint64_t offset,
                                std::span<const std::span<const uint8_t>> parts);
  // Forces written data (and the size) to stable storage.
  virtual Status sync(int fd, const std::string& path);
  virtual Status set_size(int fd, const std::string& path, uint64_t size);
  virtual Status rename(const std::string& from, const std::string& to);
};

// The operating system's file operations.
Env& posix_env();

}  // namespace morvid
