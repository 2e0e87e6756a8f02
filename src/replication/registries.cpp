#include "replication/registries.h"

#include <cstring>
#include <filesystem>
#include <map>

#include "replication/sidecar_files.h"

namespace morvid {
namespace {

template <class T>
struct Registry {
  std::mutex mutex;
  std::map<std::string, T> entries;
};

template <class T>
Registry<T>& registry() {
  static Registry<T>* r = new Registry<T>();  // lives for the process, also past static destruction
  return *r;
}

}  // namespace

void EpochFence::raise_to(uint64_t epoch) {
  uint64_t cur = value.load();
  while (cur < epoch && !value.compare_exchange_weak(cur, epoch)) {
  }
}

Result<std::shared_ptr<PrimaryLock>> acquire_primary_lock(const std::string& sidecar, const std::string& key) {
  auto& reg = registry<std::weak_ptr<PrimaryLock>>();
  std::lock_guard guard(reg.mutex);
  std::weak_ptr<PrimaryLock>& slot = reg.entries[key];
  const std::string path = (std::filesystem::path(sidecar) / "primary.lock").string();
  // Two primaries appending to one log would hand out the same log indexes
  // and write over each other's frames: the second is refused, also within
  // one process (where the lock itself would refuse it too, but say less).
  if (slot.lock()) {
    return fail(DbError::Kind::LockFailed, "primary sidecar lock is held by another database of this process: " + path);
  }
  auto lock = std::make_shared<PrimaryLock>();
  lock->file = MORVID_TRY(open_in_place_file_for_writing(path));
  if (auto st = lock->file.lock(0, 0, LockWait::Fail); !st) {
    const int code = st.error().os_code();
    const std::string why = code != 0 ? std::strerror(code) : st.error().message();
    return fail(DbError::Kind::LockFailed, "primary sidecar lock is held by another process: " + path + " (" + why + ")");
  }
  slot = lock;
  return lock;
}

std::shared_ptr<std::mutex> sidecar_mutex_for(const std::string& key) {
  auto& reg = registry<std::shared_ptr<std::mutex>>();
  std::lock_guard guard(reg.mutex);
  std::shared_ptr<std::mutex>& slot = reg.entries[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::shared_ptr<EpochFence> epoch_fence_for(const std::string& key, uint64_t epoch) {
  auto& reg = registry<std::weak_ptr<EpochFence>>();
  std::lock_guard guard(reg.mutex);
  std::weak_ptr<EpochFence>& slot = reg.entries[key];
  std::shared_ptr<EpochFence> fence = slot.lock();
  if (!fence) {
    fence = std::make_shared<EpochFence>();
    fence->value.store(epoch);
    slot = fence;
  }
  fence->raise_to(epoch);
  return fence;
}

}  // namespace morvid
