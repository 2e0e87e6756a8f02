/*
 * Turns page 0 into bytes and back, and checks it against the open's settings and against the
 * file's length. serialize_header and parse_header walk the same fields in the same order:
 * quad_fields supplies the sixteen u64 fields for both. Each of the header section, the primary
 * position and the epoch reached has its own CRC, and the page checksum is written last over all
 * of them. read_file_header runs the magic test, then parse_header, then check_file_layout.
 * raise_primary_epoch_reached builds on it to rewrite one section of a file in place.
 */
#include "core/header.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "util/checksum.h"
#include "util/limits.h"

namespace morvid {
namespace {

constexpr size_t kBackgroundFlagOffset = 161;
constexpr size_t kReplicaPositionFlagOffset = 162;
constexpr size_t kReplicaEpochOffset = 164;
constexpr size_t kReplicaLogIndexOffset = 168;
// Two of these offsets are public ones, so that code outside this file that names these fields
// uses the same numbers.
constexpr size_t kPrimaryEpochOffset = kHeaderPrimaryEpochOffset;
constexpr size_t kPrimaryLogIndexOffset = 188;
constexpr size_t kPrimaryPositionChecksumOffset = 196;
constexpr size_t kEpochReachedOffset = kHeaderEpochReachedOffset;
constexpr size_t kEpochFlagsOffset = 208;
constexpr size_t kEpochReachedChecksumOffset = 212;

// The sixteen u64 fields at 32 .. 152, in page order.
std::array<uint64_t*, 16> quad_fields(DbHeader& h) {
  // Pointers into h, so that one list drives both the store and the load; entry i lies at byte 32
  // + 8 * i, so the last, secondary_head, lies at 152.
  return {&h.change_counter,      &h.total_pages,    &h.snapshot_start_page, &h.snapshot_page_count,
          &h.log_start_page,      &h.log_page_count, &h.head,                &h.tail,
          &h.snapshot_generation, &h.log_base_txid, &h.max_node_id,         &h.next_txid,
          &h.last_commit_time,    &h.log_synced_head, &h.primary_head,        &h.secondary_head};
}

// The epoch at 200, the flags at 208, then a CRC of those 12 bytes at 212; parse_header accepts
// the pair only when that CRC matches.
void store_epoch_reached(uint8_t* b, uint64_t epoch, uint32_t flags) {
  store_le<uint64_t>(b + kEpochReachedOffset, epoch);
  store_le<uint32_t>(b + kEpochFlagsOffset, flags);
  store_le<uint32_t>(b + kEpochReachedChecksumOffset,
                     crc32(b + kEpochReachedOffset, kEpochReachedChecksumOffset - kEpochReachedOffset));
}

std::string page_size_text(uint64_t p) {
  return "Invalid page size in header: " + std::to_string(p) + " (must be a power of two from " +
         std::to_string(kMinPageSize) + " to " + std::to_string(kMaxPageSize) + ")";
}

}  // namespace

std::string beyond_last_epoch(const std::string& what) {
  return what + " lies beyond the last epoch a replica accepts (" + std::to_string(kMaxReplicationEpoch) + ")";
}

uint64_t log_page_count_for(uint64_t wal_size, uint64_t page_size) {
  // Rounds up: a wal_size of 10000 with 4096-byte pages gives 2 + 1 = 3 pages, while 8192 gives
  // exactly 2.
  return wal_size / page_size + (wal_size % page_size != 0 ? 1 : 0);
}

DbHeader new_header(uint32_t page_size, uint64_t wal_size) {
  DbHeader h;
  h.page_size = page_size;
  h.log_page_count = log_page_count_for(wal_size, page_size);
  // The log starts at page 1 by DbHeader's default, so the file is the header page plus the log,
  // with no snapshot yet.
  h.total_pages = h.log_page_count + 1;
  return h;
}

Result<Bytes> serialize_header(const DbHeader& h) {
  // Checked before the page is allocated, since the page size also sets the buffer's length.
  if (!is_valid_page_size(h.page_size)) return fail(DbError::Kind::Internal, page_size_text(h.page_size));
  const size_t p = h.page_size;
  Bytes page(p, 0);
  uint8_t* b = page.data();
  std::memcpy(b, h.magic.data(), h.magic.size());
  store_le<uint32_t>(b + 16, h.page_size);
  store_le<uint32_t>(b + 20, h.reserved_word1);
  store_le<uint32_t>(b + 24, h.reserved_word2);
  store_le<uint32_t>(b + 28, h.reserved_word3);
  // quad_fields needs non-const pointers and h is const, so the loop reads through a copy.
  DbHeader copy = h;
  const auto quads = quad_fields(copy);
  for (size_t i = 0; i < quads.size(); ++i) store_le<uint64_t>(b + 32 + 8 * i, *quads[i]);
  b[kHeaderSecondaryActiveOffset] = h.secondary_active;
  b[kBackgroundFlagOffset] = h.background_checkpoint;
  b[kReplicaPositionFlagOffset] = h.replica_position_flags;
  store_le<uint32_t>(b + kReplicaEpochOffset, h.replica_epoch);
  store_le<uint64_t>(b + kReplicaLogIndexOffset, h.replica_log_index);
  // Covers only [0, 176), so it can be computed before the later sections are written.
  store_le<uint32_t>(b + kHeaderChecksumOffset, crc32(b, kHeaderChecksumOffset));
  // With no position the bytes stay zero, and parse_header then reads no position.
  if (h.primary_epoch != 0) {
    store_le<uint64_t>(b + kPrimaryEpochOffset, h.primary_epoch);
    store_le<uint64_t>(b + kPrimaryLogIndexOffset, h.primary_log_index);
    store_le<uint32_t>(b + kPrimaryPositionChecksumOffset,
                       crc32(b + kPrimaryEpochOffset, kPrimaryPositionChecksumOffset - kPrimaryEpochOffset));
  }
  if (h.primary_epoch_reached != 0 || h.primary_epoch_flags != 0) {
    store_epoch_reached(b, h.primary_epoch_reached, h.primary_epoch_flags);
  }
  // Must come last: it covers every byte before it, the optional sections included.
  store_le<uint32_t>(b + p - 4, crc32(b, p - 4));
  return page;
}

Result<DbHeader> parse_header(ByteSpan page) {
  // Every offset read below lies inside the first 216 bytes, so this minimum keeps all the loads
  // in range.
  if (page.size() < kMinHeaderPageBytes) {
    return fail(DbError::Kind::InvalidSnapshot, "Header too small: " + std::to_string(page.size()) + " bytes");
  }
  const uint8_t* b = page.data();
  if (std::memcmp(b, kHeaderMagic.data(), kHeaderMagic.size()) != 0) {
    return fail(DbError::invalid_magic(load_le<uint32_t>(kHeaderMagic.data()), load_le<uint32_t>(b)));
  }
  // Only [0, 176) is checked here; damage past it does not fail the parse, it only drops the
  // section whose own CRC fails.
  const uint32_t stored = load_le<uint32_t>(b + kHeaderChecksumOffset);
  const uint32_t computed = crc32(b, kHeaderChecksumOffset);
  if (stored != computed) {
    return fail(DbError::crc_mismatch(stored, computed,
                                      "the header checksum (offset " + std::to_string(kHeaderChecksumOffset) + ")"));
  }

  DbHeader h;
  std::memcpy(h.magic.data(), b, h.magic.size());
  h.page_size = load_le<uint32_t>(b + 16);
  h.reserved_word1 = load_le<uint32_t>(b + 20);
  h.reserved_word2 = load_le<uint32_t>(b + 24);
  h.reserved_word3 = load_le<uint32_t>(b + 28);
  const auto quads = quad_fields(h);
  for (size_t i = 0; i < quads.size(); ++i) *quads[i] = load_le<uint64_t>(b + 32 + 8 * i);
  h.secondary_active = b[kHeaderSecondaryActiveOffset];
  h.background_checkpoint = b[kBackgroundFlagOffset];
  h.replica_position_flags = b[kReplicaPositionFlagOffset];
  h.replica_epoch = load_le<uint32_t>(b + kReplicaEpochOffset);
  h.replica_log_index = load_le<uint64_t>(b + kReplicaLogIndexOffset);
  // Zeros, as an older build writes them, fail the check: no position.
  const uint32_t position_crc =
      crc32(b + kPrimaryEpochOffset, kPrimaryPositionChecksumOffset - kPrimaryEpochOffset);
  h.primary_epoch = 0;
  h.primary_log_index = 0;
  // A position is taken only when its own CRC matches; otherwise both fields keep the zeros set
  // just above.
  if (load_le<uint32_t>(b + kPrimaryPositionChecksumOffset) == position_crc) {
    h.primary_epoch = load_le<uint64_t>(b + kPrimaryEpochOffset);
    h.primary_log_index = load_le<uint64_t>(b + kPrimaryLogIndexOffset);
  }
  h.primary_epoch_reached = 0;
  h.primary_epoch_flags = 0;
  if (load_le<uint32_t>(b + kEpochReachedChecksumOffset) ==
      crc32(b + kEpochReachedOffset, kEpochReachedChecksumOffset - kEpochReachedOffset)) {
    h.primary_epoch_reached = load_le<uint64_t>(b + kEpochReachedOffset);
    h.primary_epoch_flags = load_le<uint32_t>(b + kEpochFlagsOffset);
  }
  // Tested after the checksum, so a page whose checksum holds but whose page size is invalid fails
  // as InvalidSnapshot, not as a CRC mismatch.
  if (!is_valid_page_size(h.page_size)) return fail(DbError::Kind::InvalidSnapshot, page_size_text(h.page_size));
  return h;
}

Result<DbHeader> check_header(ByteSpan page, std::optional<uint64_t> page_size, std::optional<uint64_t> wal_size) {
  DbHeader h = MORVID_TRY(parse_header(page));
  if (page_size && h.page_size != *page_size) {
    return fail(DbError::Kind::InvalidSnapshot,
                "Page size mismatch: header has " + std::to_string(h.page_size) + " bytes, options require " +
                    std::to_string(*page_size) + " bytes (open it with page_size=" + std::to_string(h.page_size) +
                    ", or leave page_size unset to take the file's)");
  }
  if (!wal_size) {
    // Taken from the file, the log region gets the checks an asked-for size
    // gets before a file is created: at least one page, ending before the
    // lock-byte range.
    if (h.log_page_count == 0 || h.log_page_count >= kLockByteRangeStart / h.page_size) {
      return fail(DbError::Kind::InvalidWal, "log region of " + std::to_string(h.log_page_count) +
                                                 " pages: must hold at least 1 page and end before 1 GiB");
    }
    return h;
  }
  // Compared as page counts, so any wal_size that rounds up to the file's count opens it.
  const uint64_t required = log_page_count_for(*wal_size, h.page_size);
  if (h.log_page_count != required) {
    // The size that opens this file, in the option's own unit.
    const std::string fits = h.log_page_count <= UINT64_MAX / h.page_size
                                 ? "wal_size=" + std::to_string(h.log_page_count * h.page_size) + ", or "
                                 : std::string();
    return fail(DbError::Kind::InvalidSnapshot, "WAL size mismatch: header has " + std::to_string(h.log_page_count) +
                                                    " pages, options require " + std::to_string(required) +
                                                    " pages (open it with " + fits +
                                                    "leave wal_size unset to take the file's)");
  }
  return h;
}

Status check_file_layout(const DbHeader& h, uint64_t file_length) {
  const uint64_t p = h.page_size;
  // At least the header page, even when the header describes no log and no snapshot.
  uint64_t pages = 1;
  // A sum that would wrap is skipped rather than taken, leaving that region out of the needed
  // length.
  if (h.log_page_count <= UINT64_MAX - h.log_start_page) pages = std::max(pages, h.log_start_page + h.log_page_count);
  if (h.snapshot_page_count != 0 && h.snapshot_page_count <= UINT64_MAX - h.snapshot_start_page) {
    pages = std::max(pages, h.snapshot_start_page + h.snapshot_page_count);
  }
  // A described layout past 2^64 bytes is caught by the range checks that follow.
  if (pages > UINT64_MAX / p || pages * p <= file_length) return {};
  return fail(DbError::Kind::InvalidSnapshot, "Database file truncated: header describes " +
                                                  std::to_string(pages * p) + " bytes, file has " +
                                                  std::to_string(file_length) + " bytes");
}

bool starts_as_other_file(ByteSpan start) {
  // Up to the magic's 16 bytes: a 2-byte file returns false and goes on to fail "Header too
  // small", while 10 bytes that differ return true.
  const size_t compared = std::min(start.size(), kHeaderMagic.size());
  return compared >= 4 && std::memcmp(start.data(), kHeaderMagic.data(), compared) != 0;
}

Result<DbHeader> read_file_header(const File& file) {
  // Only the minimum header size is read here; parse_header needs no more, and the full page is
  // read only by raise_primary_epoch_reached.
  Bytes page(kMinHeaderPageBytes);
  const size_t got = MORVID_TRY(file.read_at(0, page.data(), page.size()));
  page.resize(got);
  // A short file of another kind is told by its first bytes, not its size.
  if (starts_as_other_file(page)) {
    return fail(DbError::invalid_magic(load_le<uint32_t>(kHeaderMagic.data()), load_le<uint32_t>(page.data())));
  }
  const DbHeader h = MORVID_TRY(parse_header(page));
  const uint64_t length = MORVID_TRY(file.size());
  MORVID_TRY(check_file_layout(h, length));
  return h;
}

Status raise_primary_epoch_reached(File& file, uint64_t epoch, uint32_t flags) {
  if (epoch > kMaxReplicationEpoch) {
    return fail(DbError::Kind::InvalidReplication, beyond_last_epoch("epoch " + std::to_string(epoch)));
  }
  // Validates the magic, the checksum and the layout before any write.
  const DbHeader h = MORVID_TRY(read_file_header(file));
  // A recorded epoch past the last one is damage, read as none: the page
  // gets the epoch given instead.
  const bool damaged = h.primary_epoch_reached > kMaxReplicationEpoch;
  const uint64_t own = damaged ? 0 : h.primary_epoch_reached;
  const uint32_t own_flags = damaged ? 0 : h.primary_epoch_flags;
  // The recorded value merges in as a maximum and a union: recorded 5 with flags 0 and a call with
  // epoch 3 and flags 1 gives 5 with flags 1, so the page is written.
  epoch = std::max(epoch, own);
  flags |= own_flags;
  // Nothing changes, so the file is not written: for example, recorded 5 with flags 1 and a call
  // with epoch 4 and flags 0.
  if (!damaged && epoch == own && flags == own_flags) return {};
  // The whole page is read, because the page checksum at P-4 covers all of it and must be
  // recomputed.
  Bytes page(h.page_size);
  const size_t got = MORVID_TRY(file.read_at(0, page.data(), page.size()));
  if (got != page.size()) return fail(DbError::Kind::InvalidSnapshot, "Header too small: " + std::to_string(got) + " bytes");
  // Only the field, its checksum and the page checksum change: every other
  // byte stays as the file holds it.
  store_epoch_reached(page.data(), epoch, flags);
  store_le<uint32_t>(page.data() + page.size() - 4, crc32(page.data(), page.size() - 4));
  // The whole page goes back in one write, with every byte outside the changed section as read.
  return file.write_at(0, page.data(), page.size());
}

std::optional<std::string> snapshot_pages_problem(const DbHeader& h) {
  const uint64_t start = h.snapshot_start_page;
  const uint64_t count = h.snapshot_page_count;
  const auto problem = [&](const char* why) {
    return "Snapshot of " + std::to_string(count) + " pages from page " + std::to_string(start) + " " + why;
  };
  // No snapshot: both fields zero is the only accepted form.
  if (count == 0) {
    if (start == 0) return std::nullopt;
    return "Snapshot of 0 pages from page " + std::to_string(start) +
           ": the snapshot page count is 0 while the snapshot start page is set";
  }
  if (start == 0) return problem("overlaps the header page");
  // Pages are numbered in 32 bits; every writer places a snapshot below that.
  if (start > kPageNumberLimit || count > kPageNumberLimit - start) return problem("exceeds 32-bit page numbers");
  const uint64_t end = start + count;
  const bool log_wraps = h.log_page_count > UINT64_MAX - h.log_start_page;
  // A log end past 2^64 is clamped to UINT64_MAX, so the overlap test below never compares against
  // a wrapped sum.
  const uint64_t log_end = log_wraps ? UINT64_MAX : h.log_start_page + h.log_page_count;
  // Half-open ranges overlap: a log from page 1 of 3 pages ends at 4, so a snapshot from page 3 of
  // 2 pages overlaps it, because 3 < 4 and 1 < 5.
  if (h.log_page_count != 0 && start < log_end && h.log_start_page < end) return problem("overlaps the log region");
  return std::nullopt;
}

Result<FileRange> snapshot_file_range(const DbHeader& h, uint64_t file_length) {
  if (h.snapshot_page_count == 0) return FileRange{};
  if (auto problem = snapshot_pages_problem(h)) return fail(DbError::Kind::InvalidSnapshot, std::move(*problem));
  // Below 2^32 pages of at most 2^16 bytes: no product or sum wraps.
  const FileRange r{h.snapshot_start_page * h.page_size, h.snapshot_page_count * h.page_size};
  // Start 4, count 2 and 4096-byte pages give offset 16384 and length 8192, so the file needs at
  // least 24576 bytes.
  if (r.offset + r.length > file_length) {
    return fail(DbError::Kind::InvalidSnapshot, "Snapshot of " + std::to_string(h.snapshot_page_count) +
                                                    " pages from page " + std::to_string(h.snapshot_start_page) +
                                                    " lies outside the file (" + std::to_string(file_length) +
                                                    " bytes)");
  }
  return r;
}

}  // namespace morvid
