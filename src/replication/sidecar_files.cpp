/*
 * Implements the file helpers of a primary's sidecar folder: deriving and normalising paths,
 * naming segments, reading sizes and fingerprints, and opening, reading, replacing or creating
 * side files and in-place log files. Each open refuses what is not a regular file or is a link,
 * and wraps every failure but ENOENT in an Io error that names the path, so that callers can still
 * test for a missing file by its plain ENOENT code. remove_made_sidecar is the cleanup after a
 * failed open and works on the folder through one directory descriptor.
 */
#include "replication/sidecar_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/file.h"
#include "platform/fs.h"
#include "platform/regular_file.h"
#include "platform/replacing_file.h"

namespace morvid {
namespace fsys = std::filesystem;

namespace {

// An Io error that names the file, with the system's reason.
DbError naming(const std::string& path, const DbError& e) {
  // The message is "{path}: {reason}", with the reason taken from the system error by
  // open_failure_reason.
  return DbError::io(path + ": " + open_failure_reason(e));
}

// Whether `name` is one a primary's open makes in its sidecar.
bool made_by_open(std::string_view name) {
  for (std::string_view own : {"primary.lock", "manifest.json", "replica-progress.json", "replica-progress.lock"}) {
    // Matches the exact name or the name followed by a dot, so "manifest.json.tmp" counts as made
    // by an open but "manifest.jsonx" does not.
    if (name == own || (name.starts_with(own) && name.size() > own.size() && name[own.size()] == '.')) return true;
  }
  // Any segment file of the form "segment-….rlog" counts, whatever its id.
  return name.starts_with("segment-") && name.ends_with(".rlog");
}

}  // namespace

void remove_made_sidecar(const std::string& sidecar) {
  // O_NOFOLLOW makes a link at the sidecar path fail to open, so nothing is removed through a
  // link.
  const int dir = ::open(sidecar.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  std::vector<std::string> names;
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
  // listed and `dir` stays open for fstatat and unlinkat below.
  if (const int listed = ::dup(dir); listed >= 0) {
    DIR* d = ::fdopendir(listed);
    if (!d) {
      ::close(listed);
    } else {
      while (const dirent* e = ::readdir(d)) {
        if (made_by_open(e->d_name)) names.emplace_back(e->d_name);
      }
      ::closedir(d);
    }
  }
  // The lock goes last: until then no other open makes files here.
  std::stable_partition(names.begin(), names.end(), [](const std::string& n) { return n != "primary.lock"; });
  for (const std::string& name : names) {
    struct stat st;
    // Checked without following links: only regular files are unlinked, so a directory or link
    // bearing a made file's name stays, and the rmdir below then fails.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      (void)::unlinkat(dir, name.c_str(), 0);
    }
  }
  ::close(dir);
  (void)::rmdir(sidecar.c_str());
}

std::string default_sidecar_path(const std::string& db_path) {
  const fsys::path p(db_path);
  // "data/graph.morvid" gives "graph.morvid.replication" under "data"; "data/" has no file name,
  // so it gets "replication-sidecar" inside "data/".
  std::string name = p.has_filename() ? p.filename().string() + ".replication" : std::string("replication-sidecar");
  const fsys::path parent = p.has_filename() ? p.parent_path() : p;
  // A bare file name such as "graph.morvid" has an empty parent, so the result stays relative:
  // "graph.morvid.replication".
  if (parent.empty()) return name;
  return (parent / name).string();
}

std::string canonicalize_or_keep(const std::string& path) {
  std::error_code ec;
  fsys::path c = fsys::canonical(path, ec);
  // fsys::canonical fails when the path does not exist, among other reasons, and the path is then
  // returned as given.
  return ec ? path : c.string();
}

std::string normalize_path(const std::string& path) {
  fsys::path p(path);
  if (p.is_relative()) {
    std::error_code ec;
    fsys::path cwd = fsys::current_path(ec);
    // When the current directory cannot be read, the path stays relative.
    if (!ec) p = cwd / p;
  }
  return canonicalize_or_keep(p.string());
}

bool same_location(const std::string& a, const std::string& b) {
  // Paths that cannot be canonicalised compare as their absolute, unresolved forms.
  return fsys::path(normalize_path(a)) == fsys::path(normalize_path(b));
}

std::string segment_file_name(uint64_t segment_id) {
  char buf[40];
  // %020llu zero-pads to 20 digits, the most a uint64_t has, so every id gives a 33-character name
  // and the names sort as the ids do.
  std::snprintf(buf, sizeof buf, "segment-%020llu.rlog", static_cast<unsigned long long>(segment_id));
  return buf;
}

std::string segment_path(const std::string& sidecar, uint64_t segment_id) {
  return (fsys::path(sidecar) / segment_file_name(segment_id)).string();
}

Result<uint64_t> segment_file_len(const std::string& path) {
  auto info = stat_path(path);
  if (!info) {
    // Only "not found" counts as length 0; every other stat failure is passed on.
    if (info.error().os_code() == ENOENT) return uint64_t{0};
    return fail(info.error());
  }
  return info->size;
}

Result<FileFingerprint> file_fingerprint(const std::string& path) {
  auto info = MORVID_TRY(stat_path(path));
  FileFingerprint f;
  f.size = info.size;
  // A negative time, one before the Unix epoch, leaves mtime_ns absent.
  if (info.mtime_ns >= 0) f.mtime_ns = info.mtime_ns;
  return f;
}

Result<bool> side_file_exists(const std::string& path) {
  auto info = stat_path(path);
  if (info) return true;
  // A link that leads nowhere stands at the name all the same.
  if (info.error().os_code() == ENOENT) return is_symlink(path);
  return fail(info.error());
}

Result<File> open_side_file(const std::string& path) {
  auto file = open_regular_file(path, AtLink::Refuse);
  // ENOENT is returned unchanged, without the path prefix, so that callers can treat it as absent.
  if (!file && file.error().os_code() != ENOENT) {
    // What a link leads to is no file of this sidecar's, whatever it holds.
    if (is_symlink(path)) return fail(DbError::io(path + ": a symbolic link, which a side file never is"));
    return fail(naming(path, file.error()));
  }
  return file;
}

Result<std::optional<std::string>> read_side_file(const std::string& path) {
  auto file = open_side_file(path);
  if (!file) {
    if (file.error().os_code() == ENOENT) return std::optional<std::string>();
    return fail(file.error());
  }
  std::string text;
  for (;;) {
    const size_t have = text.size();
    // Grows the buffer by 16 KiB per pass and reads into the new room; for a 20000-byte file the
    // passes read 16384, then 3616, then 0 bytes.
    text.resize(have + 16384);
    auto got = file->read_at(have, text.data() + have, text.size() - have);
    if (!got) return fail(naming(path, got.error()));
    // Drops the unfilled tail of the buffer so that `text` holds only bytes read.
    text.resize(have + *got);
    if (*got == 0) return std::optional<std::string>(std::move(text));
  }
}

Status replace_side_file(const std::string& path, std::span<const uint8_t> text, Durability durability) {
  if (auto st = replace_file(path, text, durability); !st) return fail(naming(path, st.error()));
  return {};
}

Result<File> open_in_place_file(const std::string& path) {
  auto file = open_regular_file(path, AtLink::Refuse);
  // Unlike open_side_file, a link here gets no message of its own; it fails with the named open
  // error.
  if (!file && file.error().os_code() != ENOENT) return fail(naming(path, file.error()));
  return file;
}

Result<File> open_in_place_file_for_writing(const std::string& path, Env* env) {
  auto file = open_regular_file_for_writing(path, env);
  if (!file) return fail(naming(path, file.error()));
  return file;
}

Result<File> create_in_place_file(const std::string& path, Env* env) {
  // OpenMode::CreateNew fails with EEXIST when anything is at the name, which gets the fixed
  // kTakenSegmentName message.
  auto file = File::open(path, OpenMode::CreateNew, env);
  if (file) return file;
  if (file.error().os_code() == EEXIST) {
    return fail(DbError::io(path + ": " + kTakenSegmentName));
  }
  return fail(naming(path, file.error()));
}

}  // namespace morvid
