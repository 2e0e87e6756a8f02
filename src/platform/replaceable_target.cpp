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
// One made while nothing moves there ends the putting back; only a process
// that never stops moving things at the name uses many.
constexpr int kPutBackRounds = 1024;

bool same_node(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The copy, held while it is put in place: known when it comes back to its
// temporary name, and whether it still has a name at all.
class HeldCopy {
 public:
  explicit HeldCopy(int fd) : fd_(fd) {}
  HeldCopy(const HeldCopy&) = delete;
  HeldCopy& operator=(const HeldCopy&) = delete;
  ~HeldCopy() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool is(const struct stat& st) const {
    struct stat own;
    return ::fstat(fd_, &own) == 0 && same_node(own, st);
  }
  bool named() const {
    struct stat own;
    return ::fstat(fd_, &own) == 0 && own.st_nlink > 0;
  }

 private:
  int fd_;
};

// Called once the copy's temporary name was exchanged with the name: the
// temporary name holds what stood there. What may be replaced is removed.
// Anything else is put back by exchanging the names again, until the copy
// comes back: should another process move things at the name meanwhile,
// what comes out instead goes back in its turn, and one that may be replaced
// while the copy still has a name elsewhere (where that process moved it)
// is removed as replaced by it. Nothing when the copy was put in place;
// otherwise the first thing that came out, now back.
Result<std::optional<NameDestination>> settle(const NameFolder& at, const std::string& temp, const HeldCopy& copy) {
  const int folder = at.fd();
  std::optional<NameDestination> kept;
  std::optional<DbError> unseen;  // why what came out first could not be looked at
  for (int round = 0;; ++round) {
    struct stat st;
    if (::fstatat(folder, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(DbError::io(errno));
    if (copy.is(st)) break;
    // In the same folder as the name, so a link there leads where it did.
    Result<NameDestination> came = where_name_leads(at.beside(temp));
    if (came && replaceable(*came) && copy.named()) {
      ::unlinkat(folder, temp.c_str(), 0);
      return std::nullopt;
    }
    if (!kept && !unseen) {
      if (came) {
        kept = std::move(*came);
      } else {
        unseen = came.error();
      }
    }
    if (round == kPutBackRounds) {
      return fail(DbError::io(at.path() + " kept changing while what came out of it was put back (another process "
                                          "moves things there): " + at.path_of(temp) + " holds what came out last"));
    }
    int err = rename_in(folder, temp, at.name(), RENAME_EXCHANGE);
    if (err == ENOENT) {
      // Nothing at the name by now: what came out goes back, and the copy is
      // wherever the other process put it.
      err = rename_in(folder, temp, at.name(), RENAME_NOREPLACE);
      if (err == 0) break;
    }
    if (err != 0) return fail(DbError::io(err));
  }
  if (unseen) return fail(std::move(*unseen));
  return kept;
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
  const int held = ::openat(folder, temp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (held < 0) return fail(DbError::io(errno));
  const HeldCopy copy(held);
  // A name may be emptied or filled between two tries; a few rounds settle it.
  for (int round = 0; round < 8; ++round) {
    int err = rename_in(folder, temp, name, RENAME_EXCHANGE);
    if (err == 0) return settle(at, temp, copy);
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
