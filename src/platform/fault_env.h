// An Env for tests that fails chosen file operations on demand, and
// otherwise does what the operating system's does.
#pragma once

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/env.h"

namespace morvid {

struct FaultPlan {
  FileOp op = FileOp::Write;
  uint64_t skip = 0;                 // calls of `op` that still succeed first
  // Writes: fail only a write starting here; reads: only a read whose range
  // holds this offset.
  std::optional<uint64_t> offset;
  bool sticky = false;               // keep failing every later matching call
  int code = EIO;                    // the errno a failing call reports
};

class FaultEnv final : public Env {
 public:
  // Arms one plan (replacing any armed one).
  void arm(FaultPlan plan);
  // Nothing fails any more.
  void heal();
  // How many calls failed so far.
  uint64_t failures() const;

  Result<size_t> read_at(int fd, const std::string& path, uint64_t offset, void* buf, size_t len) override;
  Status write_at(int fd, const std::string& path, uint64_t offset, const void* buf, size_t len) override;
  // Part by part, so that a write fault can hit any of them.
  Status write_parts_at(int fd, const std::string& path, uint64_t offset,
                        std::span<const std::span<const uint8_t>> parts) override;
  Status sync(int fd, const std::string& path) override;
  Status set_size(int fd, const std::string& path, uint64_t size) override;
  Status rename(const std::string& from, const std::string& to) override;

 private:
  // The errno of this call of `op`, touching the offsets [from, to) if any,
  // when it fails.
  std::optional<int> should_fail(FileOp op, std::optional<std::pair<uint64_t, uint64_t>> range);

  mutable std::mutex mutex_;
  std::optional<FaultPlan> plan_;
  bool fired_ = false;
  uint64_t failures_ = 0;
};

}  // namespace morvid
