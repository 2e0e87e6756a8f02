#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/document_file.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/heap.h"
#include "platform/mapped_file.h"
#include "platform/name_destination.h"
#include "platform/name_folder.h"
#include "platform/regular_file.h"
#include "platform/replaceable_target.h"
#include "platform/replacing_file.h"
#include "platform/temp_name.h"
#include "platform/thread_id.h"

namespace morvid {
namespace {

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("morvid-platform-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

TEST_F(PlatformTest, PositionedIoGrowAndMap) {
  auto f = File::open(path("a"), OpenMode::CreateNew);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_at(8192, "xyz", 3));
  EXPECT_EQ(f->size().value(), 8195u);
  char buf[8] = {};
  EXPECT_EQ(f->read_at(8190, buf, 8).value(), 5u);  // short only at end of file
  EXPECT_EQ(std::string(buf + 2, 3), "xyz");
  ASSERT_TRUE(f->set_size(4096));
  ASSERT_TRUE(f->sync());
  auto m = MappedFile::map_whole(*f);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 4096u);
  EXPECT_EQ(m->data()[100], 0);
}

TEST_F(PlatformTest, CreateNewRefusesExistingFileAndMissingFileIsIoError) {
  ASSERT_TRUE(write_whole_file(path("a"), std::span<const uint8_t>()));
  auto again = File::open(path("a"), OpenMode::CreateNew);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().os_code(), EEXIST);
  auto missing = File::open(path("nope"), OpenMode::ReadOnly);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), DbError::Kind::Io);
  EXPECT_FALSE(path_exists(path("nope")).value());
  EXPECT_TRUE(path_exists(path("a")).value());
}

TEST_F(PlatformTest, OnlyARegularFileIsOpenedForReading) {
  ASSERT_TRUE(write_whole_file(path("data"), std::span(reinterpret_cast<const uint8_t*>("abc"), 3)));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);  // opening it to read would wait for a writer
  std::filesystem::create_symlink(path("data"), path("link"));
  std::filesystem::create_symlink(path("fifo"), path("fifo-link"));
  auto data = open_regular_file(path("link"));
  ASSERT_TRUE(data);
  char buf[4] = {};
  EXPECT_EQ(data->read_at(0, buf, 4).value(), 3u);
  EXPECT_EQ(std::string(buf), "abc");
  for (const std::string& other : {path("fifo"), path("fifo-link"), std::string("/dev/zero")}) {
    auto refused = open_regular_file(other);
    ASSERT_FALSE(refused) << other;
    EXPECT_EQ(refused.error().message(), "IO error: not a regular file") << other;
    EXPECT_EQ(open_failure_reason(refused.error()), "not a regular file");
  }
  for (const auto& [name, code] : {std::pair{dir_.string(), EISDIR}, std::pair{path("nope"), ENOENT}}) {
    auto failed = open_regular_file(name);
    ASSERT_FALSE(failed) << name;
    EXPECT_EQ(failed.error().os_code(), code) << name;
    EXPECT_EQ(open_failure_reason(failed.error()), std::strerror(code));
  }
}

// Everything a FIFO's reading end gets until the writer closes.
std::string read_to_end(const File& reader) {
  std::string got;
  char buf[4096];
  for (;;) {
    const size_t n = reader.read_next(buf, sizeof buf).value();
    if (n == 0) return got;
    got.append(buf, n);
  }
}

TEST_F(PlatformTest, AFifoReaderWaitsForItsFirstWriterAndEndsAtItsClose) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // Each writer connects only after the reader is open (and has found
  // nothing to read): late and silent, late and sending in pieces.
  for (const std::vector<std::string>& pieces : {std::vector<std::string>{}, std::vector<std::string>{"abc", "def"}}) {
    auto reader = File::open_stream(path("fifo"), StreamEnd::Read);
    ASSERT_TRUE(reader);
    std::thread writer([&] {
      sleep_ms(100);
      auto w = File::open_stream(path("fifo"), StreamEnd::Write);
      ASSERT_TRUE(w);
      for (const std::string& piece : pieces) {
        ASSERT_TRUE(w->write_next(piece));
        sleep_ms(50);
      }
    });
    const std::string got = read_to_end(*reader);
    writer.join();
    EXPECT_EQ(got, pieces.empty() ? "" : "abcdef");
  }
}

