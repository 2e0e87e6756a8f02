#include "platform/replaceable_target.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/name_destination.h"

namespace morvid {
namespace {

DbError refusal(const std::string& path, std::string_view role, const NameDestination& there) {
  std::string text(role);
  text += " path '";
  text += path;
  text += "' is ";
  text += describe(there);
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

Status refuse_unreplaceable(const std::string& path, std::string_view role) {
  const NameDestination there = MORVID_TRY(where_name_leads(path));
  if (!replaceable(there)) return fail(refusal(path, role, there));
  return {};
}

Status rename_over_replaceable(const std::string& from, const std::string& to, std::string_view role) {
  // A name may be emptied or filled between two tries; a few rounds settle it.
  for (int round = 0; round < 8; ++round) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
      // `from` now names what stood at `to`, in the same folder, so a link
      // there leads where it did.
      const Result<NameDestination> was = where_name_leads(from);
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
      const NameDestination there = MORVID_TRY(where_name_leads(to));
      if (there.leads == Destination::Nothing && !there.is_link) {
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
