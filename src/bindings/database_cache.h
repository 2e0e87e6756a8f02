// Database methods of the optional cache manager: state, invalidation,
// clears and statistics. Without a manager they do nothing (cache_stats
// returns None).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "bindings/convert.h"
#include "bindings/database.h"
#include "bindings/types/stats.h"

namespace morvid::py::methods {

PyResult<bool> cache_is_enabled(const Database& db);
PyStatus cache_invalidate_node(const Database& db, NodeId node_id);
PyStatus cache_invalidate_edge(const Database& db, NodeId src, uint32_t etype, NodeId dst);
PyStatus cache_invalidate_key(const Database& db, std::string_view key);
PyStatus cache_clear(const Database& db);
PyStatus cache_clear_query(const Database& db);
PyStatus cache_clear_key(const Database& db);
PyStatus cache_clear_property(const Database& db);
PyStatus cache_clear_traversal(const Database& db);
PyResult<std::optional<CacheStats>> cache_stats(const Database& db);
PyStatus cache_reset_stats(const Database& db);

}  // namespace morvid::py::methods
