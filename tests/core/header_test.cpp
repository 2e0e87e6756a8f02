/*
 * Checks the database header page: what a fresh header holds and where each field sits, that
 * serializing and checking keep every field, which damage or mismatch refuses an open and with
 * what message, how fields past the header checksum fall back to none, and how the snapshot's page
 * range is bounded by the file and by 32-bit page numbers.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/header.h"
#include "util/checksum.h"

namespace morvid {
namespace {

constexpr uint64_t kFourMiB = 4 * 1024 * 1024;

// By default this is a 4 MiB log at 4096-byte pages.
Bytes fresh_page(uint32_t page_size = 4096, uint64_t wal = kFourMiB) {
  return serialize_header(new_header(page_size, wal)).value();
}

// Rewrites the header checksum after a deliberate change of a checked field.
void reseal(Bytes& page) { store_le<uint32_t>(page.data() + 176, crc32(page.data(), 176)); }

// A 4 MiB log at 4096-byte pages is 1024 log pages, starting after header page 0, so the file
// holds 1025 pages. A 10000-byte log is 2.44 pages, which is rounded up to 3.
TEST(Header, FreshHeaderPageBytes) {
  const DbHeader h = new_header(4096, kFourMiB);
  EXPECT_EQ(h.log_start_page, 1u);
  EXPECT_EQ(h.log_page_count, 1024u);
  EXPECT_EQ(h.total_pages, 1025u);
  EXPECT_EQ(h.next_txid, 1u);
  EXPECT_EQ(h.snapshot_start_page, 0u);
  EXPECT_EQ(new_header(4096, 10000).log_page_count, 3u);  // rounded up

  const Bytes page = fresh_page();
  ASSERT_EQ(page.size(), 4096u);
  // The page opens with 16 magic bytes, followed by little-endian 32-bit and 64-bit fields at the
  // offsets listed.
  EXPECT_EQ(std::string(page.begin(), page.begin() + 16), std::string("Morvid format 1\0", 16));
  const std::pair<size_t, uint64_t> u32s[] = {{16, 4096}, {20, 1}, {24, 1}, {28, 0}};
  for (auto [at, v] : u32s) EXPECT_EQ(load_le<uint32_t>(page.data() + at), v) << at;
  const std::pair<size_t, uint64_t> u64s[] = {{32, 0}, {40, 1025}, {48, 0}, {56, 0}, {64, 1}, {72, 1024},
                                              {80, 0}, {88, 0},    {96, 0}, {112, 0}, {120, 1}, {144, 0}};
  for (auto [at, v] : u64s) EXPECT_EQ(load_le<uint64_t>(page.data() + at), v) << at;
  // There are two checksums. The one at 176 covers bytes 0 to 175, and the one in the page's last
  // four bytes covers every byte before it; a fresh header leaves all bytes between them zero.
  EXPECT_EQ(load_le<uint32_t>(page.data() + 176), crc32(page.data(), 176));
  EXPECT_EQ(load_le<uint32_t>(page.data() + 4092), crc32(page.data(), 4092));
  for (size_t i = 180; i < 4092; ++i) ASSERT_EQ(page[i], 0) << i;
}

// The fields past the header checksum, each with a checksum of its own:
// zeros (as a build that predates the field writes them), a flipped bit, a
// checksum that does not match, all read as none, and the header opens.
TEST(Header, FieldsPastTheHeaderChecksumReadAsNoneWhereTheirChecksumFails) {
  // set fills the field with non-zero values, and none tells whether a parsed header reads the
  // field as absent.
  struct Field {
    const char* name;
    size_t at, len;  // the field and its checksum
    void (*set)(DbHeader&);
    bool (*none)(const DbHeader&);
  };
  const Field fields[] = {
      {"primary position", 180, 20,
       [](DbHeader& h) {
         h.primary_epoch = 3;
         h.primary_log_index = 0x0102030405060708ull;
       },
       [](const DbHeader& h) { return h.primary_epoch == 0 && h.primary_log_index == 0; }},
      {"primary epoch reached", 200, 16,
       [](DbHeader& h) {
         h.primary_epoch_reached = 0x0A0B0C0D0E0F1011ull;
         h.primary_epoch_flags = kEpochHistoryCut;
       },
       [](const DbHeader& h) { return h.primary_epoch_reached == 0 && h.primary_epoch_flags == 0; }},
  };
  for (const Field& f : fields) {
    DbHeader h = new_header(4096, kFourMiB);
    f.set(h);
    const Bytes page = serialize_header(h).value();
    EXPECT_EQ(*parse_header(page), h) << f.name;
    // Each damage case either zeroes the whole range or flips bit 0x10 at one byte: the second
    // byte, six bytes from the end, or three bytes from the end. Setting len equal to the field's
    // length is what selects zeroing.
    const std::pair<size_t, size_t> damage[] = {
        {f.at, f.len}, {f.at + 1, 1}, {f.at + f.len - 6, 1}, {f.at + f.len - 3, 1}};
    for (auto [at, len] : damage) {
      Bytes bad = page;
      for (size_t i = at; i < at + len; ++i) bad[i] = len == f.len ? 0 : bad[i] ^ 0x10;
      // The header still opens because the page-final checksum is not checked at open.
      auto back = check_header(bad, 4096, kFourMiB);
      ASSERT_TRUE(back) << f.name << " " << at;  // the header itself still opens
      EXPECT_TRUE(f.none(*back)) << f.name << " " << at;
      // Setting the field again on the damaged read must give back the original header, which
      // shows the damage changed only that field.
      DbHeader others = *back;
      f.set(others);
      EXPECT_EQ(others, h) << f.name << " " << at;  // nothing else read differently
    }
  }
  // A header whose extra fields are none writes zeros from byte 180 onward.
  const Bytes none = fresh_page();
  for (size_t i = 180; i < 4092; ++i) ASSERT_EQ(none[i], 0) << i;
}

// A 1 MiB log at 16384-byte pages is 64 log pages, pages 1 to 64, so a snapshot starting at page
// 65 follows the log. Every field, reserved ones included, is given a non-default value, so a
// dropped or misplaced field shows in the comparison.
TEST(Header, RoundTripKeepsEveryFieldIncludingReservedOnesAndLogGuards) {
  DbHeader h = new_header(16384, 1 << 20);
  h.reserved_word1 = 7;
  h.reserved_word2 = 0xFFFFFFFF;
  h.reserved_word3 = 3;
  h.log_base_txid = 0x1122334455667788ull;
  h.log_synced_head = 9;
  h.change_counter = 5;
  h.snapshot_start_page = 65;
  h.snapshot_page_count = 4;
  h.head = 123;
  h.tail = 45;
  h.snapshot_generation = 6;
  h.max_node_id = 99;
  h.next_txid = 1000;
  h.last_commit_time = 1700000000000;
  h.primary_head = 123;
  h.secondary_head = 777;
  h.secondary_active = 1;
  h.background_checkpoint = 1;
  h.replica_position_flags = 1;
  h.replica_epoch = 0xFFFFFFFE;
  h.replica_log_index = 0x8877665544332211ull;
  h.primary_epoch = 12;
  h.primary_log_index = 34;
  h.primary_epoch_reached = 13;
  h.primary_epoch_flags = 5;
  const Bytes page = serialize_header(h).value();
  ASSERT_EQ(page.size(), 16384u);
  // Spot checks on the raw bytes: byte 162 is 1, and the replica epoch and replica log index sit
  // at 164 and 168.
  EXPECT_EQ(page[162], 1);
  EXPECT_EQ(load_le<uint32_t>(page.data() + 164), 0xFFFFFFFEu);
  EXPECT_EQ(load_le<uint64_t>(page.data() + 168), 0x8877665544332211ull);
  auto back = check_header(page, 16384, 1 << 20);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, h);
}

// Each bad page differs from a good one in a single way. Where the change falls inside the
// checksummed range it is resealed, so the open gets past the checksum and reaches the check being
// tested.
TEST(Header, OpenErrors) {
  struct Case {
    const char* name;
    Bytes page;
    uint64_t page_size;
    std::optional<uint64_t> wal;
    std::string message;
  };
  Bytes magic_tail = fresh_page();
  // The message shows only the first four bytes as a number, so expected and got read the same
  // even though this magic is refused.
  magic_tail[15] = 'x';  // differs only past the first four bytes
  Bytes magic_head = fresh_page();
  magic_head[0] = 'X';
  Bytes crc = fresh_page();
  // Byte 100 lies inside the range the checksum at 176 covers, so the stored and computed values
  // differ.
  crc[100] ^= 1;
  Bytes bad_size = fresh_page();
  store_le<uint32_t>(bad_size.data() + 16, 5000);
  reseal(bad_size);

  // log_page_count sits at offset 72.
  Bytes no_log = fresh_page();
  store_le<uint64_t>(no_log.data() + 72, 0);
  reseal(no_log);
  // 262144 pages of 4096 bytes, starting at page 1, end one page past 1 GiB.
  Bytes huge_log = fresh_page();
  store_le<uint64_t>(huge_log.data() + 72, 262144);
  reseal(huge_log);
  const uint32_t stored = load_le<uint32_t>(crc.data() + 176);
  const uint32_t computed = crc32(crc.data(), 176);
  const Case cases[] = {
      {"short page", Bytes(4095, 0), 4096, kFourMiB, "Invalid snapshot: Header too small: 4095 bytes"},
      {"magic tail", magic_tail, 4096, kFourMiB,
       "Invalid magic number: expected 0x76726F4D, got 0x76726F4D"},
      {"magic head", magic_head, 4096, kFourMiB, "Invalid magic number: expected 0x76726F4D, got 0x76726F58"},
      {"crc", crc, 4096, kFourMiB,
       DbError::crc_mismatch(stored, computed).message() + " in the header checksum (offset 176)"},
      {"invalid page size", bad_size, 4096, kFourMiB,
       "Invalid snapshot: Invalid page size in header: 5000 (must be a power of two from 4096 to 65536)"},
      {"page size mismatch", fresh_page(), 8192, kFourMiB,
       "Invalid snapshot: Page size mismatch: header has 4096 bytes, options require 8192 bytes (open it with "
       "page_size=4096, or leave page_size unset to take the file's)"},
      {"wal mismatch", fresh_page(), 4096, 2 * kFourMiB,
       "Invalid snapshot: WAL size mismatch: header has 1024 pages, options require 2048 pages (open it with "
       "wal_size=4194304, or leave wal_size unset to take the file's)"},
      // Taken from the file, the log region is checked as a configured one is.
      {"no log pages", no_log, 4096, std::nullopt,
       "Invalid WAL: log region of 0 pages: must hold at least 1 page and end before 1 GiB"},
      {"log into the lock pages", huge_log, 4096, std::nullopt,
       "Invalid WAL: log region of 262144 pages: must hold at least 1 page and end before 1 GiB"},
  };
  // Only the message is compared here; the kind is checked just for the checksum case.
  for (const Case& c : cases) {
    auto r = check_header(c.page, c.page_size, c.wal);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  EXPECT_EQ(check_header(crc, 4096, kFourMiB).error().kind(), DbError::Kind::CrcMismatch);
  // No size asked for: the file's log is taken, whatever its size, and so
  // is its page size.
  EXPECT_EQ(check_header(fresh_page(4096, 64 * 1024), 4096, std::nullopt)->log_page_count, 16u);
  EXPECT_EQ(check_header(fresh_page(16384, 64 * 1024), std::nullopt, std::nullopt)->page_size, 16384u);
}

TEST(Header, BytesPastTheHeaderChecksumAreNotCheckedAtOpen) {
  Bytes page = fresh_page();
  page[200] ^= 0xFF;
  page[4091] ^= 0xFF;
  EXPECT_TRUE(check_header(page, 4096, kFourMiB));
}

// The file is 1030 pages: header page 0, log pages 1 to 1024, and room for pages 1025 to 1029.
TEST(Header, SnapshotFileRange) {
  DbHeader h = new_header(4096, kFourMiB);  // log pages 1 .. 1024
  const uint64_t file = 1030 * 4096;
  EXPECT_EQ(snapshot_file_range(h, file)->length, 0u);  // no snapshot pages
  h.snapshot_start_page = 1025;
  h.snapshot_page_count = 5;
  auto ok = snapshot_file_range(h, file);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->offset, 1025u * 4096);
  EXPECT_EQ(ok->length, 5u * 4096);

  struct Bad {
    uint64_t start, count;
    const char* why;
  };
  // Start 0 hits the header page, and 1024 with count 2 hits the last log page. 1026 with count 5
  // ends at 1031, past 1030. UINT32_MAX with count 1 fits 32-bit page numbers but not the file,
  // while count 2 does not fit them. UINT64_MAX with count 2 wraps to 1 and is still refused.
  const Bad bad[] = {{0, 1, "overlaps the header page"},
                     {1024, 2, "overlaps the log region"},
                     {1026, 5, "lies outside the file"},
                     {UINT32_MAX, 1, "lies outside the file"},  // the last page number there is
                     {UINT32_MAX, 2, "exceeds 32-bit page numbers"},
                     {1ull << 62, 1, "exceeds 32-bit page numbers"},
                     {1025, UINT64_MAX, "exceeds 32-bit page numbers"},
                     {UINT64_MAX, 2, "exceeds 32-bit page numbers"}};  // the sum wraps
  // The same header is reused for every case, and only the reason's substring is matched.
  for (const Bad& b : bad) {
    h.snapshot_start_page = b.start;
    h.snapshot_page_count = b.count;
    auto r = snapshot_file_range(h, file);
    ASSERT_FALSE(r) << b.why;
    EXPECT_NE(r.error().message().find(b.why), std::string::npos) << r.error().message();
  }
}

// A page size of 100 is refused at serialization with an Internal error, so no page is produced.
TEST(Header, SerializeRefusesAnInvalidPageSize) {
  DbHeader h;
  h.page_size = 100;
  auto r = serialize_header(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DbError::Kind::Internal);
}

}  // namespace
}  // namespace morvid
