// The composition root: opens the core database with the hooks of the
// subsystems above it installed, and owns what the core does not know of
// (the cache). The bindings and the subsystems above reach the database
// through an Engine and never touch the core's state.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cache/cache_options.h"
#include "cache/cache_slot.h"
#include "core/db/engine_hooks.h"
#include "core/single_file/db_stats.h"
#include "core/single_file/db.h"
#include "core/db/options.h"
#include "engine/integrity.h"
#include "util/error.h"

namespace morvid {

struct EngineOptions {
  SingleFileOpenOptions core;
  std::optional<CacheOptions> cache;  // absent: no cache manager
  // The hooks of a subsystem opened above the engine (a replication role),
  // called after the engine's own; absent: none.
  std::shared_ptr<EngineHooks> extension;
};

class EngineHookSet;

class Engine {
 public:
  // Builds the cache first (a refused cache size opens nothing), then opens
  // the database file with the hooks installed.
  static Result<std::unique_ptr<Engine>> open(const std::string& path, EngineOptions options);
  // SingleFileDB::close: consumes the engine whatever the outcome.
  static Status close(std::unique_ptr<Engine> engine, std::optional<double> checkpoint_threshold = std::nullopt);

  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  SingleFileDB& db() { return *db_; }
  const SingleFileDB& db() const { return *db_; }

  // The cache manager's slot (empty when opened without a cache).
  CacheSlot& cache();
  // The hooks given as EngineOptions::extension (the no-op hooks without).
  EngineHooks& extension() const;

  // Whether the active log area is used at least `threshold` (NaN never is).
  bool wal_used_at_least(double threshold);
  DbStats stats();
  // The integrity check in the calling thread's view.
  CheckReport check();

 private:
  Engine(std::unique_ptr<SingleFileDB> db, std::shared_ptr<EngineHookSet> hooks);

  std::shared_ptr<EngineHookSet> hooks_;  // also held by the database, which may outlive this object
  std::unique_ptr<SingleFileDB> db_;
};

}  // namespace morvid