TEST_F(PlatformTest, AStreamDocumentWaitsForItsReaderOnlyAtTheCommit) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  const DocumentTarget target = resolve_document_target(path("fifo")).value();
  ASSERT_EQ(target.kind, DocumentKind::Stream);
  std::optional<File> reader;
  std::thread arriving([&] {
    sleep_ms(100);  // the document's open waits for it
    reader = File::open_stream(path("fifo"), StreamEnd::Read).value();
  });
  auto doc = DocumentFile::create(target);
  arriving.join();
  ASSERT_TRUE(doc);
  // Far more than the pipe holds, appended while nothing reads.
  std::string sent;
  for (int i = 0; sent.size() < (1u << 20); ++i) {
    const std::string piece = std::to_string(i) + std::string(static_cast<size_t>(i % 5000), 'a' + i % 26);
    ASSERT_TRUE(doc->append(piece));
    sent += piece;
  }
  std::string got;
  std::thread reading([&] { got = read_to_end(*reader); });
  EXPECT_TRUE(doc->commit());
  reading.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

// A stream is opened in the folder where the look found it, and only while
// it is still no file: a regular file or a link put at the FIFO's name since
// the look is neither written into nor followed.
TEST_F(PlatformTest, AStreamDocumentOpensOnlyWhatItsLookFound) {
  auto bytes = [](std::string_view s) { return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  ASSERT_TRUE(write_whole_file(path("kept"), bytes("kept")));
  for (const bool link : {false, true}) {
    const std::string name = path(link ? "now-a-link" : "now-a-file");
    ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
    const DocumentTarget where = resolve_document_target(name).value();
    ASSERT_EQ(where.kind, DocumentKind::Stream);
    std::filesystem::remove(name);
    if (link) {
      std::filesystem::create_symlink(path("kept"), name);
    } else {
      ASSERT_TRUE(write_whole_file(name, bytes("theirs")));
    }
    const Result<DocumentFile> doc = DocumentFile::create(where);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message(), "IO error: cannot write " + name + ": what stands there is " +
                                         (link ? "a symbolic link" : "a regular file") +
                                         " now, put there while the document was written, and it is left as it was");
    EXPECT_EQ(read_whole_file(name).value().size(), link ? 4u : 6u);
  }
  EXPECT_EQ(read_whole_file(path("kept")).value().size(), 4u);
}

TEST_F(PlatformTest, TwoHandlesInOneProcessExcludeEachOther) {
  auto a = File::open(path("lock"), OpenMode::CreateOrOpen);
  auto b = File::open(path("lock"), OpenMode::ReadWrite);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->lock(0, 1, LockWait::Fail));
  auto refused = b->lock(0, 1, LockWait::Fail);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code(), EAGAIN);
  EXPECT_TRUE(b->lock(1, 1, LockWait::Fail));  // another range is free

  // A waiting lock gets the range once the holder lets go.
  std::thread releaser([&] {
    sleep_ms(50);
    ASSERT_TRUE(a->unlock(0, 1));
  });
  const uint64_t start = monotonic_ns();
  EXPECT_TRUE(b->lock(0, 1, LockWait::Wait));
  EXPECT_GE(monotonic_ns() - start, 20'000'000u);
  releaser.join();

  a->close();  // closing one handle does not free the other's locks
  auto c = File::open(path("lock"), OpenMode::ReadWrite);
  EXPECT_FALSE(c->lock(0, 1, LockWait::Fail));
}

