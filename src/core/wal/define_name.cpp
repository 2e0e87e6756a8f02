/*
 * Maps name kinds to their define record types and back, and encodes a define group. The group is
 * a Begin frame, a define frame holding the id and name, and a Commit frame, all carrying the same
 * txid. The caller appends the result as a single batch.
 */
#include "core/wal/define_name.h"

#include "core/wal/payload.h"

namespace morvid {

WalRecordType define_record_type(NameKind kind) {
  switch (kind) {
    case NameKind::Label: return WalRecordType::DefineLabel;
    case NameKind::Etype: return WalRecordType::DefineEtype;
    case NameKind::Propkey: return WalRecordType::DefinePropkey;
  }
  // Reached only for a value outside the enum's named cases.
  return WalRecordType::DefineLabel;
}

std::optional<NameKind> name_kind_of_define(uint8_t record_type) {
  switch (static_cast<WalRecordType>(record_type)) {
    case WalRecordType::DefineLabel: return NameKind::Label;
    case WalRecordType::DefineEtype: return NameKind::Etype;
    case WalRecordType::DefinePropkey: return NameKind::Propkey;
    default: return std::nullopt;
  }
}

Result<Bytes> encode_define_group(NameKind kind, uint64_t txid, uint32_t id, std::string_view name) {
  Bytes out;
  // Reserves exactly define_group_size, so appending the three frames never reallocates.
  out.reserve(define_group_size(name.size()));
  MORVID_TRY(append_wal_frame(out, WalRecordType::Begin, txid, {}));
  const size_t start = begin_wal_frame(out, define_record_type(kind), txid);
  append_define_name_payload(out, id, name);
  // Closes the frame opened at start; a failure here abandons the whole group.
  MORVID_TRY(finish_wal_frame(out, start));
  MORVID_TRY(append_wal_frame(out, WalRecordType::Commit, txid, {}));
  return out;
}

}  // namespace morvid
