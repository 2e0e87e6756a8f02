// The header page: page 0 of a database file. It identifies the file, records
// the page size, where the log region and the current snapshot lie, the
// counters that survive a restart and the log positions, and protects itself
// with two CRC-32 checksums.
//
// Layout (little-endian; P = page size):
//   0   16  magic "Morvid format 1\0"
//   16  4   page_size
//   20  4   reserved word 1 (1 at creation)     28  4  reserved word 3 (0)
//   24  4   reserved word 2 (1 at creation)
//   32  8   change counter                      96  8  snapshot generation
//   40  8   total pages                         104 8  log base txid
//   48  8   snapshot start page (0 = none)      112 8  max node id
//   56  8   snapshot page count                 120 8  next txid
//   64  8   log start page                      128 8  last commit time
//   72  8   log page count                      136 8  log synced head
//   80  8   head                                144 8  primary_head
//   88  8   tail                                152 8  secondary_head
//   160 1   secondary_active                    161 1  background checkpoint flag
//   162 1   replica position flags (kReplicaPositionStored, kReplicaPositionKept)
//   163 1   zero
//   164 4   replica position: epoch               168 8  replica position: log index
//   176 4   header checksum: CRC-32 of bytes [0, 176)
//   180 8   primary position: epoch (0: none)  188 8  primary position: log index
//   196 4   primary position checksum: CRC-32 of bytes [180, 196)
//   200 8   primary epoch reached (0: none)     208 4  primary epoch flags (kEpochHistoryCut)
//   212 4   checksum of the two: CRC-32 of bytes [200, 212)
//   216 ... zero
//   P-4 4   page checksum: CRC-32 of bytes [0, P - 4) (not verified at open)
//
// The two log guards (both 0 in files that predate them, which disables them):
// - log base txid: the next txid when the last checkpoint emptied the log.
//   The log region keeps the old records of earlier log generations until
//   new ones overwrite them; a record with a smaller txid is one of those and
//   is never replayed, even when a lost page write exposes it below head.
// - log synced head: log bytes below it were on stable storage before this
//   page was written, so damage there cannot come from a torn write.
//
// The replica position (zero in files that predate it, and in every file
// that is no replica) is how far a replica database had applied its
// source's log when the last checkpoint emptied its log: the log's
// ReplicaPosition records carry it on from there. Only a checkpoint writes
// it, after the snapshot holding that data is on stable storage. Builds
// that predate it read past it and write zeros there, flags included: a
// page 0 without kReplicaPositionKept was written by such a build (or by no
// replica that keeps its position), whose commits may lie past the last
// ReplicaPosition record, so the position found then is not the data's.
//
// The primary position is the other side of it: the position on a
// primary's replication log through which every frame names a commit the
// snapshot holds, as the last checkpoint of a primary found it, or where a
// primary's open began a history of its own on the snapshot. A checkpoint
// that folds commits while no primary's log sees them (the database opened
// in another role) leaves none: the data then stand at no known position,
// and the next primary open begins a new history there. One that folds
// nothing keeps it. Txids are drawn at
// begin, so a txid below the log base may still name a transaction that
// commits after the checkpoint; the position tells such a commit apart. It
// lies past the header checksum with its own: builds that predate it write
// zeros there, and zeros (or damage) read as none.
//
// The primary epoch reached is the highest epoch any replication log of
// this database has used (or is about to use): it is recorded, forced to
// stable storage, before a log hands out a token of a new epoch. A log
// begun afresh (the sidecar moved aside) begins above it, so that none of
// its tokens names what an older log's token named. Its flags tell whether
// an epoch of those logs began after a frame other than its log's last (an
// EpochStart of the manifest): the tokens of the frames it left out named
// commits no database holds, and a log begun afresh, which cannot tell
// them apart, answers no token of an epoch before its own history's. It
// lies past the other fields with its own checksum, as the primary
// position does: builds that predate it read past it, and zeros read as
// none. Neither epoch exceeds kMaxReplicationEpoch: the open's check of the
// fields (single_file/header_fields.h) takes a larger one for damage.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/file.h"
#include "util/binary.h"
#include "util/error.h"

namespace morvid {

inline constexpr std::array<uint8_t, 16> kHeaderMagic = {'M', 'o', 'r', 'v', 'i', 'd', ' ', 'f',
                                                          'o', 'r', 'm', 'a', 't', ' ', '1', 0};
inline constexpr size_t kHeaderChecksumOffset = 176;
// Where the log positions lie in page 0, for the messages that name them.
inline constexpr size_t kHeaderHeadOffset = 80;
inline constexpr size_t kHeaderTailOffset = 88;
inline constexpr size_t kHeaderPrimaryHeadOffset = 144;
inline constexpr size_t kHeaderSecondaryHeadOffset = 152;
inline constexpr size_t kHeaderSecondaryActiveOffset = 160;
inline constexpr size_t kHeaderPrimaryEpochOffset = 180;
inline constexpr size_t kHeaderEpochReachedOffset = 200;
inline constexpr uint64_t kMinHeaderPageBytes = 4096;
// Pages are numbered in 32 bits: no page lies at or past this number.
inline constexpr uint64_t kPageNumberLimit = uint64_t{UINT32_MAX} + 1;

// Every field of page 0 in page order, so that a header read at open and
// written back keeps what it does not interpret (the reserved words).
struct DbHeader {
  std::array<uint8_t, 16> magic = kHeaderMagic;
  uint32_t page_size = 4096;
  uint32_t reserved_word1 = 1;
  uint32_t reserved_word2 = 1;
  uint32_t reserved_word3 = 0;
  uint64_t change_counter = 0;
  uint64_t total_pages = 0;
  uint64_t snapshot_start_page = 0;
  uint64_t snapshot_page_count = 0;
  uint64_t log_start_page = 1;
  uint64_t log_page_count = 0;
  uint64_t head = 0;
  uint64_t tail = 0;
  uint64_t snapshot_generation = 0;
  uint64_t log_base_txid = 0;
  uint64_t max_node_id = 0;
  uint64_t next_txid = 1;
  uint64_t last_commit_time = 0;
  uint64_t log_synced_head = 0;
  uint64_t primary_head = 0;
  uint64_t secondary_head = 0;
  uint8_t secondary_active = 0;
  uint8_t background_checkpoint = 0;
  uint8_t replica_position_flags = 0;
  // Not stored (byte 163 is written as zero). With it the struct has no tail
  // padding: libc++ 16 (the fuzz build's library) keeps std::expected's flag
  // in a value's tail padding and a trivial copy of the value overwrites it.
  uint8_t unused = 0;
  uint32_t replica_epoch = 0;
  uint64_t replica_log_index = 0;
  uint64_t primary_epoch = 0;  // 0: no primary position
  uint64_t primary_log_index = 0;
  uint64_t primary_epoch_reached = 0;  // 0: none recorded
  uint32_t primary_epoch_flags = 0;
  uint32_t unused_word = 0;  // not stored: keeps the struct free of tail padding

