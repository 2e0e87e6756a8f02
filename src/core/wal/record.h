// Write-ahead log records: the frame every logged change is stored in, and
// the record type codes. Pure transformations of bytes; no state.
//
// Frame of one record (little-endian; n = payload length):
//   offset  width  field
//   0       4      length = n + 24 (header, payload and checksum; not the padding)
//   4       1      record type (WalRecordType)
//   5       1      flags: written 0, returned by the parser, never tested
//   6       2      reserved: written 0, never tested
//   8       8      txid
//   16      4      payload length n
//   20      n      payload (layouts in wal/payload.h)
//   20+n    4      CRC-32 (IEEE) of bytes 4 .. 20+n (the length word is not covered)
//   24+n    0..7   zero padding to the next multiple of 8
// A sequence of records is the plain concatenation of their frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "util/binary.h"
#include "util/error.h"

namespace morvid {

// Every record type, once: its name and code. The enum, the parser's set of
// known codes and the names in messages are built from this list, and the
// one decoder (wal/record_visitor.h) switches over the enum without a
// default, so a type added here and handled nowhere does not compile.
// 63 and 64 are reserved: accepted by the parser, ignored by replay. 62 was
// reserved too, so builds that predate ReplicaPosition pass over it.
#define MORVID_WAL_RECORD_TYPES(X) \
  X(Begin, 1)                      \
  X(Commit, 2)                     \
  X(Rollback, 3)                   \
  X(CreateNode, 10)                \
  X(DeleteNode, 11)                \
  X(CreateNodesBatch, 12)          \
  X(AddEdge, 20)                   \
  X(DeleteEdge, 21)                \
  X(AddEdgeProps, 22)              \
  X(AddEdgesBatch, 23)             \
  X(AddEdgesPropsBatch, 24)        \
  X(DefineLabel, 30)               \
  X(AddNodeLabel, 31)              \
  X(RemoveNodeLabel, 32)           \
  X(DefineEtype, 40)               \
  X(DefinePropkey, 50)             \
  X(SetNodeProp, 51)               \
  X(DelNodeProp, 52)               \
  X(SetEdgeProp, 53)               \
  X(DelEdgeProp, 54)               \
  X(SetEdgeProps, 55)              \
  X(SetNodeVector, 60)             \
  X(DelNodeVector, 61)             \
  X(ReplicaPosition, 62)           \
  X(Reserved63, 63)                \
  X(Reserved64, 64)

enum class WalRecordType : uint8_t {
#define MORVID_WAL_RECORD_ENUMERATOR(name, code) name = code,
  MORVID_WAL_RECORD_TYPES(MORVID_WAL_RECORD_ENUMERATOR)
#undef MORVID_WAL_RECORD_ENUMERATOR
};

// The types in code order.
inline constexpr WalRecordType kWalRecordTypes[] = {
#define MORVID_WAL_RECORD_ENTRY(name, code) WalRecordType::name,
    MORVID_WAL_RECORD_TYPES(MORVID_WAL_RECORD_ENTRY)
#undef MORVID_WAL_RECORD_ENTRY
};

// Whether a type byte is one the parser accepts: a code of the list above.
bool is_known_wal_record_type(uint8_t code);

// The type's name as the list gives it ("CreateNode"); "unknown" for a code
// outside it.
std::string_view wal_record_type_name(uint8_t code);

constexpr uint64_t kWalFrameHeaderSize = 20;
constexpr uint64_t kWalFrameOverhead = 24;  // header + checksum
// The length word must hold n + 24.
constexpr uint64_t kMaxWalPayload = 0xFFFFFFFFull - kWalFrameOverhead;

// Stored size of a record with an n-byte payload: n + 24 rounded up to 8.
constexpr uint64_t frame_size(uint64_t payload_len) { return (payload_len + kWalFrameOverhead + 7) & ~uint64_t{7}; }
constexpr uint64_t round_up_8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

// A record to be written.
struct WalRecord {
  WalRecordType record_type = WalRecordType::Begin;
  uint64_t txid = 0;
  Bytes payload;
};

// A record read back, owning a copy of its payload.
struct ParsedWalRecord {
  uint8_t record_type = 0;
  uint8_t flags = 0;
  uint64_t txid = 0;
  Bytes payload;
  uint64_t next_offset = 0;  // just past the record's padding; a scan continues here
};

// A record read back in place: the payload borrows the parsed buffer.
struct WalFrameView {
  uint8_t record_type = 0;
  uint8_t flags = 0;
  uint64_t txid = 0;
  ByteSpan payload;
  uint64_t offset = 0;       // where the frame starts in the parsed buffer
  uint64_t next_offset = 0;  // just past its padding
};

// The padded frame of a record. Fails (Serialization) only for a payload
// longer than kMaxWalPayload, whose length the frame cannot state.
Result<Bytes> encode_wal_record(const WalRecord& record);

// Appends the padded frame of a record to `out`, copying the payload once.
Status append_wal_frame(Bytes& out, WalRecordType type, uint64_t txid, ByteSpan payload);

// Building a frame in place, for writers that lay their payload out directly
// behind the header: begin_wal_frame appends the header and returns where the
// frame starts; the caller appends exactly the payload to `out`;
// finish_wal_frame fills the length words, the checksum and the padding. A
// payload too long for the frame is taken out of `out` again, with the error.
size_t begin_wal_frame(Bytes& out, WalRecordType type, uint64_t txid);
Status finish_wal_frame(Bytes& out, size_t frame_start);
// A whole frame written in place, for a caller that lays out many frames in
// one pre-sized buffer: `frame` holds frame_size(n) bytes, zeroed, with the
// n-byte payload already at frame + kWalFrameHeaderSize. Fails (writing
// nothing) when n exceeds kMaxWalPayload.
Status seal_wal_frame_at(uint8_t* frame, WalRecordType type, uint64_t txid, uint64_t n);

// Parses the record at `pos`. Absent when fewer than 4 bytes are left, the
// length word is below 24, the padded record runs past the buffer, the
// payload length disagrees with the length word, the checksum differs or the
// type is unknown, checked in this order before anything is read or copied.
std::optional<WalFrameView> parse_wal_frame(ByteSpan buf, uint64_t pos);
// The same checks but the checksum's, for frames inside a container whose
// own checksum was just verified over these very bytes (a replication
// frame's payload): the second pass over them would find nothing new.
std::optional<WalFrameView> parse_covered_wal_frame(ByteSpan buf, uint64_t pos);
std::optional<ParsedWalRecord> parse_wal_record(ByteSpan buf, uint64_t pos);

// The type code of a frame at `pos` that is whole and checksummed but of an
// unknown type (a newer writer's record, or a bug's): what a reader names
// when it refuses the frame. Absent when any other check fails first, or
// when the type is known.
std::optional<uint8_t> unknown_wal_record_type_at(ByteSpan buf, uint64_t pos);

// Reads consecutive frames of buf[start, end): stops at the end, at a zero
// length word, at a frame that would run past `end`, at the first frame that
// does not parse and at a frame whose txid is below `min_txid` (an older log
// generation's record). The views borrow `buf`.
std::vector<WalFrameView> scan_wal_frames(ByteSpan buf, uint64_t start, uint64_t end, uint64_t min_txid = 0);

}  // namespace morvid
