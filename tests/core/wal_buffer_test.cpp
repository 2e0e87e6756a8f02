#include "core/wal/buffer.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "core/wal/payload.h"
#include "platform/fault_env.h"
#include "storage_test_support.h"

namespace morvid {
namespace {

constexpr uint64_t P = 4096;

class WalBufferTest : public TempDirTest {
 protected:
  // A database file of one header page and `log_pages` log pages, the log
  // pages filled with `fill` so that tests can see which bytes a write kept.
  Pager make_file(uint64_t log_pages, uint8_t fill = 0) {
    File f = File::open(path("db"), OpenMode::CreateNew).value();
    Pager p = Pager::open(std::move(f), P).value();
    EXPECT_TRUE(p.write_page(0, Bytes(P, 0)));
    for (uint32_t n = 1; n <= log_pages; ++n) EXPECT_TRUE(p.write_page(n, Bytes(P, fill)));
    return p;
  }
  Pager reopen(OpenMode mode) { return Pager::open(File::open(path("db"), mode).value(), P).value(); }

  static WalBuffer wal_of(uint64_t log_pages) { return WalBuffer::from_header(new_header(P, log_pages * P)); }

  static Bytes record(WalRecordType type, uint64_t txid, size_t payload_len, uint8_t fill = 0x33) {
    return encode_wal_record(WalRecord{type, txid, Bytes(payload_len, fill)}).value();
  }
};

TEST_F(WalBufferTest, GeometryOfAFourMiBLog) {
  WalBuffer w = wal_of(1024);
  EXPECT_EQ(w.wal_offset, P);
  EXPECT_EQ(w.wal_size, 4194304u);
  EXPECT_EQ(w.primary_end, 3145728u);
  EXPECT_EQ(w.secondary_start, 3145728u);
  EXPECT_EQ(w.secondary_size, 1048576u);
  EXPECT_EQ(w.primary_head, 0u);
  EXPECT_EQ(w.secondary_head, 3145728u);
  EXPECT_FALSE(w.secondary_active);
  EXPECT_EQ(w.cached_page_count(), 0u);
}

TEST_F(WalBufferTest, PositionsFromTheHeader) {
  struct Case {
    uint64_t head, primary_head, secondary_head;
    bool active;
    uint64_t want_primary, want_secondary;
  };
  const uint64_t s = 3145728;
  const Case cases[] = {
      {4096, 0, 0, false, 4096, s},              // a stored primary head of 0 means head
      {512, 256, 0, false, 256, s},              // a stored primary head wins
      {s + 800, 4096, 0, true, 4096, s + 800},   // the active secondary area continues at head
      {s + 800, 4096, s + 1600, true, 4096, s + 1600},
      {s + 800, 4096, 0, false, 4096, s},        // inactive: head says nothing about it
  };
  for (const Case& c : cases) {
    DbHeader h = new_header(P, 1024 * P);
    h.head = c.head;
    h.primary_head = c.primary_head;
    h.secondary_head = c.secondary_head;
    h.secondary_active = c.active;
    WalBuffer w = WalBuffer::from_header(h);
    EXPECT_EQ(w.primary_head, c.want_primary);
    EXPECT_EQ(w.secondary_head, c.want_secondary);

    DbHeader back = new_header(P, 1024 * P);
    w.store_positions(back);
    EXPECT_EQ(back.head, c.head);
    EXPECT_EQ(back.primary_head, c.want_primary);
    EXPECT_EQ(back.secondary_head, c.want_secondary);
    EXPECT_EQ(back.secondary_active, c.active ? 1 : 0);
  }
}

TEST_F(WalBufferTest, ARecordThatFillsTheAreaFitsAndTheNextIsRefused) {
  Pager pager = make_file(1);
  WalBuffer w = wal_of(1);  // primary area [0, 3072)
  ASSERT_EQ(w.primary_end, 3072u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.append_frames(record(WalRecordType::SetNodeProp, 1, 1000), pager));
  EXPECT_EQ(w.primary_head, 3072u);
  EXPECT_EQ(w.head, 3072u);
  EXPECT_EQ(w.room(), 0u);
  EXPECT_DOUBLE_EQ(w.used_fraction(), 1.0);

  auto full = write_wal_record(w, WalRecord{WalRecordType::Commit, 1, {}}, pager);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "WAL buffer full: checkpoint required before continuing writes (roll back the transaction, then commit in smaller transactions or create the database with a larger wal_size)");
  EXPECT_EQ(w.primary_head, 3072u);

