// The single transactional writes: each logs one record (or buffers it in a
// bulk transaction), then applies it to the transaction's own delta through
// the write-op table (write_ops.h) and drops the cache entries it makes
// stale.
#include <algorithm>
#include <bit>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "core/db/db_state.h"
#include "core/tx/mvcc_access.h"
#include "core/tx/read_view.h"
#include "core/tx/reads.h"
#include "core/tx/touched_ids.h"
#include "core/tx/tx_access.h"
#include "core/tx/vector_access.h"
#include "core/tx/write_ops.h"
#include "core/tx/writes.h"
#include "core/view/graph_view.h"
#include "core/view/point_reads.h"
#include "core/wal/payload.h"
#include "util/limits.h"

namespace morvid {
namespace {

// The log cannot tell the empty key from no key, so "" is no key.
std::optional<std::string> key_copy(std::optional<std::string_view> key) {
  if (!key || key->empty()) return std::nullopt;
  return std::string(*key);
}

}  // namespace

// Draws the next node id; the counter stops at the storage format's bound
// instead of wrapping or handing out an id twice.
Result<uint64_t> draw_node_id(DbState& db) {
  uint64_t id = db.next_node_id.load();
  do {
    if (id > kMaxNodeId) return fail(DbError::Kind::InvalidQuery, "node id space exhausted");
  } while (!db.next_node_id.compare_exchange_weak(id, id + 1));
  return id;
}

namespace {

void raise_node_counter_past(DbState& db, uint64_t id) {
  const uint64_t target = id == UINT64_MAX ? id : id + 1;
  uint64_t cur = db.next_node_id.load();
  while (cur < target && !db.next_node_id.compare_exchange_weak(cur, target)) {
  }
}

bool is_bulk(const TxState& tx) { return tx.bulk; }

template <typename Change>
void change_delta(TxState& tx, Change&& change) {
  std::lock_guard lock(tx.mutex);
  change(tx.settled_delta());
}

// How a creation came by its id, which the creation notes (a failed call
// notes nothing): drawn from the counter, chosen where `look` found the id
// free, or chosen where the transaction's own changes name it (touched
// before).
struct NewId {
  bool drawn = false;
  TouchingLook* found_free = nullptr;
};

Status create_node_as(DbState& db, TxState& tx, uint64_t id, std::optional<std::string_view> key, NewId how) {
  std::optional<std::string> owned = key_copy(key);
  MORVID_TRY(append_tx_record(db, tx, WalRecordType::CreateNode,
                              [&](Bytes& out) { append_create_node_payload(out, id, owned); }));
  const std::optional<std::string> key_text = db.mvcc ? owned : std::nullopt;
  {
    std::lock_guard lock(tx.mutex);
    apply_create_node(tx.settled_delta(), id, std::move(owned));
    if (how.drawn) note_drawn(db, tx, id);
    if (how.found_free) how.found_free->note_locked();
  }
  record_write_keys(db, tx, [&] {
    std::vector<ConflictKey> keys{ConflictKey::node(id)};
    if (key_text) keys.push_back(ConflictKey::key(*key_text));
    return keys;
  });
  return {};
}

// The key of a node about to be deleted, for its write key: the transaction's
// own created record, then the shared delta's, then the snapshot.
std::optional<std::string> key_of_node(DbState& db, TxState& tx, uint64_t id) {
  {
    std::lock_guard lock(tx.mutex);
    const TxDelta& d = tx.settled_delta();
    if (const NodeDelta* rec = d.created_record(id); rec && rec->key) return rec->key;
  }
  std::shared_lock delta(db.graph.delta_mutex);
  if (const NodeDelta* rec = db.graph.delta().created_record(id)) return rec->key;
  std::shared_lock snapshot(db.graph.snapshot_mutex);
  if (!db.graph.snapshot) return std::nullopt;
  auto phys = db.graph.snapshot->phys_of_node(id);
  if (!phys) return std::nullopt;
  return db.graph.snapshot->node_key(*phys);
}

std::vector<ConflictKey> node_label_write_keys(uint64_t node, uint32_t label) {
  return {ConflictKey::node(node), ConflictKey::node_labels(node), ConflictKey::node_label(node, label)};
}

std::vector<ConflictKey> edge_write_keys(uint64_t src, uint32_t etype, uint64_t dst) {
  std::vector<ConflictKey> keys;
  keys.reserve(5);
  append_edge_write_keys(keys, src, etype, dst);
  return keys;
}

}  // namespace

Status check_chosen_node_id(uint64_t id) {
  if (id > kMaxNodeId) {
    return fail(DbError::Kind::InvalidQuery, "Node ID out of range: " + std::to_string(id) + " (the largest is " +
                                             std::to_string(kMaxNodeId) + ")");
  }
  return {};
}

Result<uint64_t> tx_create_node(DbState& db, std::optional<std::string_view> key) {
  TxHandle tx = MORVID_TRY(current_write_tx(db));
  const uint64_t id = MORVID_TRY(draw_node_id(db));
  MORVID_TRY(create_node_as(db, *tx, id, key, NewId{.drawn = true}));
  return id;
}

Result<bool> tx_create_node_at_free_id(DbState& db, uint64_t id, std::optional<std::string_view> key,
                                       bool note_found) {
  const Result<TxHandle> tx = current_write_tx(db);
  MORVID_TRY(check_chosen_node_id(id));
  // Without a transaction a node found there is still an answer (an upsert
  // then fails at its first change).
  if (!tx) return tx_node_exists(db, id) ? Result<bool>(false) : fail(tx.error());
  // In this order: a transaction that draws the id from the counter from
  // now on finds it moved past, and one that drew it already began before
  // the count moved, so its commit looks for this creation
  // (core/tx/touched_ids.h). An id that is taken is below the counter.
  raise_node_counter_past(db, id);
  db.chosen_ids_begun.fetch_add(1);
  if (db.mvcc) {
    if (tx_node_exists(db, id)) return false;
    MORVID_TRY(create_node_as(db, **tx, id, key, NewId{}));
    return true;
  }
  // The transaction's own changes decide an id they name (it touched the id
  // before); else the committed layers.
  std::optional<bool> own;
  {
    std::lock_guard lock((*tx)->mutex);
    own = node_settled_by_tx((*tx)->settled_delta(), id);
  }
  TouchingLook look(db, **tx);
  NewId how;
  if (!own) {
    if (look.committed(id)) {
      if (note_found) look.note();
      return false;
    }
    how.found_free = &look;
  } else if (*own) {
    return false;
  }
  MORVID_TRY(create_node_as(db, **tx, id, key, how));
  return true;
}

Result<uint64_t> tx_create_node_with_id(DbState& db, uint64_t id, std::optional<std::string_view> key) {
  MORVID_TRY(current_write_tx(db));
  if (!MORVID_TRY(tx_create_node_at_free_id(db, id, key, false))) {
    return fail(DbError::Kind::Internal, "Node ID already exists: " + std::to_string(id));
  }
  return id;
}

Status tx_delete_node(DbState& db, uint64_t id) {
  TxHandle tx = MORVID_TRY(current_write_tx(db));
  // The key only serves the write key, so it is looked up only under MVCC.
  std::optional<std::string> key;
  if (db.mvcc && !is_bulk(*tx)) key = key_of_node(db, *tx, id);
  MORVID_TRY(append_tx_record(db, *tx, WalRecordType::DeleteNode, [&](Bytes& out) { append_node_payload(out, id); }));
  // A deletion relies on what the id holds as a write does: first touched
  // here, it is noted with what the committed layers hold there.
  change_touching(db, *tx, {id}, [&](TxState& t) { apply_delete_node(t.settled_delta(), t.vectors, id); });
  record_write_keys(db, *tx, [&] {
    std::vector<ConflictKey> keys{ConflictKey::node(id), ConflictKey::neighbors_out(id, std::nullopt),
                                  ConflictKey::neighbors_in(id, std::nullopt), ConflictKey::node_labels(id)};
    if (key) keys.push_back(ConflictKey::key(*key));
    return keys;
  });
  if (!is_bulk(*tx)) db.hooks->node_written(id);
  return {};
}

namespace {

Status add_edge_in(DbState& db, TxState& tx, const EdgeKey& edge) {
  MORVID_TRY(append_tx_record(db, tx, WalRecordType::AddEdge, [&](Bytes& out) { append_edge_payload(out, edge); }));
  change_delta(tx, [&](TxDelta& d) { apply_add_edge(d, edge); });
  record_write_keys(db, tx, [&] { return edge_write_keys(edge.src, edge.etype, edge.dst); });
  if (!is_bulk(tx)) db.hooks->edge_written(edge.src, edge.etype, edge.dst);
  return {};
}

}  // namespace

Status tx_add_edge(DbState& db, uint64_t src, uint32_t etype, uint64_t dst) {
  TxHandle tx = MORVID_TRY(current_write_tx(db));
  return add_edge_in(db, *tx, EdgeKey{src, etype, dst});
}

namespace {

// An edge is kept by a checkpoint only between live nodes; one added with an
// endpoint no node holds would be listed until then and vanish at it. The
// look joins no read set: a deletion of an endpoint by a concurrent
// transaction conflicts with the edge's own write keys. A few edges (one
// write's) are looked at as point reads; a batch's as a query, which
// commits need not wait for.
constexpr size_t kPointReadEdges = 16;

// Whether the transaction's own delta decides every endpoint (each a node it
// created, or the first missing one a node it deleted), so that no view of
// the layers beneath is needed. It stops at the first endpoint left to those
// layers: the view then answers every endpoint in order, so the error names
// the first missing id whichever layer decides it.
template <typename Edge>
Result<bool> endpoints_decided_in_tx(TxState& tx, std::span<const Edge> edges, EdgeKey (*key_of)(const Edge&)) {
  std::lock_guard lock(tx.mutex);
  const TxDelta& own = tx.settled_delta();
  if (own.created_count() == 0 && own.deleted_count() == 0) return false;
  for (const Edge& edge : edges) {
    const EdgeKey e = key_of(edge);
    for (const uint64_t id : {e.src, e.dst}) {
      const std::optional<bool> settled = node_settled_by_tx(own, id);
      if (!settled) return false;
      if (!*settled) return fail(DbError::node_not_found(id));
    }
  }
  return true;
}

// The nodes a batch's check has found, as a bitmap over the id space when
// that takes no more memory than the batch's own edges (a batch names each
// node many times over); otherwise it remembers nothing.
class FoundNodes {
 public:
  FoundNodes(uint64_t id_bound, size_t edge_count) {
    const uint64_t words = id_bound / 64 + 1;
    if (edge_count > kPointReadEdges && words <= edge_count * sizeof(EdgeKey) / sizeof(uint64_t)) {
      bits_.assign(words, 0);
    }
  }
  bool has_bitmap() const { return !bits_.empty(); }
  bool contains(uint64_t id) const { return id / 64 < bits_.size() && ((bits_[id / 64] >> (id % 64)) & 1) != 0; }
  // Whether the bitmap holds id, now marked.
  bool add(uint64_t id) {
    if (id / 64 >= bits_.size()) return false;
    bits_[id / 64] |= uint64_t{1} << (id % 64);
    return true;
  }
  // Whether fn(id) holds for every marked id, asked in ascending order.
  template <typename Fn>
  bool all_of(Fn&& fn) const {
    for (size_t w = 0; w < bits_.size(); ++w) {
      for (uint64_t word = bits_[w]; word != 0; word &= word - 1) {
        if (!fn(uint64_t{w} * 64 + static_cast<unsigned>(std::countr_zero(word)))) return false;
      }
    }
    return true;
  }
  void clear() { std::fill(bits_.begin(), bits_.end(), 0); }

