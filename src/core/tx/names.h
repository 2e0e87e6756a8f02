// The name dictionaries of an open database (names.cpp). A new name is
// logged as a committed group of its own before it is handed out. The
// contracts are those of the SingleFileDB methods of the same names, which
// call these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/db_state.h"
#include "core/names.h"
#include "util/error.h"

namespace morvid {

std::optional<uint32_t> label_id_by_name(DbState& db, std::string_view name);
std::optional<uint32_t> etype_id_by_name(DbState& db, std::string_view name);
std::optional<uint32_t> propkey_id_by_name(DbState& db, std::string_view name);
std::optional<std::string> get_label_name(DbState& db, uint32_t id);
std::optional<std::string> get_etype_name(DbState& db, uint32_t id);
std::optional<std::string> get_propkey_name(DbState& db, uint32_t id);
std::vector<std::pair<uint32_t, std::string>> name_entries(DbState& db, NameKind kind);
Result<uint32_t> label_get_or_create(DbState& db, std::string_view name);
Result<uint32_t> etype_get_or_create(DbState& db, std::string_view name);
Result<uint32_t> propkey_get_or_create(DbState& db, std::string_view name);
Status define_name(DbState& db, NameKind kind, uint32_t id, std::string_view name);
Result<uint32_t> tx_define_label(DbState& db, std::string_view name);

}  // namespace morvid
