// Batch writes: one log record for many nodes or edges, applied to the
// transaction's delta in one pass.
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/db/db_state.h"
#include "core/tx/mvcc_access.h"
#include "core/tx/touched_ids.h"
#include "core/tx/tx_access.h"
#include "core/tx/vector_access.h"
#include "core/tx/write_ops.h"
#include "core/tx/writes.h"

namespace morvid {

Result<std::vector<uint64_t>> tx_create_nodes_batch(DbState& db, std::span<const std::optional<std::string>> keys) {
  if (keys.empty()) return std::vector<uint64_t>{};
  TxHandle tx = MORVID_TRY(current_write_tx(db));
  std::vector<NewNode> nodes;
  nodes.reserve(keys.size());
  for (const auto& key : keys) {
    // The log cannot tell the empty key from no key, so "" is no key.
    nodes.push_back(NewNode{MORVID_TRY(draw_node_id(db)), key && !key->empty() ? key : std::nullopt});
  }
  MORVID_TRY(append_tx_record(db, *tx, WalRecordType::CreateNodesBatch,
                              [&](Bytes& out) { append_create_nodes_batch_payload(out, nodes); }));
  std::vector<uint64_t> ids;
  ids.reserve(nodes.size());
  for (const auto& n : nodes) ids.push_back(n.id);
  {
    std::lock_guard lock(tx->mutex);
    if (db.mvcc && !tx->bulk) {
      // The keys are still needed for the write keys below.
      std::vector<NewNode> copy = nodes;
      apply_create_nodes(tx->settled_delta(), copy);
    } else {
      apply_create_nodes(tx->settled_delta(), nodes);
    }
    for (uint64_t id : ids) note_drawn(db, *tx, id);
  }
  record_write_keys(db, *tx, [&] {
    std::vector<ConflictKey> out;
    out.reserve(nodes.size() * 2);
    for (const auto& n : nodes) {
      out.push_back(ConflictKey::node(n.id));
      if (n.key) out.push_back(ConflictKey::key(*n.key));
    }
    return out;
  });
  return ids;
}

namespace {

// The batch's edges, logged already, into the transaction's delta, then its
// write keys and hooks. `owned`, when given, holds the same edges and may be
// taken over: a bulk transaction records no write keys and calls no hooks,
// so nothing reads the edges afterwards.
Status add_logged_edges(DbState& db, TxState& tx, std::span<const EdgeKey> edges, std::vector<EdgeKey>* owned) {
  bool bulk;
  {
    std::lock_guard lock(tx.mutex);
    bulk = tx.bulk;
    if (bulk && owned) {
      apply_add_edges(tx.settled_delta(), std::move(*owned));
      return {};
    }
    apply_add_edges(tx.settled_delta(), edges);
  }
  record_write_keys(db, tx, [&] {
    std::vector<ConflictKey> out;
    out.reserve(edges.size() * 5);
    for (const auto& e : edges) append_edge_write_keys(out, e.src, e.etype, e.dst);
    return out;
  });
  if (!bulk) {
    for (const auto& e : edges) db.hooks->edge_written(e.src, e.etype, e.dst);
  }
  return {};
}

Status add_edges_batch(DbState& db, std::span<const EdgeKey> edges, std::vector<EdgeKey>* owned) {
  if (edges.empty()) return {};
  TxHandle tx = MORVID_TRY(current_write_tx(db));
  MORVID_TRY(check_edge_endpoints(db, tx, edges));
  MORVID_TRY(append_tx_record(db, *tx, WalRecordType::AddEdgesBatch,
                              [&](Bytes& out) { append_add_edges_batch_payload(out, edges); }));
  return add_logged_edges(db, *tx, edges, owned);
}

}  // namespace

Status tx_add_edges_batch(DbState& db, std::span<const EdgeKey> edges) { return add_edges_batch(db, edges, nullptr); }

Status tx_add_owned_edges_batch(DbState& db, std::vector<EdgeKey>&& edges) {
  return add_edges_batch(db, std::span<const EdgeKey>(edges), &edges);
}

Status tx_add_edges_with_props_batch(DbState& db, std::span<const EdgeWithProps> edges) {
  if (edges.empty()) return {};
  TxHandle tx = MORVID_TRY(current_write_tx(db));
  MORVID_TRY(check_edge_endpoints(db, tx, edges));
  MORVID_TRY(append_tx_record(db, *tx, WalRecordType::AddEdgesPropsBatch,
                              [&](Bytes& out) { append_add_edges_props_batch_payload(out, edges); }));
  bool bulk;
  {
    std::lock_guard lock(tx->mutex);
    bulk = tx->bulk;
    for (const auto& e : edges) apply_add_edge_with_props(tx->settled_delta(), e);
  }
  record_write_keys(db, *tx, [&] {
    std::vector<ConflictKey> out;
    for (const auto& e : edges) {
      append_edge_write_keys(out, e.edge.src, e.edge.etype, e.edge.dst);
      for (const auto& [key, value] : e.props) {
        out.push_back(ConflictKey::edge_prop(e.edge.src, e.edge.etype, e.edge.dst, key));
      }
    }
    return out;
  });
  if (!bulk) {
    for (const auto& e : edges) db.hooks->edge_written(e.edge.src, e.edge.etype, e.edge.dst);
  }
  return {};
}

namespace {

// The vector writes of a bulk load's values (vector_write_of_prop), each
// set also agreeing in length with the others of its key in the load, and a
// later value of a node's key deciding over an earlier one: the
// transaction's pending writes get them only once all are framed.
PendingVectors vectors_fed_to_stores(DbState& db, TxState& tx, BulkNodes& nodes, const std::vector<NewNode>& created) {
  PendingVectors fed;
  // Per key, whether any id may hold a vector under it: most loads set no
  // vectors at all, and their values need no look at the ids.
  std::unordered_map<uint32_t, bool> keys_with_vectors;
  auto key_has_vectors = [&](uint32_t key) {
    auto [it, fresh] = keys_with_vectors.try_emplace(key, false);
    if (fresh) it->second = key_may_hold_vectors(db, tx, key);
    return it->second;
  };
  for (size_t i = 0; i < nodes.size(); ++i) {
    const uint64_t node = created[i].id;
    for (const auto& [key, value] : nodes.props_of(i)) {
      const std::optional<SharedVector> earlier = fed.lookup(node, key);
      if (value.tag() != PropTag::Vector && !key_has_vectors(key) && !earlier) continue;
      std::optional<SharedVector> values = vector_write_of_prop(db, tx, node, key, &value);
      // Refused when its length differs from the load's vectors of the key.
      if (values && *values && fed.length_of(key) && *fed.length_of(key) != (*values)->size()) {
        values = SharedVector{};
      }
      if (!values && earlier && *earlier) values = SharedVector{};
      if (values) fed.write(node, key, std::move(*values));
    }
  }
  return fed;
}

}  // namespace

Result<std::vector<uint64_t>> tx_create_nodes_with_props(DbState& db, BulkNodes& nodes) {
  if (nodes.size() == 0) return std::vector<uint64_t>{};
  TxHandle tx = MORVID_TRY(current_write_tx(db));
  bool bulk;
  {
    std::lock_guard lock(tx->mutex);
    bulk = tx->bulk;
  }
  if (!bulk) {
    // Outside a bulk transaction each record goes to the log as it is made.
    std::vector<std::optional<std::string>> keys;
    keys.reserve(nodes.size());
    for (std::string& key : nodes.keys) keys.emplace_back(std::move(key));
    std::vector<uint64_t> ids = MORVID_TRY(tx_create_nodes_batch(db, keys));
    for (size_t i = 0; i < nodes.size(); ++i) {
      for (auto& [key, value] : nodes.props_of(i)) MORVID_TRY(tx_set_node_prop(db, ids[i], key, std::move(value)));
    }
    return ids;
  }
  std::vector<NewNode> created;
  created.reserve(nodes.size());
  size_t keyed = 0;
  for (std::string& k : nodes.keys) {
    // The log cannot tell the empty key from no key, so "" is no key.
    std::optional<std::string> key;
    if (!k.empty()) key = std::move(k);
    keyed += key.has_value();
    created.push_back(NewNode{MORVID_TRY(draw_node_id(db)), std::move(key)});
  }
  uint64_t room = 0;
  for (const auto& [key, value] : nodes.props) room += frame_size(12 + prop_value_encoded_size(value));
  PendingVectors fed = vectors_fed_to_stores(db, *tx, nodes, created);
  std::lock_guard lock(tx->mutex);
  Bytes& out = tx->record_buffer;
  const size_t batch_start = out.size();
  const size_t nodes_frame = begin_wal_frame(out, WalRecordType::CreateNodesBatch, tx->txid);
  append_create_nodes_batch_payload(out, created);
  if (Status st = finish_wal_frame(out, nodes_frame); !st) {
    out.resize(batch_start);
    return std::unexpected(st.error());
  }
  // Every property frame is laid out in place in one zero-filled stretch:
  // growing the buffer field by field cost more than encoding the values.
  const size_t props_start = out.size();
  out.resize(props_start + room);
  uint8_t* frame = out.data() + props_start;
  // Node by node, its frames and then its record: each value is read while
  // it is in the cache, and the records, spread over a table larger than the
  // caches, are loaded a few nodes ahead.
  TxDelta& delta = tx->settled_delta();
  delta.reserve_created(created.size(), keyed, nodes.props.size());
  // Under MVCC the commit reads each created record's map of values.
  std::optional<ValueArena> arena;
  if (db.mvcc) arena.emplace(nodes.props.size());
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < created.size() && i < kAhead; ++i) delta.prefetch_create(created[i].id, created[i].key);
  for (size_t i = 0; i < created.size(); ++i) {
    if (i + kAhead < created.size()) delta.prefetch_create(created[i + kAhead].id, created[i + kAhead].key);
    const std::span<PropEntry> props = nodes.props_of(i);
    for (const auto& [key, value] : props) {
      const uint64_t n = 12 + prop_value_encoded_size(value);
      write_set_node_prop_payload(std::span<uint8_t>(frame + kWalFrameHeaderSize, n), created[i].id, key, value);
      if (Status st = seal_wal_frame_at(frame, WalRecordType::SetNodeProp, tx->txid, n); !st) {
        // The nodes made so far go again (fresh ids: nothing else names them).
        for (size_t j = 0; j < i; ++j) delta.delete_node(created[j].id);
        out.resize(batch_start);
        return std::unexpected(st.error());
      }
      frame += frame_size(n);
    }
    apply_create_node_with_props(delta, created[i], props, arena ? &*arena : nullptr);
  }
  // The vector writes of the values, as tx_set_node_prop logs them behind
  // their properties.
  for (const auto& [at, values] : fed.writes()) {
    const size_t vec =
        begin_wal_frame(out, values ? WalRecordType::SetNodeVector : WalRecordType::DelNodeVector, tx->txid);
    if (values) {
      append_set_node_vector_payload(out, at.node, at.propkey, *values);
    } else {
      append_node_key_payload(out, at.node, at.propkey);
    }
    if (Status st = finish_wal_frame(out, vec); !st) {
      for (const NewNode& n : created) delta.delete_node(n.id);
      out.resize(batch_start);
      return std::unexpected(st.error());
    }
  }
  for (const auto& [at, values] : fed.writes()) apply_node_vector(tx->vectors, at.node, at.propkey, values);
  std::vector<uint64_t> ids;
  ids.reserve(created.size());
  for (const NewNode& n : created) {
    ids.push_back(n.id);
    note_drawn(db, *tx, n.id);
  }
  return ids;
}

}  // namespace morvid
