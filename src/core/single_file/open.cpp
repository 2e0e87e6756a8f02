// Opening a database file: create it with its exact layout, or check an
// existing one; set up and repair the log; load the snapshot; replay the log.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <utility>

#include "core/db/db_state.h"
#include "core/db/header_publisher.h"
#include "core/header.h"
#include "core/maintenance/auto_checkpoint.h"
#include "core/mvcc/mvcc_manager.h"
#include "core/single_file/db.h"
#include "core/single_file/header_fields.h"
#include "core/single_file/recovery.h"
#include "core/tx/read_view.h"
#include "core/snapshot/format.h"
#include "core/snapshot/section_bytes.h"
#include "core/tx/tx_access.h"
#include "core/vectors/snapshot_vector_stores.h"
#include "core/vectors/store_sections.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "util/limits.h"

namespace morvid {
namespace {

// A new file is built whole under a temporary name beside its final one and
// then moved there, never over an existing file: a crash leaves no file or a
// complete one, never an empty or half-written file that later opens refuse.
Result<std::pair<Pager, DbHeader>> create_database_file(const std::string& path, const SingleFileOpenOptions& o) {
  static std::atomic<uint64_t> counter{0};
  const std::string tmp = path + ".creating." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
  auto built = [&]() -> Result<std::pair<Pager, DbHeader>> {
    Result<File> created = File::open(tmp, OpenMode::CreateNew, o.env);
    if (!created) return fail(cannot_create(path, created.error()));
    File file = std::move(*created);
    MORVID_TRY(lock_database_writer(file));
    const uint64_t page_size = o.page_size.value_or(kDefaultPageSize);
    Pager pager(std::move(file), page_size, 0);
    DbHeader header = new_header(static_cast<uint32_t>(page_size), o.wal_size.value_or(kDefaultWalSize));
    MORVID_TRY(write_new_file_header(pager, header));
    MORVID_TRY(pager.allocate_pages(static_cast<uint32_t>(header.log_page_count)));
    MORVID_TRY(pager.flush());
    MORVID_TRY(rename_no_replace(tmp, path));
    pager.file().set_path(path);
    return std::pair{std::move(pager), header};
  }();
  if (!built) {
    ::unlink(tmp.c_str());
    return built;
  }
  MORVID_TRY(sync_directory(parent_directory(path)));
  return built;
}

// A writable open is the file's one writer until it closes; read-only opens
// work beside it, each holding the readers' shared lock from before it reads
// the header until it closes, so that the writer leaves their pages alone.
// `read_with` receives the header as soon as it is read, so that a read-only
// open failing on a layout a writer was replacing can tell and start again.
Result<std::pair<Pager, DbHeader>> open_database_file(const std::string& path, const SingleFileOpenOptions& o,
                                                      std::optional<DbHeader>* read_with) {
  File file = MORVID_TRY(File::open(path, o.read_only ? OpenMode::ReadOnly : OpenMode::ReadWrite, o.env));
  MORVID_TRY(o.read_only ? lock_database_reader(file) : lock_database_writer(file));
  // Page 0 is read in the smallest page size, which holds every field of it:
  // the file's own page size is known only then.
  Pager pager = MORVID_TRY(Pager::open(std::move(file), kMinPageSize));
  const Bytes page = MORVID_TRY(pager.read_page(0));
  // Only the bytes the file holds: a page past its end reads as zeros, and a
  // file shorter than a header is not one whose header is damaged.
  const ByteSpan held = ByteSpan(page).first(std::min<uint64_t>(page.size(), pager.file_length()));
  // Another program's file (or no database at all) given a .morvid name:
  // said so, naming it, rather than as a damaged header.
  if (starts_as_other_file(held)) {
    return fail(DbError::invalid_magic(load_le<uint32_t>(kHeaderMagic.data()), load_le<uint32_t>(held.data()),
                                       "'" + path + "' is not a Morvid database file"));
  }
  // Nor is a file shorter than a header: named too, whatever its first bytes.
  if (held.size() < kMinHeaderPageBytes) {
    const std::string too_small = "Header too small: " + std::to_string(held.size()) + " bytes";
    return fail(DbError::Kind::InvalidSnapshot, "'" + path + "' " +
                                                    (held.empty() ? "is an empty file" : "is shorter than a header") +
                                                    ", not a Morvid database file (" + too_small + ")");
  }
  DbHeader header = MORVID_TRY(check_header(held, o.page_size, o.wal_size));
  if (header.page_size != pager.page_size()) {
    const uint64_t length = pager.file_length();
    pager = Pager(std::move(pager.file()), header.page_size, length);
  }
  // The page as read, not as salvage reads its fields: the file's own is
  // compared with it to tell whether a writer changed the layout meanwhile.
  if (read_with) *read_with = header;
  MORVID_TRY(check_header_fields(header, o.snapshot_parse_mode == SnapshotParseMode::Salvage));
  // A writer in another process grows the file before its header names the
  // new pages: a length taken before this header was read may fall short of it.
  if (o.read_only) MORVID_TRY(pager.refresh_length());
  // Pages past the end read as zeros: a cut file would open as a smaller
  // database, and commits made on it would land where no open finds them.
  MORVID_TRY(check_file_layout(header, pager.file_length()));
  return std::pair{std::move(pager), header};
}

// The header's log positions must lie inside their areas before anything is
// read or written through them. Each refusal names the header field and its
// offset in page 0 after the fixed text.
Status check_log_positions(const WalBuffer& wal) {
  const auto field = [](const char* name, uint64_t value, size_t offset) {
    return std::string(name) + " " + std::to_string(value) + " (offset " + std::to_string(offset) + ")";
  };
  const auto refuse = [](const char* what, const std::string& detail) {
    return fail(DbError::Kind::InvalidWal, std::string(what) + ": " + detail);
  };
  const std::string head = field("head", wal.head, kHeaderHeadOffset);
  const std::string tail = field("tail", wal.tail, kHeaderTailOffset);
  if (wal.head < wal.tail) return refuse("WAL head cannot be behind tail in linear mode", head + " is below " + tail);
  if (wal.head > wal.wal_size) {
    return refuse("WAL head exceeds WAL size",
                  head + " is past the log region's " + std::to_string(wal.wal_size) + " bytes");
  }
  constexpr const char* kOutOfRange = "WAL area positions out of range";
  const std::string past_primary = " is past the primary area's end at " + std::to_string(wal.primary_end);
  if (wal.primary_head > wal.primary_end) {
    return refuse(kOutOfRange, field("primary_head", wal.primary_head, kHeaderPrimaryHeadOffset) + past_primary);
  }
  if (wal.tail > wal.primary_end) return refuse(kOutOfRange, tail + past_primary);
  if (wal.secondary_head < wal.secondary_start || wal.secondary_head > wal.wal_size) {
    return refuse(kOutOfRange, field("secondary_head", wal.secondary_head, kHeaderSecondaryHeadOffset) +
                                   " lies outside the secondary area [" + std::to_string(wal.secondary_start) +
                                   ", " + std::to_string(wal.wal_size) + "]");
  }
  return {};
}

// A durable record below the log's base txid is no older log generation's:
// the header's base txid would drop it and every commit after it. Strict
// refuses the base txid; salvage lowers it to keep every durable record.
Status settle_base_txid(WalBuffer& wal, const BaseTxidAboveRecord& found, bool salvage) {
  const std::string problem = base_txid_above_record_problem(wal.base_txid, found);
  if (!salvage) return fail(DbError::Kind::InvalidWal, problem);
  std::fprintf(stderr, "Warning: %s; lowered to %llu\n", problem.c_str(),
               static_cast<unsigned long long>(found.lowest_txid));
  wal.base_txid = found.lowest_txid;
  return {};
}

// After an interrupted background checkpoint the log may hold records in both
// areas: move them, primary first, back into the primary area. The primary
// area's records stay where they are when they start it (the tail is 0, as
// every checkpoint leaves it) and the secondary area's follow them; frames
// move as they stand, so the cost grows with the log's bytes alone. Damage
// in the primary area below its synced head is corruption, as in recovery;
// in salvage the records before it are kept, and the secondary area's,
// which came after it, go.
Status repack_wal_areas(WalBuffer& wal, Pager& pager, bool salvage) {
  Bytes frames = MORVID_TRY(wal.area_frames(WalArea::Primary, pager));
  const uint64_t durable = std::min(wal.primary_head, wal.synced_head);
  if (wal.tail + frames.size() < durable) {
    const uint64_t stop = wal.tail + frames.size();
    const Bytes rest = MORVID_TRY(wal.read_at(wal.wal_offset + stop, durable - stop, pager));
    if (auto found = record_below_base_txid(wal, rest, stop, stop)) {
      MORVID_TRY(settle_base_txid(wal, *found, salvage));
      frames = MORVID_TRY(wal.area_frames(WalArea::Primary, pager));
    }
  }
  const uint64_t primary_records_end = wal.tail + frames.size();
  const bool damaged = primary_records_end < durable;
  if (damaged && !salvage) return fail(damaged_log_error(primary_records_end));
  const Bytes secondary = damaged ? Bytes{} : MORVID_TRY(wal.area_frames(WalArea::Secondary, pager));
  if (wal.tail == 0) {
    wal.resume_primary_at(primary_records_end);
    return wal.append_frames(secondary, pager);
  }
  frames.insert(frames.end(), secondary.begin(), secondary.end());
  wal.reset_empty();
  return wal.append_frames(frames, pager);
}

// Writes the repaired (repacked or cut) log and the header that points at it.
Status persist_log_repair(DbState& db) {
  MORVID_TRY(db.file.wal.flush_pages(db.file.pager));
  DbHeader h = db.file.header;
  h.secondary_active = 0;
  h.background_checkpoint = 0;
  return publish_header(header_target(db.file), h, &db.file.wal, HeaderSync::WriteAndFlush);
}

std::optional<ByteSpan> section_span(const SnapshotReader& reader, uint32_t id) {
  auto s = reader.section_data(id);
  if (!s) return std::nullopt;
  return s->bytes;
}

void load_names(const SnapshotReader& reader, NameDictionary& dict, uint32_t section, uint64_t count) {
  if (auto table = reader.section_data(section)) {
    for (uint64_t id = 1; id <= count && id <= UINT32_MAX; ++id) {
      auto sid = u32_at(table->bytes, id);
      if (!sid || *sid == 0) continue;
      if (auto name = reader.cached_string(*sid)) dict.insert(static_cast<uint32_t>(id), std::string(*name));
    }
  }
  dict.raise_next_id(count + 1);
}

// Salvage skips the snapshot's checksum, so a saved store may not decode. Kept
// lazily, it would fail every checkpoint and optimize for good (each must
// decode it to write it again): salvage decodes each now and drops those
// that fail, so that what can be read is checkpointed again.
void drop_undecodable_vector_stores(DbState& db) {
  const std::optional<ByteSpan> blob = section_span(*db.graph.snapshot, 28);
  std::vector<uint32_t> keys;
  for (const auto& [key, where] : db.vectors.lazy_vector_stores) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  for (uint32_t key : keys) {
    auto loaded = materialize_vector_store_entry(blob, db.vectors.vector_stores, db.vectors.lazy_vector_stores, key);
    if (loaded) continue;
    std::fprintf(stderr, "Warning: %s; the store is dropped\n", loaded.error().message().c_str());
    db.vectors.lazy_vector_stores.erase(key);
  }
}

// Maps and parses the snapshot the header names; fills the dictionaries and
// raises the counters. In salvage mode a snapshot that does not parse is
// skipped with a warning.
Status load_snapshot_at_open(DbState& db) {
  if (db.file.header.snapshot_page_count == 0) return {};
  const bool salvage = db.options.snapshot_parse_mode == SnapshotParseMode::Salvage;
  auto parsed = [&]() -> Result<std::shared_ptr<SnapshotReader>> {
    auto range = MORVID_TRY(snapshot_file_range(db.file.header, db.file.pager.file_length()));
    SnapshotParseOptions po;
    po.crc_chunk_bytes = crc_chunk_bytes_from_env();
    po.skip_crc = salvage;
    po.clamp_counts = salvage;
    // A strict open refuses a snapshot whose node ids and id map disagree,
    // where that is cheap; salvage keeps what reads, and check() names the
    // disagreement.
    po.verify_stored_node_ids = !salvage;
    po.max_bytes = range.length;
    auto mapping = map_file(db.file.pager.file());
    if (!mapping) return fail(mapping.error());
    return parse_snapshot(*mapping, range.offset, po);
  }();
  if (!parsed) {
    if (!salvage || parsed.error().kind() == DbError::Kind::Io) return fail(parsed.error());
    std::fprintf(stderr, "Warning: Failed to parse snapshot: %s\n", parsed.error().message().c_str());
    return {};
  }
  db.graph.snapshot = std::move(*parsed);
  const SnapshotReader& r = *db.graph.snapshot;
  load_names(r, db.names.labels, 11, r.label_count());
  load_names(r, db.names.etypes, 12, r.etype_count());
  load_names(r, db.names.propkeys, 13, r.propkey_count());
  const uint64_t past_max = r.max_node_id() == UINT64_MAX ? UINT64_MAX : r.max_node_id() + 1;
  if (db.next_node_id.load() < past_max) db.next_node_id.store(past_max);
  auto stores = load_snapshot_vector_stores(r);
  if (!stores) {
    if (!salvage) return fail(stores.error());
    std::fprintf(stderr, "Warning: %s; the snapshot's vector stores are dropped\n", stores.error().message().c_str());
    return {};
  }
  db.vectors.vector_stores = std::move(stores->loaded);
  db.vectors.lazy_vector_stores = std::move(stores->lazy);
  if (salvage) drop_undecodable_vector_stores(db);
  return {};
}

// Applies the replayed node-vector changes to the stores, in a fixed order;
// a failure to load a store from the snapshot fails the open.
Status apply_replayed_vectors(DbState& db, const PendingVectors& changes) {
  std::vector<std::pair<NodeVectorKey, const SharedVector*>> ordered;
  ordered.reserve(changes.writes().size());
  for (const auto& [key, values] : changes.writes()) ordered.emplace_back(key, &values);
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return std::pair{a.first.propkey, a.first.node} < std::pair{b.first.propkey, b.first.node};
  });
  const std::optional<ByteSpan> blob = db.graph.snapshot ? section_span(*db.graph.snapshot, 28) : std::nullopt;
  // Nodes the log deleted lose the vectors they had in every store first;
  // `changes` holds only what was written after their last deletion.
  if (!changes.dropped_nodes().empty()) {
    std::vector<uint32_t> lazy;
    for (const auto& [key, where] : db.vectors.lazy_vector_stores) lazy.push_back(key);
    for (uint32_t key : lazy) {
      MORVID_TRY(materialize_vector_store_entry(blob, db.vectors.vector_stores, db.vectors.lazy_vector_stores, key));
    }
    for (uint64_t node : changes.dropped_nodes()) delete_node_vectors(db.vectors.vector_stores, node);
  }
  // A store made by a commit whose vectors later ones took out again stays,
  // with its length, as it did in memory.
  for (const auto& [propkey, length] : changes.store_lengths()) {
    MORVID_TRY(materialize_vector_store_entry(blob, db.vectors.vector_stores, db.vectors.lazy_vector_stores, propkey));
    db.vectors.vector_stores.try_emplace(propkey, VectorManifest::create(default_vector_store_config(length)));
  }
  for (auto& [key, values] : ordered) {
    MORVID_TRY(materialize_vector_store_entry(blob, db.vectors.vector_stores, db.vectors.lazy_vector_stores, key.propkey));
    if (!*values) {
      delete_node_vector(db.vectors.vector_stores, key.propkey, key.node);
      continue;
    }
    // A vector its store refuses is skipped, as the commit that logged it
    // skipped it: the file must stay openable.
    (void)insert_node_vector(db.vectors.vector_stores, key.propkey, key.node, **values);
  }
  return {};
}