  // The secondary area has room of its own; records never cross into it.
  w.secondary_active = true;
  EXPECT_EQ(w.room(), 1024u);
  ASSERT_TRUE(w.append_frames(record(WalRecordType::SetNodeProp, 2, 1000), pager));
  EXPECT_EQ(w.secondary_head, 4096u);
  EXPECT_EQ(w.head, 4096u);
  EXPECT_FALSE(w.append_frames(record(WalRecordType::Commit, 2, 0), pager));
  EXPECT_EQ(w.primary_head, 3072u);
}

TEST_F(WalBufferTest, BlocksMustBeWholeFrames) {
  Pager pager = make_file(1);
  WalBuffer w = wal_of(1);
  auto odd = w.append_frames(Bytes(12, 0), pager);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "Internal error: WAL batch bytes must be alignment-sized");
  EXPECT_TRUE(w.append_frames({}, pager));
  EXPECT_EQ(w.primary_head, 0u);
  EXPECT_EQ(w.cached_page_count(), 0u);
}

// The page the head lies in is read, so the bytes before the record stay; a
// page wholly past the head is not read and starts as zeros.
TEST_F(WalBufferTest, ARecordAcrossAPageBoundaryKeepsTheBytesBeforeIt) {
  Pager pager = make_file(4, 0xAB);
  WalBuffer w = wal_of(4);
  w.tail = w.primary_head = w.head = P - 16;
  const Bytes frame = record(WalRecordType::SetNodeProp, 5, 8);  // 32 bytes: 16 on each page
  ASSERT_TRUE(w.append_frames(frame, pager));
  EXPECT_EQ(w.cached_page_count(), 2u);

  // Before any flush: the file is untouched, reads see the new bytes.
  EXPECT_EQ(pager.read_page(1).value(), Bytes(P, 0xAB));
  EXPECT_EQ(w.read_at(w.wal_offset + P - 16, 32, pager).value(), frame);
  Bytes around = w.read_at(w.wal_offset + P - 24, 48, pager).value();
  EXPECT_EQ(Bytes(around.begin(), around.begin() + 8), Bytes(8, 0xAB));
  EXPECT_EQ(Bytes(around.end() - 8, around.end()), Bytes(8, 0));

  ASSERT_TRUE(w.flush_pages(pager));
  EXPECT_EQ(w.cached_page_count(), 0u);
  Bytes first = pager.read_page(1).value();
  Bytes second = pager.read_page(2).value();
  EXPECT_EQ(Bytes(first.end() - 16, first.end()), Bytes(frame.begin(), frame.begin() + 16));
  EXPECT_EQ(Bytes(second.begin(), second.begin() + 16), Bytes(frame.begin() + 16, frame.end()));
  EXPECT_EQ(Bytes(second.begin() + 16, second.end()), Bytes(P - 16, 0));
  EXPECT_EQ(pager.read_page(3).value(), Bytes(P, 0xAB));

  // After the flush the head's page comes from the file again: a record that
  // starts on it keeps what is there.
  ASSERT_TRUE(w.append_frames(record(WalRecordType::SetNodeProp, 6, 8), pager));
  ASSERT_TRUE(w.flush_pages(pager));
  EXPECT_EQ(w.read_region_records(WalArea::Primary, pager).value().size(), 2u);
}

