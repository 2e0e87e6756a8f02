// The core database object of one open single-file database, and every
// operation the Python Database class calls on it: open and close,
// per-thread transactions, the transactional writes and single-item reads,
// the name dictionaries, upserts and batches.
//
// Transactions belong to the calling thread (a process-unique identity,
// platform/thread_id.h); every tx_* write needs the calling thread's write
// transaction ("No active transaction", or "Database is read-only" in a
// read-only one). Reads need none and see the calling thread's own changes,
// then the committed ones. No operation throws; fallible ones return a
// Result or Status.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/compression.h"
#include "core/db/commit_token.h"
#include "core/db/engine_hooks.h"
#include "core/db/options.h"
#include "core/edge_key.h"
#include "core/names.h"
#include "core/property_value.h"
#include "core/single_file/db_stats.h"
#include "core/single_file/logged_commits.h"
#include "core/tx/read_view.h"
#include "core/tx/write_inputs.h"
#include "core/vectors/pending_vectors.h"
#include "core/wal/payload.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "util/error.h"

namespace morvid {

struct BulkChanges;
struct DbHeader;
struct DbState;
struct TxState;
using TxHandle = std::shared_ptr<TxState>;

class SingleFileDB {
 public:
  // Creates the file when it is missing (exclusively, never truncating), or
  // opens and checks an existing one, then recovers the committed
  // transactions of its log. Every setting is checked before anything is
  // written. A read-only open writes nothing, now or at close.
  // `hooks` (none: no-op defaults) stay installed for the database's life.
  static Result<std::unique_ptr<SingleFileDB>> open(const std::string& path, SingleFileOpenOptions options,
                                                    std::shared_ptr<EngineHooks> hooks = nullptr);

  // Releasing an object that was not closed writes nothing: what sync mode
  // off left in the log cache is lost; what commits wrote is replayed.
  ~SingleFileDB();
  SingleFileDB(const SingleFileDB&) = delete;
  SingleFileDB& operator=(const SingleFileDB&) = delete;

  // close_database: consumes the database whatever the outcome. With a
  // threshold (close_with_checkpoint_if_wal_over), a blocking checkpoint runs
  // first when the active log area is used at least that much; a threshold
  // that is not finite fails with InvalidQuery "invalid close checkpoint
  // threshold: {}" after the log pages and the header were still written.
  // Writes the cached log pages and the header page and flushes the file,
  // whatever the sync mode; a read-only database writes nothing.
  static Status close(std::unique_ptr<SingleFileDB> db, std::optional<double> checkpoint_threshold = std::nullopt);

  // The text the database was opened with, as given.
  const std::string& path() const;
  // The open file itself, whatever name it has now (the text above may name
  // another file after a change of directory or a rename): its identity, and
  // a read-only handle of its own on it, to copy it whole.
  Result<PathInfo> file_identity() const;
  Result<File> open_file_for_reading() const;
  bool read_only() const;
  // False in a process forked from the one that opened the database: there
  // it can only be released (memory only; nothing written or unlocked).
  bool opened_in_this_process() const;
  const SingleFileOpenOptions& options() const;

  // ---- maintenance (core/maintenance/) ----
  // The blocking checkpoint; the two-phase one (success at once while one is
  // running); optimize (a checkpoint with the given compression, none when
  // absent); vacuum.
  Status checkpoint();
  Status background_checkpoint();
  Status optimize(std::optional<CompressionOptions> compression);
  Status vacuum(bool shrink_wal, std::optional<uint64_t> min_wal_size);
  // Runs `body` with the log's gate held alone (core/db/log_gate.h), once
  // the commits and writes under way have finished: the commits, writes,
  // new names, write transactions' begins and checkpoints of every other
  // thread wait until it returns; reads go on. Nothing rewrites the file
  // meanwhile, so a copy of the whole file made in it holds one state of the
  // database. Fails, running nothing, when the wait is interrupted.
  Status with_log_gate_held(const std::function<Status()>& body);
  // The blocking checkpoint that also folds changes taken from a bulk
  // transaction (take_bulk_changes) into the new snapshot: they become
  // visible and durable together at its header switch, or not at all
  // (core/maintenance/folding_checkpoint.h). Consumes them whatever the
  // outcome.
  Status checkpoint_with_changes(std::shared_ptr<BulkChanges> changes);