// The log ends at its last readable record: new records go there, so every
// commit made after this open is found by the next one. A writable open
// makes the cut durable at once; otherwise a later torn write could expose
// what lay past it again.
Status cut_log_at(DbState& db, uint64_t end) {
  if (end >= db.file.wal.head || db.file.wal.secondary_active) return {};
  MORVID_TRY(db.file.wal.cut_primary_at(end, db.file.pager));
  if (db.read_only()) return {};
  return persist_log_repair(db);
}

// Records of this log generation past the end of the log are remains of
// writes that never became durable (a crash before their header landed, or a
// torn write). New records go right there, and should one of their writes be
// lost in turn, a scan would read on into those remains and replay a
// transaction no one was told had committed. A writable open clears them
// before it writes anything.
Status clear_log_remains(DbState& db) {
  WalBuffer& wal = db.file.wal;
  if (db.read_only() || wal.secondary_active) return {};
  bool cleared = false;
  // Past the head of each area: the secondary area is empty while inactive.
  for (const auto& [from, to] : {std::pair{wal.primary_head, wal.primary_end}, std::pair{wal.secondary_head, wal.wal_size}}) {
    const uint64_t reach = MORVID_TRY(log_remains_length(wal, db.file.pager, from, to, wal.base_txid));
    if (reach == 0) continue;
    MORVID_TRY(wal.zero_log(from, reach, db.file.pager));
    cleared = true;
  }
  if (!cleared) return {};
  MORVID_TRY(wal.flush_pages(db.file.pager));
  return db.file.pager.flush();
}

