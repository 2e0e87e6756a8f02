// Node vectors in a transaction: a set or delete is checked, logged and held
// as a pending write of the transaction until commit applies it to the
// stores; reads look at the transaction's pending writes, then the stores
// (a commit applies its writes to the stores directly, so the shared delta
// holds none).
#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <vector>

#include "core/db/db_state.h"
#include "core/tx/mvcc_access.h"
#include "core/tx/reads.h"
#include "core/tx/touched_ids.h"
#include "core/tx/tx_access.h"
#include "core/tx/vector_access.h"
#include "core/tx/write_ops.h"
#include "core/tx/writes.h"
#include "core/vectors/store_sections.h"
#include "core/vectors/validate.h"
#include "core/view/graph_view.h"
#include "core/wal/payload.h"

namespace morvid {

std::optional<ByteSpan> vector_blob_of(const SnapshotReader* snapshot) {
  if (!snapshot) return std::nullopt;
  auto section = snapshot->section_data(28);
  if (!section) return std::nullopt;
  return section->bytes;
}

Status materialize_vector_stores_locked(DbState& db, std::optional<uint32_t> prop_key) {
  if (db.vectors.lazy_vector_stores.empty()) return {};
  const std::optional<ByteSpan> blob = vector_blob_of(db.graph.snapshot.get());
  if (prop_key) return materialize_vector_store_entry(blob, db.vectors.vector_stores, db.vectors.lazy_vector_stores, *prop_key);
  std::vector<uint32_t> keys;
  keys.reserve(db.vectors.lazy_vector_stores.size());
  for (const auto& [key, where] : db.vectors.lazy_vector_stores) keys.push_back(key);
  for (uint32_t key : keys) {
    MORVID_TRY(materialize_vector_store_entry(blob, db.vectors.vector_stores, db.vectors.lazy_vector_stores, key));
  }
  return {};
}

namespace {

Status materialize(DbState& db, std::optional<uint32_t> prop_key) {
  {
    std::shared_lock stores(db.vectors.vector_mutex);
    if (db.vectors.lazy_vector_stores.empty()) return {};
    if (prop_key && !db.vectors.lazy_vector_stores.contains(*prop_key)) return {};
  }
  // The reader is kept alive, so the section bytes stay valid while decoding.
  std::shared_ptr<SnapshotReader> snapshot;
  {
    std::shared_lock lock(db.graph.snapshot_mutex);
    snapshot = db.graph.snapshot;
  }
  if (!snapshot) return fail(DbError::Kind::Internal, "lazy vector-store entry present without loaded snapshot");
  const std::optional<ByteSpan> blob = vector_blob_of(snapshot.get());
  std::unique_lock stores(db.vectors.vector_mutex);
  if (prop_key) return materialize_vector_store_entry(blob, db.vectors.vector_stores, db.vectors.lazy_vector_stores, *prop_key);
  std::vector<uint32_t> keys;
  for (const auto& [key, where] : db.vectors.lazy_vector_stores) keys.push_back(key);
  for (uint32_t key : keys) {
    MORVID_TRY(materialize_vector_store_entry(blob, db.vectors.vector_stores, db.vectors.lazy_vector_stores, key));
  }
  return {};
}

// The node's vector in the calling thread's view; `copy` asks for the values
// (a committed vector is copied out of its store), otherwise a non-null
// pointer only says that there is one.
SharedVector read_node_vector(DbState& db, uint64_t node, uint32_t key, bool copy) {
  static const SharedVector kPresent = std::make_shared<const std::vector<float>>();
  if (TxHandle tx = find_current_tx(db.txs)) {
    // The transaction's own writes answer for themselves (a deleted node has
    // no vector unless one was written after). Vectors belong to ids, not to
    // nodes: one written after the node's deletion, or for an id that never
    // had a node, is kept and read like any other.
    std::lock_guard lock(tx->mutex);
    if (std::optional<SharedVector> pending = tx->vectors.lookup(node, key)) return std::move(*pending);
  }
  // Held across the loading and the read: a checkpoint's switch to its new
  // snapshot (under the delta lock) may leave the store lazy again.
  std::shared_lock delta(db.graph.delta_mutex);
  // A store that cannot be decoded reads as no vector; writes report it.
  if (!materialize(db, key)) return nullptr;
  std::shared_lock stores(db.vectors.vector_mutex);
  auto it = db.vectors.vector_stores.find(key);
  if (it == db.vectors.vector_stores.end()) return nullptr;
  const std::optional<std::span<const float>> values = it->second.vector_of_node(node);
  if (!values) return nullptr;
  if (!copy) return kPresent;
  return std::make_shared<const std::vector<float>>(values->begin(), values->end());
}

}  // namespace

Status materialize_vector_store(DbState& db, uint32_t prop_key) { return materialize(db, prop_key); }

Status materialize_all_vector_stores(DbState& db) { return materialize(db, std::nullopt); }

Status check_node_vector(DbState& db, TxState& tx, uint32_t prop_key, std::span<const float> values) {
  MORVID_TRY(materialize_vector_store(db, prop_key));
  {
    std::shared_lock stores(db.vectors.vector_mutex);
    auto it = db.vectors.vector_stores.find(prop_key);
    if (it != db.vectors.vector_stores.end() && it->second.config.dimensions != values.size()) {
      return fail(DbError::vector_dimension_mismatch(it->second.config.dimensions, values.size()));
    }
  }
  {
    // The store this transaction's commit creates takes the length of its
    // first vector; every vector of the key here must agree with it.
    std::lock_guard lock(tx.mutex);
    if (std::optional<size_t> length = tx.vectors.length_of(prop_key); length && *length != values.size()) {
      return fail(DbError::vector_dimension_mismatch(*length, values.size()));
    }
  }
  if (auto ok = validate_vector(values); !ok) return fail(DbError::Kind::InvalidQuery, ok.error().message());
  return {};
}

namespace {

bool key_has_store(DbState& db, uint32_t prop_key) {
  std::shared_lock stores(db.vectors.vector_mutex);
  return db.vectors.vector_stores.contains(prop_key) || db.vectors.lazy_vector_stores.contains(prop_key);
}

// The same as key_may_hold_vectors for one node: the transaction's own
// write under the key decides, else whether the key has a store.
bool node_may_hold_vector(DbState& db, TxState& tx, uint64_t node, uint32_t prop_key) {
  {
    std::lock_guard lock(tx.mutex);
    if (std::optional<SharedVector> pending = tx.vectors.lookup(node, prop_key)) return *pending != nullptr;
  }
  return key_has_store(db, prop_key);
}

}  // namespace

bool key_may_hold_vectors(DbState& db, TxState& tx, uint32_t prop_key) {
  {
    std::lock_guard lock(tx.mutex);
    if (tx.vectors.length_of(prop_key)) return true;
  }
  return key_has_store(db, prop_key);
}

std::optional<SharedVector> vector_write_of_prop(DbState& db, TxState& tx, uint64_t node, uint32_t prop_key,
                                                 const PropertyValue* value) {
  const std::vector<float>* values = value ? value->if_vector() : nullptr;
  if (values != nullptr && check_node_vector(db, tx, prop_key, *values)) {
    return std::make_shared<const std::vector<float>>(*values);
  }
  if (!node_may_hold_vector(db, tx, node, prop_key) || !read_node_vector(db, node, prop_key, false)) {
    return std::nullopt;
  }
  return SharedVector{};
}

namespace {

// The write keys of a write of the node's vector under a key: its own, and
// the property's under the same key. Every write of that property decides
// what becomes of the vector there by what its transaction sees (a removal
// or a value that is no vector takes it away), so the two conflict whether
// or not that transaction saw a vector; the key is the property's, so that
// the many property writes record nothing more for it.
std::vector<ConflictKey> vector_write_keys(uint64_t node, uint32_t prop_key) {
  return {ConflictKey::node_vector(node, prop_key), ConflictKey::node_prop(node, prop_key)};
}

}  // namespace

Status set_node_vector_in(DbState& db, TxState& tx, uint64_t node, uint32_t prop_key, std::span<const float> values) {
  MORVID_TRY(check_node_vector(db, tx, prop_key, values));
  MORVID_TRY(append_tx_record(db, tx, WalRecordType::SetNodeVector,
                              [&](Bytes& out) { append_set_node_vector_payload(out, node, prop_key, values); }));
  auto shared = std::make_shared<const std::vector<float>>(values.begin(), values.end());
  {
    std::lock_guard lock(tx.mutex);
    apply_node_vector(tx.vectors, node, prop_key, std::move(shared));
  }
  record_write_keys(db, tx, [&] { return vector_write_keys(node, prop_key); });
  return {};
}

Status tx_set_node_vector(DbState& db, uint64_t node, uint32_t prop_key, std::span<const float> values) {
  TxHandle tx = MORVID_TRY(current_write_tx(db));
  return set_node_vector_in(db, *tx, node, prop_key, values);
}

Status tx_delete_node_vector(DbState& db, uint64_t node, uint32_t prop_key) {
  TxHandle tx = MORVID_TRY(current_write_tx(db));
  MORVID_TRY(append_tx_record(db, *tx, WalRecordType::DelNodeVector,
                              [&](Bytes& out) { append_node_key_payload(out, node, prop_key); }));
  change_touching(db, *tx, {node}, [&](TxState& t) { apply_node_vector(t.vectors, node, prop_key, nullptr); });
  record_write_keys(db, *tx, [&] { return vector_write_keys(node, prop_key); });
  return {};
}

namespace {

// A read outside any transaction without MVCC: the committed graph and the
// stores, under one hold of the delta lock and one of the stores' lock.
// Empty when the key's store is still to be decoded (the caller reads the
// long way, which decodes it).
std::optional<SharedVector> read_committed_node_vector(DbState& db, uint64_t node, uint32_t key, bool copy) {
  static const SharedVector kPresent = std::make_shared<const std::vector<float>>();
  std::shared_lock delta(db.graph.delta_mutex);
  const GraphView committed = committed_view(db);
  if (!node_exists(committed, node)) return SharedVector{};
  std::shared_lock stores(db.vectors.vector_mutex);
  if (!db.vectors.lazy_vector_stores.empty() && db.vectors.lazy_vector_stores.contains(key)) return std::nullopt;
  auto it = db.vectors.vector_stores.find(key);
  if (it == db.vectors.vector_stores.end()) return SharedVector{};
  const std::optional<std::span<const float>> values = it->second.vector_of_node(node);
  if (!values) return SharedVector{};
  if (!copy) return kPresent;
  return std::make_shared<const std::vector<float>>(values->begin(), values->end());
}

SharedVector node_vector_in_view(DbState& db, uint64_t node, uint32_t key, bool copy) {
  if (!db.mvcc && db.txs.open_count.load(std::memory_order_relaxed) == 0) {
    if (std::optional<SharedVector> read = read_committed_node_vector(db, node, key, copy)) return std::move(*read);
  }
  if (!tx_node_exists(db, node)) return nullptr;
  return read_node_vector(db, node, key, copy);
}

}  // namespace

// A store may still hold a vector of an id no node has in the view (one that
// landed on a node deleted meanwhile, or a file from a build that took
// vectors for any id): it reads as none, as it will once a checkpoint has
// left it out.
std::shared_ptr<const std::vector<float>> tx_get_node_vector(DbState& db, uint64_t node, uint32_t prop_key) {
  return node_vector_in_view(db, node, prop_key, true);
}

bool tx_has_node_vector(DbState& db, uint64_t node, uint32_t prop_key) {
  return node_vector_in_view(db, node, prop_key, false) != nullptr;
}

std::vector<NodeVectorKey> tx_vectors_without_node(DbState& db) {
  std::vector<NodeVectorKey> missing;
  {
    // Against the committed graph, as a checkpoint collects it: the stores
    // keep no versions, so an older reader's view would miss the nodes of
    // vectors committed since it began.
    std::shared_lock delta(db.graph.delta_mutex);
    // A store that cannot be decoded holds no vector a read would show.
    (void)materialize(db, std::nullopt);
    std::shared_lock snapshot(db.graph.snapshot_mutex);
    const GraphView committed = committed_view(db);
    std::shared_lock stores(db.vectors.vector_mutex);
    for (const auto& [key, store] : db.vectors.vector_stores) {
      for (const auto& [node, vector_id] : store.node_to_vector) {
        if (!node_exists(committed, node)) missing.push_back(NodeVectorKey{node, key});
      }
    }
  }
  std::sort(missing.begin(), missing.end(), [](const NodeVectorKey& a, const NodeVectorKey& b) {
    return std::tie(a.node, a.propkey) < std::tie(b.node, b.propkey);
  });
  if (const TxHandle tx = find_current_tx(db.txs)) {
    // The transaction's own writes decide the vectors they name.
    std::lock_guard lock(tx->mutex);
    std::erase_if(missing,
                  [&](const NodeVectorKey& at) { return tx->vectors.lookup(at.node, at.propkey).has_value(); });
  }
  return missing;
}

}  // namespace morvid