TEST_F(PlatformTest, ReplaceFileLeavesOldOrNewFile) {
  const std::string p = path("side.json");
  const std::string v1 = "{\"v\":1}", v2 = "{\"version\":2}";
  auto bytes = [](const std::string& s) { return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  ASSERT_TRUE(replace_file(p, bytes(v1), Durability::FileAndDirectory));
  ASSERT_TRUE(replace_file(p, bytes(v2), Durability::None));
  auto data = read_whole_file(p);
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->begin(), data->end()), v2);
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind

  // A replace that cannot write its temporary file leaves the old file whole.
  const std::string in_missing_dir = path("missing/side.json");
  EXPECT_FALSE(replace_file(in_missing_dir, bytes(v1), Durability::File));
  EXPECT_EQ(read_whole_file(p).value().size(), v2.size());

  // A replace whose last step fails removes its temporary file.
  {
    auto file = ReplacingFile::create(p);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->append("partial"));
    EXPECT_FALSE(file->commit([](const NameFolder&, const std::string&) -> Status { return fail(DbError::io(EIO)); }));
  }
  entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(read_whole_file(p).value().size(), v2.size());
}

// Whatever stands at the names a replace would take for its temporary file
// is neither followed nor written nor removed: the next free name is taken.
TEST_F(PlatformTest, ReplaceFileSkipsWhatStandsAtItsTemporaryNames) {
  const std::string p = path("manifest.json");
  const std::string outside = path("outside.txt");
  ASSERT_TRUE(write_whole_file(outside, std::span(reinterpret_cast<const uint8_t*>("kept"), 4)));
  // Names are numbered in turn: the next ones follow the one taken here.
  const std::string probe = path(temp_name_for("manifest.json").c_str());
  const size_t dot = probe.rfind('.');
  const uint64_t next = std::stoull(probe.substr(dot + 1)) + 1;
  auto name = [&](uint64_t n) { return probe.substr(0, dot + 1) + std::to_string(n); };
  std::filesystem::create_symlink(outside, name(next));
  ASSERT_EQ(::mkfifo(name(next + 1).c_str(), 0600), 0);
  std::filesystem::create_directory(name(next + 2));
  std::filesystem::create_symlink("/dev/null", name(next + 3));
  std::filesystem::create_symlink(path("nowhere"), name(next + 4));
  const std::string text = "{\"v\":3}";
  ASSERT_TRUE(replace_file(p, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), Durability::File));
  EXPECT_EQ(read_whole_file(p).value().size(), text.size());
  EXPECT_FALSE(std::filesystem::is_symlink(p));
  EXPECT_EQ(read_whole_file(outside).value().size(), 4u);
  EXPECT_TRUE(std::filesystem::is_symlink(name(next)));
  EXPECT_TRUE(std::filesystem::is_fifo(name(next + 1)));
  EXPECT_TRUE(std::filesystem::is_directory(name(next + 2)));
  EXPECT_FALSE(std::filesystem::exists(path("nowhere")));
}