  // ---- transactions ----
  // begin(read_only) is begin_tx(read_only, false); begin_bulk is begin_tx(false, true).
  Result<uint64_t> begin_tx(bool read_only, bool bulk);
  // Ends the calling thread's transaction whatever follows; a token only on a
  // replication primary. A commit that reports failure never becomes durable.
  Result<std::optional<CommitToken>> commit_tx();
  Status rollback_tx();
  // Ends the calling thread's bulk transaction without logging anything and
  // hands its changes over, for checkpoint_with_changes (core/tx/transaction.h
  // gives the refusals, which leave the transaction open).
  Result<std::shared_ptr<BulkChanges>> take_bulk_changes();
  // The calling thread's transaction, or null.
  TxHandle current_tx() const;
  bool has_transaction() const { return current_tx() != nullptr; }
  // The transactions open in every thread, read-only ones too.
  size_t open_transaction_count() const;

  // ---- transactional writes ----
  Result<uint64_t> tx_create_node(std::optional<std::string_view> key);
  // Refuses an id above kMaxNodeId (so every id of 2^63 or more) and an id
  // the calling thread already sees (Internal "Node ID already exists: {}").
  Result<uint64_t> tx_create_node_with_id(uint64_t id, std::optional<std::string_view> key);
  Status tx_delete_node(uint64_t id);
  // As the log holds it: no endpoint is checked (replay, a replica's apply).
  Status tx_add_edge(uint64_t src, uint32_t etype, uint64_t dst);
  // A new edge of a caller's own: refused (NodeNotFound, nothing logged) when
  // an endpoint is not a node the calling thread sees, since a checkpoint
  // keeps edges between live nodes only.
  Status tx_add_edge_checked(uint64_t src, uint32_t etype, uint64_t dst);
  Status tx_delete_edge(uint64_t src, uint32_t etype, uint64_t dst);
  // As the log holds it: the node is not looked at (replay, a replica's
  // apply). The _checked forms below are those of a caller's own writes.
  Status tx_set_node_prop(uint64_t node, uint32_t key, PropertyValue value);
  // Refused (NodeNotFound, nothing logged) when the node is not one the
  // calling thread's transaction sees; so are tx_add_node_label_checked and
  // tx_set_node_vector_checked.
  Status tx_set_node_prop_checked(uint64_t node, uint32_t key, PropertyValue value);
  // That refusal alone, in the calling thread's write transaction (none
  // without one): a by-name write asks it before it makes the name.
  Status tx_check_node_seen(uint64_t node);
  // Several properties of one node as tx_set_node_prop sets them, in order,
  // logged in one append: all or none, unless a value is a vector
  // (core/tx/writes.h).
  Status tx_set_node_props(uint64_t node, std::span<std::pair<uint32_t, PropertyValue>> props);
  Status tx_delete_node_prop(uint64_t node, uint32_t key);
  Status tx_set_edge_prop(uint64_t src, uint32_t etype, uint64_t dst, uint32_t key, PropertyValue value);
  // Refused (InvalidQuery "Edge not found: ...", nothing logged) when the
  // edge is not one the calling thread's transaction sees; and that refusal
  // alone, for a by-name write to ask before it makes the name.
  Status tx_set_edge_prop_checked(uint64_t src, uint32_t etype, uint64_t dst, uint32_t key, PropertyValue value);
  Status tx_check_edge_seen(uint64_t src, uint32_t etype, uint64_t dst);
  Status tx_delete_edge_prop(uint64_t src, uint32_t etype, uint64_t dst, uint32_t key);
  Status tx_add_node_label(uint64_t node, uint32_t label);
  Status tx_add_node_label_checked(uint64_t node, uint32_t label);
  Status tx_remove_node_label(uint64_t node, uint32_t label);

  // ---- batches (one log record each; an empty list needs no transaction) ----
  Result<std::vector<uint64_t>> tx_create_nodes_batch(std::span<const std::optional<std::string>> keys);
  // The edge batches refuse the whole batch, as tx_add_edge_checked does, when
  // one edge's endpoint is not a node the calling thread sees.
  Status tx_add_edges_batch(std::span<const EdgeKey> edges);
  Status tx_add_owned_edges_batch(std::vector<EdgeKey>&& edges);  // may take the vector over
  Status tx_add_edges_with_props_batch(std::span<const EdgeWithProps> edges);
  // Runs a bulk transaction of its own: begin, one CreateNodesBatch, one
  // SetNodeProp per property, commit; keys and values move out of `nodes`.
  // Leaves the thread without a transaction after any outcome past its begin.
  std::expected<std::vector<uint64_t>, BulkFailure> batch_create_nodes(std::span<BulkNodeInput> nodes);
  std::expected<std::vector<uint64_t>, BulkFailure> batch_create_nodes(BulkNodes& nodes);
  // The write of batch_create_nodes in the calling thread's open transaction:
  // in a bulk one, one CreateNodesBatch and the property records laid out in
  // its buffer; keys and values move out of `nodes`. In a bulk transaction a
  // failure leaves none of the batch's nodes in its changes.
  Result<std::vector<uint64_t>> tx_create_nodes_with_props(BulkNodes& nodes);

