#include "platform/replaceable_target.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/temp_name.h"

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

// Tries made while another process keeps filling and emptying the name.
// A try made while nothing moves there settles it; only a process that
// never stops moving things at the name uses many.
constexpr int kRounds = 1024;

// Moves `from` of the name's folder to the name only while nothing stands
// there: true once moved; false, leaving both in place, when something
// does. A file system that cannot rename so gets a hard link, which
// refuses a taken name as well, and one without hard links a look and a
// rename.
Result<bool> move_if_nothing_there(const NameFolder& at, const std::string& from) {
  const int folder = at.fd();
  const std::string& name = at.name();
  int err = rename_in(folder, from, name, RENAME_NOREPLACE);
  if (err == 0) return true;
  if (err == EEXIST) return false;
  if (!flag_unsupported(err)) return fail(DbError::io(err));
  if (::linkat(folder, from.c_str(), folder, name.c_str(), 0) == 0) {
    ::unlinkat(folder, from.c_str(), 0);
    return true;
  }
  err = errno;
  if (err == EEXIST) return false;
  if (err != EPERM && err != EOPNOTSUPP) return fail(DbError::io(err));
  const NameDestination there = MORVID_TRY(where_name_leads(at));
  if (there.leads != Destination::Nothing || there.is_link) return false;
  if (::renameat(folder, from.c_str(), folder, name.c_str()) != 0) return fail(DbError::io(errno));
  return true;
}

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

// The failure `why` of a replacement that could not put back what it took
// out of the name, which is moved off the temporary name (ours, which the
// next writer may sweep) to a name of its own beside it (temp_name.h) and
// named, as is what it is. Nothing at the temporary name: `why` alone.
DbError left_aside(const NameFolder& at, const std::string& temp, const Result<NameDestination>& came,
                   DbError why) {
  std::string where = temp;
  for (int tries = 0; tries < 64; ++tries) {
    const std::string aside = aside_name_for(at.name());
    const int err = rename_in(at.fd(), temp, aside, RENAME_NOREPLACE);
    if (err == ENOENT) return why;
    if (err == 0) where = aside;
    if (err != EEXIST) break;
  }
  std::string text = why.kind() == DbError::Kind::Io ? why.text() : why.message();
  text += ": what came out of " + at.path();
  if (came) text += ", " + describe(*came) + ",";
  text += " is at " + at.path_of(where);
  return DbError::io(std::move(text));
}

// Called once the copy's temporary name was exchanged with the name: the
// temporary name holds what stood there. What may be replaced is removed.
// Anything else is put back by exchanging the names again, until the copy
// comes back: should another process move things at the name meanwhile,
// what comes out instead goes back in its turn, and one that may be replaced
// while the copy still has a name elsewhere (where that process moved it)
// is removed as replaced by it. When the name is empty, what came out goes
// back only while it stays so; filled again, it is exchanged again.
// Nothing when the copy was put in place; otherwise the first thing that
// came out, now back.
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
        kept = *came;
      } else {
        unseen = came.error();
      }
    }
    if (round == kRounds) {
      return fail(left_aside(at, temp, came,
                             DbError::io(at.path() + " kept changing while what came out of it was put back "
                                                     "(another process moves things there)")));
    }
    const int err = rename_in(folder, temp, at.name(), RENAME_EXCHANGE);
    if (err == 0) continue;
    if (err != ENOENT) return fail(left_aside(at, temp, came, DbError::io(err)));
    // Nothing at the name by now: what came out goes back, and the copy is
    // wherever the other process put it.
    Result<bool> back = move_if_nothing_there(at, temp);
    if (!back) return fail(left_aside(at, temp, came, std::move(back).error()));
    if (*back) break;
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
  // A name may be emptied or filled between two tries; the next try settles it.
  for (int round = 0; round < kRounds; ++round) {
    const int err = rename_in(folder, temp, name, RENAME_EXCHANGE);
    if (err == 0) return settle(at, temp, copy);
    if (err != ENOENT && !flag_unsupported(err)) return fail(DbError::io(err));
    if (err != ENOENT) {
      // A file system that cannot exchange names: a look, then a rename
      // that replaces only what the look allows. Where it found nothing, the
      // rename refuses whatever appears meanwhile.
      NameDestination there = MORVID_TRY(where_name_leads(at));
      if (!replaceable(there)) return std::optional<NameDestination>(std::move(there));
      if (there.leads != Destination::Nothing || there.is_link) {
        if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) return fail(DbError::io(errno));
        return std::nullopt;
      }
    }
    // Nothing at the name (or the temporary file gone, which this reports).
    if (MORVID_TRY(move_if_nothing_there(at, temp))) return std::nullopt;
  }
  return fail(DbError::io(at.path() + " kept changing while the copy was put in place (another process moves "
                                      "things there)"));
}

Status rename_over_replaceable(const NameFolder& at, const std::string& temp, std::string_view role) {
  const std::optional<NameDestination> kept = MORVID_TRY(replace_if_replaceable(at, temp));
  if (kept) return fail(unreplaceable(at.path(), role, *kept));
  return {};
}

Status rename_without_replacing(const NameFolder& at, const std::string& temp, std::string_view role) {
  for (int round = 0; round < kRounds; ++round) {
    if (MORVID_TRY(move_if_nothing_there(at, temp))) return {};
    const NameDestination there = MORVID_TRY(where_name_leads(at));
    if (!replaceable(there)) return fail(unreplaceable(at.path(), role, there));
    if (there.leads != Destination::Nothing || there.is_link) break;
    // Emptied again since the rename met it: another try.
  }
  return fail(DbError::io(EEXIST));
}

}  // namespace morvid
