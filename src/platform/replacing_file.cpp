#include "platform/replacing_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/temp_name.h"

namespace morvid {
namespace {

// Names tried before giving up: each taken name is something planted or
// another writer's file, so a few are plenty.
constexpr int kNameTries = 64;

}  // namespace

Result<ReplacingFile> ReplacingFile::create(const std::string& target, ReplaceOptions options) {
  return create(MORVID_TRY(NameFolder::open(target)), options);
}

Result<ReplacingFile> ReplacingFile::create(NameFolder target, ReplaceOptions options) {
  sweep_stale_temps(target.fd(), target.name());
  for (int tries = 1;; ++tries) {
    std::string temp = temp_name_for(target.name());
    // O_EXCL fails on anything at the name, a link included (never
    // followed); O_NOFOLLOW says so twice.
    int fd;
    do {
      fd = ::openat(target.fd(), temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == EEXIST && tries < kNameTries) continue;
      return fail(DbError::io(errno));
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlinkat(target.fd(), temp.c_str(), 0);
      return fail(DbError::io(err));
    }
    File file = File::adopt_read_write(fd, target.path_of(temp));
    return ReplacingFile(std::move(file), std::move(target), std::move(temp), options,
                         static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  }
}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : file_(std::move(other.file_)), target_(std::move(other.target_)), temp_(std::exchange(other.temp_, {})),
      options_(other.options_), device_(other.device_), inode_(other.inode_), offset_(other.offset_),
      committed_(other.committed_) {}

ReplacingFile::~ReplacingFile() {
  if (committed_ || temp_.empty()) return;  // committed, or moved from
  if (file_.is_open()) file_.close();
  // Only the file made here: a put_in_place that failed half way may have
  // left what stood at the target under the temporary name.
  struct stat st;
  if (::fstatat(target_.fd(), temp_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      static_cast<uint64_t>(st.st_dev) == device_ && static_cast<uint64_t>(st.st_ino) == inode_) {
    ::unlinkat(target_.fd(), temp_.c_str(), 0);
  }
}

Status ReplacingFile::append(std::string_view bytes) {
  MORVID_TRY(file_.write_at(offset_, bytes.data(), bytes.size()));
  offset_ += bytes.size();
  return {};
}

Status ReplacingFile::commit() {
  return commit([](const NameFolder& target, const std::string& temp) -> Status {
    if (::renameat(target.fd(), temp.c_str(), target.fd(), target.name().c_str()) != 0) {
      return fail(DbError::io(errno));
    }
    return {};
  });
}

Status ReplacingFile::commit(const PutInPlace& put_in_place) {
  if (options_.durability != Durability::None) MORVID_TRY(file_.sync());
  MORVID_TRY(file_.close_checked());
  MORVID_TRY(put_in_place(target_, temp_));
  committed_ = true;
  if (options_.durability != Durability::FileAndDirectory) return {};
  return target_.sync();
}

Status replace_file(const std::string& target, std::span<const uint8_t> bytes, Durability durability) {
  ReplacingFile file = MORVID_TRY(ReplacingFile::create(target, ReplaceOptions{durability}));
  MORVID_TRY(file.append(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  return file.commit();
}

}  // namespace morvid