  // ---- upserts ----
  // `found` is the node the caller's key lookup (get_node_by_key) returned.
  UpsertResult<uint64_t> tx_upsert_node(std::string_view key, std::optional<uint64_t> found,
                                        std::span<const PropChange> changes);
  UpsertResult<uint64_t> tx_upsert_node_by_id(uint64_t id, std::span<const PropChange> changes);
  // True when the edge was added by this call. Every failure has step Edge.
  UpsertResult<bool> tx_upsert_edge(uint64_t src, uint32_t etype, uint64_t dst, std::span<const PropChange> changes);

  // ---- single-item reads of the calling thread's view (never fail) ----
  bool tx_node_exists(uint64_t id) const;
  bool tx_edge_exists(uint64_t src, uint32_t etype, uint64_t dst) const;
  std::vector<uint32_t> tx_get_node_labels(uint64_t id) const;  // ascending, no repeats
  bool tx_node_has_label(uint64_t id, uint32_t label) const;
  std::optional<PropertyValue> tx_get_node_prop(uint64_t id, uint32_t key) const;
  std::optional<PropertyValue> tx_get_edge_prop(uint64_t src, uint32_t etype, uint64_t dst, uint32_t key) const;

  // ---- names ----
  std::optional<uint32_t> label_id_by_name(std::string_view name) const;
  std::optional<uint32_t> etype_id_by_name(std::string_view name) const;
  std::optional<uint32_t> propkey_id_by_name(std::string_view name) const;
  std::optional<std::string> get_label_name(uint32_t id) const;
  std::optional<std::string> get_etype_name(uint32_t id) const;
  std::optional<std::string> get_propkey_name(uint32_t id) const;
  // Every (id, name) of a dictionary, ascending by id.
  std::vector<std::pair<uint32_t, std::string>> name_entries(NameKind kind) const;
  // Need no transaction. A new name is logged first as its own committed
  // define group, so it survives a reopen; that can fail (a full log area),
  // and then no id is consumed. On a read-only database names stay in memory.
  Result<uint32_t> label_get_or_create(std::string_view name);
  Result<uint32_t> etype_get_or_create(std::string_view name);
  Result<uint32_t> propkey_get_or_create(std::string_view name);
  // Enters a name under an id another database of the same lineage gave it
  // (a replicated define), logged like a new name; a no-op when the pair is
  // already there (NameDictionary::define). Needs no transaction.
  Status define_name(NameKind kind, uint32_t id, std::string_view name);
  // Needs the calling thread's write transaction (checked first, also for a
  // known name); the name is then created as label_get_or_create does, so a
  // rollback does not take it back.
  Result<uint32_t> tx_define_label(std::string_view name);

  // ---- node vectors (one vector of floats per node and property key) ----
  // A set is checked (the key's store dimensions, the length of the
  // transaction's own vectors of the key: "Vector dimension mismatch:
  // expected {}, got {}"; then the values: Invalid query "Invalid vector:
  // ..."), logged, and held pending until commit applies it to the key's
  // store, which the first committed vector of a key creates. Neither write
  // checks that the node exists; tx_set_node_vector_checked, the set of a
  // caller's own, refuses a node the calling thread does not see first.
  // Deleting a node removes its vectors.
  Status tx_set_node_vector(uint64_t node, uint32_t prop_key, std::span<const float> values);
  Status tx_set_node_vector_checked(uint64_t node, uint32_t prop_key, std::span<const float> values);
  Status tx_delete_node_vector(uint64_t node, uint32_t prop_key);

  // ---- a replica's applied position, kept with its data ----
  // Logs it in the calling thread's write transaction; it is the database's
  // once that commits, and survives reopen and checkpoints with the data.
  Status tx_set_replica_position(const ReplicaPosition& position);
  // The position of the last committed transaction that logged one: absent
  // in a database none ever did, and in one whose page 0 a build that
  // predates the position wrote since (its commits may lie past it).
  std::optional<ReplicaPosition> replica_position() const;
  // Reads never fail: a store that cannot be loaded reads as no vector. A
  // pending vector is shared, a committed one copied out of its store (as
  // the store keeps it: normalised by default).
  std::shared_ptr<const std::vector<float>> tx_get_node_vector(uint64_t node, uint32_t prop_key) const;
  bool tx_has_node_vector(uint64_t node, uint32_t prop_key) const;
  // The committed vectors of ids no committed node has, by node and key
  // (core/tx/reads.h): such a vector reads as none, and the next checkpoint
  // leaves it out.
  std::vector<NodeVectorKey> vectors_without_node() const;

