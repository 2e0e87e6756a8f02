// The transactional writes of the calling thread's write transaction: single
// writes (writes.cpp), batches (batch.cpp) and upserts (upsert.cpp). Each
// logs its record (or buffers it in a bulk transaction), then applies it to
// the transaction's own delta. The contracts are those of the SingleFileDB
// methods of the same names, which call these.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/db_state.h"
#include "core/edge_key.h"
#include "core/property_value.h"
#include "core/tx/write_inputs.h"
#include "core/wal/payload.h"
#include "util/error.h"

namespace morvid {

Result<uint64_t> tx_create_node(DbState& db, std::optional<std::string_view> key);
Result<uint64_t> tx_create_node_with_id(DbState& db, uint64_t id, std::optional<std::string_view> key);
// A node at the chosen id `id` unless the calling thread sees one there:
// whether it made one. Either way the id counts as touched (core/tx/
// touched_ids.h), a node found there only when `note_found` (the caller goes
// on to write on it).
Result<bool> tx_create_node_at_free_id(DbState& db, uint64_t id, std::optional<std::string_view> key,
                                       bool note_found);
// Deletes the node at `id`; an id that holds none is deleted all the same
// (it changes nothing). Without MVCC the id counts as touched, with what it
// held (core/tx/touched_ids.h): a deletion relies on it as a write does.
Status tx_delete_node(DbState& db, uint64_t id);
Status tx_add_edge(DbState& db, uint64_t src, uint32_t etype, uint64_t dst);
// Refuses (NodeNotFound of the first such id, nothing logged) edges with an
// endpoint that is not a node the calling thread sees; `tx` is the calling
// thread's transaction.
Status check_edge_endpoints(DbState& db, const TxHandle& tx, std::span<const EdgeKey> edges);
Status check_edge_endpoints(DbState& db, const TxHandle& tx, std::span<const EdgeWithProps> edges);
// tx_add_edge after that check: the form every caller adding an edge of its
// own uses. The log's own replay and a replica's apply add edges unchecked,
// as the primary's log holds them.
Status tx_add_edge_checked(DbState& db, uint64_t src, uint32_t etype, uint64_t dst);
// Removes the edge; what is not there is removed all the same. Like every
// removal below (of a property, a label, an edge property, a vector) it
// counts the ids it names as touched, with what they held, also an id that
// holds no node (core/tx/touched_ids.h): a node made there since must not
// lose what it was given.
Status tx_delete_edge(DbState& db, uint64_t src, uint32_t etype, uint64_t dst);
// Refuses (NodeNotFound, nothing logged) a write that would set something on
// a node the calling thread's transaction `tx` does not see: never created,
// deleted (also earlier in the same transaction), or, under MVCC, created
// after the transaction began. Under MVCC the look joins the read set, so a
// concurrent deletion of the node makes the write's commit conflict; a
// refused look joins nothing. Without MVCC the node is noted for the
// commit's own check (core/tx/touched_ids.h).
Status check_node_for_write(DbState& db, const TxHandle& tx, uint64_t node);
// That check in the calling thread's write transaction; without one it
// refuses nothing (the write reports that). A by-name write asks first, so
// that a node the write is refused for gets no new name either.
Status tx_check_node_seen(DbState& db, uint64_t node);
// The writes of a caller's own that set something on a node: that check,
// then the write. The plain forms apply what the log holds (a replica's
// apply, whose source may predate the check) without looking.
Status tx_set_node_prop_checked(DbState& db, uint64_t node, uint32_t key, PropertyValue value);
Status tx_add_node_label_checked(DbState& db, uint64_t node, uint32_t label);
Status tx_set_node_vector_checked(DbState& db, uint64_t node, uint32_t prop_key, std::span<const float> values);
Status tx_set_node_prop(DbState& db, uint64_t node, uint32_t key, PropertyValue value);
// Refuses (an InvalidQuery "Edge not found: {src} -[{etype}]-> {dst}", read
// as edge_not_found gives it; nothing logged) a write that would set a
// property on an edge the calling thread's transaction `tx` does not see:
// never added, deleted (also earlier in the same transaction), a node at
// either end missing, or the other direction only. Under MVCC the look joins
// the read set as for a node; a refused look leaves no read key.
Status check_edge_for_write(DbState& db, const TxHandle& tx, const EdgeKey& e);
DbError edge_not_found(const EdgeKey& e);
// That check in the calling thread's write transaction (none without one),
// for a by-name write to ask before it makes the name.
Status tx_check_edge_seen(DbState& db, uint64_t src, uint32_t etype, uint64_t dst);
// tx_set_edge_prop after that check: the form of a caller's own. Replay, a
// replica's apply, a graph sync and an upsert (which has just made sure of
// the edge) set edge properties unchecked.
Status tx_set_edge_prop_checked(DbState& db, uint64_t src, uint32_t etype, uint64_t dst, uint32_t key,
                                PropertyValue value);
// The writes above in a transaction the caller has found already (`tx`, the
// calling thread's write transaction).
Status set_node_prop_in(DbState& db, TxState& tx, uint64_t node, uint32_t key, PropertyValue value);
Status add_node_label_in(DbState& db, TxState& tx, uint64_t node, uint32_t label);
Status set_edge_prop_in(DbState& db, TxState& tx, const EdgeKey& e, uint32_t key, PropertyValue value);
Status set_node_vector_in(DbState& db, TxState& tx, uint64_t node, uint32_t prop_key, std::span<const float> values);
// The SetNodeProp records of tx_set_node_prop for several properties of one
// node, in order, logged in one append: all of them or, on failure, none
// (then the transaction's changes hold none of them either). With a vector
// among the values, which may also feed its key's vector store, they go
// through tx_set_node_prop one by one instead, and a failure keeps those
// before it. Values move out of `props`.
Status tx_set_node_props(DbState& db, uint64_t node, std::span<std::pair<uint32_t, PropertyValue>> props);
Status tx_delete_node_prop(DbState& db, uint64_t node, uint32_t key);
Status tx_set_edge_prop(DbState& db, uint64_t src, uint32_t etype, uint64_t dst, uint32_t key, PropertyValue value);
Status tx_delete_edge_prop(DbState& db, uint64_t src, uint32_t etype, uint64_t dst, uint32_t key);
Status tx_add_node_label(DbState& db, uint64_t node, uint32_t label);
Status tx_remove_node_label(DbState& db, uint64_t node, uint32_t label);

Result<std::vector<uint64_t>> tx_create_nodes_batch(DbState& db, std::span<const std::optional<std::string>> keys);
// The batches check every edge's endpoints (check_edge_endpoints) before
// anything is logged.
Status tx_add_edges_batch(DbState& db, std::span<const EdgeKey> edges);
// The same, taking the vector over (a bulk load keeps it as its column).
Status tx_add_owned_edges_batch(DbState& db, std::vector<EdgeKey>&& edges);
Status tx_add_edges_with_props_batch(DbState& db, std::span<const EdgeWithProps> edges);
// A bulk node load: the nodes as tx_create_nodes_batch makes them (the keys
// move out of `nodes`), then their properties node by node in input order as
// the SetNodeProp records tx_set_node_prop writes, one per property. In a
// bulk transaction every record is framed at once (on failure none of them is
// kept) and the delta gets each node with its properties in one pass;
// otherwise the properties go through tx_set_node_prop one by one. Returns
// the new ids in input order.
Result<std::vector<uint64_t>> tx_create_nodes_with_props(DbState& db, BulkNodes& nodes);

UpsertResult<uint64_t> tx_upsert_node(DbState& db, std::string_view key, std::optional<uint64_t> found,
                                      std::span<const PropChange> changes);
UpsertResult<uint64_t> tx_upsert_node_by_id(DbState& db, uint64_t id, std::span<const PropChange> changes);
UpsertResult<bool> tx_upsert_edge(DbState& db, uint64_t src, uint32_t etype, uint64_t dst,
                                  std::span<const PropChange> changes);

// Logs how far a replica has applied its source's log: the database's replica
// position once the transaction commits (a checkpoint keeps it in page 0).
// Refuses an epoch page 0 cannot hold, before anything is logged.
Status tx_set_replica_position(DbState& db, const ReplicaPosition& position);

// Node vectors: checked and logged now, applied to the key's store at commit.
Status tx_set_node_vector(DbState& db, uint64_t node, uint32_t prop_key, std::span<const float> values);
Status tx_delete_node_vector(DbState& db, uint64_t node, uint32_t prop_key);

}  // namespace morvid
