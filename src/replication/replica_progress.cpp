#include "replication/replica_progress.h"

#include <filesystem>

#include "platform/file.h"
#include "platform/fs.h"
#include "replication/sidecar_files.h"
#include "util/json_fields.h"
#include "util/json_writer.h"

namespace morvid {
namespace {

constexpr JsonField<ReplicaProgress> kEntryFields[] = {
    {"epoch", [](JsonReader& r, ReplicaProgress& p) { return read_json_u64(r, p.epoch); }},
    {"applied_log_index", [](JsonReader& r, ReplicaProgress& p) { return read_json_u64(r, p.applied_log_index); }},
};

struct Envelope {
  uint32_t version = 0;
  ReplicaProgressMap replicas;
};

constexpr JsonField<Envelope> kEnvelopeFields[] = {
    {"version", [](JsonReader& r, Envelope& e) { return read_json_u32(r, e.version); }},
    {"replicas",
     [](JsonReader& r, Envelope& e) {
       e.replicas.clear();
       return read_json_map(r, [&e](std::string&& id, JsonReader& rr) {
         ReplicaProgress p;
         if (!read_json_record(rr, "ReplicaProgress", kEntryFields, p)) return false;
         e.replicas[std::move(id)] = p;
         return true;
       });
     },
     false},
};

std::string progress_file(const std::string& sidecar) {
  return (std::filesystem::path(sidecar) / "replica-progress.json").string();
}

// Runs `work` holding the sidecar's progress lock.
template <class T, class F>
Result<T> with_progress_lock(const std::string& sidecar, F&& work) {
  MORVID_TRY(create_directories(sidecar));
  File lock = MORVID_TRY(File::open((std::filesystem::path(sidecar) / "replica-progress.lock").string(),
                                    OpenMode::CreateOrOpen));
  MORVID_TRY(lock.lock(0, 0, LockWait::Wait));
  Result<T> out = work(progress_file(sidecar));
  Status released = lock.unlock(0, 0);
  if (out && !released) return fail(released.error());
  return out;
}

}  // namespace

Result<ReplicaProgressMap> read_replica_progress_file(const std::string& path) {
  if (!MORVID_TRY(side_file_exists(path))) return ReplicaProgressMap{};
  const std::vector<uint8_t> data = MORVID_TRY(read_whole_file(path));
  JsonReader r(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  Envelope e;
  if (!read_json_record(r, "ReplicaProgressEnvelope", kEnvelopeFields, e) || !r.finish()) {
    return fail(DbError::Kind::Serialization, "decode replica progress envelope: " + r.error().text());
  }
  if (e.version != kReplicaProgressVersion) return fail(DbError::version_mismatch(e.version, kReplicaProgressVersion));
  return std::move(e.replicas);
}

Status write_replica_progress_file(const std::string& path, const ReplicaProgressMap& replicas) {
  std::string out;
  JsonWriter w(out, JsonLayout::Compact);
  w.begin_object();
  w.key("version");
  w.unsigned_number(kReplicaProgressVersion);
  w.key("replicas");
  w.begin_object();
  for (const auto& [id, p] : replicas) {
    w.key(id);
    w.begin_object();
    w.key("epoch");
    w.unsigned_number(p.epoch);
    w.key("applied_log_index");
    w.unsigned_number(p.applied_log_index);
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return replace_side_file(path, std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
}

Result<ReplicaProgressMap> load_replica_progress(const std::string& sidecar) {
  return with_progress_lock<ReplicaProgressMap>(sidecar, [](const std::string& file) {
    return read_replica_progress_file(file);
  });
}

Status update_replica_progress(const std::string& sidecar, const std::string& replica_id, uint64_t epoch,
                               uint64_t applied_log_index) {
  auto done = with_progress_lock<bool>(sidecar, [&](const std::string& file) -> Result<bool> {
    ReplicaProgressMap map = MORVID_TRY(read_replica_progress_file(file));
    map[replica_id] = ReplicaProgress{epoch, applied_log_index};
    MORVID_TRY(write_replica_progress_file(file, map));
    return true;
  });
  if (!done) return fail(done.error());
  return {};
}

Status clear_replica_progress(const std::string& sidecar) {
  auto done = with_progress_lock<bool>(sidecar, [](const std::string& file) -> Result<bool> {
    MORVID_TRY(write_replica_progress_file(file, {}));
    return true;
  });
  if (!done) return fail(done.error());
  return {};
}

}  // namespace morvid
