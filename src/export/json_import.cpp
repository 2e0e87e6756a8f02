#include "export/json_import.h"

#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/single_file/db.h"
#include "core/tx/full_log_advice.h"
#include "core/tx/read_view.h"
#include "core/single_file/tx_guard.h"
#include "core/view/node_reads.h"
#include "export/document_reader.h"

namespace morvid {
namespace {

constexpr uint64_t kDefaultBatch = 1000;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using NameIds = std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>>;
using KeyPlaces = std::unordered_map<std::string, uint64_t, StringHash, std::equal_to<>>;

// How the batches reach the file.
enum class ImportPath : uint8_t {
  // Each batch an ordinary transaction, committed through the log.
  Commits,
  // Every batch written into one bulk transaction of the import, which logs
  // nothing; its changes then go into the file with one folding checkpoint
  // (SingleFileDB::checkpoint_with_changes). A batch is written with one call
  // that leaves nothing of it behind when it fails, so the transaction holds
  // exactly the batches written before a failing one.
  Folded,
};

// One import run: the open batch transaction and the maps from the
// document's names and node ids to this database's.
class Importer {
 public:
  // `counts` are the run's, counted as items are written.
  Importer(SingleFileDB& db, uint64_t batch_limit, ImportPath path, const ImportCounts& counts)
      : db_(db), limit_(batch_limit), path_(path), counts_(counts) {}
  ~Importer() { abandon(); }
  Importer(const Importer&) = delete;
  Importer& operator=(const Importer&) = delete;

  Status begin() {
    uint64_t txid = MORVID_TRY(db_.begin_tx(false, path_ == ImportPath::Folded));
    guard_.emplace(db_, txid);
    in_batch_ = 0;
    return {};
  }

  // Counts one write item; at the batch limit commits and begins the next
  // (folded: writes the batch into the import's transaction).
  Status count_item() {
    if (++in_batch_ < limit_) return {};
    MORVID_TRY(write_pending_nodes());
    MORVID_TRY(write_pending_edges());
    in_batch_ = 0;
    if (path_ == ImportPath::Folded) return {};
    MORVID_TRY(commit_batch());
    return begin();
  }

  // Rolls the open batch back, if any.
  void abandon() { guard_.reset(); }

  // Commits the phase's last batch, or rolls back an empty one (folded:
  // writes it, and the transaction stays open for the next phase).
  Status end_phase() {
    MORVID_TRY(write_pending_nodes());
    MORVID_TRY(write_pending_edges());
    if (path_ == ImportPath::Folded) {
      in_batch_ = 0;
      return {};
    }
    if (in_batch_ > 0) return commit_batch();
    Status ended = guard_->rollback();
    guard_.reset();
    return ended;
  }

  // What the committed batches hold, for a failure to say what it kept.
  uint64_t batches_committed() const { return batches_committed_; }
  const ImportCounts& committed() const { return committed_; }

  // Folded: ends the import's transaction and puts the batches it holds into
  // the file with one checkpoint; nothing to do when none was written.
  Status fold() {
    if (!guard_) return {};
    auto changes = db_.take_bulk_changes();
    if (!changes) return fail(changes.error());
    guard_.reset();  // finds the transaction ended
    if (!written_) return {};
    return db_.checkpoint_with_changes(std::move(*changes));
  }

  Status define_schema(const ExportedSchema& schema) {
    for (const auto& [id, name] : schema.prop_keys) MORVID_TRY(propkey_id(name));
    for (const auto& [id, name] : schema.etypes) MORVID_TRY(etype_id(name));
    // A label that cannot be defined is skipped: no node of a document carries one.
    for (const auto& [id, name] : schema.labels) (void)db_.label_get_or_create(name);
    return {};
  }

  Result<uint32_t> propkey_id(std::string_view name) { return name_id(propkeys_, name, false); }
  Result<uint32_t> etype_id(std::string_view name) { return name_id(etypes_, name, true); }

  Status set_node_props(const ExportedProps& props, uint64_t node) {
    for (const auto& [name, value] : props) {
      uint32_t key = MORVID_TRY(propkey_id(name));
      MORVID_TRY(db_.tx_set_node_prop(node, key, from_exported_prop_value(value)));
    }
    return {};
  }

