// An Env for tests that fails chosen file operations on demand, and
// otherwise does what the operating system's does.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/env.h"

namespace morvid {

struct FaultPlan {
  FileOp op = FileOp::Write;
  uint64_t skip = 0;                 // calls of `op` that still succeed first
  std::optional<uint64_t> offset;    // writes only: fail only a write starting here
  bool sticky = false;               // keep failing every later matching call
};

class FaultEnv final : public Env {
 public:
  // Arms one plan (replacing any armed one).
  void arm(FaultPlan plan);
  // Nothing fails any more.
  void heal();
  // How many calls failed so far.
  uint64_t failures() const;

  Status write_at(int fd, const std::string& path, uint64_t offset, const void* buf, size_t len) override;
  // Part by part, so that a write fault can hit any of them.
  Status write_parts_at(int fd, const std::string& path, uint64_t offset,
                        std::span<const std::span<const uint8_t>> parts) override;
  Status sync(int fd, const std::string& path) override;
  Status set_size(int fd, const std::string& path, uint64_t size) override;
  Status rename(const std::string& from, const std::string& to) override;

 private:
  // Whether this call of `op` fails.
  bool should_fail(FileOp op, std::optional<uint64_t> offset);

  mutable std::mutex mutex_;
  std::optional<FaultPlan> plan_;
  bool fired_ = false;
  uint64_t failures_ = 0;
};

}  // namespace morvid