// Returns the number of committed transactions replayed.
Result<uint64_t> recover(DbState& db) {
  ScannedLog log = MORVID_TRY(scan_wal_for_recovery(db.file.wal, db.file.pager));
  const bool salvage = db.options.snapshot_parse_mode == SnapshotParseMode::Salvage;
  if (log.base_above_record) {
    MORVID_TRY(settle_base_txid(db.file.wal, *log.base_above_record, salvage));
    log = MORVID_TRY(scan_wal_for_recovery(db.file.wal, db.file.pager));
  }
  if (log.damaged && !salvage) {
    return fail(damaged_log_error(log.end, log.unknown_type));
  }
  // A transaction id the log used is never handed out again.
  for (const auto& r : log.records) {
    if (r.txid >= db.txs.next_tx_id.load()) db.txs.next_tx_id.store(r.txid == UINT64_MAX ? r.txid : r.txid + 1);
  }
  auto committed = group_committed_transactions(log.records);
  PendingVectors vectors;
  ReplayTargets targets{db.graph.delta_for_change(), db.names, db.next_node_id, vectors, db.graph.snapshot.get(),
                        &db.file.replica_position};
  const uint64_t replayed = MORVID_TRY(replay_committed_transactions(committed, targets));
  MORVID_TRY(apply_replayed_vectors(db, vectors));
  MORVID_TRY(cut_log_at(db, log.end));
  MORVID_TRY(clear_log_remains(db));
  return replayed;
}

