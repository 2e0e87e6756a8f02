#include "platform/name_destination.h"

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

// An open folder, closed with its owner.
class FolderHandle {
 public:
  FolderHandle() = default;
  explicit FolderHandle(int fd) : fd_(fd) {}
  FolderHandle(FolderHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderHandle& operator=(FolderHandle&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~FolderHandle() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  // Where names relative to this folder start from: the working folder
  // while none is open.
  int base() const { return fd_ >= 0 ? fd_ : AT_FDCWD; }

 private:
  int fd_ = -1;
};

Destination destination_of(mode_t mode) {
  if (S_ISREG(mode)) return Destination::RegularFile;
  if (S_ISDIR(mode)) return Destination::Folder;
  if (S_ISFIFO(mode)) return Destination::Fifo;
  if (S_ISSOCK(mode)) return Destination::Socket;
  return Destination::Device;
}

bool same_node(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the open folder is this process's own descriptor folder, by its
// identity: /proc/self/fd, or the calling thread's (which shares it unless
// the thread unshared its descriptors).
bool own_descriptor_folder(const struct stat& folder) {
  for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
    struct stat st;
    if (::stat(own, &st) == 0 && same_node(st, folder)) return true;
  }
  return false;
}

bool on_proc(int folder) {
  struct statfs fs;
  return ::fstatfs(folder, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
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

// A name cut into its folder and its last part: "a/b" into "a" and "b",
// "/b" into "/" and "b", "b" into "." and "b".
std::pair<std::string, std::string> split_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;  // "a//b": the folder is "a"
  return {end == 0 ? path.substr(0, slash + 1) : path.substr(0, end), path.substr(slash + 1)};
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
  std::string name = given;     // what is resolved next, from `from`
  std::string spelled = given;  // the same name as seen from where the chain began
  FolderHandle from;            // the folder of the link whose relative text `name` is
  auto ends_at = [&](Destination leads) {
    out.leads = leads;
    out.path = std::move(spelled);
    return out;
  };
  for (int hops = 0;; ++hops) {
    if (name.ends_with('/')) {
      // Only a folder can be named so.
      struct stat st;
      if (::fstatat(from.base(), name.c_str(), &st, 0) != 0) return fail(DbError::io(errno));
      if (!S_ISDIR(st.st_mode)) return fail(DbError::io(ENOTDIR));
      return ends_at(Destination::Folder);
    }
    auto [folder_text, last] = split_name(name);
    const int start = name.starts_with('/') ? AT_FDCWD : from.base();
    FolderHandle folder(::openat(start, folder_text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd() < 0) {
      // The writer creates the folder, or says that it is missing.
      if (errno == ENOENT) return ends_at(Destination::Nothing);
      return fail(DbError::io(errno));
    }
    struct stat folder_st;
    if (::fstat(folder.fd(), &folder_st) != 0) return fail(DbError::io(errno));
    if (own_descriptor_folder(folder_st)) {
      const std::optional<int> fd = descriptor_number(last);
      // No descriptor has such a name, and nothing can be made there.
      if (!fd) return ends_at(Destination::Nothing);
      out.leads = Destination::Descriptor;
      out.path = given;
      out.descriptor = *fd;
      out.access = access_of(*fd);
      struct stat st;
      if (out.access != DescriptorAccess::Closed && ::fstat(*fd, &st) == 0) out.behind = destination_of(st.st_mode);
      return out;
    }
    if (last == "." || last == "..") return ends_at(Destination::Folder);
    struct stat st;
    if (::fstatat(folder.fd(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return ends_at(Destination::Nothing);
      return fail(DbError::io(errno));
    }
    if (!S_ISLNK(st.st_mode)) return ends_at(destination_of(st.st_mode));
    if (hops == 0) out.is_link = true;
    if (on_proc(folder.fd())) {
      out.leads = Destination::ProcessLink;
      out.path = given;
      struct stat behind;
      if (::fstatat(folder.fd(), last.c_str(), &behind, 0) == 0) out.behind = destination_of(behind.st_mode);
      return out;
    }
    if (hops == kMaxLinks) return fail(DbError::io(ELOOP));
    std::string text = MORVID_TRY(read_link_at(folder.fd(), last));
    if (text.empty()) return fail(DbError::io(ENOENT));
    spelled = joined(split_name(spelled).first, text);
    if (text.starts_with('/')) {
      from.reset();
    } else {
      from = std::move(folder);
    }
    name = std::move(text);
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
