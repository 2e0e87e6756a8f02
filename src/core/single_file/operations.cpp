// The façade's operations: each calls the function of the subsystem that
// owns it (core/tx, core/maintenance) on the database state.
#include <mutex>
#include <shared_mutex>

#include "core/db/log_gate.h"
#include "core/maintenance/auto_checkpoint.h"
#include "core/maintenance/background_checkpoint.h"
#include "core/maintenance/checkpoint.h"
#include "core/maintenance/folding_checkpoint.h"
#include "core/maintenance/optimize.h"
#include "core/maintenance/vacuum.h"
#include "core/single_file/db.h"
#include "core/tx/full_log_advice.h"
#include "core/tx/names.h"
#include "core/tx/reads.h"
#include "core/tx/transaction.h"
#include "core/tx/tx_access.h"
#include "core/tx/writes.h"

namespace morvid {

// ---- maintenance ----

Status SingleFileDB::checkpoint() { return checkpoint_single_file(*state_); }
// Hands the request to the background-checkpoint path on the shared state. Like the other
// maintenance calls here, it adds no locking of its own at this level.
Status SingleFileDB::background_checkpoint() { return requested_background_checkpoint(*state_); }
Status SingleFileDB::optimize(std::optional<CompressionOptions> compression) {
  return optimize_single_file(*state_, compression);
}
// shrink_wal and min_wal_size pass through unchanged. An empty min_wal_size is forwarded as empty,
// so vacuum_single_file decides what applies in that case.
Status SingleFileDB::vacuum(bool shrink_wal, std::optional<uint64_t> min_wal_size) {
  return vacuum_single_file(*state_, shrink_wal, min_wal_size);
}
// Runs body only after the exclusive pass on the log gate has been entered. If entering fails,
// that error is returned and body never runs. The pass is a local, so it is held for the whole of
// body, and body's status is returned as is.
Status SingleFileDB::with_log_gate_held(const std::function<Status()>& body) {
  ExclusivePass pass(state_->log_gate);
  MORVID_TRY(pass.enter());
  return body();
}
Status SingleFileDB::checkpoint_with_changes(std::shared_ptr<BulkChanges> changes) {
  // A null pointer is rejected before it is dereferenced. The BulkChanges behind the pointer is
  // then moved from, so any other holder of the same shared pointer sees it moved-from afterwards.
  if (!changes) return fail(DbError::Kind::Internal, "No changes to fold");
  return morvid::checkpoint_with_changes(*state_, std::move(*changes));
}

// ---- transactions ----

Result<uint64_t> SingleFileDB::begin_tx(bool read_only, bool bulk) { return morvid::begin_tx(*state_, read_only, bulk); }

// Every commit result passes through here so the façade can track write failures. An error is
// first recorded by note_commit_failure and then returned. A success clears any recorded failure
// and then gives the post-commit checkpoint its chance. The token is returned either way and may
// be empty.
Result<std::optional<CommitToken>> SingleFileDB::commit_tx() {
  Result<CommitOutcome> done = morvid::commit_tx(*state_);
  if (!done) {
    note_commit_failure(done.error());
    return fail(std::move(done.error()));
  }
  // Only a commit that wrote something clears the failure record and triggers the post-commit
  // checkpoint. A commit with nothing written leaves both untouched, so an earlier write failure
  // stays reported until a real write succeeds.
  if (done->wrote) {
    note_commit_success();
    checkpoint_after_commit(*state_);
  }
  return done->token;
}

void SingleFileDB::note_commit_failure(const DbError& error) {
  // Failures of the writing itself: the next commit is likely to meet the
  // same cause. A conflict or a missing node is the transaction's own.
  if (error.kind() != DbError::Kind::Io && error.kind() != DbError::Kind::InvalidReplication) return;
  // The error is stored under the mutex before the flag is published with release order. A reader
  // whose acquire load sees true and then takes the lock therefore finds the error in place. A
  // later failure of a kept kind replaces the earlier one.
  std::lock_guard lock(commit_failure_mutex_);
  commit_failure_ = error;
  commit_failing_.store(true, std::memory_order_release);
}

void SingleFileDB::note_commit_success() {
  // This is the fast path. While no failure is recorded, successful commits never touch the mutex.
  // The flag is cleared only after the error is reset, under the same lock note_commit_failure
  // uses.
  if (!commit_failing_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(commit_failure_mutex_);
  commit_failure_.reset();
  commit_failing_.store(false, std::memory_order_release);
}

std::optional<WriteFailure> SingleFileDB::write_failure() const {
  // A refusal of writes by the file takes precedence over any recorded commit failure and carries
  // no message.
  if (state_->file.writes_refused.load()) return WriteFailure{.refused = true, .error = {}};
  if (!commit_failing_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(commit_failure_mutex_);
  // The error is checked again under the lock. A success between the flag load and the lock may
  // already have reset it, and then no failure is reported.
  if (!commit_failure_) return std::nullopt;
  return WriteFailure{.refused = false, .error = commit_failure_->message()};
}

Status SingleFileDB::rollback_tx() { return morvid::rollback_tx(*state_); }
TxHandle SingleFileDB::current_tx() const { return find_current_tx(state_->txs); }

// The taken changes go on the heap behind a shared pointer, the form checkpoint_with_changes
// accepts. An error from the take is returned before anything is allocated.
Result<std::shared_ptr<BulkChanges>> SingleFileDB::take_bulk_changes() {
  BulkChanges taken = MORVID_TRY(morvid::take_bulk_changes(*state_));
  return std::make_shared<BulkChanges>(std::move(taken));
}

size_t SingleFileDB::open_transaction_count() const {
  // The count is read under tx_map_mutex, so it is consistent at that instant. Transactions may
  // begin or end as soon as the lock is released.
  std::lock_guard map(state_->txs.tx_map_mutex);
  return state_->txs.transactions.size();
}

// ---- transactional writes ----

Result<uint64_t> SingleFileDB::tx_create_node(std::optional<std::string_view> key) {
  return morvid::tx_create_node(*state_, key);
}
Result<uint64_t> SingleFileDB::tx_create_node_with_id(uint64_t id, std::optional<std::string_view> key) {
  return morvid::tx_create_node_with_id(*state_, id, key);
}
Status SingleFileDB::tx_delete_node(uint64_t id) { return morvid::tx_delete_node(*state_, id); }
Status SingleFileDB::tx_add_edge(uint64_t src, uint32_t etype, uint64_t dst) {
  return morvid::tx_add_edge(*state_, src, etype, dst);
}
Status SingleFileDB::tx_add_edge_checked(uint64_t src, uint32_t etype, uint64_t dst) {
  return morvid::tx_add_edge_checked(*state_, src, etype, dst);
}
Status SingleFileDB::tx_delete_edge(uint64_t src, uint32_t etype, uint64_t dst) {
  return morvid::tx_delete_edge(*state_, src, etype, dst);
}
Status SingleFileDB::tx_set_node_prop(uint64_t node, uint32_t key, PropertyValue value) {
  return morvid::tx_set_node_prop(*state_, node, key, std::move(value));
}
Status SingleFileDB::tx_set_node_prop_checked(uint64_t node, uint32_t key, PropertyValue value) {
  return morvid::tx_set_node_prop_checked(*state_, node, key, std::move(value));
}
Status SingleFileDB::tx_check_node_seen(uint64_t node) { return morvid::tx_check_node_seen(*state_, node); }
Status SingleFileDB::tx_set_node_props(uint64_t node, std::span<std::pair<uint32_t, PropertyValue>> props) {
  return morvid::tx_set_node_props(*state_, node, props);
}
Status SingleFileDB::tx_delete_node_prop(uint64_t node, uint32_t key) {
  return morvid::tx_delete_node_prop(*state_, node, key);
}
Status SingleFileDB::tx_set_edge_prop(uint64_t src, uint32_t etype, uint64_t dst, uint32_t key, PropertyValue value) {
  return morvid::tx_set_edge_prop(*state_, src, etype, dst, key, std::move(value));
}
Status SingleFileDB::tx_set_edge_prop_checked(uint64_t src, uint32_t etype, uint64_t dst, uint32_t key,
                                              PropertyValue value) {
  return morvid::tx_set_edge_prop_checked(*state_, src, etype, dst, key, std::move(value));
}
Status SingleFileDB::tx_check_edge_seen(uint64_t src, uint32_t etype, uint64_t dst) {
  return morvid::tx_check_edge_seen(*state_, src, etype, dst);
}
Status SingleFileDB::tx_delete_edge_prop(uint64_t src, uint32_t etype, uint64_t dst, uint32_t key) {
  return morvid::tx_delete_edge_prop(*state_, src, etype, dst, key);
}
Status SingleFileDB::tx_add_node_label(uint64_t node, uint32_t label) {
  return morvid::tx_add_node_label(*state_, node, label);
}
Status SingleFileDB::tx_add_node_label_checked(uint64_t node, uint32_t label) {
  return morvid::tx_add_node_label_checked(*state_, node, label);
}
Status SingleFileDB::tx_remove_node_label(uint64_t node, uint32_t label) {
  return morvid::tx_remove_node_label(*state_, node, label);
}

// ---- batches ----

Result<std::vector<uint64_t>> SingleFileDB::tx_create_nodes_batch(std::span<const std::optional<std::string>> keys) {
  return morvid::tx_create_nodes_batch(*state_, keys);
}
Status SingleFileDB::tx_add_edges_batch(std::span<const EdgeKey> edges) {
  return morvid::tx_add_edges_batch(*state_, edges);
}
Status SingleFileDB::tx_add_owned_edges_batch(std::vector<EdgeKey>&& edges) {
  // The caller's vector is passed on as an rvalue, so the callee may take its contents; treat it
  // as moved-from after the call.
  return morvid::tx_add_owned_edges_batch(*state_, std::move(edges));
}
Status SingleFileDB::tx_add_edges_with_props_batch(std::span<const EdgeWithProps> edges) {
  return morvid::tx_add_edges_with_props_batch(*state_, edges);
}

Result<std::vector<uint64_t>> SingleFileDB::tx_create_nodes_with_props(BulkNodes& nodes) {
  return morvid::tx_create_nodes_with_props(*state_, nodes);
}

std::expected<std::vector<uint64_t>, BulkFailure> SingleFileDB::batch_create_nodes(std::span<BulkNodeInput> nodes) {
  // Flattens the per-node inputs into one BulkNodes. Each key is moved out of the caller's input,
  // leaving it moved-from, while props are handed to add as they are. An empty span still runs
  // through the full begin, write and commit.
  BulkNodes flat;
  for (BulkNodeInput& n : nodes) flat.add(std::move(n.key), n.props);
  return batch_create_nodes(flat);
}

std::expected<std::vector<uint64_t>, BulkFailure> SingleFileDB::batch_create_nodes(BulkNodes& nodes) {
  // Opens a write transaction in bulk mode that belongs to this call alone. A failure to begin is
  // returned tagged Begin, with its error unchanged.
  if (auto begun = begin_tx(false, true); !begun) return std::unexpected(BulkFailure{BulkStage::Begin, begun.error()});
  // The transaction is the call's own and ends with it: a full log advises
  // smaller calls, not a rollback of a transaction the caller does not have.
  const auto ended = [&](BulkStage stage, DbError e) {
    // Only a full log is rewritten. For example, a write failing with WalBufferFull comes back
    // tagged Write, carrying full_log_error's advice for an own transaction under the configured
    // auto_checkpoint. Every other error kind passes through as it was.
    if (e.kind() == DbError::Kind::WalBufferFull) {
      e = full_log_error(FullLogAt::OwnTransaction, state_->options.auto_checkpoint);
    }
    return std::unexpected(BulkFailure{stage, std::move(e)});
  };
  auto ids = morvid::tx_create_nodes_with_props(*state_, nodes);
  if (!ids) {
    (void)rollback_tx();
    return ended(BulkStage::Write, ids.error());
  }
  // A failed commit goes through commit_tx, which has already recorded it for write_failure, and
  // is returned tagged Commit. The ids are returned only once the commit has succeeded.
  if (auto committed = commit_tx(); !committed) return ended(BulkStage::Commit, committed.error());
  return std::move(*ids);
}

// ---- upserts ----

UpsertResult<uint64_t> SingleFileDB::tx_upsert_node(std::string_view key, std::optional<uint64_t> found,
                                                    std::span<const PropChange> changes) {
  return morvid::tx_upsert_node(*state_, key, found, changes);
}
UpsertResult<uint64_t> SingleFileDB::tx_upsert_node_by_id(uint64_t id, std::span<const PropChange> changes) {
  return morvid::tx_upsert_node_by_id(*state_, id, changes);
}
UpsertResult<bool> SingleFileDB::tx_upsert_edge(uint64_t src, uint32_t etype, uint64_t dst,
                                                std::span<const PropChange> changes) {
  return morvid::tx_upsert_edge(*state_, src, etype, dst, changes);
}

// ---- single-item reads ----

bool SingleFileDB::tx_node_exists(uint64_t id) const { return morvid::tx_node_exists(*state_, id); }
bool SingleFileDB::tx_edge_exists(uint64_t src, uint32_t etype, uint64_t dst) const {
  return morvid::tx_edge_exists(*state_, src, etype, dst);
}
std::vector<uint32_t> SingleFileDB::tx_get_node_labels(uint64_t id) const {
  return morvid::tx_get_node_labels(*state_, id);
}
bool SingleFileDB::tx_node_has_label(uint64_t id, uint32_t label) const {
  return morvid::tx_node_has_label(*state_, id, label);
}
std::optional<PropertyValue> SingleFileDB::tx_get_node_prop(uint64_t id, uint32_t key) const {
  return morvid::tx_get_node_prop(*state_, id, key);
}
std::optional<PropertyValue> SingleFileDB::tx_get_edge_prop(uint64_t src, uint32_t etype, uint64_t dst,
                                                            uint32_t key) const {
  return morvid::tx_get_edge_prop(*state_, src, etype, dst, key);
}

// ---- names ----

std::optional<uint32_t> SingleFileDB::label_id_by_name(std::string_view name) const {
  return morvid::label_id_by_name(*state_, name);
}
std::optional<uint32_t> SingleFileDB::etype_id_by_name(std::string_view name) const {
  return morvid::etype_id_by_name(*state_, name);
}
std::optional<uint32_t> SingleFileDB::propkey_id_by_name(std::string_view name) const {
  return morvid::propkey_id_by_name(*state_, name);
}
std::optional<std::string> SingleFileDB::get_label_name(uint32_t id) const { return morvid::get_label_name(*state_, id); }
std::optional<std::string> SingleFileDB::get_etype_name(uint32_t id) const { return morvid::get_etype_name(*state_, id); }
std::optional<std::string> SingleFileDB::get_propkey_name(uint32_t id) const {
  return morvid::get_propkey_name(*state_, id);
}
std::vector<std::pair<uint32_t, std::string>> SingleFileDB::name_entries(NameKind kind) const {
  return morvid::name_entries(*state_, kind);
}
Result<uint32_t> SingleFileDB::label_get_or_create(std::string_view name) {
  return morvid::label_get_or_create(*state_, name);
}
Result<uint32_t> SingleFileDB::etype_get_or_create(std::string_view name) {
  return morvid::etype_get_or_create(*state_, name);
}
Result<uint32_t> SingleFileDB::propkey_get_or_create(std::string_view name) {
  return morvid::propkey_get_or_create(*state_, name);
}
Status SingleFileDB::define_name(NameKind kind, uint32_t id, std::string_view name) {
  return morvid::define_name(*state_, kind, id, name);
}
Result<uint32_t> SingleFileDB::tx_define_label(std::string_view name) { return morvid::tx_define_label(*state_, name); }

// ---- node vectors ----

Status SingleFileDB::tx_set_node_vector(uint64_t node, uint32_t prop_key, std::span<const float> values) {
  return morvid::tx_set_node_vector(*state_, node, prop_key, values);
}
Status SingleFileDB::tx_set_node_vector_checked(uint64_t node, uint32_t prop_key, std::span<const float> values) {
  return morvid::tx_set_node_vector_checked(*state_, node, prop_key, values);
}
Status SingleFileDB::tx_delete_node_vector(uint64_t node, uint32_t prop_key) {
  return morvid::tx_delete_node_vector(*state_, node, prop_key);
}

Status SingleFileDB::tx_set_replica_position(const ReplicaPosition& position) {
  return morvid::tx_set_replica_position(*state_, position);
}

std::optional<ReplicaPosition> SingleFileDB::replica_position() const {
  // The shared lock on header_mutex makes the flag and the position come from the same header
  // state; a writer holding the mutex exclusively cannot change either between the two reads.
  std::shared_lock header(state_->file.header_mutex);
  // A page 0 that an older build wrote: its commits logged no position.
  if ((state_->file.header.replica_position_flags & kReplicaPositionKept) == 0) return std::nullopt;
  return state_->file.replica_position;
}
std::shared_ptr<const std::vector<float>> SingleFileDB::tx_get_node_vector(uint64_t node, uint32_t prop_key) const {
  return morvid::tx_get_node_vector(*state_, node, prop_key);
}
bool SingleFileDB::tx_has_node_vector(uint64_t node, uint32_t prop_key) const {
  return morvid::tx_has_node_vector(*state_, node, prop_key);
}

std::vector<NodeVectorKey> SingleFileDB::vectors_without_node() const {
  return morvid::tx_vectors_without_node(*state_);
}

std::vector<uint32_t> SingleFileDB::vector_prop_keys() const {
  // Keys come from both the loaded stores and the lazy entries, read under one shared lock so
  // neither map changes during the walk. Loaded keys come first, and each group follows its map's
  // iteration order.
  const VectorState& v = state_->vectors;
  std::shared_lock lock(v.vector_mutex);
  std::vector<uint32_t> out;
  out.reserve(v.vector_stores.size() + v.lazy_vector_stores.size());
  for (const auto& [k, store] : v.vector_stores) out.push_back(k);
  for (const auto& [k, entry] : v.lazy_vector_stores) out.push_back(k);
  return out;
}

}  // namespace morvid