// The logical clock starts past the replayed commits; the collector's first
// pass runs here, on the opening thread.
Status start_mvcc(DbState& db, uint64_t replayed) {
  MvccOptions o;
  o.gc_interval_ms = db.options.mvcc_gc_interval_ms;
  o.retention_ms = db.options.mvcc_retention_ms;
  o.max_chain_depth = db.options.mvcc_max_chain_depth;
  const uint64_t clock = replayed == UINT64_MAX ? replayed : replayed + 1;
  db.mvcc = std::make_shared<MvccManager>(o, db.txs.next_tx_id.load(), clock);
  return db.mvcc->start();
}

// The fields of page 0 that a checkpoint, a vacuum or a log repair change: a
// read-only open that finds them changed after it read the file may have
// read pages the writer was replacing meanwhile. (Commits only append to the
// log, which the open then replays up to where its header said.)
bool same_layout(const DbHeader& a, const DbHeader& b) {
  return a.snapshot_generation == b.snapshot_generation && a.snapshot_start_page == b.snapshot_start_page &&
         a.snapshot_page_count == b.snapshot_page_count && a.log_base_txid == b.log_base_txid &&
         a.log_start_page == b.log_start_page && a.log_page_count == b.log_page_count &&
         a.secondary_active == b.secondary_active && a.background_checkpoint == b.background_checkpoint;
}

