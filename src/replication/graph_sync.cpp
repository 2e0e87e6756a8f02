#include "replication/graph_sync.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/edge_key.h"
#include "core/header.h"
#include "core/tx/read_view.h"
#include "core/single_file/tx_guard.h"
#include "core/view/edge_reads.h"
#include "core/view/graph_view.h"
#include "core/view/node_reads.h"
#include "platform/blocking_region.h"
#include "platform/file.h"

namespace morvid {
namespace {

// Items read per view: both sides are read for a chunk under their views,
// the views are released, then the chunk's differences are written.
constexpr size_t kChunk = 1024;
// The used fraction of the replica's active log area at which a batch is
// committed and the log checkpointed before the next write.
constexpr double kBatchFill = 0.5;

// How often the copy asks whether Ctrl-C ends it: each question takes the
// interpreter lock back for a moment.
constexpr auto kStopCheckInterval = std::chrono::milliseconds(20);

// The copy's question to its caller's blocking region, asked between writes
// and chunks only, where the copy holds no lock of either database.
class StopCheck {
 public:
  explicit StopCheck(BlockingRegion* region) : region_(region) {}

  Status operator()() {
    if (region_ == nullptr) return {};
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return {};
    next_ = now + kStopCheckInterval;
    if (region_->interrupted()) return fail(interrupted_wait_error());
    return {};
  }

 private:
  BlockingRegion* region_;
  std::chrono::steady_clock::time_point next_{};
};

// The replica's writes, in transactions of its own that never outgrow the log.
class BatchWriter {
 public:
  BatchWriter(SingleFileDB& db, bool* wrote, StopCheck& stop) : db_(db), wrote_(wrote), stop_(stop) {}

  StopCheck& stop() { return stop_; }

  // Before each write: opens a transaction, or ends a full one and starts the
  // next after a checkpoint.
  Status before_write() {
    MORVID_TRY(stop_());
    if (guard_ && db_.wal_used_at_least(kBatchFill)) MORVID_TRY(make_room());
    if (!guard_) guard_.emplace(db_, MORVID_TRY(db_.begin_tx(false, false)));
    return {};
  }

  // A transaction of the copy's that committed outside the batches.
  void note_written() {
    if (wrote_ != nullptr) *wrote_ = true;
  }

  // Ends the batch and empties the log for the next.
  Status make_room() {
    MORVID_TRY(finish());
    return db_.checkpoint();
  }

  Status finish() {
    if (!guard_) return {};
    Status st = guard_->commit();
    guard_.reset();
    // A commit interrupted in its group's wait went through all the same.
    if ((st || is_interrupted_wait_error(st.error())) && wrote_ != nullptr) *wrote_ = true;
    return st;
  }

