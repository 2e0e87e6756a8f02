/*
 * Passes each file operation to Env unless the armed plan fails it with the plan's errno. Every
 * override asks should_fail first, under the mutex that arm, heal and failures also take; a plan
 * fires once after its skipped calls, or on every later match when sticky.
 */
#include "platform/fault_env.h"

#include <algorithm>
#include <cerrno>

namespace morvid {

void FaultEnv::arm(FaultPlan plan) {
  std::lock_guard lock(mutex_);
  plan_ = plan;
  fired_ = false;
}

void FaultEnv::heal() {
  std::lock_guard lock(mutex_);
  plan_.reset();
}

uint64_t FaultEnv::failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

std::optional<int> FaultEnv::should_fail(FileOp op, std::optional<std::pair<uint64_t, uint64_t>> range) {
  std::lock_guard lock(mutex_);
  if (!plan_ || plan_->op != op) return std::nullopt;
  // With an offset set, calls that pass no range (sync, truncate, rename) never match.
  if (plan_->offset && (!range || *plan_->offset < range->first || *plan_->offset >= range->second)) {
    return std::nullopt;
  }
  // After firing, a non-sticky plan stays armed but matches nothing until rearmed; skip counts
  // only before the first failure.
  if (fired_) {
    if (!plan_->sticky) return std::nullopt;
  } else if (plan_->skip > 0) {
    plan_->skip -= 1;
    return std::nullopt;
  }
  fired_ = true;
  failures_ += 1;
  return plan_->code;
}

Result<size_t> FaultEnv::read_at(int fd, const std::string& path, uint64_t offset, void* buf, size_t len) {
  // A zero-length read still covers its start, so len 0 at 100 gives [100, 101).
  if (auto code = should_fail(FileOp::Read, std::pair{offset, offset + std::max<uint64_t>(len, 1)})) {
    return fail(DbError::io(*code));
  }
  return Env::read_at(fd, path, offset, buf, len);
}

Status FaultEnv::write_at(int fd, const std::string& path, uint64_t offset, const void* buf, size_t len) {
  if (auto code = should_fail(FileOp::Write, std::pair{offset, offset + 1})) return fail(DbError::io(*code));
  return Env::write_at(fd, path, offset, buf, len);
}

Status FaultEnv::write_parts_at(int fd, const std::string& path, uint64_t offset,
                                std::span<const std::span<const uint8_t>> parts) {
  for (const auto& part : parts) {
    // Each part is its own write_at at its own offset, so an offset plan can hit any part.
    MORVID_TRY(write_at(fd, path, offset, part.data(), part.size()));
    offset += part.size();
  }
  return {};
}

Status FaultEnv::sync(int fd, const std::string& path) {
  if (auto code = should_fail(FileOp::Sync, std::nullopt)) return fail(DbError::io(*code));
  return Env::sync(fd, path);
}

Status FaultEnv::set_size(int fd, const std::string& path, uint64_t size) {
  if (auto code = should_fail(FileOp::Truncate, std::nullopt)) return fail(DbError::io(*code));
  return Env::set_size(fd, path, size);
}

Status FaultEnv::rename(const std::string& from, const std::string& to) {
  if (auto code = should_fail(FileOp::Rename, std::nullopt)) return fail(DbError::io(*code));
  return Env::rename(from, to);
}

}  // namespace morvid
