/*
 * Encodes and decodes the header of a replication commit payload (magic, transaction id, records
 * length, little-endian) and parses "epoch:log_index" commit tokens with digit and overflow
 * checks; token_text writes the form parse_commit_token reads back.
 */
#include "replication/commit_payload.h"

#include <vector>

namespace morvid {

std::array<uint8_t, kRpl1HeaderSize> encode_rpl1_header(uint64_t txid, uint32_t records_len) {
  std::array<uint8_t, kRpl1HeaderSize> h{};
  store_le<uint32_t>(h.data(), kRpl1Magic);
  store_le<uint64_t>(h.data() + 4, txid);
  store_le<uint32_t>(h.data() + 12, records_len);
  return h;
}

std::optional<Rpl1Payload> parse_rpl1_payload(ByteSpan payload) {
  ByteReader r(payload);
  auto magic = r.u32();
  auto txid = r.u64();
  auto len = r.u32();
  // Each read comes back empty when the payload runs short, so these tests reject a truncated
  // header, not a zero txid or length.
  if (!magic || *magic != kRpl1Magic || !txid || !len) return std::nullopt;
  auto records = r.bytes(*len);
  // The records must fill the rest of the payload exactly: any bytes past len reject it.
  if (!records || !r.at_end()) return std::nullopt;
  return Rpl1Payload{*txid, *records};
}

std::string token_text(const CommitToken& t) {
  return std::to_string(t.epoch) + ":" + std::to_string(t.log_index);
}

Result<uint64_t> parse_cursor_part(std::string_view part, std::string_view field, std::string_view whole) {
  auto invalid = [&] {
    return fail(DbError::Kind::InvalidReplication, "invalid " + std::string(field) + ": " + std::string(part));
  };
  if (part.empty()) return invalid();
  uint64_t v = 0;
  // All characters are checked before any value is built, so "9x" is reported as invalid, never as
  // overflow.
  for (char c : part) {
    if (c < '0' || c > '9') return invalid();
  }
  for (char c : part) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // v*10+d fits only while v <= (UINT64_MAX-d)/10; "18446744073709551616" fails at its last
    // digit.
    if (v > (UINT64_MAX - d) / 10) {
      return fail(DbError::Kind::InvalidReplication, "invalid replication identifier (" + std::string(field) +
                                                         " overflow): " + std::string(whole));
    }
    v = v * 10 + d;
  }
  return v;
}

std::expected<CommitToken, std::string> parse_commit_token(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // The epoch is parsed before the parts are counted, so "x:1:2" reports the epoch; "5" lacks
  // log_index and "5:7:9" is a format error.
  auto epoch = parse_cursor_part(parts[0], "epoch", text);
  if (!epoch) return std::unexpected(epoch.error().text());
  if (parts.size() < 2) {
    return std::unexpected("invalid replication identifier (log_index missing): " + std::string(text));
  }
  auto index = parse_cursor_part(parts[1], "log_index", text);
  if (!index) return std::unexpected(index.error().text());
  if (parts.size() > 2) return std::unexpected("invalid token format: " + std::string(text));
  return CommitToken{*epoch, *index};
}

}  // namespace morvid