  bool operator==(const DbHeader&) const = default;
};
static_assert(sizeof(DbHeader) == 16 + 4 * 4 + 16 * 8 + 4 + 4 + 8 + 3 * 8 + 4 + 4,
              "DbHeader must have no tail padding");

// Primary epoch flags: an epoch of a log of this database began after a
// frame other than its log's last.
inline constexpr uint32_t kEpochHistoryCut = 1;

// Replica position flags: bytes 164 to 176 hold the position a checkpoint
// wrote; and the database keeps its position in its log (set in every page
// 0 written since its first commit that logged one).
inline constexpr uint8_t kReplicaPositionStored = 1;
inline constexpr uint8_t kReplicaPositionKept = 2;

// The largest epoch the header's replica position holds.
inline constexpr uint64_t kMaxHeaderReplicaEpoch = UINT32_MAX;
// The last epoch a replication log may use: a replica keeps its position's
// epoch in 32 bits, so no replica could follow a token past it. A recorded
// epoch beyond it is no value any writer stores.
inline constexpr uint64_t kMaxReplicationEpoch = kMaxHeaderReplicaEpoch;
// "{what} lies beyond the last epoch a replica accepts (4294967295)".
std::string beyond_last_epoch(const std::string& what);

// Number of log pages for a log of `wal_size` bytes: wal_size / page_size rounded up.
uint64_t log_page_count_for(uint64_t wal_size, uint64_t page_size);

// The header of a newly created file: log page count from `wal_size`,
// total pages = log pages + 1, everything else at its creation value.
// `page_size` must be a valid page size (checked by the caller's option checks).
DbHeader new_header(uint32_t page_size, uint64_t wal_size);

// The page bytes of `h` (h.page_size bytes) with both checksums filled in.
// An invalid page size is an internal error.
Result<Bytes> serialize_header(const DbHeader& h);

// The file must hold every page the header describes: the log region and
// the snapshot. Fails with InvalidSnapshot "Database file truncated: ...".
Status check_file_layout(const DbHeader& h, uint64_t file_length);

// Reads page 0 without comparing it with any setting, in this order: at least
// 4096 bytes ("Header too small: {} bytes"), the magic (InvalidMagic over the
// first four bytes), the header checksum (CrcMismatch), a valid page size.
Result<DbHeader> parse_header(ByteSpan page);

// The open's check of page 0 (its first kMinPageSize bytes hold every field):
// parse_header, then, when a page size is configured, the file's must equal
// it ("Page size mismatch: ...", naming the page_size that opens the file)
// and, when a log size is configured, the log page count must match it ("WAL
// size mismatch: ...", naming the wal_size that opens the file).
Result<DbHeader> check_header(ByteSpan page, std::optional<uint64_t> page_size, std::optional<uint64_t> wal_size);

// Whether `start`, the first bytes of a file, show another kind of file: at
// least four of them, and they differ from the magic's. Fewer say nothing.
bool starts_as_other_file(ByteSpan start);

// Whether `file` is a database file, by its header page: parse_header over
// its first bytes, then check_file_layout against its length. A file too
// short for a header page that does not begin with the magic fails with
// InvalidMagic, as a longer one would. Settings are not compared.
Result<DbHeader> read_file_header(const File& file);

// Raises the primary epoch reached that page 0 of `file` (a database file no
// database has open: a copy being made) records to at least `epoch`, and
// adds `flags` to its flags, changing no other field; a recorded epoch past
// kMaxReplicationEpoch (damage) is replaced. Fails as read_file_header does,
// and refuses an `epoch` past kMaxReplicationEpoch.
Status raise_primary_epoch_reached(File& file, uint64_t epoch, uint32_t flags);

// A byte range of the database file.
struct FileRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// What no writer stores in the snapshot's page fields, whatever the file
// holds: a start page without pages (every snapshot has at least one; read
// as none, it would drop the whole snapshot without a word), a run that
// starts on the header page, passes 32-bit page numbers or overlaps the log
// region ("Snapshot of {} pages from page {} ..."). None when the header
// records no snapshot.
std::optional<std::string> snapshot_pages_problem(const DbHeader& h);

// Where the header says the snapshot lies, in bytes: {0, 0} when it records no
// snapshot pages. Refuses (InvalidSnapshot) a run snapshot_pages_problem
// names, or one that ends past `file_length`.
Result<FileRange> snapshot_file_range(const DbHeader& h, uint64_t file_length);

}  // namespace morvid