TEST_F(WalBufferTest, AreaScansReturnRecordsInLogOrder) {
  Pager pager = make_file(4);
  WalBuffer w = wal_of(4);
  ASSERT_TRUE(write_wal_record(w, {WalRecordType::Begin, 7, {}}, pager));
  ASSERT_TRUE(write_wal_record(w, {WalRecordType::CreateNode, 7, encode_create_node_payload(1, "a")}, pager));
  ASSERT_TRUE(write_wal_record(w, {WalRecordType::Commit, 7, {}}, pager));
  w.secondary_active = true;
  ASSERT_TRUE(write_wal_record(w, {WalRecordType::Begin, 8, {}}, pager));

  auto primary = w.read_region_records(WalArea::Primary, pager).value();
  ASSERT_EQ(primary.size(), 3u);
  EXPECT_EQ(primary[1].record_type, 10);
  EXPECT_EQ(primary[1].payload, encode_create_node_payload(1, "a"));
  EXPECT_EQ(primary[2].next_offset, w.primary_head);
  auto secondary = w.read_region_records(WalArea::Secondary, pager).value();
  ASSERT_EQ(secondary.size(), 1u);
  EXPECT_EQ(secondary[0].txid, 8u);

  // The same after the pages reach the file and the cache is gone.
  ASSERT_TRUE(w.flush_pages(pager));
  EXPECT_EQ(w.read_region_records(WalArea::Primary, pager).value().size(), 3u);

  // A bad checksum ends the scan; a zero length word at the start empties it.
  const uint8_t flip = 0xFF;
  ASSERT_TRUE(w.write_at(w.wal_offset + 24 + 21, ByteSpan(&flip, 1), pager));
  EXPECT_EQ(w.read_region_records(WalArea::Primary, pager).value().size(), 1u);
  const Bytes zero(4, 0);
  ASSERT_TRUE(w.write_at(w.wal_offset, zero, pager));
  EXPECT_TRUE(w.read_region_records(WalArea::Primary, pager).value().empty());
}

TEST_F(WalBufferTest, ScansStopAtTheAreaHeadWhateverALengthWordSays) {
  Pager pager = make_file(2);
  WalBuffer w = wal_of(2);
  ASSERT_TRUE(write_wal_record(w, {WalRecordType::Begin, 1, {}}, pager));
  Bytes huge(8, 0);
  store_le<uint32_t>(huge.data(), 0xFFFFFFF0u);  // a damaged length word right after
  ASSERT_TRUE(w.write_at(w.wal_offset + 24, huge, pager));
  w.primary_head = w.head = 48;
  EXPECT_EQ(w.read_region_records(WalArea::Primary, pager).value().size(), 1u);
}

TEST_F(WalBufferTest, AFailedFlushKeepsEveryPageForTheNextOne) {
  {
    Pager setup = make_file(4);
  }
  WalBuffer w = wal_of(4);
  Pager read_only = reopen(OpenMode::ReadOnly);
  const Bytes frame = record(WalRecordType::SetNodeProp, 1, 4096);  // spans two pages
  ASSERT_TRUE(w.append_frames(frame, read_only));
  ASSERT_EQ(w.cached_page_count(), 2u);
  auto failed = w.flush_pages(read_only);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), DbError::Kind::Io);
  EXPECT_EQ(w.cached_page_count(), 2u);

  Pager writable = reopen(OpenMode::ReadWrite);
  ASSERT_TRUE(w.flush_pages(writable));
  EXPECT_EQ(w.cached_page_count(), 0u);
  EXPECT_EQ(w.read_at(w.wal_offset, frame.size(), writable).value(), frame);
  EXPECT_EQ(w.read_region_records(WalArea::Primary, writable).value().size(), 1u);
}

TEST_F(WalBufferTest, RewindTakesBackRecordsAlreadyFlushed) {
  Pager pager = make_file(2);
  WalBuffer w = wal_of(2);
  ASSERT_TRUE(write_wal_record(w, {WalRecordType::Begin, 1, {}}, pager));
  const WalMark before_commit = w.mark();
  ASSERT_TRUE(write_wal_record(w, {WalRecordType::Commit, 1, {}}, pager));
  ASSERT_TRUE(w.flush_pages(pager));  // the commit record reached the file

  ASSERT_TRUE(w.rewind(before_commit, pager));
  EXPECT_EQ(w.primary_head, 24u);
  EXPECT_EQ(w.head, 24u);
  EXPECT_EQ(w.read_at(w.wal_offset + 24, 24, pager).value(), Bytes(24, 0));
  ASSERT_TRUE(w.flush_pages(pager));
  const Bytes page = pager.read_page(1).value();
  EXPECT_EQ(Bytes(page.begin() + 24, page.begin() + 48), Bytes(24, 0));
  EXPECT_EQ(w.read_region_records(WalArea::Primary, pager).value().size(), 1u);

  w.secondary_active = true;
  EXPECT_FALSE(w.rewind(before_commit, pager));
}

