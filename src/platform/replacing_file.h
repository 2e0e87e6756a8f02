// A file written front to back that replaces its target only when complete:
// the bytes go to a new temporary file beside the target; commit() flushes
// it to stable storage, renames it over the target and flushes the
// directory. Dropped without a commit, it removes the temporary file, so the
// target keeps what it held before.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "util/error.h"

namespace morvid {

class ReplacingFile {
 public:
  // Fails with the Io error of creating the temporary file (a missing
  // directory, no permission).
  static Result<ReplacingFile> create(const std::string& target);

  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;
  ~ReplacingFile();

  // Appends bytes at the end of what was written.
  Status append(std::string_view bytes);
  Status commit();

 private:
  ReplacingFile(File file, std::string target, std::string temp)
      : file_(std::move(file)), target_(std::move(target)), temp_(std::move(temp)) {}

  File file_;
  std::string target_;
  std::string temp_;
  uint64_t offset_ = 0;
  bool committed_ = false;
};

}  // namespace morvid