  // ---- what the subsystems above the core read (each takes its locks itself) ----
  // The calling thread's read view for the graph queries: its transaction's
  // changes over the committed layers, held under their locks until it ends
  // (ViewLength says how; a lookup takes the cheaper point view).
  ReadView read_view(ViewLength length = ViewLength::Query) { return ReadView(*state_, length); }
  // Whether the active log area is used at least `fraction` (a NaN fraction
  // never is, one of 0 or less always): the test of the automatic checkpoint.
  bool wal_used_at_least(double fraction) const;
  // The storage statistics (collect_db_stats.h gives the lock order).
  DbStats stats() const;
  // The shared delta's entries, all of one delta (collect_db_stats.h);
  // nodes_with_added_edges only when `with_edge_nodes`, as it walks the
  // delta's edge runs when several hold them.
  DeltaCounts delta_counts(bool with_edge_nodes = false) const;
  // Why writes fail now, if they do: refused until a reopen, or the last
  // write commit failed writing (an I/O error or the replication log's
  // refusal) and no write commit has succeeded since, as when the log or the
  // replication sidecar can no longer be written. A failure of the
  // transaction itself (a conflict, a missing node) does not count.
  std::optional<WriteFailure> write_failure() const;
  // The MVCC counters; none with MVCC off.
  std::optional<DbMvccStats> mvcc_stats() const;
  // The property keys that have a node-vector store, loaded or still in the
  // snapshot, in no particular order.
  std::vector<uint32_t> vector_prop_keys() const;
  // The committed transactions the log holds (logged_commits.h), and the
  // records of those that follow transaction `txid`: the ones after it in
  // commit order when the log holds it, else the ones with a larger txid;
  // every one without `txid`. Both hold the commit, pager and log mutexes
  // while they read the log, so no commit lands half in the answer.
  Result<LogCommits> commits_in_log() const;
  Result<std::vector<LoggedCommit>> commits_since(std::optional<uint64_t> txid) const;
  // The txid the next transaction gets: above every transaction the
  // database holds.
  uint64_t next_txid() const;
  // What page 0 records of the epochs of the database's replication logs
  // (header.h: the primary epoch reached and its flags).
  struct PrimaryEpochs {
    uint64_t reached = 0;
    bool history_cut = false;
  };
  PrimaryEpochs primary_epochs() const;
  // Records in page 0 that a replication log of this database reached
  // `e.reached` (and, with `e.history_cut`, that an epoch began after a
  // frame other than its log's last), on stable storage before it returns;
  // the cached log pages that page 0 then points at go first. Nothing is
  // written when page 0 records as much already.
  Status record_primary_epochs(PrimaryEpochs e);
  // Records in page 0 the primary position of the snapshot (header.h) as
  // `p`, on stable storage before it returns: a replication log that began
  // a history of its own on the snapshot's data names them so. The caller
  // keeps every commit out meanwhile (the open that settles the log).
  Status record_primary_position(CommitToken p);

 private:
  explicit SingleFileDB(std::shared_ptr<DbState> state);
  // One open of an existing or new file; `read_with` gets the header the
  // open went by as soon as it is read.
  static Result<std::unique_ptr<SingleFileDB>> open_once(const std::string& path, SingleFileOpenOptions options,
                                                         std::shared_ptr<EngineHooks> hooks, bool exists,
                                                         std::optional<DbHeader>* read_with = nullptr);
  // The state itself, for the core and its tests (db_internal.h).
  friend DbState& db_state(SingleFileDB& db);
  friend const DbState& db_state(const SingleFileDB& db);

  // Keep what write_failure() reports of commits: the last write commit's
  // failure while no later one succeeded; `commit_failing_` says whether
  // there is one, so that a commit that succeeds takes no lock.
  void note_commit_failure(const DbError& error);
  void note_commit_success();

  std::shared_ptr<DbState> state_;
  std::atomic<bool> commit_failing_{false};
  mutable std::mutex commit_failure_mutex_;  // a leaf lock
  std::optional<DbError> commit_failure_;
};

}  // namespace morvid