// The two measures of the active area: the fraction counts the primary
// area from 0, the record bytes from the tail; an area without room is full.
TEST_F(WalBufferTest, UsedFractionAndRecordBytesOfTheActiveArea) {
  struct Case {
    const char* name;
    bool secondary_active;
    uint64_t tail, primary_head, secondary_head;
    double fraction;
    uint64_t bytes;
  };
  // One page of 4096: primary area [0, 3072), secondary [3072, 4096).
  const std::vector<Case> cases = {
      {"empty log", false, 0, 0, 3072, 0.0, 0},
      {"primary records", false, 0, 768, 3072, 0.25, 768},
      {"primary records above a tail", false, 256, 768, 3072, 0.25, 512},
      {"secondary records", true, 0, 768, 3328, 0.25, 256},
      {"empty secondary area", true, 0, 768, 3072, 0.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalBuffer w = wal_of(1);
    w.secondary_active = c.secondary_active;
    w.tail = c.tail;
    w.primary_head = c.primary_head;
    w.secondary_head = c.secondary_head;
    w.head = w.active_head();
    EXPECT_DOUBLE_EQ(w.used_fraction(), c.fraction);
    EXPECT_EQ(w.active_record_bytes(), c.bytes);
  }
  for (const bool secondary : {false, true}) {
    SCOPED_TRACE(secondary ? "secondary area of size 0" : "primary area of size 0");
    WalBuffer w = wal_of(1);
    w.secondary_active = secondary;
    if (secondary) {
      w.secondary_size = 0;
      w.secondary_head = w.secondary_start;
    } else {
      w.primary_end = 0;
    }
    EXPECT_EQ(w.room(), 0u);
    EXPECT_DOUBLE_EQ(w.used_fraction(), 1.0);
    EXPECT_EQ(w.active_record_bytes(), 0u);
  }
}

TEST_F(WalBufferTest, UsedFractionAndTheEmptiedLog) {
  Pager pager = make_file(1);
  WalBuffer w = wal_of(1);
  ASSERT_TRUE(w.append_frames(record(WalRecordType::SetNodeProp, 1, 744), pager));  // 768 bytes
  EXPECT_DOUBLE_EQ(w.used_fraction(), 0.25);
  w.secondary_active = true;
  ASSERT_TRUE(w.append_frames(record(WalRecordType::SetNodeProp, 1, 232), pager));  // 256 of 1024
  EXPECT_DOUBLE_EQ(w.used_fraction(), 0.25);
  w.tail = 8;
  w.reset_empty();
  EXPECT_EQ(w.cached_page_count(), 0u);
  EXPECT_EQ(w.head + w.tail + w.primary_head, 0u);
  EXPECT_EQ(w.secondary_head, w.secondary_start);
  EXPECT_FALSE(w.secondary_active);
  EXPECT_EQ(pager.read_page(1).value(), Bytes(P, 0));  // dropped, not written
}


// A checkpoint empties the log and, when its header write fails, puts every
// position back as one value: the log reads as it did, and page 0 would name
// the same positions.
TEST_F(WalBufferTest, RestoredPositionsGiveBackTheEmptiedLog) {
  Pager pager = make_file(1);
  WalBuffer w = wal_of(1);
  ASSERT_TRUE(w.append_frames(record(WalRecordType::SetNodeProp, 7, 232), pager));
  ASSERT_TRUE(w.append_frames(record(WalRecordType::SetNodeProp, 8, 232), pager));
  w.secondary_active = true;
  w.head = w.secondary_head;
  ASSERT_TRUE(w.append_frames(record(WalRecordType::SetNodeProp, 9, 104), pager));
  w.tail = 256;
  w.base_txid = 5;
  w.synced_head = 256;
  ASSERT_TRUE(w.flush_pages(pager));
  DbHeader before = new_header(P, P);
  w.store_positions(before);
  const WalPositions saved = w.positions();

  w.reset_empty();
  w.base_txid = 40;
  EXPECT_NE(w.positions(), saved);
  w.restore(saved);
  EXPECT_EQ(w.positions(), saved);
  DbHeader after = new_header(P, P);
  w.store_positions(after);
  EXPECT_EQ(std::tie(after.head, after.tail, after.primary_head, after.secondary_head, after.secondary_active,
                     after.log_base_txid, after.log_synced_head),
            std::tie(before.head, before.tail, before.primary_head, before.secondary_head, before.secondary_active,
                     before.log_base_txid, before.log_synced_head));
  EXPECT_EQ(w.read_region_records(WalArea::Primary, pager).value().size(), 1u);  // from the tail
  EXPECT_EQ(w.read_region_records(WalArea::Secondary, pager).value().size(), 1u);
}

// What the file's log pages must hold, the buffer's rule written out plainly:
// a page first touched after a flush starts as the file's bytes, or as zeros
// when it lies wholly in the active area at or past the head; writes land on
// top of it; a flush stores every touched page; a dropped cache stores none.
struct LogModel {
  Bytes file;
  std::map<uint64_t, Bytes> touched;

  // `w` as it is before the operation that writes.
  void write(const WalBuffer& w, uint64_t file_offset, ByteSpan data) {
    for (size_t i = 0; i < data.size(); ++i) {
      const uint64_t at = file_offset + i;
      page(w, at - at % P)[at % P] = data[i];
    }
  }
  void flush() {
    for (const auto& [offset, bytes] : touched) std::copy(bytes.begin(), bytes.end(), file.begin() + offset);
    touched.clear();
  }
  // What a read sees: touched pages over the file, zeros past its end.
  Bytes view(uint64_t file_offset, uint64_t len) const {
    Bytes out(len, 0);
    for (uint64_t i = 0; i < len; ++i) {
      const uint64_t at = file_offset + i;
      if (auto it = touched.find(at - at % P); it != touched.end()) {
        out[i] = it->second[at % P];
      } else if (at < file.size()) {
        out[i] = file[at];
      }
    }
    return out;
  }

 private:
  uint8_t* page(const WalBuffer& w, uint64_t page_offset) {
    if (auto it = touched.find(page_offset); it != touched.end()) return it->second.data();
    const uint64_t pos = page_offset - w.wal_offset;
    const uint64_t area_end = w.secondary_active ? w.wal_size : w.primary_end;
    const bool unused = pos >= w.active_head() && pos + P <= area_end;
    Bytes bytes = unused ? Bytes(P, 0) : Bytes(file.begin() + page_offset, file.begin() + page_offset + P);
    return touched.emplace(page_offset, std::move(bytes)).first->second.data();
  }
};

Bytes whole_file(Pager& pager, uint64_t pages) {
  Bytes out;
  for (uint32_t n = 0; n < pages; ++n) {
    const Bytes page = pager.read_page(n).value();
    out.insert(out.end(), page.begin(), page.end());
  }
  return out;
}

// Appends of every size and alignment (records inside a page, across pages,
// whole pages from a page start, many pages at once), rewinds, cuts, zeroed
// ranges past the head, a switch to the secondary area and dropped caches, in
// random order: after every flush the file holds exactly what the model says,
// so stale bytes past the head never reach a written page. Before each
// flush a read of a random range (runs of file pages between cached ones,
// past the file's end too) sees what the model says.
TEST_F(WalBufferTest, FlushedFileMatchesAPlainModelOfThePages) {
  constexpr uint64_t kLogPages = 16;
  for (const uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::filesystem::remove(path("db"));
    Pager pager = make_file(kLogPages, 0xAB);
    WalBuffer w = wal_of(kLogPages);
    LogModel model;
    model.file = whole_file(pager, kLogPages + 1);
    std::mt19937 rng(seed);
    const auto pick = [&](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); };
    std::vector<WalMark> marks;
    std::mt19937 read_rng(seed + 100);  // apart, so the writes stay the same
    const auto check_read = [&] {
      const uint64_t end = (kLogPages + 3) * P;
      const uint64_t from = std::uniform_int_distribution<uint64_t>(0, end - 1)(read_rng);
      const uint64_t len = std::uniform_int_distribution<uint64_t>(0, end - from)(read_rng);
      ASSERT_EQ(w.read_at(from, len, pager).value(), model.view(from, len)) << "read of " << len << " at " << from;
    };

    for (int step = 0; step < 400; ++step) {
      const uint64_t op = pick(0, 99);
      if (op < 55) {
        // An append: mostly small records, sometimes whole pages or many.
        const uint64_t size = op < 40 ? pick(1, 64) * 8 : op < 50 ? P * pick(1, 3) : pick(1, 3 * P / 8) * 8;
        if (w.room() < size) continue;
        Bytes frames(size);
        for (auto& b : frames) b = static_cast<uint8_t>(pick(1, 255));
        if (pick(0, 3) == 0) marks.push_back(w.mark());
        model.write(w, w.wal_offset + w.active_head(), frames);
        ASSERT_TRUE(w.append_frames(frames, pager));
      } else if (op < 62) {
        if (marks.empty()) continue;
        const WalMark m = marks.back();
        marks.pop_back();
        if (m.secondary_active != w.secondary_active) continue;
        const uint64_t from = m.secondary_active ? m.secondary_head : m.primary_head;
        if (from > w.active_head()) continue;
        model.write(w, w.wal_offset + from, Bytes(w.active_head() - from, 0));
        ASSERT_TRUE(w.rewind(m, pager));
      } else if (op < 66) {
        if (w.secondary_active) continue;
        const uint64_t pos = pick(0, w.primary_head / 8) * 8;
        model.write(w, w.wal_offset + pos, Bytes(w.primary_head - pos, 0));
        ASSERT_TRUE(w.cut_primary_at(pos, pager));
        marks.clear();
      } else if (op < 71) {
        // Zeroes starting anywhere past the head, inside a page or not.
        const uint64_t area_end = w.secondary_active ? w.wal_size : w.primary_end;
        if (w.active_head() >= area_end) continue;
        const uint64_t pos = pick(w.active_head(), area_end - 1);
        const uint64_t len = pick(1, std::min<uint64_t>(area_end - pos, 2 * P));
        model.write(w, w.wal_offset + pos, Bytes(len, 0));
        ASSERT_TRUE(w.zero_log(pos, len, pager));
      } else if (op < 73) {
        if (w.secondary_active) continue;
        w.secondary_active = true;
        w.head = w.secondary_head;
        marks.clear();
      } else if (op < 75) {
        w.reset_empty();
        model.touched.clear();
        marks.clear();
      } else {
        check_read();
        ASSERT_TRUE(w.flush_pages(pager));
        model.flush();
        ASSERT_EQ(whole_file(pager, kLogPages + 1), model.file) << "after step " << step;
      }
    }
    ASSERT_TRUE(w.flush_pages(pager));
    model.flush();
    EXPECT_EQ(whole_file(pager, kLogPages + 1), model.file);
  }
}

