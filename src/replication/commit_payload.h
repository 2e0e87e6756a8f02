// The RPL1 commit payload that a frame carries, and the text forms of commit
// tokens. The payload, little-endian:
//
//   offset size   field
//      0    4     magic   "RPL1" (0x314C5052)
//      4    8     txid
//     12    4     length  of the records that follow
//     16    length records: the transaction's log records, each in its full
//                 write-ahead-log framing, as they went to the log (without
//                 its Begin and Commit records)
//
// A token "epoch:log_index" names the frame that carries a commit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/db/commit_token.h"
#include "util/binary.h"
#include "util/error.h"

namespace morvid {

inline constexpr uint32_t kRpl1Magic = 0x314C5052;
inline constexpr size_t kRpl1HeaderSize = 16;

std::array<uint8_t, kRpl1HeaderSize> encode_rpl1_header(uint64_t txid, uint32_t records_len);

struct Rpl1Payload {
  uint64_t txid = 0;
  ByteSpan records;  // borrowed from the frame's payload
};
// The payload's parts; none when it is no well-formed RPL1 payload.
std::optional<Rpl1Payload> parse_rpl1_payload(ByteSpan payload);

std::string token_text(const CommitToken& t);

// One decimal field of a token or cursor: ASCII digits only (leading zeros
// allowed), at most the largest u64. The error texts name the field:
// "invalid {field}: {part}" and "invalid replication identifier ({field}
// overflow): {whole}".
Result<uint64_t> parse_cursor_part(std::string_view part, std::string_view field, std::string_view whole);

// "epoch:log_index"; the error is the text to show inside "Invalid token: {}".
std::expected<CommitToken, std::string> parse_commit_token(std::string_view text);

// Whether `observed` has reached `wanted`: epoch first, then log index.
inline bool token_reached(const CommitToken& observed, const CommitToken& wanted) {
  if (observed.epoch != wanted.epoch) return observed.epoch > wanted.epoch;
  return observed.log_index >= wanted.log_index;
}

}  // namespace morvid
