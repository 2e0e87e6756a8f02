/*
 * Gives databases opened without hooks one shared hooks object whose calls do nothing.
 */
#include "core/db/engine_hooks.h"

namespace morvid {

namespace {

class NoEngineHooks final : public EngineHooks {
 public:
  // Answering false means write transactions keep no copy of their logged records.
  bool reads_commit_records() const override { return false; }
};

}  // namespace

std::shared_ptr<EngineHooks> no_engine_hooks() {
  static const std::shared_ptr<EngineHooks> none = std::make_shared<NoEngineHooks>();
  return none;
}

}  // namespace morvid