// A run of pages is written part by part, so a write can fail after some of
// its pages reached the file: the flush fails, keeps every page, and the next
// one writes the whole run again.
TEST_F(WalBufferTest, AWriteFailingInsideARunKeepsThePagesForTheNextFlush) {
  {
    Pager setup = make_file(4, 0xAB);
  }
  FaultEnv env;
  Pager pager = Pager::open(File::open(path("db"), OpenMode::ReadWrite, &env).value(), P).value();
  WalBuffer w = wal_of(4);
  Bytes frames(2 * P + 64);
  for (size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<uint8_t>(1 + i % 251);
  ASSERT_TRUE(w.append_frames(frames, pager));
  ASSERT_EQ(w.cached_page_count(), 3u);

  env.arm(FaultPlan{FileOp::Write, 0, w.wal_offset + P});  // the run's second page
  auto failed = w.flush_pages(pager);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), DbError::Kind::Io);
  EXPECT_EQ(env.failures(), 1u);
  EXPECT_EQ(w.cached_page_count(), 3u);

  env.heal();
  ASSERT_TRUE(w.flush_pages(pager));
  EXPECT_EQ(w.cached_page_count(), 0u);
  EXPECT_EQ(w.read_at(w.wal_offset, frames.size(), pager).value(), frames);
  const Bytes third = pager.read_page(3).value();
  EXPECT_EQ(Bytes(third.begin() + 64, third.end()), Bytes(P - 64, 0));  // past the head: zeros, not the old bytes
  EXPECT_EQ(pager.read_page(4).value(), Bytes(P, 0xAB));  // never touched
}