 private:
  std::vector<uint64_t> bits_;
};

// The endpoints looked up in the view; `look`, when given, gets those the
// committed layers answered for (the transaction's own changes did not).
template <typename Edge>
Status look_up_endpoints(DbState& db, const TxHandle& tx, std::span<const Edge> edges,
                         EdgeKey (*key_of)(const Edge&), TouchingLook* look) {
  const ReadView view(db, tx, edges.size() <= kPointReadEdges ? ViewLength::Point : ViewLength::Query);
  const auto note = [&](uint64_t id) {
    const TxDelta* own = view.view().tx;
    if (look != nullptr && !(own && node_settled_by_tx(*own, id))) look->found(id);
  };
  FoundNodes found(view.view().node_id_bound, edges.size());
  if (found.has_bitmap()) {
    // Every endpoint is marked first and the marked ids are looked up in
    // ascending order, which reads the layers' node arrays front to back
    // rather than at random. Any endpoint missing (or beyond the bitmap)
    // sends the check to the edges' order below, so that the error names
    // the batch's first missing endpoint.
    const bool marked = std::all_of(edges.begin(), edges.end(), [&](const Edge& edge) {
      const EdgeKey e = key_of(edge);
      return found.add(e.src) && found.add(e.dst);
    });
    if (marked && found.all_of([&](uint64_t id) { return node_exists(view, id); })) {
      found.all_of([&](uint64_t id) { return note(id), true; });
      return {};
    }
    found.clear();
  }
  // Edges of a batch often share an endpoint with the edge before, and name
  // the same nodes again: a node found once is not looked up again.
  std::optional<uint64_t> last_src, last_dst;
  const auto check = [&](uint64_t id) -> Status {
    if (found.contains(id)) return {};
    if (!node_exists(view, id)) return fail(DbError::node_not_found(id));
    found.add(id);
    note(id);
    return {};
  };
  for (const Edge& edge : edges) {
    const EdgeKey e = key_of(edge);
    if (e.src != last_src) {
      MORVID_TRY(check(e.src));
      last_src = e.src;
    }
    if (e.dst != last_dst && e.dst != e.src) {
      MORVID_TRY(check(e.dst));
      last_dst = e.dst;
    }
  }
  return {};
}

template <typename Edge>
Status check_endpoints(DbState& db, const TxHandle& tx, std::span<const Edge> edges,
                       EdgeKey (*key_of)(const Edge&)) {
  if (!tx) return look_up_endpoints(db, tx, edges, key_of, nullptr);
  if (MORVID_TRY(endpoints_decided_in_tx(*tx, edges, key_of))) return {};
  TouchingLook look(db, *tx);
  MORVID_TRY(look_up_endpoints(db, tx, edges, key_of, look.active() ? &look : nullptr));
  // Noted once the view has let the transaction's mutex go.
  look.note();
  return {};
}

}  // namespace

Status check_edge_endpoints(DbState& db, const TxHandle& tx, std::span<const EdgeKey> edges) {
  return check_endpoints<EdgeKey>(db, tx, edges, [](const EdgeKey& e) { return e; });
}

Status check_edge_endpoints(DbState& db, const TxHandle& tx, std::span<const EdgeWithProps> edges) {
  return check_endpoints<EdgeWithProps>(db, tx, edges, [](const EdgeWithProps& e) { return e.edge; });
}

Status tx_add_edge_checked(DbState& db, uint64_t src, uint32_t etype, uint64_t dst) {
  TxHandle tx = MORVID_TRY(current_write_tx(db));
  const EdgeKey edge{src, etype, dst};
  MORVID_TRY(check_edge_endpoints(db, tx, std::span<const EdgeKey>(&edge, 1)));
  return add_edge_in(db, *tx, edge);
}

Status tx_delete_edge(DbState& db, uint64_t src, uint32_t etype, uint64_t dst) {
  TxHandle tx = MORVID_TRY(current_write_tx(db));
  MORVID_TRY(append_tx_record(db, *tx, WalRecordType::DeleteEdge,
                              [&](Bytes& out) { append_edge_payload(out, EdgeKey{src, etype, dst}); }));
  change_touching(db, *tx, {src, dst},
                  [&](TxState& t) { apply_delete_edge(t.settled_delta(), EdgeKey{src, etype, dst}); });
  record_write_keys(db, *tx, [&] { return edge_write_keys(src, etype, dst); });
  if (!is_bulk(*tx)) db.hooks->edge_written(src, etype, dst);
  return {};
}

Status check_node_for_write(DbState& db, const TxHandle& tx, uint64_t node) {
  if (!db.mvcc) {
    // The transaction's own creation or deletion decides; else the committed
    // layers, which the commit asks again (touched_ids.h).
    TouchingLook look(db, *tx);
    std::lock_guard lock(tx->mutex);
    if (const std::optional<bool> settled = node_settled_by_tx(tx->settled_delta(), node)) {
      if (*settled) return {};
      return fail(DbError::node_not_found(node));
    }
    if (!look.committed(node)) return fail(DbError::node_not_found(node));
    look.note_locked();
    return {};
  }
  {
    std::lock_guard lock(tx->mutex);
    if (const std::optional<bool> settled = node_settled_by_tx(tx->settled_delta(), node)) {
      if (*settled) return {};
      return fail(DbError::node_not_found(node));
    }
  }
  ReadView view(db, tx, ViewLength::Point);
  if (!point_node_exists(view, node)) {
    // A refused write changes nothing, so what its look read must not make
    // the transaction conflict.
    view.forget_reads();
    return fail(DbError::node_not_found(node));
  }
  return {};
}

Status tx_check_node_seen(DbState& db, uint64_t node) {
  const Result<TxHandle> tx = current_write_tx(db);
  if (!tx) return {};
  return check_node_for_write(db, *tx, node);
}

Status check_edge_for_write(DbState& db, const TxHandle& tx, const EdgeKey& e) {
  TouchingLook look(db, *tx);
  {
    ReadView view(db, tx, ViewLength::Point);
    if (!point_edge_exists(view, e.src, e.etype, e.dst)) {
      view.forget_reads();
      return fail(edge_not_found(e));
    }
    // The edge lives as long as its end nodes do: under MVCC their read keys
    // make a concurrent deletion of either conflict with the write.
    if (db.mvcc) {
      point_node_exists(view, e.src);
      point_node_exists(view, e.dst);
    } else {
      const TxDelta* own = view.view().tx;
      for (const uint64_t n : {e.src, e.dst}) {
        if (!(own && node_settled_by_tx(*own, n))) look.found(n);
      }
    }
  }
  look.note();
  return {};
}

Status tx_check_edge_seen(DbState& db, uint64_t src, uint32_t etype, uint64_t dst) {
  const Result<TxHandle> tx = current_write_tx(db);
  if (!tx) return {};
  return check_edge_for_write(db, *tx, EdgeKey{src, etype, dst});
}

DbError edge_not_found(const EdgeKey& e) {
  return DbError::make(DbError::Kind::InvalidQuery, "Edge not found: " + std::to_string(e.src) + " -[" +
                                                        std::to_string(e.etype) + "]-> " + std::to_string(e.dst));
}

Status tx_set_node_prop_checked(DbState& db, uint64_t node, uint32_t key, PropertyValue value) {
  const TxHandle tx = MORVID_TRY(current_write_tx(db));
  MORVID_TRY(check_node_for_write(db, tx, node));
  return set_node_prop_in(db, *tx, node, key, std::move(value));
}

Status tx_add_node_label_checked(DbState& db, uint64_t node, uint32_t label) {
  const TxHandle tx = MORVID_TRY(current_write_tx(db));
  MORVID_TRY(check_node_for_write(db, tx, node));
  return add_node_label_in(db, *tx, node, label);
}

Status tx_set_node_vector_checked(DbState& db, uint64_t node, uint32_t prop_key, std::span<const float> values) {
  const TxHandle tx = MORVID_TRY(current_write_tx(db));
  MORVID_TRY(check_node_for_write(db, tx, node));
  return set_node_vector_in(db, *tx, node, prop_key, values);
}

Status tx_set_edge_prop_checked(DbState& db, uint64_t src, uint32_t etype, uint64_t dst, uint32_t key,
                                PropertyValue value) {
  const TxHandle tx = MORVID_TRY(current_write_tx(db));
  MORVID_TRY(check_edge_for_write(db, tx, EdgeKey{src, etype, dst}));
  return set_edge_prop_in(db, *tx, EdgeKey{src, etype, dst}, key, std::move(value));
}

namespace {

// Frames the record of a vector write that a property write makes:
// SetNodeVector with `vector`, DelNodeVector when it is null.
Status frame_vector_write(Bytes& out, uint64_t txid, uint64_t node, uint32_t key, const std::vector<float>* vector) {
  const size_t frame = begin_wal_frame(out, vector ? WalRecordType::SetNodeVector : WalRecordType::DelNodeVector, txid);
  if (vector) {
    append_set_node_vector_payload(out, node, key, *vector);
  } else {
    append_node_key_payload(out, node, key);
  }
  return finish_wal_frame(out, frame);
}

// A node property's record (SetNodeProp, or DelNodeProp when `value` is
// null) and the record of what it does to the node's vector under the same
// key (SetNodeVector with `vector`, or DelNodeVector when it is null),
// framed and logged together: both or neither. Replay and a replica follow
// the second, without deciding anew.
Status append_prop_with_vector(DbState& db, TxState& tx, uint64_t node, uint32_t key, const PropertyValue* value,
                               const std::vector<float>* vector) {
  return log_tx_records(db, tx, [&](Bytes& out) {
    const size_t start = out.size();
    const size_t prop = begin_wal_frame(out, value ? WalRecordType::SetNodeProp : WalRecordType::DelNodeProp, tx.txid);
    if (value) {
      append_set_node_prop_payload(out, node, key, *value);
    } else {
      append_node_key_payload(out, node, key);
    }
    Status framed = finish_wal_frame(out, prop);
    if (framed) framed = frame_vector_write(out, tx.txid, node, key, vector);
    if (!framed) out.resize(start);
    return framed;
  });
}

// Logs the property write with its vector record when the write touches the
// node's vector (vector_write_of_prop), alone otherwise, and then holds the
// vector write as pending. Whether it writes the vector.
Result<bool> log_prop_write(DbState& db, TxState& tx, uint64_t node, uint32_t key, const PropertyValue* value) {
  std::optional<SharedVector> vector = vector_write_of_prop(db, tx, node, key, value);
  if (!vector) {
    if (value) {
      MORVID_TRY(append_tx_record(db, tx, WalRecordType::SetNodeProp,
                                  [&](Bytes& out) { append_set_node_prop_payload(out, node, key, *value); }));
    } else {
      MORVID_TRY(append_tx_record(db, tx, WalRecordType::DelNodeProp,
                                  [&](Bytes& out) { append_node_key_payload(out, node, key); }));
    }
    return false;
  }
  MORVID_TRY(append_prop_with_vector(db, tx, node, key, value, vector->get()));
  {
    std::lock_guard lock(tx.mutex);
    apply_node_vector(tx.vectors, node, key, std::move(*vector));
  }
  return true;
}

// The write keys of a node property's write: its own, and its vector's when
// the write decides that too.
std::vector<ConflictKey> prop_write_keys(uint64_t node, uint32_t key, bool vector) {
  if (!vector) return {ConflictKey::node_prop(node, key)};
  return {ConflictKey::node_prop(node, key), ConflictKey::node_vector(node, key)};
}

}  // namespace

Status set_node_prop_in(DbState& db, TxState& tx, uint64_t node, uint32_t key, PropertyValue value) {
  const bool vector = MORVID_TRY(log_prop_write(db, tx, node, key, &value));
  change_delta(tx, [&](TxDelta& d) { apply_set_node_prop(d, node, key, share_value(std::move(value))); });
  record_write_keys(db, tx, [&] { return prop_write_keys(node, key, vector); });
  if (!is_bulk(tx)) db.hooks->node_written(node);
  return {};
}

Status tx_set_node_prop(DbState& db, uint64_t node, uint32_t key, PropertyValue value) {
  TxHandle tx = MORVID_TRY(current_write_tx(db));
  return set_node_prop_in(db, *tx, node, key, std::move(value));
}

Status tx_set_node_props(DbState& db, uint64_t node, std::span<std::pair<uint32_t, PropertyValue>> props) {
  if (props.empty()) return {};
  TxHandle tx = MORVID_TRY(current_write_tx(db));
  // What each property does to the node's vector under its key, framed
  // behind the property's record, as tx_set_node_prop does.
  std::vector<std::pair<size_t, SharedVector>> vectors;
  for (size_t i = 0; i < props.size(); ++i) {
    const auto& [key, value] = props[i];
    if (std::optional<SharedVector> v = vector_write_of_prop(db, *tx, node, key, &value)) {
      vectors.emplace_back(i, std::move(*v));
    }
  }
  MORVID_TRY(log_tx_records(db, *tx, [&](Bytes& out) -> Status {
    const size_t start = out.size();
    auto vector = vectors.begin();
    for (size_t i = 0; i < props.size(); ++i) {
      const auto& [key, value] = props[i];
      const size_t frame = begin_wal_frame(out, WalRecordType::SetNodeProp, tx->txid);
      append_set_node_prop_payload(out, node, key, value);
      Status framed = finish_wal_frame(out, frame);
      if (framed && vector != vectors.end() && vector->first == i) {
        framed = frame_vector_write(out, tx->txid, node, key, vector->second.get());
        ++vector;
      }
      if (!framed) {
        out.resize(start);
        return framed;
      }
    }
    return {};
  }));
  const bool bulk = tx->bulk;
  {
    std::lock_guard lock(tx->mutex);
    TxDelta& d = tx->settled_delta();
    for (auto& [key, value] : props) apply_set_node_prop(d, node, key, share_value(std::move(value)));
    for (auto& [i, values] : vectors) apply_node_vector(tx->vectors, node, props[i].first, std::move(values));
  }
  record_write_keys(db, *tx, [&] {
    std::vector<ConflictKey> keys;
    keys.reserve(props.size() + vectors.size());
    for (const auto& [key, value] : props) keys.push_back(ConflictKey::node_prop(node, key));
    for (const auto& [i, values] : vectors) keys.push_back(ConflictKey::node_vector(node, props[i].first));
    return keys;
  });
  if (!bulk) db.hooks->node_written(node);
  return {};
}

Status tx_delete_node_prop(DbState& db, uint64_t node, uint32_t key) {
  TxHandle tx = MORVID_TRY(current_write_tx(db));
  const bool vector = MORVID_TRY(log_prop_write(db, *tx, node, key, nullptr));
  change_touching(db, *tx, {node}, [&](TxState& t) { apply_delete_node_prop(t.settled_delta(), node, key); });
  record_write_keys(db, *tx, [&] { return prop_write_keys(node, key, vector); });
  if (!is_bulk(*tx)) db.hooks->node_written(node);
  return {};
}

Status set_edge_prop_in(DbState& db, TxState& tx, const EdgeKey& e, uint32_t key, PropertyValue value) {
  MORVID_TRY(append_tx_record(db, tx, WalRecordType::SetEdgeProp,
                              [&](Bytes& out) { append_set_edge_prop_payload(out, e, key, value); }));
  change_delta(tx, [&](TxDelta& d) { apply_set_edge_prop(d, e, key, share_value(std::move(value))); });
  record_write_keys(db, tx, [&] { return std::vector{ConflictKey::edge_prop(e.src, e.etype, e.dst, key)}; });
  if (!is_bulk(tx)) db.hooks->edge_written(e.src, e.etype, e.dst);
  return {};
}

Status tx_set_edge_prop(DbState& db, uint64_t src, uint32_t etype, uint64_t dst, uint32_t key, PropertyValue value) {
  TxHandle tx = MORVID_TRY(current_write_tx(db));
  return set_edge_prop_in(db, *tx, EdgeKey{src, etype, dst}, key, std::move(value));
}

Status tx_delete_edge_prop(DbState& db, uint64_t src, uint32_t etype, uint64_t dst, uint32_t key) {
  TxHandle tx = MORVID_TRY(current_write_tx(db));
  const EdgeKey e{src, etype, dst};
  MORVID_TRY(append_tx_record(db, *tx, WalRecordType::DelEdgeProp,
                              [&](Bytes& out) { append_edge_key_payload(out, e, key); }));
  change_touching(db, *tx, {src, dst}, [&](TxState& t) { apply_delete_edge_prop(t.settled_delta(), e, key); });
  record_write_keys(db, *tx, [&] { return std::vector{ConflictKey::edge_prop(src, etype, dst, key)}; });
  if (!is_bulk(*tx)) db.hooks->edge_written(src, etype, dst);
  return {};
}

Status add_node_label_in(DbState& db, TxState& tx, uint64_t node, uint32_t label) {
  MORVID_TRY(append_tx_record(db, tx, WalRecordType::AddNodeLabel,
                              [&](Bytes& out) { append_node_label_payload(out, node, label); }));
  change_delta(tx, [&](TxDelta& d) { apply_add_node_label(d, node, label); });
  record_write_keys(db, tx, [&] { return node_label_write_keys(node, label); });
  if (!is_bulk(tx)) db.hooks->node_written(node);
  return {};
}

Status tx_add_node_label(DbState& db, uint64_t node, uint32_t label) {
  TxHandle tx = MORVID_TRY(current_write_tx(db));
  return add_node_label_in(db, *tx, node, label);
}

Status tx_remove_node_label(DbState& db, uint64_t node, uint32_t label) {
  TxHandle tx = MORVID_TRY(current_write_tx(db));
  MORVID_TRY(append_tx_record(db, *tx, WalRecordType::RemoveNodeLabel,
                              [&](Bytes& out) { append_node_label_payload(out, node, label); }));
  change_touching(db, *tx, {node}, [&](TxState& t) { apply_remove_node_label(t.settled_delta(), node, label); });
  record_write_keys(db, *tx, [&] { return node_label_write_keys(node, label); });
  if (!is_bulk(*tx)) db.hooks->node_written(node);
  return {};
}

Status tx_set_replica_position(DbState& db, const ReplicaPosition& position) {
  TxHandle tx = MORVID_TRY(current_write_tx(db));
  if (position.epoch > kMaxHeaderReplicaEpoch) {
    return fail(DbError::Kind::InvalidReplication, "replica position epoch " + std::to_string(position.epoch) +
                                                       " exceeds " + std::to_string(kMaxHeaderReplicaEpoch));
  }
  MORVID_TRY(append_tx_record(db, *tx, WalRecordType::ReplicaPosition,
                              [&](Bytes& out) { append_replica_position_payload(out, position); }));
  std::lock_guard lock(tx->mutex);
  tx->replica_position = position;
  return {};
}

}  // namespace morvid