 private:
  SingleFileDB& db_;
  bool* wrote_;
  StopCheck& stop_;
  std::optional<TxGuard> guard_;
};

using PropMap = std::unordered_map<uint32_t, PropertyValue>;

PropMap to_map(std::optional<PropList> list) {
  PropMap out;
  if (!list) return out;
  out.reserve(list->size());
  for (auto& [k, v] : *list) out.insert_or_assign(k, std::move(v));
  return out;
}

// Writes the source's properties that differ, then deletes the replica's
// that the source lacks; `set` and `del` are the node or edge operations.
template <class Set, class Del>
Status sync_props(BatchWriter& w, const PropMap& src, const PropMap& rep, Set&& set, Del&& del) {
  for (const auto& [k, v] : src) {
    auto it = rep.find(k);
    if (it != rep.end() && it->second == v) continue;
    MORVID_TRY(w.before_write());
    MORVID_TRY(set(k, v.clone()));
  }
  for (const auto& [k, v] : rep) {
    if (src.contains(k)) continue;
    MORVID_TRY(w.before_write());
    MORVID_TRY(del(k));
  }
  return {};
}

Status sync_names(SingleFileDB& replica, SingleFileDB& source) {
  for (NameKind kind : {NameKind::Label, NameKind::Etype, NameKind::Propkey}) {
    for (const auto& [id, name] : source.name_entries(kind)) MORVID_TRY(replica.define_name(kind, id, name));
  }
  return {};
}

struct NodeFacts {
  bool exists = false;
  std::optional<std::string> key;
  PropMap props;
  std::vector<uint32_t> labels;
};

// What `db` shows of each node of the chunk, under one view.
std::vector<NodeFacts> read_nodes(SingleFileDB& db, std::span<const uint64_t> ids, bool with_data) {
  std::vector<NodeFacts> out(ids.size());
  ReadView view = db.read_view();
  for (size_t i = 0; i < ids.size(); ++i) {
    NodeFacts& f = out[i];
    f.exists = node_exists(view, ids[i]);
    if (!f.exists) continue;
    f.key = node_key(view, ids[i]);
    if (!with_data) continue;
    f.props = to_map(node_props(view, ids[i]));
    if (auto labels = node_labels(view, ids[i])) f.labels = std::move(*labels);
  }
  return out;
}

std::vector<uint64_t> all_nodes(SingleFileDB& db) {
  ReadView view = db.read_view();
  return list_nodes(view);
}

Status sync_nodes(BatchWriter& w, SingleFileDB& replica, SingleFileDB& source, std::span<const uint64_t> ids) {
  // Nodes and keys: a node whose key differs is created again.
  for (size_t at = 0; at < ids.size(); at += kChunk) {
    MORVID_TRY(w.stop()());
    const auto chunk = ids.subspan(at, std::min(kChunk, ids.size() - at));
    const auto src = read_nodes(source, chunk, false);
    const auto rep = read_nodes(replica, chunk, false);
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (rep[i].exists && rep[i].key == src[i].key) continue;
      if (rep[i].exists) {
        MORVID_TRY(w.before_write());
        MORVID_TRY(replica.tx_delete_node(chunk[i]));
      }
      MORVID_TRY(w.before_write());
      MORVID_TRY(replica.tx_create_node_with_id(chunk[i], src[i].key));
    }
  }
  const std::unordered_set<uint64_t> wanted(ids.begin(), ids.end());
  for (uint64_t id : all_nodes(replica)) {
    if (wanted.contains(id)) continue;
    MORVID_TRY(w.before_write());
    MORVID_TRY(replica.tx_delete_node(id));
  }
  // Properties and labels.
  for (size_t at = 0; at < ids.size(); at += kChunk) {
    MORVID_TRY(w.stop()());
    const auto chunk = ids.subspan(at, std::min(kChunk, ids.size() - at));
    const auto src = read_nodes(source, chunk, true);
    const auto rep = read_nodes(replica, chunk, true);
    for (size_t i = 0; i < chunk.size(); ++i) {
      const uint64_t n = chunk[i];
      MORVID_TRY(sync_props(
          w, src[i].props, rep[i].props,
          [&](uint32_t k, PropertyValue v) { return replica.tx_set_node_prop(n, k, std::move(v)); },
          [&](uint32_t k) { return replica.tx_delete_node_prop(n, k); }));
      const std::unordered_set<uint32_t> have(rep[i].labels.begin(), rep[i].labels.end());
      const std::unordered_set<uint32_t> want(src[i].labels.begin(), src[i].labels.end());
      for (uint32_t l : src[i].labels) {
        if (have.contains(l)) continue;
        MORVID_TRY(w.before_write());
        MORVID_TRY(replica.tx_add_node_label(n, l));
      }
      for (uint32_t l : rep[i].labels) {
        if (want.contains(l)) continue;
        MORVID_TRY(w.before_write());
        MORVID_TRY(replica.tx_remove_node_label(n, l));
      }
    }
  }
  return {};
}

Status sync_vectors(BatchWriter& w, SingleFileDB& replica, SingleFileDB& source, std::span<const uint64_t> ids) {
  std::vector<uint32_t> keys = source.vector_prop_keys();
  for (uint32_t k : replica.vector_prop_keys()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (uint64_t n : ids) {
    if (!keys.empty()) MORVID_TRY(w.stop()());
    for (uint32_t k : keys) {
      const auto src = source.tx_get_node_vector(n, k);
      const auto rep = replica.tx_get_node_vector(n, k);
      if (!src && !rep) continue;
      if (src && rep && *src == *rep) continue;
      MORVID_TRY(w.before_write());
      if (src) {
        MORVID_TRY(replica.tx_set_node_vector(n, k, *src));
      } else {
        MORVID_TRY(replica.tx_delete_node_vector(n, k));
      }
    }
  }
  return {};
}

std::vector<EdgeTriple> all_edges(SingleFileDB& db) {
  ReadView view = db.read_view();
  return list_edges(view);
}

struct EdgeFacts {
  bool exists = false;
  PropMap props;
};

// What `db` shows of each edge of the chunk, under one view; the source's
// edges come from its own listing, so only their properties are read there.
std::vector<EdgeFacts> read_edges(SingleFileDB& db, std::span<const EdgeTriple> edges, bool listed) {
  std::vector<EdgeFacts> out(edges.size());
  ReadView view = db.read_view();
  for (size_t i = 0; i < edges.size(); ++i) {
    const EdgeTriple& e = edges[i];
    out[i].exists = listed || edge_exists(view, e.src, e.etype, e.dst);
    if (out[i].exists) out[i].props = to_map(edge_props(view, e.src, e.etype, e.dst));
  }
  return out;
}

// Adds the edges the replica lacks, as few records as fit its log: a piece
// the log has no room for is halved after the batch so far is committed.
// Should a piece be refused for an endpoint the replica does not show, its
// edges go in one by one, as the log holds them.
Status add_missing_edges(BatchWriter& w, SingleFileDB& replica, std::span<const EdgeKey> missing) {
  size_t piece = missing.size();
  while (!missing.empty()) {
    const std::span<const EdgeKey> part = missing.first(std::min(piece, missing.size()));
    MORVID_TRY(w.before_write());
    Status added = replica.tx_add_edges_batch(part);
    if (!added && added.error().kind() == DbError::Kind::WalBufferFull && part.size() > 1) {
      MORVID_TRY(w.make_room());
      piece = part.size() / 2;
      continue;
    }
    if (!added && added.error().kind() == DbError::Kind::NodeNotFound) {
      for (const EdgeKey& e : part) {
        MORVID_TRY(w.before_write());
        MORVID_TRY(replica.tx_add_edge(e.src, e.etype, e.dst));
      }
      added = {};
    }
    MORVID_TRY(added);
    missing = missing.subspan(part.size());
  }
  return {};
}

// The source's edges and their properties into a replica that holds no edge
// (a first bootstrap): they go into bulk transactions, which log nothing,
// each folded into the file by a checkpoint of its own, as a large import
// does, instead of batches that each fill half the replica's log and a
// checkpoint of the growing file after each. A bulk transaction holds its
// edges in memory until its checkpoint, so each holds kFoldEdges of them:
// a first bootstrap's memory then stays near that of a bulk load of the same
// graph (whose log fills and is checkpointed as it goes), at about its
// speed: pieces of 2^17 edges keep the peak some 15% below pieces of 2^18
// at the same speed, where 2^16 takes about a quarter longer for 10 MiB
// less (bench/replication.py). Each piece appears all at once with its
// checkpoint, or not at all.
// Nothing is folded where that path is closed (MVCC, a transaction of
// another thread, an edge whose end the replica does not show): the
// batches then do the work, from the first edge not folded.
constexpr size_t kFoldEdges = size_t{1} << 17;

// The source's edges in listing order with their properties, a chunk at a
// time: the edges are never all held at once. One walk under one view of
// the source lists them all. The walk gives a layer's edges after the
// layer beneath it (the snapshot's, then the log's), so a walk made afresh
// for each chunk and sought past the last edge listed would skip the log's
// edges below that edge. Holding the view (its locks are the source's)
// stalls nobody, and nothing can wait for it: the copy's source is opened
// by the copy alone and never written.
class SourceEdges {
 public:
  explicit SourceEdges(SingleFileDB& source) : view_(source.read_view()), walk_(view_, std::nullopt) {}
  SourceEdges(const SourceEdges&) = delete;
  SourceEdges& operator=(const SourceEdges&) = delete;

  // Up to `n` more edges into `out` (emptied first); false at the end.
  bool next(size_t n, std::vector<EdgeWithProps>& out) {
    out.clear();
    if (ended_) return false;
    while (out.size() < n) {
      const std::optional<EdgeTriple> e = walk_.next();
      if (!e) {
        ended_ = true;
        break;
      }
      EdgeWithProps& with = out.emplace_back();
      with.edge = EdgeKey{e->src, e->etype, e->dst};
      if (auto props = edge_props(view_, e->src, e->etype, e->dst)) with.props = std::move(*props);
    }
    return !out.empty();
  }

  bool ended() const { return ended_; }

 private:
  ReadView view_;
  EdgeWalk walk_;  // points into view_
  bool ended_ = false;
};

struct FoldOutcome {
  size_t folded = 0;      // edges folded, the first ones of the source's listing
  bool complete = false;  // every edge of the source
};

Result<FoldOutcome> fold_edges(BatchWriter& w, SingleFileDB& replica, SingleFileDB& source) {
  FoldOutcome out;
  if (replica.options().mvcc) return out;
  MORVID_TRY(w.finish());
  SourceEdges from(source);
  std::vector<EdgeWithProps> batch;
  for (;;) {
    if (replica.open_transaction_count() != 0) return out;
    std::optional<TxGuard> guard;
    guard.emplace(replica, MORVID_TRY(replica.begin_tx(false, true)));
    size_t in_piece = 0;
    while (in_piece < kFoldEdges) {
      MORVID_TRY(w.stop()());
      if (!from.next(std::min(kChunk, kFoldEdges - in_piece), batch)) break;
      Status added = replica.tx_add_edges_with_props_batch(batch);
      if (!added && added.error().kind() == DbError::Kind::NodeNotFound) return out;
      MORVID_TRY(added);
      in_piece += batch.size();
    }
    if (in_piece == 0) {
      out.complete = true;
      return out;
    }
    std::shared_ptr<BulkChanges> changes = MORVID_TRY(replica.take_bulk_changes());
    guard.reset();  // finds the transaction ended
    Status done = replica.checkpoint_with_changes(std::move(changes));
    // Refused before it changed anything: another thread began a transaction.
    if (!done && done.error().kind() == DbError::Kind::TransactionInProgress) return out;
    MORVID_TRY(done);
    w.note_written();
    out.folded += in_piece;
    if (from.ended()) {
      out.complete = true;
      return out;
    }
  }
}

Status sync_edges(BatchWriter& w, SingleFileDB& replica, SingleFileDB& source) {
  // A replica without edges (a first bootstrap) has none to compare with.
  bool replica_bare = all_edges(replica).empty();
  size_t folded = 0;
  if (replica_bare) {
    const FoldOutcome f = MORVID_TRY(fold_edges(w, replica, source));
    if (f.complete) return {};
    // The batches go on after the edges folded, which the replica now holds.
    folded = f.folded;
    replica_bare = folded == 0;
  }
  const std::vector<EdgeTriple> edges = all_edges(source);
  // Edges and their properties, a chunk at a time: the missing edges of a
  // chunk go in as one record.
  for (size_t at = folded; at < edges.size(); at += kChunk) {
    MORVID_TRY(w.stop()());
    const auto chunk = std::span(edges).subspan(at, std::min(kChunk, edges.size() - at));
    const auto src = read_edges(source, chunk, true);
    const auto rep = replica_bare ? std::vector<EdgeFacts>(chunk.size()) : read_edges(replica, chunk, false);
    std::vector<EdgeKey> missing;
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (!rep[i].exists) missing.push_back(EdgeKey{chunk[i].src, chunk[i].etype, chunk[i].dst});
    }
    MORVID_TRY(add_missing_edges(w, replica, missing));
    for (size_t i = 0; i < chunk.size(); ++i) {
      const EdgeTriple& e = chunk[i];
      MORVID_TRY(sync_props(
          w, src[i].props, rep[i].props,
          [&](uint32_t k, PropertyValue v) { return replica.tx_set_edge_prop(e.src, e.etype, e.dst, k, std::move(v)); },
          [&](uint32_t k) { return replica.tx_delete_edge_prop(e.src, e.etype, e.dst, k); }));
    }
  }
  // The replica now holds every edge of the source: as many edges means no
  // others.
  const std::vector<EdgeTriple> held = all_edges(replica);
  if (held.size() == edges.size()) return {};
  std::unordered_set<EdgeKey, EdgeKeyHash> wanted;
  wanted.reserve(edges.size());
  for (const EdgeTriple& e : edges) wanted.insert(EdgeKey{e.src, e.etype, e.dst});
  for (const EdgeTriple& e : held) {
    if (wanted.contains(EdgeKey{e.src, e.etype, e.dst})) continue;
    MORVID_TRY(w.before_write());
    MORVID_TRY(replica.tx_delete_edge(e.src, e.etype, e.dst));
  }
  return {};
}

}  // namespace