// A log that grows far past what the buffer keeps cached, in frames of
// three interleaved transactions (small ones, ones across pages, some larger
// than the scan's window) with Begin and Commit records among them: the
// cache stays bounded (the pages behind the head go to the file as appends
// come), each transaction's frames read back whole and in log order whether
// in the file or still cached, and the flushed file holds the log exactly.
TEST_F(WalBufferTest, AGrowingLogIsWrittenBackAndEachTransactionsFramesReadBack) {
  Pager pager = make_file(4096, 0xAB);
  WalBuffer w = wal_of(4096);
  std::mt19937_64 rng(5);
  std::map<uint64_t, Bytes> want;
  Bytes log;
  size_t most_cached = 0;
  while (log.size() < (10u << 20)) {
    const uint64_t txid = 5 + rng() % 3;
    const uint64_t pick = rng() % 100;
    Bytes frame;
    if (pick < 5) {
      frame = record(pick < 3 ? WalRecordType::Begin : WalRecordType::Commit, txid, 0);
    } else {
      const size_t len = pick < 7 ? (3u << 19) + rng() % 4096 : pick < 30 ? 3000 + rng() % 9000 : rng() % 200;
      frame = record(WalRecordType::SetNodeProp, txid, len, static_cast<uint8_t>(rng()));
      want[txid].insert(want[txid].end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(w.append_frames(frame, pager));
    log.insert(log.end(), frame.begin(), frame.end());
    most_cached = std::max(most_cached, w.cached_page_count());
  }
  EXPECT_LE(most_cached * P, (256u << 10) + (3u << 19) + 2 * 4096 + 2 * P);

  const uint64_t order[] = {7, 5, 6, 9};
  const std::vector<Bytes> got = w.transaction_frames(order, pager).value();
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i], want[order[i]]) << "txid " << order[i];
  EXPECT_TRUE(got[3].empty());

  ASSERT_TRUE(w.flush_pages(pager));
  EXPECT_EQ(w.read_at(w.wal_offset, log.size(), pager).value(), log);
  EXPECT_EQ(w.transaction_frames(order, pager).value(), got);
}