  // The batch's edges go to the log as one record, written before its commit.
  Status write_pending_edges() {
    if (pending_edges_.empty()) return {};
    Status written = db_.tx_add_edges_with_props_batch(pending_edges_);
    pending_edges_.clear();
    written_ = written_ || written.has_value();
    return written;
  }

  // Folded: the batch's nodes, with one call, and then the ids they map to.
  Status write_pending_nodes() {
    if (pending_nodes_.size() == 0) {
      resolve_pending_ids();
      return {};
    }
    std::vector<uint64_t> ids = MORVID_TRY(db_.tx_create_nodes_with_props(pending_nodes_));
    written_ = true;
    created_.insert(created_.end(), ids.begin(), ids.end());
    pending_nodes_ = BulkNodes{};
    resolve_pending_ids();
    return {};
  }

  Status import_nodes(const std::vector<ExportedNode>& nodes, bool skip_existing, ImportCounts& counts) {
    node_ids_.reserve(nodes.size());
    if (path_ == ImportPath::Folded) return import_nodes_folded(nodes, skip_existing, counts);
    for (const ExportedNode& n : nodes) {
      if (skip_existing && n.key) {
        std::optional<uint64_t> existing;
        {
          ReadView view = db_.read_view();
          existing = get_node_by_key(view, *n.key);
        }
        if (existing) {
          node_ids_.insert_or_assign(n.id, *existing);
          ++counts.skipped;
          continue;
        }
      }
      std::optional<std::string_view> key;
      if (n.key) key = *n.key;
      const uint64_t id = MORVID_TRY(db_.tx_create_node(key));
      MORVID_TRY(set_node_props(n.props, id));
      node_ids_.insert_or_assign(n.id, id);
      ++counts.node_count;
      MORVID_TRY(count_item());
    }
    return {};
  }

  Status import_edges(const std::vector<ExportedEdge>& edges, ImportCounts& counts) {
    if (node_ids_.empty()) return {};
    // Every named type first, so that the numbers of the unnamed ones are
    // chosen once no name of this import can take them any more.
    for (const ExportedEdge& e : edges) {
      if (e.etype_name) MORVID_TRY(etype_id(*e.etype_name));
    }
    for (const ExportedEdge& e : edges) {
      auto s = node_ids_.find(e.src);
      auto d = node_ids_.find(e.dst);
      if (s == node_ids_.end() || d == node_ids_.end()) continue;
      EdgeWithProps& edge = pending_edges_.emplace_back();
      edge.edge = EdgeKey{s->second, e.etype_name ? MORVID_TRY(etype_id(*e.etype_name)) : unnamed_etype(e.etype),
                          d->second};
      edge.props.reserve(e.props.size());
      for (const auto& [name, value] : e.props) {
        edge.props.emplace_back(MORVID_TRY(propkey_id(name)), from_exported_prop_value(value));
      }
      ++counts.edge_count;
      MORVID_TRY(count_item());
    }
    return {};
  }

 private:
  Status commit_batch() {
    Status committed = guard_->commit();
    guard_.reset();
    if (!committed) return committed;
    ++batches_committed_;
    committed_ = counts_;
    return {};
  }

  // Folded: a node's properties are resolved and the node kept for its
  // batch's write. A key is looked up among the nodes this import created
  // first (those of the open batch are not written yet), then in the
  // database, as the committed batches would be found.
  Status import_nodes_folded(const std::vector<ExportedNode>& nodes, bool skip_existing, ImportCounts& counts) {
    for (const ExportedNode& n : nodes) {
      const bool keyed = n.key && !n.key->empty();
      if (skip_existing && n.key) {
        std::optional<uint64_t> existing;
        if (auto own = keyed ? own_keys_.find(*n.key) : own_keys_.end(); own != own_keys_.end()) {
          pending_ids_.push_back(PendingId{n.id, own->second, true});
          ++counts.skipped;
          continue;
        }
        {
          ReadView view = db_.read_view();
          existing = get_node_by_key(view, *n.key);
        }
        if (existing) {
          pending_ids_.push_back(PendingId{n.id, *existing, false});
          ++counts.skipped;
          continue;
        }
      }
      props_.clear();
      for (const auto& [name, value] : n.props) {
        props_.emplace_back(MORVID_TRY(propkey_id(name)), from_exported_prop_value(value));
      }
      const uint64_t ordinal = created_.size() + pending_nodes_.size();
      pending_nodes_.add(n.key.value_or(std::string()), props_);
      if (skip_existing && keyed) own_keys_.emplace(*n.key, ordinal);
      pending_ids_.push_back(PendingId{n.id, ordinal, true});
      ++counts.node_count;
      MORVID_TRY(count_item());
    }
    return {};
  }

