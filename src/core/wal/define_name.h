// The define records that make a new label, edge type or property key
// durable: each is logged as a small committed group of its own before the
// name is handed out (see core/names.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/names.h"
#include "core/wal/record.h"
#include "util/error.h"

namespace morvid {

// The define record of a kind: DefineLabel, DefineEtype or DefinePropkey.
WalRecordType define_record_type(NameKind kind);
// The kind a define record belongs to; absent for other record types.
std::optional<NameKind> name_kind_of_define(uint8_t record_type);

// The frames of a define group: Begin, the define record of (id, name) and
// Commit, all with `txid`, ready for WalBuffer::append_frames.
Result<Bytes> encode_define_group(NameKind kind, uint64_t txid, uint32_t id, std::string_view name);

// The log bytes of the define group of a name of `name_bytes` bytes.
constexpr uint64_t define_group_size(uint64_t name_bytes) {
  return 2 * frame_size(0) + frame_size(8 + name_bytes);
}

}  // namespace morvid