// A write-back that fails appends nothing and keeps every cached page: the
// next append after the fault writes them all.
TEST_F(WalBufferTest, AFailedWriteBackAppendsNothing) {
  {
    Pager setup = make_file(2048, 0xAB);
  }
  FaultEnv env;
  Pager pager = Pager::open(File::open(path("db"), OpenMode::ReadWrite, &env).value(), P).value();
  WalBuffer w = wal_of(2048);
  const Bytes big = record(WalRecordType::SetNodeProp, 3, (1u << 20) + 100);
  ASSERT_TRUE(w.append_frames(big, pager));
  const size_t cached = w.cached_page_count();
  const uint64_t head = w.head;

  env.arm(FaultPlan{FileOp::Write, 0, w.wal_offset});
  const Bytes next = record(WalRecordType::SetNodeProp, 3, 40);
  auto failed = w.append_frames(next, pager);
  ASSERT_FALSE(failed);
  EXPECT_EQ(w.head, head);
  EXPECT_EQ(w.cached_page_count(), cached);

  env.heal();
  ASSERT_TRUE(w.append_frames(next, pager));
  EXPECT_LE(w.cached_page_count(), 2u);
  Bytes both = big;
  both.insert(both.end(), next.begin(), next.end());
  EXPECT_EQ(w.read_at(w.wal_offset, both.size(), pager).value(), both);
  ASSERT_TRUE(w.flush_pages(pager));
  EXPECT_EQ(w.read_at(w.wal_offset, both.size(), pager).value(), both);
}

}  // namespace
}  // namespace morvid
