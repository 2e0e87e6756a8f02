// The whole state behind a SingleFileDB, for the core's own code and its
// tests. The subsystems above the core use the accessors of db.h instead;
// `make layering` refuses this header outside src/core.
#pragma once

#include "core/db/db_state.h"
#include "core/single_file/db.h"

namespace morvid {

inline DbState& db_state(SingleFileDB& db) { return *db.state_; }
inline const DbState& db_state(const SingleFileDB& db) { return *db.state_; }

}  // namespace morvid
