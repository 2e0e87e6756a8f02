/*
 * Exposes the engine's cache slot to Python, with every method reaching the engine through
 * with_engine. The invalidations, clears and reset go through on_cache, which runs the given
 * action on the slot and reports success. Node ids are cast bit for bit to the core's unsigned
 * form. cache_stats copies the nine counters into the Python record as signed integers and passes
 * an absent record on as an empty optional.
 */
#include "bindings/database_cache.h"

#include "engine/engine.h"

namespace morvid::py::methods {
namespace {

// Runs f(CacheSlot&) under the Database lock.
template <class F>
PyStatus on_cache(const Database& db, F&& f) {
  return with_engine(db, [&](Engine& engine) -> PyStatus {
    f(engine.cache());
    // The action returns nothing, so once the engine is reached the call counts as a success.
    return {};
  });
}

}  // namespace

PyResult<bool> cache_is_enabled(const Database& db) {
  return with_engine(db, [&](Engine& engine) -> PyResult<bool> { return engine.cache().is_enabled(); });
}

PyStatus cache_invalidate_node(const Database& db, NodeId node_id) {
  return on_cache(db, [&](CacheSlot& cache) { cache.invalidate_node(static_cast<uint64_t>(node_id)); });
}

PyStatus cache_invalidate_edge(const Database& db, NodeId src, uint32_t etype, NodeId dst) {
  return on_cache(db, [&](CacheSlot& cache) {
    cache.invalidate_edge(static_cast<uint64_t>(src), etype, static_cast<uint64_t>(dst));
  });
}

PyStatus cache_invalidate_key(const Database& db, std::string_view key) {
  return on_cache(db, [&](CacheSlot& cache) { cache.invalidate_key(key); });
}

PyStatus cache_clear(const Database& db) {
  return on_cache(db, [](CacheSlot& cache) { cache.clear_all(); });
}

PyStatus cache_clear_query(const Database& db) {
  return on_cache(db, [](CacheSlot& cache) { cache.clear_query(); });
}

PyStatus cache_clear_key(const Database& db) {
  return on_cache(db, [](CacheSlot& cache) { cache.clear_key(); });
}

PyStatus cache_clear_property(const Database& db) {
  return on_cache(db, [](CacheSlot& cache) { cache.clear_property(); });
}

PyStatus cache_clear_traversal(const Database& db) {
  return on_cache(db, [](CacheSlot& cache) { cache.clear_traversal(); });
}

PyResult<std::optional<CacheStats>> cache_stats(const Database& db) {
  PyResult<std::optional<morvid::CacheStats>> stats =
      with_engine(db, [&](Engine& engine) -> PyResult<std::optional<morvid::CacheStats>> {
        return engine.cache().stats();
      });
  // The error is already set in Python by with_engine, so only its marker is passed on.
  if (!stats) return error_set();
  // When there is no statistics record the result is None in Python, not an error.
  if (!*stats) return std::optional<CacheStats>();
  const morvid::CacheStats& s = **stats;
  // The cast keeps the bits, so a counter at or above 2^63 shows as negative; for example, 2^63
  // becomes -2^63.
  const auto i = [](uint64_t v) { return static_cast<int64_t>(v); };
  return std::optional<CacheStats>(CacheStats{
      i(s.property_cache_hits), i(s.property_cache_misses), i(s.property_cache_size),
      i(s.traversal_cache_hits), i(s.traversal_cache_misses), i(s.traversal_cache_size),
      i(s.query_cache_hits), i(s.query_cache_misses), i(s.query_cache_size)});
}

PyStatus cache_reset_stats(const Database& db) {
  return on_cache(db, [](CacheSlot& cache) { cache.reset_stats(); });
}

}  // namespace morvid::py::methods
