/*
 * Each file operation takes mutex_, asks powered() whether the cut has come, and before a write or
 * resize records the bytes it is about to replace, plus, on a file's first change since its last
 * sync, the size it had then. A successful sync() drops the file's record and rename() moves it to
 * the new name, so restore_synced() can write the saved bytes back and reset each size.
 */
#include "platform/power_loss_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace morvid {

void PowerLossEnv::cut_at(FileOp op, uint64_t n) {
  std::lock_guard lock(mutex_);
  cut_op_ = op;
  cut_countdown_ = n;
}

bool PowerLossEnv::power_lost() const {
  std::lock_guard lock(mutex_);
  return off_;
}

bool PowerLossEnv::powered(FileOp op) {
  if (off_) return false;
  // With n set to 3, the first two calls of op count down to 1 and the third reaches 0, turns the
  // power off and fails itself; calls of other ops do not count, and a countdown of 0 plans no
  // cut.
  if (cut_op_ == op && cut_countdown_ > 0 && --cut_countdown_ == 0) off_ = true;
  return !off_;
}

Status PowerLossEnv::keep_before_change(int fd, const std::string& path, uint64_t offset, uint64_t len) {
  auto [it, first] = unsynced_.try_emplace(path);
  // Only the size at the first change since the sync is taken; later changes would see a size
  // already altered.
  if (first) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(DbError::io(errno));
    it->second.synced_size = static_cast<uint64_t>(st.st_size);
  }
  Replaced r{offset, Bytes(len)};
  const size_t got = MORVID_TRY(Env::read_at(fd, path, offset, r.bytes.data(), r.bytes.size()));
  // A read ending at the file's end keeps only what was there; bytes past it are dropped by the
  // size put back.
  r.bytes.resize(got);
  if (!r.bytes.empty()) it->second.replaced.push_back(std::move(r));
  return {};
}

Status PowerLossEnv::write_at(int fd, const std::string& path, uint64_t offset, const void* buf, size_t len) {
  std::lock_guard lock(mutex_);
  if (!powered(FileOp::Write)) return fail(DbError::io(EIO));
  MORVID_TRY(keep_before_change(fd, path, offset, len));
  return Env::write_at(fd, path, offset, buf, len);
}

Status PowerLossEnv::write_parts_at(int fd, const std::string& path, uint64_t offset,
                                    std::span<const std::span<const uint8_t>> parts) {
  // Part by part, so that the power can go between any two of them.
  for (const auto& part : parts) {
    // write_at takes mutex_ itself, so this loop holds no lock, and each part can meet the cut.
    MORVID_TRY(write_at(fd, path, offset, part.data(), part.size()));
    offset += part.size();
  }
  return {};
}

Status PowerLossEnv::sync(int fd, const std::string& path) {
  std::lock_guard lock(mutex_);
  if (!powered(FileOp::Sync)) return fail(DbError::io(EIO));
  MORVID_TRY(Env::sync(fd, path));
  // The record goes only once the real sync succeeded.
  unsynced_.erase(path);
  return {};
}

Status PowerLossEnv::set_size(int fd, const std::string& path, uint64_t size) {
  std::lock_guard lock(mutex_);
  if (!powered(FileOp::Truncate)) return fail(DbError::io(EIO));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(DbError::io(errno));
  const auto now = static_cast<uint64_t>(st.st_size);
  // Shrinking keeps the bytes from the new size to the old end; growing passes length 0, so only
  // the size is noted.
  MORVID_TRY(keep_before_change(fd, path, size, now > size ? now - size : 0));
  return Env::set_size(fd, path, size);
}

Status PowerLossEnv::rename(const std::string& from, const std::string& to) {
  std::lock_guard lock(mutex_);
  if (!powered(FileOp::Rename)) return fail(DbError::io(EIO));
  MORVID_TRY(Env::rename(from, to));
  if (auto node = unsynced_.extract(from)) {
    node.key() = to;
    unsynced_.insert(std::move(node));
  }
  return {};
}

Status PowerLossEnv::restore_synced() {
  std::lock_guard lock(mutex_);
  for (auto& [path, u] : unsynced_) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) return fail(DbError::io(errno));
    Status st;
    // Newest first, so where writes overlapped, the oldest saved bytes, those the sync left, are
    // written last.
    for (auto it = u.replaced.rbegin(); st && it != u.replaced.rend(); ++it) {
      st = Env::write_at(fd, path, it->offset, it->bytes.data(), it->bytes.size());
    }
    // The size goes back after the bytes, cutting off anything written past it since the sync.
    if (st) st = Env::set_size(fd, path, u.synced_size);
    ::close(fd);
    MORVID_TRY(st);
  }
  unsynced_.clear();
  // Reached only when every file was put back; a failure above returns with the power still off.
  off_ = false;
  cut_op_.reset();
  cut_countdown_ = 0;
  return {};
}

}  // namespace morvid