// Page 0 as the file holds it now; none where it does not parse (a read
// that met the writer's write of it half done).
std::optional<DbHeader> header_now(Pager& pager) {
  auto page = pager.read_page(0);
  if (!page) return std::nullopt;
  auto h = parse_header(*page);
  if (!h) return std::nullopt;
  return *h;
}

// Whether a read-only open's outcome may come from reading while a writer
// replaced what it read: page 0 read half rewritten (its checksum fails), or
// a layout that is no longer the file's.
bool read_again(const std::string& path, const SingleFileOpenOptions& o,
                const Result<std::unique_ptr<SingleFileDB>>& outcome, const std::optional<DbHeader>& read_with) {
  if (!read_with) return !outcome && outcome.error().kind() == DbError::Kind::CrcMismatch;
  auto file = File::open(path, OpenMode::ReadOnly, o.env);
  if (!file) return false;
  auto pager = Pager::open(std::move(*file), kMinPageSize);  // page 0's fields, whatever the page size
  if (!pager) return false;
  const std::optional<DbHeader> now = header_now(*pager);
  return !now || !same_layout(*now, *read_with);
}

// How often a read-only open starts again when a writer replaced what it was
// reading, before it gives the last outcome.
constexpr int kReadOnlyOpenAttempts = 50;

}  // namespace

