// libFuzzer target: the replication epochs page 0 records (the primary
// position and the primary epoch reached, from byte 180), as the header
// parse and the open's check of its fields read them, strict and salvage.
//
// Input: a byte of choices, then the bytes written over a fresh page 0 from
// byte 180 on. Bit 0 of the choices recomputes the position's checksum,
// bit 1 the epoch field's, so that any value reaches the check; the page
// checksum is always recomputed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/header.h"
#include "core/single_file/header_fields.h"
#include "util/binary.h"
#include "util/checksum.h"

namespace {

using namespace morvid;

constexpr size_t kFieldsAt = kHeaderPrimaryEpochOffset;
constexpr size_t kPositionCrcAt = 196;
constexpr size_t kEpochCrcAt = 212;

void require(bool holds) {
  if (!holds) std::abort();
}

bool crc_holds(const Bytes& page, size_t from, size_t at) {
  return load_le<uint32_t>(page.data() + at) == crc32(page.data() + from, at - from);
}

// Salvage tells on standard error what it ignores; the fuzzer's own output
// goes there too, so it is set aside only around the call.
Status check_quietly(DbHeader& h, bool salvage) {
  if (!salvage) return check_header_fields(h, false);
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY);
  if (saved >= 0 && null >= 0) ::dup2(null, 2);
  Status st = check_header_fields(h, true);
  if (saved >= 0) {
    ::dup2(saved, 2);
    ::close(saved);
  }
  if (null >= 0) ::close(null);
  return st;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choices = data[0];
  Bytes page = *serialize_header(new_header(4096, 4 << 20));
  const size_t n = std::min(size - 1, page.size() - 4 - kFieldsAt);
  std::memcpy(page.data() + kFieldsAt, data + 1, n);
  if (choices & 1) store_le<uint32_t>(page.data() + kPositionCrcAt, crc32(page.data() + kFieldsAt, 16));
  if (choices & 2) store_le<uint32_t>(page.data() + kEpochCrcAt, crc32(page.data() + kHeaderEpochReachedOffset, 12));
  store_le<uint32_t>(page.data() + page.size() - 4, crc32(page.data(), page.size() - 4));

  // The header checksum covers none of these bytes: the page always parses,
  // and each field reads as none unless its own checksum holds.
  const Result<DbHeader> parsed = parse_header(page);
  require(parsed.has_value());
  const DbHeader& h = *parsed;
  if (!crc_holds(page, kFieldsAt, kPositionCrcAt)) require(h.primary_epoch == 0 && h.primary_log_index == 0);
  if (!crc_holds(page, kHeaderEpochReachedOffset, kEpochCrcAt)) {
    require(h.primary_epoch_reached == 0 && h.primary_epoch_flags == 0);
  }
  const bool beyond = h.primary_epoch > kMaxReplicationEpoch || h.primary_epoch_reached > kMaxReplicationEpoch;

  for (const bool salvage : {false, true}) {
    DbHeader checked = h;
    const Status st = check_quietly(checked, salvage);
    // Strict refuses exactly an epoch past the last one; salvage reads it as
    // none and opens.
    require(st.has_value() == (salvage || !beyond));
    if (!st) {
      require(st.error().kind() == DbError::Kind::InvalidReplication);
      continue;
    }
    require(checked.primary_epoch <= kMaxReplicationEpoch && checked.primary_epoch_reached <= kMaxReplicationEpoch);
    // What the open keeps is what the next page 0 written records.
    const Result<Bytes> again = serialize_header(checked);
    require(again.has_value());
    const Result<DbHeader> back = parse_header(*again);
    require(back.has_value());
    require(back->primary_epoch == checked.primary_epoch);
    if (checked.primary_epoch != 0) require(back->primary_log_index == checked.primary_log_index);
    require(back->primary_epoch_reached == checked.primary_epoch_reached);
    require(back->primary_epoch_flags == checked.primary_epoch_flags);
  }
  return 0;
}
