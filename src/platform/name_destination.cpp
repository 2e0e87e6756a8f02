#include "platform/name_destination.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace morvid {
namespace {

constexpr int kMaxLinks = 40;
// Reads of one link that may find it gone (replaced by another process
// between the look and the read) before the look gives up.
constexpr int kLinkReads = 16;

Destination destination_of(mode_t mode) {
  if (S_ISREG(mode)) return Destination::RegularFile;
  if (S_ISDIR(mode)) return Destination::Folder;
  if (S_ISFIFO(mode)) return Destination::Fifo;
  if (S_ISSOCK(mode)) return Destination::Socket;
  return Destination::Device;
}

bool same_node(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool on_proc(int folder) {
  struct statfs fs;
  return ::fstatfs(folder, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Whether the thread whose descriptor folder is open shares the calling
// thread's descriptors (threads of one process do, unless one unshared
// them): a descriptor opened here on that very folder shows there, leading
// to it. (kcmp would tell too, but is not allowed everywhere.)
bool shares_descriptors(int folder, const struct stat& folder_st) {
  const int probe = ::openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (probe < 0) return false;
  struct stat seen;
  const bool shared =
      ::fstatat(folder, std::to_string(probe).c_str(), &seen, 0) == 0 && same_node(seen, folder_st);
  ::close(probe);
  return shared;
}

// Whether the folder is the descriptor folder of a thread of this process:
// /proc/self/fd (the first thread's) or /proc/self/task/<tid>/fd of any.
bool thread_descriptor_folder(const struct stat& folder_st) {
  struct stat st;
  if (::stat("/proc/self/fd", &st) == 0 && same_node(st, folder_st)) return true;
  const int tasks = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0) return false;
  DIR* dir = ::fdopendir(tasks);
  if (dir == nullptr) {
    ::close(tasks);
    return false;
  }
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string fds = std::string(entry->d_name) + "/fd";
    if (::fstatat(::dirfd(dir), fds.c_str(), &st, 0) == 0 && same_node(st, folder_st)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Whether the open folder lists the calling thread's descriptors, known by
// its identity: the calling thread's own descriptor folder
// (/proc/thread-self/fd), or that of another thread of this process that
// shares them, however reached.
bool own_descriptor_folder(int folder, const struct stat& folder_st) {
  struct stat st;
  if (::stat("/proc/thread-self/fd", &st) == 0 && same_node(st, folder_st)) return true;
  return on_proc(folder) && thread_descriptor_folder(folder_st) && shares_descriptors(folder, folder_st);
}

// The descriptor number a name of the descriptor folder spells, as the
// system reads it there (decimal, no sign, no leading zero).
std::optional<int> descriptor_number(std::string_view name) {
  if (name.empty() || (name.size() > 1 && name[0] == '0')) return std::nullopt;
  int n = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (ec != std::errc() || end != name.data() + name.size() || n < 0) return std::nullopt;
  return n;
}

DescriptorAccess access_of(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return DescriptorAccess::Closed;
  if (flags & O_PATH) return DescriptorAccess::PathOnly;
  switch (flags & O_ACCMODE) {
    case O_RDONLY: return DescriptorAccess::ReadOnly;
    case O_WRONLY: return DescriptorAccess::WriteOnly;
    default: return DescriptorAccess::ReadWrite;
  }
}

Result<std::string> read_link_at(int folder, const std::string& name) {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlinkat(folder, name.c_str(), buf.data(), buf.size());
    if (n < 0) return fail(DbError::io(errno));
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

// A link's text, read from the folder `folder_text` names, as a name from
// where the chain began.
std::string joined(const std::string& folder_text, const std::string& text) {
  if (text.starts_with('/') || folder_text == ".") return text;
  return folder_text.ends_with('/') ? folder_text + text : folder_text + "/" + text;
}

std::string_view noun(Destination d) {
  switch (d) {
    case Destination::Nothing: return "nothing";
    case Destination::RegularFile: return "a regular file";
    case Destination::Folder: return "a folder";
    case Destination::Device: return "a device";
    case Destination::Fifo: return "a FIFO";
    case Destination::Socket: return "a socket";
    case Destination::Descriptor: return "a descriptor of this program";
    case Destination::ProcessLink: return "a link of /proc";
  }
  return "something else";
}

}  // namespace

Result<NameDestination> where_name_leads(const std::string& given) {
  if (given.empty()) return fail(DbError::io(ENOENT));
  NameDestination out;
  out.path = given;
  if (given.ends_with('/')) {
    // Only a folder can be named so.
    struct stat st;
    if (::stat(given.c_str(), &st) != 0) return fail(DbError::io(errno));
    if (!S_ISDIR(st.st_mode)) return fail(DbError::io(ENOTDIR));
    out.leads = Destination::Folder;
    return out;
  }
  Result<NameFolder> at = NameFolder::open(given);
  if (!at) {
    // The writer creates the folder, or says that it is missing.
    if (at.error().os_code() == ENOENT) return out;
    return fail(at.error());
  }
  return where_name_leads(*at);
}

Result<NameDestination> where_name_leads(const NameFolder& first) {
  NameDestination out;
  NameFolder at = first;  // the folder and the name in it looked at next
  auto ends_at = [&](Destination leads, bool in_folder = true) {
    out.leads = leads;
    out.path = at.path();
    if (in_folder) out.end = std::move(at);
    return out;
  };
  auto leads_through = [&](Destination leads) {
    out.leads = leads;
    out.path = first.path();
    return out;
  };
  for (int hops = 0;; ++hops) {
    const std::string& last = at.name();
    struct stat folder_st;
    if (::fstat(at.fd(), &folder_st) != 0) return fail(DbError::io(errno));
    if (own_descriptor_folder(at.fd(), folder_st)) {
      const std::optional<int> fd = descriptor_number(last);
      // No descriptor has such a name, and nothing can be made there.
      if (!fd) return ends_at(Destination::Nothing, false);
      out.descriptor = *fd;
      out.access = access_of(*fd);
      struct stat st;
      if (out.access != DescriptorAccess::Closed && ::fstat(*fd, &st) == 0) out.behind = destination_of(st.st_mode);
      return leads_through(Destination::Descriptor);
    }
    if (last == "." || last == "..") return ends_at(Destination::Folder, false);
    struct stat st;
    std::string text;  // the link's, when the name is one
    for (int reads = 1;; ++reads) {
      if (::fstatat(at.fd(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return ends_at(Destination::Nothing);
        return fail(DbError::io(errno));
      }
      if (!S_ISLNK(st.st_mode)) return ends_at(destination_of(st.st_mode));
      if (hops == 0) out.is_link = true;
      if (on_proc(at.fd())) {
        struct stat behind;
        if (::fstatat(at.fd(), last.c_str(), &behind, 0) == 0) out.behind = destination_of(behind.st_mode);
        return leads_through(Destination::ProcessLink);
      }
      Result<std::string> read = read_link_at(at.fd(), last);
      if (read) {
        text = std::move(*read);
        break;
      }
      // No link stands there by now: another process replaced or removed
      // it since the look. Looked at again, what stands there then counts.
      const int err = read.error().os_code();
      if (err != EINVAL && err != ENOENT) return fail(read.error());
      if (reads == kLinkReads) {
        return fail(DbError::io(at.path() + " changed under this call: the symbolic link there was replaced" +
                                " each of the " + std::to_string(kLinkReads) + " times it was read"));
      }
      if (hops == 0) out.is_link = false;
    }
    if (hops == kMaxLinks) return fail(DbError::io(ELOOP));
    if (text.empty()) return fail(DbError::io(ENOENT));
    const std::string spelled = joined(split_name(at.path()).first, text);
    if (text.ends_with('/')) {
      // Only a folder can be named so.
      if (::fstatat(at.fd(), text.c_str(), &st, 0) != 0) return fail(DbError::io(errno));
      if (!S_ISDIR(st.st_mode)) return fail(DbError::io(ENOTDIR));
      out.leads = Destination::Folder;
      out.path = spelled;
      return out;
    }
    Result<NameFolder> next = NameFolder::open_from(at.fd(), text, spelled);
    if (!next) {
      if (next.error().os_code() != ENOENT) return fail(next.error());
      out.leads = Destination::Nothing;
      out.path = spelled;
      return out;
    }
    at = std::move(*next);
  }
}

std::string own_descriptor_name(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool replaceable(const NameDestination& d) {
  return d.leads == Destination::Nothing || d.leads == Destination::RegularFile;
}

std::string describe(const NameDestination& d) {
  if (d.leads == Destination::ProcessLink) return std::string(noun(d.leads));
  std::string text = d.is_link ? "a symbolic link to " : "";
  if (d.leads == Destination::Descriptor) {
    text += "descriptor " + std::to_string(d.descriptor) + " of this program";
  } else {
    text += noun(d.leads);
  }
  return text;
}

}  // namespace morvid