  // The document's node ids met since the last batch write, in document
  // order, mapped now that the nodes they name have ids.
  void resolve_pending_ids() {
    for (const PendingId& p : pending_ids_) {
      node_ids_.insert_or_assign(p.doc_id, p.created ? created_[p.ordinal_or_id] : p.ordinal_or_id);
    }
    pending_ids_.clear();
  }

  // An edge type the document gives no name stays a type of its own: it
  // keeps its number unless this database has a name for that number (or
  // another unnamed type of the document took it), and then takes the first
  // number past every named one that is free.
  uint32_t unnamed_etype(uint32_t number) {
    auto it = unnamed_etypes_.find(number);
    if (it != unnamed_etypes_.end()) return it->second;
    uint32_t id = number;
    if (db_.get_etype_name(id) || taken_unnamed_.contains(id)) {
      if (!next_unnamed_) {
        auto named = db_.name_entries(NameKind::Etype);
        next_unnamed_ = named.empty() ? 1 : named.back().first + 1;
      }
      while (db_.get_etype_name(*next_unnamed_) || taken_unnamed_.contains(*next_unnamed_)) ++*next_unnamed_;
      id = (*next_unnamed_)++;
    }
    unnamed_etypes_.emplace(number, id);
    taken_unnamed_.insert(id);
    return id;
  }

  Result<uint32_t> name_id(NameIds& cache, std::string_view name, bool etype) {
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    uint32_t id = etype ? MORVID_TRY(db_.etype_get_or_create(name)) : MORVID_TRY(db_.propkey_get_or_create(name));
    cache.emplace(std::string(name), id);
    return id;
  }

  // A document node id and the node it names: one this import created (by
  // its place in created_), or one the database held.
  struct PendingId {
    uint64_t doc_id;
    uint64_t ordinal_or_id;
    bool created;
  };

