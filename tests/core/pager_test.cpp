/*
 * Tests Pager, the page-sized layer over a File. Each case builds a fresh database file through
 * make, optionally pre-sized to a page count, then checks reads, writes, allocation, snapshot
 * writes and mapped views against the file's size and contents. Reads past the end give zero pages
 * without growing the file, while writes and allocations grow it with zero pages. The lock byte
 * page, whose number depends on the page size, is refused by every write checked here and skipped
 * by allocation. Errors are compared by their exact message text, so changing a message breaks
 * these cases.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/pager.h"
#include "storage_test_support.h"

namespace morvid {
namespace {

class PagerTest : public TempDirTest {
 protected:
  // Opens path("db") with CreateNew, so a case that calls make twice must remove the file first,
  // as the lock-page and allocation cases do. A nonzero pages count sizes the file to pages *
  // page_size bytes before the pager opens it.
  Pager make(uint64_t page_size, uint64_t pages = 0) {
    File f = File::open(path("db"), OpenMode::CreateNew).value();
    if (pages) {
      EXPECT_TRUE(f.set_size(pages * page_size));
    }
    return Pager::open(std::move(f), page_size).value();
  }
  static Bytes page_of(uint64_t size, uint8_t fill) { return Bytes(size, fill); }
};

TEST_F(PagerTest, ReadPastEndIsZerosAndLeavesTheFileAlone) {
  Pager p = make(4096, 2);
  auto page = p.read_page(7);
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, Bytes(4096, 0));
  EXPECT_EQ(p.file().size().value(), 2u * 4096);
}

TEST_F(PagerTest, WritePastEndGrowsTheFileWithZeroPages) {
  Pager p = make(4096, 3);
  ASSERT_TRUE(p.write_page(10, page_of(4096, 0xAB)));
  // Writing page 10 of a 3-page file sets the size to (10 + 1) * 4096 bytes, so pages 3 through 9
  // come into being as zeros.
  EXPECT_EQ(p.file().size().value(), 11u * 4096);
  EXPECT_EQ(p.page_count(), 11u);
  for (uint32_t n = 3; n < 10; ++n) EXPECT_EQ(p.read_page(n).value(), Bytes(4096, 0)) << n;
  EXPECT_EQ(p.read_page(10).value(), page_of(4096, 0xAB));
}

TEST_F(PagerTest, RefusesWrongSizedPagesAndEmptyAllocations) {
  Pager p = make(4096, 1);
  auto short_page = p.write_page(0, Bytes(4095, 0));
  ASSERT_FALSE(short_page);
  EXPECT_EQ(short_page.error().message(), "Internal error: Page data must be exactly 4096 bytes, got 4095");
  const Bytes whole(4096, 1), part(4095, 1);
  const ByteSpan uneven[] = {whole, part};
  auto short_in_run = p.write_pages(1, uneven);
  ASSERT_FALSE(short_in_run);
  EXPECT_EQ(short_in_run.error().message(), "Internal error: Page data must be exactly 4096 bytes, got 4095");
  auto empty_run = p.write_pages(1, std::span<const ByteSpan>{});
  ASSERT_FALSE(empty_run);
  EXPECT_EQ(empty_run.error().message(), "Internal error: Page run must hold at least one page");
  EXPECT_EQ(p.read_page(1).value(), Bytes(4096, 0));  // nothing of a refused run was written
  auto none = p.allocate_pages(0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Internal error: Must allocate at least 1 page");
}

TEST_F(PagerTest, LockBytePageIsNeverWritten) {
  struct Case {
    uint64_t page_size;
    uint32_t lock_page;
  };
  // Both cases put the lock page at the same byte offset: 262144 * 4096 = 16384 * 65536 = 2^30.
  for (Case c : {Case{4096, 262144}, Case{65536, 16384}}) {
    std::filesystem::remove(path("db"));
    Pager p = make(c.page_size);
    EXPECT_EQ(lock_page_range(c.page_size).first, c.lock_page);
    EXPECT_EQ(lock_page_range(c.page_size).end, c.lock_page + 1);
    auto r = p.write_page(c.lock_page, page_of(c.page_size, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Internal error: Cannot write to lock byte page range (page " + std::to_string(c.lock_page) + ")");
    EXPECT_TRUE(p.write_page(c.lock_page - 1, page_of(c.page_size, 2)));
    EXPECT_TRUE(p.write_page(c.lock_page + 1, page_of(c.page_size, 3)));
    EXPECT_EQ(p.read_page(c.lock_page).value(), Bytes(c.page_size, 0));
    // A run of pages held apart that reaches the lock page writes none of them.
    const Bytes four = page_of(c.page_size, 4), five = page_of(c.page_size, 5);
    const ByteSpan run[] = {four, five};
    // This run covers lock_page - 1 and lock_page, so the refusal must come before its first page
    // is written; the next check shows page lock_page - 1 still holds fill 2.
    EXPECT_FALSE(p.write_pages(c.lock_page - 1, run));
    EXPECT_EQ(p.read_page(c.lock_page - 1).value(), page_of(c.page_size, 2));
    ASSERT_TRUE(p.write_pages(c.lock_page + 1, run));
    EXPECT_EQ(p.read_page(c.lock_page + 1).value(), four);
    EXPECT_EQ(p.read_page(c.lock_page + 2).value(), five);
  }
}

TEST_F(PagerTest, AllocationSkipsTheLockBytePage) {
  Pager p = make(4096, 262140);
  // Ten pages from the end at 262140 would cover 262144, so the run starts past the lock page at
  // 262145 and ends at 262154, and the file grows to 262155 pages.
  EXPECT_EQ(p.allocate_pages(10).value(), 262145u);
  EXPECT_EQ(p.file().size().value(), 262155u * 4096);
  Pager q = (std::filesystem::remove(path("db")), make(4096, 5));
  EXPECT_EQ(q.allocate_pages(3).value(), 5u);
  EXPECT_EQ(q.page_count(), 8u);
}

TEST_F(PagerTest, SnapshotPagesAtAnyStartPage) {
  Pager p = make(4096, 2);
  Bytes data(10000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  ASSERT_TRUE(p.write_snapshot_pages(5, data));
  // The 10000 bytes need ceil(10000 / 4096) = 3 pages, written at 5 through 7, so the count
  // reaches 8 though the file held only 2.
  EXPECT_EQ(p.page_count(), 8u);
  Bytes back;
  for (uint32_t n = 5; n < 8; ++n) {
    Bytes page = p.read_page(n).value();
    back.insert(back.end(), page.begin(), page.end());
  }
  EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
  EXPECT_EQ(Bytes(back.begin() + 10000, back.end()), Bytes(3 * 4096 - 10000, 0));  // 1,808 data bytes in the last page

  // A second snapshot beside the first leaves the first untouched.
  ASSERT_TRUE(p.write_snapshot_pages(8, Bytes(4096, 0xEE)));
  EXPECT_EQ(p.read_page(5).value()[0], data[0]);
}

// Pieces of any size, larger than the staging buffer or a few bytes, land as
// one buffer would; a copy reproduces the run; pieces that do not add up to
// the announced size are refused.
TEST_F(PagerTest, SnapshotPagesFromPiecesAndCopies) {
  Pager p = make(4096, 2);
  Bytes data((9 << 20) + 1234);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 4096);
  // The cuts give pieces of 1, 4094, 2 and 95903 bytes, one of over 5 MiB and the remainder, so
  // pieces end mid-page and also span many pages.
  const size_t cuts[] = {0, 1, 4095, 4097, 100000, (5 << 20) + 7, data.size()};
  ASSERT_TRUE(p.write_snapshot_pages(3, data.size(), [&](const Pager::PieceSink& sink) -> Status {
    for (size_t k = 1; k < std::size(cuts); ++k) MORVID_TRY(sink(ByteSpan(data).subspan(cuts[k - 1], cuts[k] - cuts[k - 1])));
    return {};
  }));
  // Rounds up: 9 MiB is exactly 2304 pages, and the extra 1234 bytes need a 2305th page, whose
  // tail must read as zeros.
  const uint32_t pages = static_cast<uint32_t>((data.size() + 4095) / 4096);
  const Bytes written = p.mapped_range(3, pages).value();
  EXPECT_TRUE(std::equal(data.begin(), data.end(), written.begin()));
  EXPECT_EQ(Bytes(written.begin() + static_cast<ptrdiff_t>(data.size()), written.end()),
            Bytes(pages * 4096 - data.size(), 0));

  ASSERT_TRUE(p.copy_snapshot_pages(3, 3 + pages, pages));
  EXPECT_EQ(p.mapped_range(3 + pages, pages).value(), written);

  const auto pieces = [&](size_t n) {
    return [&data, n](const Pager::PieceSink& sink) { return sink(ByteSpan(data).first(n)); };
  };
  // The sink gets 4999 or 5001 bytes against an announced 5000, and both the short and the long
  // total must be refused.
  EXPECT_FALSE(p.write_snapshot_pages(3, 5000, pieces(4999)));
  EXPECT_FALSE(p.write_snapshot_pages(3, 5000, pieces(5001)));
}

TEST_F(PagerTest, SnapshotTouchingTheLockBytePageIsRefusedBeforeWriting) {
  Pager p = make(4096, 10);
  // Pages 262143 through 262145 contain the lock page, so the write is refused; the size staying
  // at 10 pages shows nothing was grown or written first.
  auto r = p.write_snapshot_pages(262143, Bytes(3 * 4096, 9));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Internal error: Cannot write to lock byte page range (page 262144)");
  EXPECT_EQ(p.file().size().value(), 10u * 4096);
  EXPECT_TRUE(p.write_snapshot_pages(262145, Bytes(2 * 4096, 9)));  // past the range is fine
  EXPECT_EQ(p.read_page(262146).value(), Bytes(4096, 9));
}

TEST_F(PagerTest, MappedRangeSeesEveryWrite) {
  Pager p = make(4096, 4);
  ASSERT_TRUE(p.write_page(1, page_of(4096, 1)));
  EXPECT_EQ(p.mapped_range(1, 1).value(), page_of(4096, 1));
  ASSERT_TRUE(p.write_page(1, page_of(4096, 2)));
  EXPECT_EQ(p.mapped_range(1, 1).value(), page_of(4096, 2));
  ASSERT_TRUE(p.allocate_pages(1));
  // allocate_pages(1) grew the file to 5 pages, so page 4 can be mapped and reads as zeros.
  EXPECT_EQ(p.mapped_range(4, 1).value(), Bytes(4096, 0));
  auto beyond = p.mapped_range(4, 2);
  ASSERT_FALSE(beyond);
  // Pages 4 and 5 span bytes 16384 to 24576, but the file holds only 20480 bytes, so the mapping
  // is refused rather than reaching past the end.
  EXPECT_EQ(beyond.error().message(), "Internal error: mmap range 16384..24576 exceeds file size 20480");
}

}  // namespace
}  // namespace morvid