// The rename's own look at the target, as when a FIFO, a folder or a device
// is put there after the first look: what was there is put back, the copy
// stays under its temporary name, and the refusal names the target.
TEST_F(PlatformTest, RenameOverReplaceableReplacesOnlyAFileOrALinkToOne) {
  auto copy_at = [&](const char* name) {
    const std::string p = path(name);
    EXPECT_TRUE(write_whole_file(p, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("new"), 3)));
    return p;
  };
  auto folder_of = [&](const char* name) { return NameFolder::open(path(name)).value(); };
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  std::filesystem::create_directories(path("folder") + "/sub");
  ASSERT_TRUE(write_whole_file(path("folder") + "/sub/f", std::span<const uint8_t>()));
  ASSERT_EQ(::symlink(path("folder").c_str(), path("to-folder").c_str()), 0);
  ASSERT_EQ(::symlink("fifo", path("to-fifo").c_str()), 0);
  struct Case {
    const char* target;
    const char* noun;
  } refused[] = {{"fifo", "a FIFO"},
                 {"folder", "a folder"},
                 {"to-folder", "a symbolic link to a folder"},
                 {"to-fifo", "a symbolic link to a FIFO"}};
  for (const Case& c : refused) {
    struct stat before, after;
    ASSERT_EQ(::lstat(path(c.target).c_str(), &before), 0);
    const std::string tmp = copy_at("tmp");
    Status st = rename_over_replaceable(folder_of(c.target), "tmp", "Backup");
    ASSERT_FALSE(st) << c.target;
    EXPECT_EQ(st.error().message(), "Invalid database path: Backup path '" + path(c.target) + "' is " + c.noun +
                                        ", not a regular file to replace");
    ASSERT_EQ(::lstat(path(c.target).c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << c.target;
    EXPECT_EQ(before.st_mode, after.st_mode) << c.target;
    EXPECT_EQ(read_whole_file(tmp).value().size(), 3u) << c.target;
    ::unlink(tmp.c_str());
  }
  EXPECT_TRUE(std::filesystem::exists(path("folder") + "/sub/f"));
  // A regular file, a link to one or to nothing (the link itself, not what
  // it leads to) and an empty name are replaced.
  ASSERT_TRUE(write_whole_file(path("old"), std::span<const uint8_t>()));
  ASSERT_TRUE(write_whole_file(path("kept"), std::span<const uint8_t>()));
  ASSERT_EQ(::symlink(path("kept").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::symlink(path("missing").c_str(), path("broken").c_str()), 0);
  for (const char* target : {"old", "link", "broken", "fresh"}) {
    const std::string tmp = copy_at("tmp");
    ASSERT_TRUE(rename_over_replaceable(folder_of(target), "tmp", "Backup")) << target;
    EXPECT_EQ(where_name_leads(path(target)).value().leads, Destination::RegularFile) << target;
    EXPECT_FALSE(std::filesystem::is_symlink(path(target))) << target;
    EXPECT_EQ(read_whole_file(path(target)).value().size(), 3u) << target;
    EXPECT_FALSE(std::filesystem::exists(tmp)) << target;
  }
  EXPECT_EQ(read_whole_file(path("kept")).value().size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(path("missing")));
}

// The rename that puts a copy in place, without overwrite, replaces nothing
// that came to stand at the target since the caller looked: a file or a link
// there is kept (EEXIST), anything else refused with its own reason, and the
// copy is removed either way. With overwrite a file is replaced.
TEST_F(PlatformTest, ACopyWithoutOverwriteKeepsWhatCameToTheTarget) {
  ASSERT_TRUE(write_whole_file(path("source"), std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("copy"), 4)));
  auto source = File::open(path("source"), OpenMode::ReadOnly);
  ASSERT_TRUE(source);
  ASSERT_TRUE(write_whole_file(path("file"), std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("theirs"), 6)));
  ASSERT_EQ(::symlink("file", path("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  auto entries = [&] {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = entries();
  for (const char* target : {"file", "link", "fifo"}) {
    struct stat was, now;
    ASSERT_EQ(::lstat(path(target).c_str(), &was), 0);
    Status st = replace_with_copy(source->fd(), NameFolder::open(path(target)).value(), "Backup", false);
    ASSERT_FALSE(st) << target;
    if (std::string_view(target) == "fifo") {
      EXPECT_EQ(st.error().message(),
                "Invalid database path: Backup path '" + path("fifo") + "' is a FIFO, not a regular file to replace");
    } else {
      EXPECT_EQ(st.error().os_code(), EEXIST) << target;
    }
    ASSERT_EQ(::lstat(path(target).c_str(), &now), 0);
    EXPECT_EQ(was.st_ino, now.st_ino) << target;
    EXPECT_EQ(entries(), before) << target;
  }
  EXPECT_EQ(read_whole_file(path("file")).value().size(), 6u);
  ASSERT_TRUE(replace_with_copy(source->fd(), NameFolder::open(path("fresh")).value(), "Backup", false));
  ASSERT_TRUE(replace_with_copy(source->fd(), NameFolder::open(path("file")).value(), "Backup", true));
  EXPECT_EQ(read_whole_file(path("fresh")).value().size(), 4u);
  EXPECT_EQ(read_whole_file(path("file")).value().size(), 4u);
}

// A writer opens the target's folder once and does everything there: when
// another process moves the folder's name away and puts a link to another
// folder in its place between the look and the rename, the copy still goes
// to the folder looked at, and the other folder (whose file of that name is
// a link to a folder) gains and loses nothing. The other way round, a
// folder opened through such a link is where the look is made, and its
// link is put back.
TEST_F(PlatformTest, AReplaceStaysInTheFolderItLookedInWhateverItsNameLeadsToLater) {
  std::filesystem::create_directories(path("W/d"));
  std::filesystem::create_directories(path("S"));
  std::filesystem::create_directories(path("F"));
  ASSERT_TRUE(
      write_whole_file(path("W/d/victim"), std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("old"), 3)));
  std::filesystem::create_symlink(path("F"), path("S/victim"));
  auto listing = [](const std::string& folder) {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  auto flip = [&](const char* real, const char* moved) {
    std::filesystem::rename(path(real), path(moved));
    std::filesystem::create_symlink(path("S"), path(real));
  };
  auto outside_untouched = [&] {
    EXPECT_EQ(listing(path("S")), std::vector<std::string>{"victim"});
    EXPECT_TRUE(std::filesystem::is_symlink(path("S/victim")));
    EXPECT_EQ(std::filesystem::read_symlink(path("S/victim")), path("F"));
    EXPECT_TRUE(listing(path("F")).empty());
  };
  auto text_of = [](const std::string& p) {
    const std::vector<uint8_t> bytes = read_whole_file(p).value();
    return std::string(bytes.begin(), bytes.end());
  };
  const std::string target = path("W/d/victim");

  // A backup's copy: the look and the exchange in the folder opened first.
  {
    NameFolder at = NameFolder::open(target).value();
    ReplacingFile copy = ReplacingFile::create(at).value();
    ASSERT_TRUE(copy.append("backup"));
    flip("W/d", "W/d1");
    const NameDestination there = where_name_leads(at).value();
    EXPECT_EQ(there.leads, Destination::RegularFile);
    EXPECT_EQ(there.path, target);
    ASSERT_TRUE(copy.commit([](const NameFolder& t, const std::string& temp) {
      return rename_over_replaceable(t, temp, "Backup");
    }));
    EXPECT_EQ(text_of(path("W/d1/victim")), "backup");
    EXPECT_EQ(listing(path("W/d1")), std::vector<std::string>{"victim"});
    outside_untouched();
  }
  // An export: resolved, then written and put in place after the flip.
  std::filesystem::remove(path("W/d"));
  std::filesystem::rename(path("W/d1"), path("W/d"));
  {
    DocumentTarget where = resolve_document_target(target).value();
    flip("W/d", "W/d2");
    DocumentFile doc = DocumentFile::create(where).value();
    ASSERT_TRUE(doc.append("export"));
    ASSERT_TRUE(doc.commit());
    EXPECT_EQ(text_of(path("W/d2/victim")), "export");
    EXPECT_EQ(listing(path("W/d2")), std::vector<std::string>{"victim"});
    outside_untouched();
  }
  // Opened through the link: the look there refuses, and the rename puts
  // the link back where the copy's own look came too late.
  {
    EXPECT_EQ(where_name_leads(target).value().leads, Destination::Folder);
    NameFolder at = NameFolder::open(target).value();
    std::filesystem::remove(path("W/d"));
    std::filesystem::rename(path("W/d2"), path("W/d"));
    Status refused = refuse_unreplaceable(at, "Backup");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Invalid database path: Backup path '" + target +
                  "' is a symbolic link to a folder, not a regular file to replace");
    {
      ReplacingFile copy = ReplacingFile::create(at).value();
      ASSERT_TRUE(copy.append("late"));
      EXPECT_FALSE(copy.commit([](const NameFolder& t, const std::string& temp) {
        return rename_over_replaceable(t, temp, "Backup");
      }));
    }
    EXPECT_EQ(text_of(target), "export");
    outside_untouched();
  }
  // A regular file swapped for a link to a folder after an export's look:
  // the link is put back and the export fails naming it.
  std::filesystem::create_symlink(path("F"), path("W/t_alt"));
  ASSERT_TRUE(write_whole_file(path("W/t"), std::span<const uint8_t>()));
  {
    DocumentFile doc = DocumentFile::create(resolve_document_target(path("W/t")).value()).value();
    ASSERT_TRUE(doc.append("export"));
    ASSERT_EQ(::renameat2(AT_FDCWD, path("W/t").c_str(), AT_FDCWD, path("W/t_alt").c_str(), RENAME_EXCHANGE), 0);
    Status committed = doc.commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message(), "IO error: cannot write " + path("W/t") +
                                               ": what stands there is a symbolic link to a folder now, put there "
                                               "while the document was written, and it is left as it was");
  }
  EXPECT_EQ(std::filesystem::read_symlink(path("W/t")), path("F"));
  EXPECT_EQ(listing(path("W")), (std::vector<std::string>{"d", "t", "t_alt"}));
  EXPECT_TRUE(listing(path("F")).empty());
}

TEST_F(PlatformTest, DirectoriesCreateAndRemoveRecursively) {
  ASSERT_TRUE(create_directories(path("x/y/z")));
  ASSERT_TRUE(create_directories(path("x/y/z")));
  ASSERT_TRUE(write_whole_file(path("x/y/z/f"), std::span<const uint8_t>()));
  ASSERT_TRUE(remove_all(path("x")));
  EXPECT_FALSE(path_exists(path("x")).value());
  EXPECT_TRUE(remove_all(path("x")));
}

// Making memory resident ahead never changes what it holds: written and
// unwritten pages of a heap block read the same afterwards, for ranges that
// start and end anywhere, cover no whole page, or reach past the block into
// memory freed since.
TEST(Heap, PopulatingPagesKeepsTheirContents) {
  struct Case {
    const char* name;
    size_t from;
    size_t length;
  };
  constexpr size_t kBytes = 1 << 20;
  const std::vector<Case> cases = {
      {"the whole block", 0, kBytes},
      {"unaligned ends", 4095, kBytes - 8000},
      {"less than a page", 100, 200},
      {"nothing", 5000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> block;
    block.reserve(kBytes);
    block.resize(kBytes / 2, 0xA5);  // the first half written, the rest reserved
    populate_pages(block.data() + c.from, c.length);
    for (size_t i = 0; i < block.size(); ++i) ASSERT_EQ(block[i], 0xA5) << i;
    block.resize(kBytes, 0x3C);
    for (size_t i = kBytes / 2; i < kBytes; ++i) ASSERT_EQ(block[i], 0x3C) << i;
  }
  // Memory given back already: advice about it is passed over.
  void* freed = ::mmap(nullptr, 64 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(freed, MAP_FAILED);
  ASSERT_EQ(::munmap(freed, 64 << 20), 0);
  populate_pages(freed, 64 << 20);
}

TEST(ThreadId, UniqueNeverReusedAndExitHooksRun) {
  const uint64_t mine = current_thread_id();
  EXPECT_EQ(current_thread_id(), mine);
  uint64_t first = 0, second = 0, hooked = 0, cancelled_ran = 0;
  std::thread([&] {
    first = current_thread_id();
    add_thread_exit_hook([&](uint64_t id) { hooked = id; });
    uint64_t h = add_thread_exit_hook([&](uint64_t) { cancelled_ran = 1; });
    cancel_thread_exit_hook(h);
  }).join();
  std::thread([&] { second = current_thread_id(); }).join();
  EXPECT_NE(first, mine);
  EXPECT_NE(second, first);
  EXPECT_EQ(hooked, first);
  EXPECT_EQ(cancelled_ran, 0u);
}

TEST(Clock, WallAndMonotonic) {
  EXPECT_GT(wall_clock_ms(), 1'600'000'000'000ull);
  EXPECT_NEAR(static_cast<double>(wall_clock_ns() / 1'000'000ull), static_cast<double>(wall_clock_ms()), 1000.0);
  const uint64_t a = monotonic_ns();
  sleep_ms(2);
  EXPECT_GE(monotonic_ns() - a, 2'000'000u);
}

}  // namespace
}  // namespace morvid
