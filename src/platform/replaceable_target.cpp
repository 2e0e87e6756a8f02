#include "platform/replaceable_target.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace morvid {
namespace {

// Whether the file system lacks the flag asked of renameat2.
bool flag_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// Renames `from` to `to` within the open folder with `flags`: nothing when
// it ran, otherwise the errno (EEXIST when RENAME_NOREPLACE met something).
int rename_in(int folder, const std::string& from, const std::string& to, unsigned flags) {
  if (::renameat2(folder, from.c_str(), folder, to.c_str(), flags) == 0) return 0;
  return errno;
}

// Exchanges made to put back what came out of the name before giving up.
constexpr int kPutBackRounds = 16;

bool same_node(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Puts what the exchange took from the name back, until the temporary name
// holds the caller's file (`own`) again: another process that moves things
// at the name meanwhile may have taken the copy away and put something else
// there, which each exchange gives back in turn.
Status put_back(const NameFolder& at, const std::string& temp, const struct stat& own) {
  const int folder = at.fd();
  const std::string& name = at.name();
  for (int round = 0; round < kPutBackRounds; ++round) {
    int err = rename_in(folder, temp, name, RENAME_EXCHANGE);
    // Nothing at the name by now: what the temporary name holds goes there.
    if (err == ENOENT) err = rename_in(folder, temp, name, RENAME_NOREPLACE);
    if (err != 0) return fail(DbError::io(err));
    struct stat st;
    if (::fstatat(folder, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};  // the copy went elsewhere; all that came out is back
      return fail(DbError::io(errno));
    }
    if (same_node(st, own)) return {};
  }
  return fail(DbError::io(at.path() + " kept changing while what came out of it was put back (another process moves "
                                      "things there): " + at.path_of(temp) + " holds what came out last"));
}

}  // namespace

DbError unreplaceable(const std::string& path, std::string_view role, const NameDestination& there) {
  std::string text(role);
  text += " path '";
  text += path;
  text += "' is ";
  text += describe(there);
  text += ", not a regular file to replace";
  return DbError::make(DbError::Kind::InvalidPath, std::move(text));
}

Status refuse_unreplaceable(const NameFolder& at, std::string_view role) {
  const NameDestination there = MORVID_TRY(where_name_leads(at));
  if (!replaceable(there)) return fail(unreplaceable(at.path(), role, there));
  return {};
}

Result<std::optional<NameDestination>> replace_if_replaceable(const NameFolder& at, const std::string& temp) {
  const int folder = at.fd();
  const std::string& name = at.name();
  struct stat own;
  if (::fstatat(folder, temp.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return fail(DbError::io(errno));
  // A name may be emptied or filled between two tries; a few rounds settle it.
  for (int round = 0; round < 8; ++round) {
    int err = rename_in(folder, temp, name, RENAME_EXCHANGE);
    if (err == 0) {
      // `temp` now names what stood at the name, in the same folder, so a
      // link there leads where it did.
      Result<NameDestination> was = where_name_leads(at.beside(temp));
      if (was && replaceable(*was)) {
        ::unlinkat(folder, temp.c_str(), 0);
        return std::nullopt;
      }
      MORVID_TRY(put_back(at, temp, own));
      if (!was) return fail(was.error());
      return std::optional<NameDestination>(std::move(*was));
    }
    if (err == ENOENT) {
      // Nothing at the name (or the temporary file gone, which the next try reports).
      err = rename_in(folder, temp, name, RENAME_NOREPLACE);
      if (err == 0) return std::nullopt;
      if (err == EEXIST) continue;
    }
    if (!flag_unsupported(err)) return fail(DbError::io(err));
    // A file system that cannot exchange names: look, then rename.
    NameDestination there = MORVID_TRY(where_name_leads(at));
    if (!replaceable(there)) return std::optional<NameDestination>(std::move(there));
    if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) return fail(DbError::io(errno));
    return std::nullopt;
  }
  return fail(DbError::io(EBUSY));
}

Status rename_over_replaceable(const NameFolder& at, const std::string& temp, std::string_view role) {
  const std::optional<NameDestination> kept = MORVID_TRY(replace_if_replaceable(at, temp));
  if (kept) return fail(unreplaceable(at.path(), role, *kept));
  return {};
}

Status rename_without_replacing(const NameFolder& at, const std::string& temp, std::string_view role) {
  const int folder = at.fd();
  const std::string& name = at.name();
  int err = rename_in(folder, temp, name, RENAME_NOREPLACE);
  if (err == 0) return {};
  if (flag_unsupported(err)) {
    // A file system that cannot rename so: a hard link refuses a taken name too.
    if (::linkat(folder, temp.c_str(), folder, name.c_str(), 0) == 0) {
      ::unlinkat(folder, temp.c_str(), 0);
      return {};
    }
    err = errno;
    if (err == EPERM || err == EOPNOTSUPP) {
      // Nor hard links: a look, then a plain rename.
      const NameDestination there = MORVID_TRY(where_name_leads(at));
      if (there.leads == Destination::Nothing && !there.is_link) {
        if (::renameat(folder, temp.c_str(), folder, name.c_str()) == 0) return {};
        err = errno;
      } else {
        err = EEXIST;
      }
    }
  }
  if (err == EEXIST) MORVID_TRY(refuse_unreplaceable(at, role));
  return fail(DbError::io(err));
}

}  // namespace morvid