Result<std::unique_ptr<SingleFileDB>> SingleFileDB::open(const std::string& path, SingleFileOpenOptions options,
                                                        std::shared_ptr<EngineHooks> hooks) {
  MORVID_TRY(validate_open_options(options));
  const bool exists = MORVID_TRY(path_exists(path));
  if (!exists) {
    if (!options.create_if_missing) return fail(DbError::Kind::InvalidPath, "Database does not exist at " + path);
    if (options.read_only) return fail(DbError::Kind::ReadOnly);
  }
  if (!options.read_only) return open_once(path, std::move(options), std::move(hooks), exists);
  // A writer in another process may checkpoint while this open reads: the
  // open is good when the layout it read is still the file's afterwards.
  for (int attempt = 1;; ++attempt) {
    std::optional<DbHeader> read_with;
    auto db = open_once(path, options, hooks, exists, &read_with);
    if (attempt == kReadOnlyOpenAttempts || !read_again(path, options, db, read_with)) return db;
    ::usleep(static_cast<useconds_t>(std::min(attempt, 20) * 500));
  }
}

Result<std::unique_ptr<SingleFileDB>> SingleFileDB::open_once(const std::string& path, SingleFileOpenOptions options,
                                                             std::shared_ptr<EngineHooks> hooks, bool exists,
                                                             std::optional<DbHeader>* read_with) {
  auto [pager, header] =
      MORVID_TRY(exists ? open_database_file(path, options, read_with) : create_database_file(path, options));
  // The sizes in use from here on are the file's, whether asked for or taken.
  options.page_size = header.page_size;
  options.wal_size = header.log_page_count * header.page_size;

  auto db = std::make_shared<DbState>(path, std::move(options), std::move(pager), std::move(hooks));
  db->reads = std::make_shared<ReadViewState>();
  if (!db->read_only()) db->checkpoints.checkpoint_for_room = run_automatic_checkpoint;
  db->file.header = header;
  db->file.wal = WalBuffer::from_header(header);
  MORVID_TRY(check_log_positions(db->file.wal));
  const bool salvage = db->options.snapshot_parse_mode == SnapshotParseMode::Salvage;
  if (header.background_checkpoint != 0) {
    MORVID_TRY(repack_wal_areas(db->file.wal, db->file.pager, salvage));
    // A read-only open keeps the repaired log in its page cache and writes nothing.
    if (!db->read_only()) MORVID_TRY(persist_log_repair(*db));
  }
  db->next_node_id.store(header.max_node_id == 0 ? 1 : header.max_node_id == UINT64_MAX ? UINT64_MAX : header.max_node_id + 1);
  db->txs.next_tx_id.store(header.next_txid);
  if ((header.replica_position_flags & kReplicaPositionStored) != 0) {
    db->file.replica_position = ReplicaPosition{header.replica_epoch, header.replica_log_index};
  }
  MORVID_TRY(load_snapshot_at_open(*db));
  uint64_t replayed = 0;
  if (exists && db->file.wal.head != 0) {
    replayed = MORVID_TRY(recover(*db));
  } else if (exists) {
    MORVID_TRY(clear_log_remains(*db));
  }
  if (db->options.mvcc) MORVID_TRY(start_mvcc(*db, replayed));
  return std::unique_ptr<SingleFileDB>(new SingleFileDB(std::move(db)));
}

}  // namespace morvid