Result<SingleFileOpenOptions> source_read_options(const std::string& path) {
  File file = MORVID_TRY(File::open(path, OpenMode::ReadOnly));
  Bytes page(kMinHeaderPageBytes);
  const size_t got = MORVID_TRY(file.read_at(0, page.data(), page.size()));
  page.resize(got);
  const DbHeader h = MORVID_TRY(parse_header(page));
  SingleFileOpenOptions o;
  o.page_size = h.page_size;
  if (h.log_page_count > UINT64_MAX / h.page_size) {
    return fail(DbError::Kind::InvalidSnapshot, "log page count " + std::to_string(h.log_page_count) + " out of range");
  }
  o.wal_size = h.log_page_count * h.page_size;
  o.read_only = true;
  o.create_if_missing = false;
  return o;
}

Status sync_graph_from(SingleFileDB& replica, SingleFileDB& source, bool* wrote, BlockingRegion* region) {
  if (replica.has_transaction()) return fail(DbError::Kind::TransactionInProgress);
  MORVID_TRY(sync_names(replica, source));
  const std::vector<uint64_t> ids = all_nodes(source);
  StopCheck stop(region);
  BatchWriter w(replica, wrote, stop);
  // At least one commit, whose log write also makes the names defined above
  // durable (their define groups reach the file with the next commit).
  MORVID_TRY(w.before_write());
  MORVID_TRY(sync_nodes(w, replica, source, ids));
  MORVID_TRY(sync_vectors(w, replica, source, ids));
  MORVID_TRY(sync_edges(w, replica, source));
  return w.finish();
}

}  // namespace morvid
