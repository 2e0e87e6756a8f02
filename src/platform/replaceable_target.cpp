#include "platform/replaceable_target.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace morvid {
namespace {

bool replaceable(NameHolder holder) {
  return holder == NameHolder::Nothing || holder == NameHolder::RegularFile || holder == NameHolder::SymbolicLink;
}

std::string_view noun(NameHolder holder) {
  switch (holder) {
    case NameHolder::Nothing: return "nothing";
    case NameHolder::RegularFile: return "a regular file";
    case NameHolder::SymbolicLink: return "a symbolic link";
    case NameHolder::Folder: return "a folder";
    case NameHolder::Device: return "a device";
    case NameHolder::Fifo: return "a FIFO";
    case NameHolder::Socket: return "a socket";
  }
  return "something else";
}

DbError refusal(const std::string& path, std::string_view role, NameHolder holder) {
  std::string text(role);
  text += " path '";
  text += path;
  text += "' is ";
  text += noun(holder);
  text += ", not a regular file to replace";
  return DbError::make(DbError::Kind::InvalidPath, std::move(text));
}

// Whether the file system lacks the flag asked of renameat2.
bool flag_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// Tries a rename without replacing anything. Nothing when it ran; otherwise
// the errno (EEXIST when something stands at `to`).
int rename_into_empty(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

}  // namespace

Result<NameHolder> holder_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return NameHolder::Nothing;
    return fail(DbError::io(errno));
  }
  if (S_ISREG(st.st_mode)) return NameHolder::RegularFile;
  if (S_ISLNK(st.st_mode)) return NameHolder::SymbolicLink;
  if (S_ISDIR(st.st_mode)) return NameHolder::Folder;
  if (S_ISFIFO(st.st_mode)) return NameHolder::Fifo;
  if (S_ISSOCK(st.st_mode)) return NameHolder::Socket;
  return NameHolder::Device;
}

Status refuse_unreplaceable(const std::string& path, std::string_view role) {
  const NameHolder holder = MORVID_TRY(holder_of(path));
  if (!replaceable(holder)) return fail(refusal(path, role, holder));
  return {};
}

Status rename_over_replaceable(const std::string& from, const std::string& to, std::string_view role) {
  // A name may be emptied or filled between two tries; a few rounds settle it.
  for (int round = 0; round < 8; ++round) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
      // `from` now names what stood at `to`.
      const Result<NameHolder> was = holder_of(from);
      if (was && replaceable(*was)) {
        ::unlink(from.c_str());
        return {};
      }
      // Put back; what the copy's name then holds is the copy again.
      if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0) {
        return fail(DbError::io(errno));
      }
      if (!was) return fail(was.error());
      return fail(refusal(to, role, *was));
    }
    const int err = errno;
    if (err == ENOENT) {
      // Nothing at `to` (or a missing folder, which the next try reports).
      const int again = rename_into_empty(from, to);
      if (again == 0) return {};
      if (again == EEXIST) continue;
      if (!flag_unsupported(again)) return fail(DbError::io(again));
    } else if (!flag_unsupported(err)) {
      return fail(DbError::io(err));
    }
    // A file system that cannot exchange names: look, then rename.
    MORVID_TRY(refuse_unreplaceable(to, role));
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(DbError::io(errno));
    return {};
  }
  return fail(DbError::io(EBUSY));
}

Status rename_without_replacing(const std::string& from, const std::string& to, std::string_view role) {
  int err = rename_into_empty(from, to);
  if (err == 0) return {};
  if (flag_unsupported(err)) {
    // A file system that cannot rename so: a hard link refuses a taken name too.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return {};
    }
    err = errno;
    if (err == EPERM || err == EOPNOTSUPP) {
      // Nor hard links: a look, then a plain rename.
      const NameHolder there = MORVID_TRY(holder_of(to));
      if (there == NameHolder::Nothing) {
        if (::rename(from.c_str(), to.c_str()) == 0) return {};
        err = errno;
      } else {
        err = EEXIST;
      }
    }
  }
  if (err == EEXIST) MORVID_TRY(refuse_unreplaceable(to, role));
  return fail(DbError::io(err));
}

}  // namespace morvid
