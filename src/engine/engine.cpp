#include "engine/engine.h"

#include <utility>

#include "cache/cache_manager.h"
#include "engine/hook_set.h"

namespace morvid {

Engine::Engine(std::unique_ptr<SingleFileDB> db, std::shared_ptr<EngineHookSet> hooks)
    : hooks_(std::move(hooks)), db_(std::move(db)) {}

Engine::~Engine() {
  // In a process forked from the opener, the subsystem above (a replication
  // runtime) is left as it is: releasing it writes its side files and joins
  // a thread that the child does not have.
  if (db_ && !db_->opened_in_this_process()) hooks_->leave_extension();
}

Result<std::unique_ptr<Engine>> Engine::open(const std::string& path, EngineOptions options) {
  MORVID_TRY(validate_open_options(options.core));
  std::optional<CacheManager> cache = MORVID_TRY(CacheManager::create(options.cache));
  auto hooks = std::make_shared<EngineHookSet>(std::move(cache), std::move(options.extension));
  auto db = MORVID_TRY(SingleFileDB::open(path, std::move(options.core), hooks));
  return std::unique_ptr<Engine>(new Engine(std::move(db), std::move(hooks)));
}

Status Engine::close(std::unique_ptr<Engine> engine, std::optional<double> checkpoint_threshold) {
  if (!engine->db_->opened_in_this_process()) {
    engine->hooks_->leave_extension();
    return SingleFileDB::close(std::move(engine->db_));
  }
  Status st = SingleFileDB::close(std::move(engine->db_), checkpoint_threshold);
  Status closed = engine->hooks_->closed();
  if (!st) return st;
  return closed;
}

CacheSlot& Engine::cache() { return hooks_->cache(); }

EngineHooks& Engine::extension() const { return *hooks_->extension(); }

bool Engine::wal_used_at_least(double threshold) { return db_->wal_used_at_least(threshold); }

DbStats Engine::stats() { return db_->stats(); }

CheckReport Engine::check() { return check_database(*db_); }

}  // namespace morvid
