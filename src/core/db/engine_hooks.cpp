#include "core/db/engine_hooks.h"

namespace morvid {

std::shared_ptr<EngineHooks> no_engine_hooks() {
  static const std::shared_ptr<EngineHooks> none = std::make_shared<EngineHooks>();
  return none;
}

}  // namespace morvid