  SingleFileDB& db_;
  const uint64_t limit_;
  const ImportPath path_;
  const ImportCounts& counts_;
  uint64_t batches_committed_ = 0;
  ImportCounts committed_;  // the counts when the last batch was committed
  bool written_ = false;  // a batch reached the transaction
  // Folded: the open batch's nodes, the ids of those written, the keys of
  // both (to their place in created_), and the node ids yet to map.
  BulkNodes pending_nodes_;
  std::vector<uint64_t> created_;
  KeyPlaces own_keys_;
  std::vector<PendingId> pending_ids_;
  std::vector<PropEntry> props_;  // one node's, reused
  std::optional<TxGuard> guard_;  // the open batch; rolls it back if dropped while active
  uint64_t in_batch_ = 0;
  NameIds propkeys_, etypes_;
  std::unordered_map<uint64_t, uint64_t> node_ids_;
  std::unordered_map<uint32_t, uint32_t> unnamed_etypes_;  // the document's number to this database's
  std::unordered_set<uint32_t> taken_unnamed_;
  std::optional<uint32_t> next_unnamed_;
  std::vector<EdgeWithProps> pending_edges_;  // the open batch's edges, not yet written
};

// The folded path needs a bulk transaction (no MVCC), commits that no
// replication peer has to see one by one (neither primary nor replica), the
// automatic checkpoints the database was opened with (with them off it keeps
// its snapshot until asked), no other transaction (the folding checkpoint
// refuses while one is open) and no vector-valued node property (a node's
// vector reaches its key's store at a commit only). A read-only database
// takes the committing path, which refuses it as it always did.
ImportPath choose_path(const SingleFileDB& db, const ExportedDatabase& doc) {
  const SingleFileOpenOptions& o = db.options();
  if (o.mvcc || o.replication_role != ReplicationRole::Disabled || !o.auto_checkpoint || db.read_only() ||
      db.open_transaction_count() != 0) {
    return ImportPath::Commits;
  }
  for (const ExportedNode& n : doc.nodes) {
    for (const auto& [name, value] : n.props) {
      if (value.type == "vector") return ImportPath::Commits;
    }
  }
  return ImportPath::Folded;
}

// What the batches committed before a failing one hold, in words.
std::string kept_batches(const Importer& importer) {
  const uint64_t batches = importer.batches_committed();
  if (batches == 0) return "the import's first batch conflicted and is rolled back; nothing of it is committed";
  const ImportCounts& kept = importer.committed();
  return "the import's first " + std::to_string(batches) + (batches == 1 ? " batch is" : " batches are") +
         " committed, with " + std::to_string(kept.node_count) + " nodes created and " +
         std::to_string(kept.edge_count) + " edges added; the batch that conflicted is rolled back";
}

// One run of the import along `path_kind`. Sets `fold_refused` when the
// folding checkpoint refused because another thread began or committed a
// transaction: nothing of the run was kept then.
Result<ImportCounts> run_import(SingleFileDB& db, const ExportedDatabase& doc, uint64_t limit, bool skip_existing,
                                ImportPath path_kind, bool& fold_refused) {
  ImportCounts counts;
  Importer importer(db, limit, path_kind, counts);
  Status imported = [&]() -> Status {
    // The first batch begins before the names are defined: it refuses a
    // read-only database or a thread that has a transaction before anything
    // is written.
    MORVID_TRY(importer.begin());
    MORVID_TRY(importer.define_schema(doc.schema));
    MORVID_TRY(importer.import_nodes(doc.nodes, skip_existing, counts));
    MORVID_TRY(importer.end_phase());
    if (path_kind == ImportPath::Commits) MORVID_TRY(importer.begin());
    MORVID_TRY(importer.import_edges(doc.edges, counts));
    return importer.end_phase();
  }();
  if (path_kind == ImportPath::Folded) {
    // The batches written before any failure go into the file together; when
    // that fails, nothing of them is kept, and that is the error to report.
    // The import's own transaction has ended by the time the fold refuses
    // (TransactionInProgress): the refusal names another thread's.
    Status folded = importer.fold();
    if (!folded) {
      fold_refused = folded.error().kind() == DbError::Kind::TransactionInProgress;
      return fail(folded.error());
    }
    if (imported) return counts;
    return fail(imported.error());
  }
  if (imported) return counts;
  // A batch refused for what another thread committed meanwhile: the
  // refusal names no batch of the import, and the caller may take it for a
  // transaction of its own.
  if (imported.error().kind() == DbError::Kind::Conflict) {
    const DbError& e = imported.error();
    return fail(DbError::conflict(e.a(), e.keys(), kept_batches(importer)));
  }
  if (imported.error().kind() != DbError::Kind::WalBufferFull) return fail(imported.error());
  // A full log means the automatic checkpoints after the batches failed, and
  // they only warn: the failed batch is rolled back and a checkpoint run
  // once more, to report what keeps the log from being emptied.
  importer.abandon();
  Status checkpointed = db.checkpoint();
  if (!checkpointed && checkpointed.error().kind() != DbError::Kind::TransactionInProgress) {
    return fail(checkpointed.error());
  }
  // The failing batch is no transaction of the caller's: the advice names
  // what the next import can do instead (the checkpoint above has emptied
  // the log, with automatic checkpoints or without).
  return fail(full_log_error(FullLogAt::Import, true));
}

}  // namespace

Result<ImportCounts> import_exported_database(SingleFileDB& db, const ExportedDatabase& doc,
                                              const ImportSettings& settings) {
  const uint64_t limit =
      settings.batch_size && *settings.batch_size > 0 ? static_cast<uint64_t>(*settings.batch_size) : kDefaultBatch;
  const bool skip_existing = settings.skip_existing.value_or(true);

  bool fold_refused = false;
  if (choose_path(db, doc) == ImportPath::Folded) {
    Result<ImportCounts> folded = run_import(db, doc, limit, skip_existing, ImportPath::Folded, fold_refused);
    // The folding checkpoint needs the database to itself from its first
    // look to its switch, and another thread's transaction came meanwhile:
    // the import's batches are committed one by one instead, each waiting
    // its turn as the other writers' commits do.
    if (!fold_refused) return folded;
  }
  return run_import(db, doc, limit, skip_existing, ImportPath::Commits, fold_refused);
}

}  // namespace morvid
