#include "platform/temp_name.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>

namespace morvid {
namespace {

// Marks a name as one of ours: a user's own "report.json.tmp.1" is no
// temporary file of this code and is never swept.
constexpr std::string_view kMarker = ".morvid-tmp.";
// What a replacement took out of a name and could not put back; never swept.
constexpr std::string_view kAsideMarker = ".morvid-out.";
static_assert(kAsideMarker.size() == kMarker.size());
// The longest suffix: the marker, a pid and a counter of up to 20 digits each.
constexpr size_t kMaxSuffix = kMarker.size() + 20 + 1 + 20;

// The target's name as temporary names start with it: cut so that any
// suffix fits within NAME_MAX, at a character boundary of UTF-8 text.
std::string stem_of(const std::string& name) {
  constexpr size_t kRoom = NAME_MAX - kMaxSuffix;
  if (name.size() <= kRoom) return name;
  size_t cut = kRoom;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

bool parse_decimal(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The bound process ids stay below; the largest the kernel allows where it
// cannot be read.
uint64_t pid_limit() {
  static const uint64_t limit = [] {
    uint64_t value = 0;
    if (FILE* f = std::fopen("/proc/sys/kernel/pid_max", "re")) {
      char text[32] = {};
      const size_t n = std::fread(text, 1, sizeof text - 1, f);
      std::fclose(f);
      std::string_view digits(text, n);
      while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' ')) digits.remove_suffix(1);
      if (!parse_decimal(digits, value)) value = 0;
    }
    return value > 1 ? value : uint64_t{4194304};
  }();
  return limit;
}

// Whether a process with this id exists (one we may not signal exists too).
bool process_alive(uint64_t pid) {
  if (pid == static_cast<uint64_t>(::getpid())) return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

// Whether the entry is a file this code could have left: a regular file
// (not followed through a link) that belongs to this user.
bool own_regular_file(int dir_fd, const char* name) {
  struct stat st;
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// "<name, cut to fit>" + marker + "<pid>.<n>", n counted per process.
std::string fresh_name(const std::string& name, std::string_view marker) {
  static std::atomic<uint64_t> counter{0};
  return stem_of(name) + std::string(marker) + std::to_string(::getpid()) + "." +
         std::to_string(counter.fetch_add(1));
}

}  // namespace

std::string temp_name_for(const std::string& name) { return fresh_name(name, kMarker); }

std::string aside_name_for(const std::string& name) { return fresh_name(name, kAsideMarker); }

void sweep_stale_temps(int folder, const std::string& target_name) {
  const std::string prefix = stem_of(target_name) + std::string(kMarker);
  // A listing of its own on the same folder (the caller's may not be readable).
  const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return;
  }
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    size_t dot = rest.find('.');
    uint64_t pid = 0, n = 0;
    if (dot == std::string_view::npos || !parse_decimal(rest.substr(0, dot), pid) ||
        !parse_decimal(rest.substr(dot + 1), n)) {
      continue;
    }
    // A number no process can have was not written by a process of ours.
    if (pid == 0 || pid >= pid_limit()) continue;
    if (process_alive(pid) || !own_regular_file(::dirfd(dir), entry->d_name)) continue;
    ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace morvid
