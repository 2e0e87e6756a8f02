#include "platform/fs.h"

#include <cerrno>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/blocking_region.h"
#include "platform/file.h"
#include "platform/replaceable_target.h"
#include "platform/replacing_file.h"

namespace morvid {
namespace fsys = std::filesystem;

namespace {
DbError from_ec(const std::error_code& ec) { return DbError::io(ec.value()); }
}  // namespace

Result<bool> path_exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail(DbError::io(errno));
}

Result<std::vector<uint8_t>> read_whole_file(const std::string& path) {
  auto file = File::open(path, OpenMode::ReadOnly);
  if (!file) return fail(file.error());
  auto size = file->size();
  if (!size) return fail(size.error());
  std::vector<uint8_t> data(static_cast<size_t>(*size));
  auto n = file->read_at(0, data.data(), data.size());
  if (!n) return fail(n.error());
  data.resize(*n);
  return data;
}

Status write_whole_file(const std::string& path, std::span<const uint8_t> data) {
  auto file = File::open(path, OpenMode::Truncate);
  if (!file) return fail(file.error());
  MORVID_TRY(file->write_at(0, data.data(), data.size()));
  return file->sync();
}

std::string parent_directory(const std::string& path) {
  fsys::path p(path);
  auto parent = p.parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

namespace {
DbError naming_file(std::string_view verb, const std::string& path, const DbError& e) {
  // A wait the user cut short is no fault of the file: it stays what it is,
  // for the caller to recognise.
  if (is_interrupted_wait_error(e) || e.kind() != DbError::Kind::Io) return e;
  std::string text = "cannot ";
  text += verb;
  text += ' ';
  text += path;
  text += ": ";
  if (e.os_code() == ENOENT) {
    const std::string folder = parent_directory(path);
    if (!path_exists(folder).value_or(true)) return DbError::io(text + "folder " + folder + " does not exist");
  }
  return DbError::io(text + e.text());
}
}  // namespace

DbError cannot_create(const std::string& path, const DbError& e) { return naming_file("create", path, e); }
DbError cannot_read(const std::string& path, const DbError& e) { return naming_file("read", path, e); }
DbError cannot_write(const std::string& path, const DbError& e) { return naming_file("write", path, e); }

Status sync_directory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(DbError::io(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(DbError::io(err));
  return {};
}

Status rename_path(const std::string& from, const std::string& to, Env& env) { return env.rename(from, to); }

Status rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return fail(DbError::io(errno));
  // File systems without the flag: a hard link refuses an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) return fail(DbError::io(errno));
  ::unlink(from.c_str());
  return {};
}

Status copy_file(const std::string& from, const std::string& to) {
  std::error_code ec;
  fsys::copy_file(from, to, fsys::copy_options::overwrite_existing, ec);
  if (ec) return fail(from_ec(ec));
  return {};
}

Status refuse_nul_in_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(DbError::Kind::InvalidPath, "path contains a NUL byte");
  return {};
}

Status create_directories(const std::string& path) {
  std::error_code ec;
  fsys::create_directories(path, ec);
  if (ec) return fail(from_ec(ec));
  return {};
}

Status remove_all(const std::string& path) {
  std::error_code ec;
  fsys::remove_all(path, ec);
  if (ec) return fail(from_ec(ec));
  return {};
}

namespace {
PathInfo info_of(const struct stat& st) {
  PathInfo info;
  info.is_directory = S_ISDIR(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  info.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  return info;
}
}  // namespace

Result<PathInfo> stat_path(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(DbError::io(errno));
  return info_of(st);
}

Result<PathInfo> stat_handle(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(DbError::io(errno));
  return info_of(st);
}

bool is_symlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

namespace {

// The canonical form of a path whose last component may not exist yet: the
// parent resolved, the last component appended as it is.
std::string canonical_form(const std::string& path) {
  std::error_code ec;
  fsys::path p = fsys::weakly_canonical(fsys::absolute(fsys::path(path), ec), ec);
  return ec ? path : p.lexically_normal().string();
}

// Bytes copied between two requests to start writing the copy back.
constexpr size_t kWritebackChunk = size_t{16} << 20;

// Starts writing back the copy's bytes [from, to) without waiting for them,
// so that the flush that makes the copy durable overlaps the copying instead
// of following it. Only a hint: the caller's flush still decides (and
// reports any error).
void start_writeback(int out, loff_t from, loff_t to) {
  if (to > from) (void)::sync_file_range(out, from, to - from, SYNC_FILE_RANGE_WRITE);
}

// Copies every byte of `in`, from its first, to `out` through the kernel
// where it can. The read position is kept here, not in `in`'s description,
// which other handles of this process may share.
Status copy_contents(int in, int out) {
  loff_t from = 0;
  loff_t written_back = 0;
  for (;;) {
    ssize_t n = ::copy_file_range(in, &from, out, nullptr, kWritebackChunk, 0);
    if (n > 0) {
      start_writeback(out, written_back, from);
      written_back = from;
      continue;
    }
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
    return fail(DbError::io(errno));
  }
  // A file system without copy_file_range: sendfile from where it stopped.
  for (;;) {
    off_t at = static_cast<off_t>(from);
    ssize_t n = ::sendfile(out, in, &at, kWritebackChunk);
    from = at;
    if (n > 0) {
      start_writeback(out, written_back, from);
      written_back = from;
      continue;
    }
    if (n == 0) return {};
    if (errno == EINTR) continue;
    return fail(DbError::io(errno));
  }
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  return canonical_form(a) == canonical_form(b);
}

Status replace_with_copy(int in, const NameFolder& to, std::string_view role, bool overwrite,
                         const CopyAmend& amend) {
  struct stat st;
  if (::fstat(in, &st) != 0) return fail(DbError::io(errno));
  const ReplaceOptions options{Durability::FileAndDirectory, st.st_mode & 0777};
  auto copy = ReplacingFile::create(to, options);
  if (!copy) return fail(cannot_create(to.path(), copy.error()));
  Status copied = copy_contents(in, copy->fd());
  if (copied && amend) copied = amend(copy->fd());
  // Without overwrite, a file put at `to` since the caller looked is kept,
  // whoever put it there.
  if (copied) {
    copied = copy->commit([role, overwrite](const NameFolder& target, const std::string& temp) {
      return overwrite ? rename_over_replaceable(target, temp, role) : rename_without_replacing(target, temp, role);
    });
  }
  if (!copied) {
    if (!overwrite && copied.error().os_code() == EEXIST) return copied;
    return fail(cannot_write(to.path(), copied.error()));
  }
  return {};
}

}  // namespace morvid
