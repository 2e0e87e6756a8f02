/*
 * Tests where_name_leads, which follows a name as the system would and reports what stands at its
 * end. That can be nothing, a file, a folder, a fifo, a socket, a device, one of this process's
 * descriptors with its access and what lies behind it, or a link of /proc. A fixture gives each
 * test a fresh folder and keeps the descriptors it opens until teardown. The answers are checked
 * against fixed cases, against replaceable and describe, from threads with shared and unshared
 * descriptor tables, and against stat on random trees of links.
 */
#include "platform/name_destination.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace morvid {
namespace {

class NameDestinationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name in the folder name keep concurrent runs and different tests apart.
    dir_ = (std::filesystem::temp_directory_path() /
            ("morvid-names-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    // Removing first clears anything left by an earlier run with the same pid and test name.
    std::filesystem::remove_all(dir_);
    // Every test relies on folder and folder/sub existing.
    std::filesystem::create_directories(dir_ + "/folder/sub");
  }
  void TearDown() override {
    // Descriptors are closed before their folder is removed.
    for (int fd : fds_) ::close(fd);
    std::filesystem::remove_all(dir_);
  }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  void file(const std::string& name) {
    // The file is created empty, or emptied if it already exists.
    const int fd = ::open(at(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // The link's text is stored as given. A relative text is resolved from the link's own folder.
  void link(const std::string& name, const std::string& to) { ASSERT_EQ(::symlink(to.c_str(), at(name).c_str()), 0); }
  int keep(int fd) {
    // EXPECT rather than ASSERT, so the descriptor is still returned and recorded when the open
    // failed.
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }

  std::string dir_;
  std::vector<int> fds_;
};

// What each spelling leads to: the text is never judged, only where the
// system goes with it.
TEST_F(NameDestinationTest, EachNameLeadsWhereTheSystemGoes) {
  file("file");
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  const int sock = keep(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = at("sock");
  // The path must fit in sun_path. The copy writes no terminator, but addr was zeroed, so one
  // follows the path.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  sock_path.copy(addr.sun_path, sock_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Two descriptors open the same file with different access, so the cases can tell ReadOnly from
  // WriteOnly.
  const int ro = keep(::open(at("file").c_str(), O_RDONLY | O_CLOEXEC));
  const int wo = keep(::open(at("file").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  keep(pipe_ends[0]);
  const int pw = keep(pipe_ends[1]);
  // An O_PATH descriptor of the folder is expected to report PathOnly access.
  const int op = keep(::open(dir_.c_str(), O_PATH | O_CLOEXEC));
  const std::string r = std::to_string(ro), w = std::to_string(wo);
  link("rel", "file");
  link("abs", at("file"));
  link("chain", "rel");
  link("broken", "missing");
  link("to-folder", "folder");
  link("dotted", "./folder/../file");
  link("folder/sub/up", "../../file");
  link("dlink", dir_);
  // loop1 and loop2 name each other, so following either fails with ELOOP.
  link("loop1", "loop2");
  link("loop2", "loop1");
  link("to-fd", "/dev/fd/./" + w);
  link("to-fd-rel", "../../proc/self/fd//" + r);  // from a folder two below the root
  link("to-pipe", "/proc/self/fd/" + std::to_string(pw));
  link("to-fd-folder", "/dev/fd");
  const std::string pid = std::to_string(::getpid());

  using D = Destination;
  using A = DescriptorAccess;
  // An empty path means the name itself. The expected paths are not normalised: a link's text is
  // joined to the link's folder as written, so dotted leads to at("./folder/../file") and
  // dlink/rel keeps its dlink prefix. /dev/fd resolves to /proc/self/fd. A closed descriptor
  // number still leads to Descriptor, with Closed access.
  struct Case {
    std::string name;
    D leads;
    std::string path;  // expected path; empty: the name itself
    bool is_link = false;
    int descriptor = -1;
    A access = A::Closed;
    D behind = D::Nothing;
  } cases[] = {
      {at("file"), D::RegularFile},
      {at("none"), D::Nothing},
      {at("nofolder/x"), D::Nothing},
      {at("folder"), D::Folder},
      {at("folder/"), D::Folder},
      {at("folder/.."), D::Folder},
      {at("fifo"), D::Fifo},
      {at("sock"), D::Socket},
      {"/dev/null", D::Device},
      {at("rel"), D::RegularFile, at("file"), true},
      {at("abs"), D::RegularFile, at("file"), true},
      {at("chain"), D::RegularFile, at("file"), true},
      {at("broken"), D::Nothing, at("missing"), true},
      {at("to-folder"), D::Folder, at("folder"), true},
      {at("dotted"), D::RegularFile, at("./folder/../file"), true},
      {at("folder/sub/up"), D::RegularFile, at("folder/sub/../../file"), true},
      {at("dlink/file"), D::RegularFile},
      {at("dlink/rel"), D::RegularFile, at("dlink/file"), true},
      {at("folder/./../file"), D::RegularFile},
      {"/dev/fd/" + r, D::Descriptor, "", false, ro, A::ReadOnly, D::RegularFile},
      {"/dev/fd/./" + r, D::Descriptor, "", false, ro, A::ReadOnly, D::RegularFile},
      {"/dev//fd/" + r, D::Descriptor, "", false, ro, A::ReadOnly, D::RegularFile},
      {"//dev/fd/" + w, D::Descriptor, "", false, wo, A::WriteOnly, D::RegularFile},
      {"/proc/self/fd//" + w, D::Descriptor, "", false, wo, A::WriteOnly, D::RegularFile},
      {"/proc/self/./fd/" + w, D::Descriptor, "", false, wo, A::WriteOnly, D::RegularFile},
      {"/proc/" + pid + "/fd/" + w, D::Descriptor, "", false, wo, A::WriteOnly, D::RegularFile},
      {"/proc/thread-self/fd/" + w, D::Descriptor, "", false, wo, A::WriteOnly, D::RegularFile},
      {"/proc/self/fd/" + std::to_string(op), D::Descriptor, "", false, op, A::PathOnly, D::Folder},
      {"/proc/self/fd/999999", D::Descriptor, "", false, 999999, A::Closed},
      {at("to-fd"), D::Descriptor, "", true, wo, A::WriteOnly, D::RegularFile},
      {at("to-pipe"), D::Descriptor, "", true, pw, A::WriteOnly, D::Fifo},
      {"/proc/self/fd/x", D::Nothing},
      {"/proc/self/fd/0" + w, D::Nothing},  // no descriptor is spelled with a leading zero
      {"/proc/self/fd", D::Folder},
      {"/proc/self/fd/", D::Folder},
      {"/dev/fd", D::Folder, "/proc/self/fd", true},
      {at("to-fd-folder"), D::Folder, "/proc/self/fd", true},
      {"/proc/self/exe", D::ProcessLink, "", true, -1, A::Closed, D::RegularFile},
      {"/proc/self/cwd", D::ProcessLink, "", true, -1, A::Closed, D::Folder},
  };
  for (const Case& c : cases) {
    const Result<NameDestination> d = where_name_leads(c.name);
    ASSERT_TRUE(d) << c.name << ": " << d.error().message();
    EXPECT_EQ(d->leads, c.leads) << c.name;
    // When a case leaves path empty, the answer's path must be the given name exactly.
    EXPECT_EQ(d->path, c.path.empty() ? c.name : c.path) << c.name;
    EXPECT_EQ(d->is_link, c.is_link) << c.name;
    EXPECT_EQ(d->descriptor, c.descriptor) << c.name;
    EXPECT_EQ(d->access, c.access) << c.name;
    EXPECT_EQ(d->behind, c.behind) << c.name;
  }

  // From a folder two below the root, "../../proc" is /proc.
  std::filesystem::path two_below = std::filesystem::path(dir_);
  if (std::distance(two_below.begin(), two_below.end()) == 3) {  // "/", "tmp", "morvid-names-..."
    const Result<NameDestination> d = where_name_leads(at("to-fd-rel"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->leads, D::Descriptor);
    EXPECT_EQ(d->descriptor, ro);
  }

  struct Failure {
    std::string name;
    int code;
  } failures[] = {{at("file/x"), ENOTDIR}, {at("file/"), ENOTDIR}, {at("loop1"), ELOOP}, {"", ENOENT}};
  for (const Failure& f : failures) {
    const Result<NameDestination> d = where_name_leads(f.name);
    ASSERT_FALSE(d) << f.name;
    EXPECT_EQ(d.error().os_code(), f.code) << f.name;
  }
}

// Only nothing, a regular file, or a link ending at either is replaceable. A link to a descriptor
// is not, whatever the descriptor holds.
TEST_F(NameDestinationTest, OnlyNothingAFileOrALinkToEitherIsReplaceable) {
  file("file");
  link("to-file", "file");
  link("broken", "missing");
  link("to-folder", "folder");
  link("to-fd", "/dev/fd/0");
  struct Case {
    std::string name;
    bool replaceable;
    std::string words;
  } cases[] = {
      {at("file"), true, "a regular file"},
      {at("none"), true, "nothing"},
      {at("to-file"), true, "a symbolic link to a regular file"},
      {at("broken"), true, "a symbolic link to nothing"},
      {at("folder"), false, "a folder"},
      {at("to-folder"), false, "a symbolic link to a folder"},
      {at("to-fd"), false, "a symbolic link to descriptor 0 of this program"},
      {"/dev/fd/0", false, "descriptor 0 of this program"},
      {"/dev/null", false, "a device"},
      {"/proc/self/exe", false, "a link of /proc"},
  };
  for (const Case& c : cases) {
    const NameDestination d = where_name_leads(c.name).value();
    EXPECT_EQ(replaceable(d), c.replaceable) << c.name;
    EXPECT_EQ(describe(d), c.words) << c.name;
  }
}

// Threads of one process share its descriptors, so the descriptor folder of
// any of them (/proc/<pid>/task/<tid>/fd), reached from any thread, is the
// caller's own. A thread that unshared its descriptors has a table of its
// own: seen from elsewhere, its folder's names are links of /proc like
// another process's, and the descriptor the caller holds under the same
// number is not what they name.
TEST_F(NameDestinationTest, TheDescriptorFolderOfAThreadSharingDescriptorsIsOwn) {
  // mine is opened on the main thread and is then looked up from others.
  const int mine = keep(::open(at("mine").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  const std::string pid = std::to_string(::getpid());
  const std::string main_tid = std::to_string(::gettid());
  auto expect_own = [&](const std::string& name, int fd) {
    const Result<NameDestination> d = where_name_leads(name);
    ASSERT_TRUE(d) << name;
    EXPECT_EQ(d->leads, Destination::Descriptor) << name;
    EXPECT_EQ(d->descriptor, fd) << name;
    EXPECT_EQ(d->access, DescriptorAccess::WriteOnly) << name;
  };
  std::thread([&] {
    // Every spelling of a descriptor folder, including the main thread's task folder, reaches mine
    // from a second thread, because the threads share one table.
    for (const std::string& folder :
         {"/proc/self/task/" + main_tid + "/fd/", "/proc/" + pid + "/task/" + main_tid + "/fd/",
          std::string("/proc/self/fd/"), std::string("/proc/thread-self/fd/")}) {
      expect_own(folder + std::to_string(mine), mine);
    }
  }).join();

  // Another thread, alive while the first looks into its folder; one of
  // them unshares its descriptors first and opens a file of its own.
  for (const bool unshared : {false, true}) {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false, done = false;
    pid_t tid = 0;
    int theirs = -1;
    std::thread other([&] {
      // unshare(CLONE_FILES) gives this thread a table of its own, and theirs is opened only in
      // it. If unshare fails, theirs stays -1 and that check is skipped.
      if (unshared && ::unshare(CLONE_FILES) == 0) {
        theirs = ::open(at("theirs").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      }
      // The thread publishes its tid under the lock and then waits for done, so its task folder
      // stays alive while the main thread looks into it.
      std::unique_lock lock(m);
      tid = ::gettid();
      ready = true;
      cv.notify_all();
      cv.wait(lock, [&] { return done; });
      if (theirs >= 0) ::close(theirs);
    });
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return ready; });
    }
    const std::string folder = "/proc/self/task/" + std::to_string(tid) + "/fd/";
    if (!unshared) {
      expect_own(folder + std::to_string(mine), mine);
    } else if (theirs >= 0) {  // where the system lets a thread unshare them
      // theirs is a number in the other table, so it is a link of /proc that leads to the file
      // theirs, not to whatever the caller holds under that number.
      const NameDestination d = where_name_leads(folder + std::to_string(theirs)).value();
      EXPECT_EQ(d.leads, Destination::ProcessLink);
      EXPECT_EQ(d.behind, Destination::RegularFile);
    }
    {
      std::lock_guard lock(m);
      // Setting done releases the other thread, which then closes its file and exits before the
      // join.
      done = true;
    }
    cv.notify_all();
    other.join();
  }
}

// Random trees of links, relative and absolute, to files, folders, missing
// names, descriptors and one another, named with random spellings ("./",
// "//", "x/.."): the system itself is the model. Whatever the function says
// a name leads to, opening the name reaches the same thing: the same file
// or folder (its `path` too), no file at all where it says nothing stands,
// and the very file of the descriptor it names.
TEST_F(NameDestinationTest, RandomChainsAgreeWithTheSystem) {
  // The fixed seed makes a failing tree reproducible.
  std::mt19937 rng(20240589);
  // Links of the descriptor kind all point to this one file, so an answer of Descriptor must name
  // fd.
  const int fd = keep(::open((dir_ + "/fdfile").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  struct stat fd_st;
  ASSERT_EQ(::fstat(fd, &fd_st), 0);
  // folders grows as rounds create folders. pick is only called on a non-empty vector, since names
  // is checked for emptiness first.
  std::vector<std::string> folders = {"", "folder/", "folder/sub/"};
  std::vector<std::string> names;  // relative to dir_
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  // Each part may get a leading "./", the first part may get "folder/../", and parts are joined
  // with "/" or "//". For example, "folder/n3" can become "folder/../folder/./n3". The
  // "folder/../" detour resolves because each spelling is placed under dir_, or after "../" steps
  // that climb back to dir_, where folder exists.
  auto spell = [&](std::string rel) {
    // Random detours that lead to the same place.
    std::string out;
    size_t start = 0;
    // The condition uses <= so that a trailing empty part is still emitted. The loop ends when no
    // slash is left.
    while (start <= rel.size()) {
      const size_t slash = rel.find('/', start);
      const std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      switch (rng() % 4) {
        case 0: out += "./"; break;
        case 1:
          if (start == 0) out += "folder/../";
          break;
        default: break;
      }
      out += part;
      if (slash == std::string::npos) break;
      out += rng() % 3 == 0 ? "//" : "/";
      start = slash + 1;
    }
    return out;
  };
  for (int round = 0; round < 300; ++round) {
    const std::string name = pick(folders) + "n" + std::to_string(round);
    // Kind 0 makes a file, kind 1 on every fifth round makes a folder, and everything else makes a
    // link.
    const int kind = static_cast<int>(rng() % 7);
    if (kind == 0) {
      file(name);
    } else if (kind == 1 && round % 5 == 0) {
      std::filesystem::create_directories(at(name));
      folders.push_back(name + "/");
    } else {
      std::string to;
      switch (rng() % 5) {
        // Links name only earlier names, so chains can grow long but not circular.
        case 0: to = names.empty() ? "missing" : pick(names); break;
        case 1: to = "/dev/fd/" + std::to_string(fd); break;
        case 2: to = "/proc/self/fd/" + std::to_string(fd); break;
        // A name in a folder where nothing was made leads to Nothing.
        case 3: to = pick(folders) + "absent" + std::to_string(round); break;
        default: to = names.empty() ? "folder" : pick(names); break;
      }
      std::string text;
      if (to.starts_with('/')) {
        text = to;
      } else if (rng() % 2) {
        text = at(spell(to));
      } else {
        // Relative to the link's own folder.
        const size_t depth = static_cast<size_t>(std::count(name.begin(), name.end(), '/'));
        for (size_t i = 0; i < depth; ++i) text += "../";
        text += spell(to);
      }
      link(name, text);
    }
    names.push_back(name);
  }
  for (const std::string& name : names) {
    for (int spelling = 0; spelling < 3; ++spelling) {
      // Spelling 0 is the plain name, and the other two add random detours. All three must agree
      // with the system.
      const std::string given = spelling == 0 ? at(name) : at(spell(name));
      const Result<NameDestination> d = where_name_leads(given);
      struct stat st;
      // stat follows links as opening does, so it is the model answer for the name.
      const bool there = ::stat(given.c_str(), &st) == 0;
      const int err = there ? 0 : errno;
      // The only failure accepted is ELOOP from a chain that is too long, and then stat must fail
      // the same way.
      if (!d) {
        EXPECT_EQ(d.error().os_code(), ELOOP) << given;
        EXPECT_EQ(err, ELOOP) << given;
        continue;
      }
      switch (d->leads) {
        case Destination::Descriptor:
          EXPECT_EQ(d->descriptor, fd) << given;
          ASSERT_TRUE(there) << given;
          // The name reaches the very file of the descriptor: the same device and inode.
          EXPECT_TRUE(st.st_dev == fd_st.st_dev && st.st_ino == fd_st.st_ino) << given;
          break;
        case Destination::Nothing: {
          EXPECT_FALSE(there) << given;
          // A file made at the name in the folder the answer holds (never
          // through a link there) is what the name then leads to.
          ASSERT_TRUE(d->end.is_open()) << given;
          EXPECT_EQ(d->end.path(), d->path) << given;
          // O_EXCL with O_NOFOLLOW fails if anything stands at that name, even a link, so success
          // shows that the answer's folder and name are truly empty.
          const int made = ::openat(d->end.fd(), d->end.name().c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
          if (made < 0) {
            ADD_FAILURE() << given << " -> " << d->path << ": " << errno;
            break;
          }
          struct stat made_st, now;
          ::fstat(made, &made_st);
          ::close(made);
          EXPECT_EQ(::stat(given.c_str(), &now), 0) << given;
          EXPECT_TRUE(now.st_ino == made_st.st_ino) << given << " -> " << d->path;
          ::unlink(d->path.c_str());
          break;
        }
        case Destination::RegularFile:
        case Destination::Folder: {
          ASSERT_TRUE(there) << given;
          // The kind in the answer agrees with what stat found.
          EXPECT_EQ(S_ISDIR(st.st_mode), d->leads == Destination::Folder) << given;
          struct stat at_path;
          ASSERT_EQ(::stat(d->path.c_str(), &at_path), 0) << d->path;
          EXPECT_TRUE(at_path.st_dev == st.st_dev && at_path.st_ino == st.st_ino) << given << " -> " << d->path;
          if (d->leads == Destination::RegularFile) {
            // The file itself stands at the name in the folder the answer holds.
            struct stat in_folder;
            ASSERT_TRUE(d->end.is_open()) << given;
            // AT_SYMLINK_NOFOLLOW checks that the end name is the file itself, not another link to
            // it.
            ASSERT_EQ(::fstatat(d->end.fd(), d->end.name().c_str(), &in_folder, AT_SYMLINK_NOFOLLOW), 0) << given;
            EXPECT_TRUE(in_folder.st_dev == st.st_dev && in_folder.st_ino == st.st_ino) << given;
          }
          break;
        }
        // Only descriptors, nothing, files and folders are expected from these trees.
        default: ADD_FAILURE() << given << " leads to " << static_cast<int>(d->leads);
      }
    }
  }
}

}  // namespace
}  // namespace morvid
