/*
 * Parses an export document into ExportedDatabase through tables of member names and readers.
 * read_json_record walks each JSON record with its table, nesting from the database table down to
 * the schema, node, edge, stats and property tables. The node and edge lists, the property lists
 * and the schema are reset before filling, so a repeated member replaces the earlier one instead
 * of extending it. A file feeds the reader chunk by chunk through FileSource::refill, while
 * in-memory text is given to the reader whole. Both paths end in read_document.
 */
#include "export/document_reader.h"

#include <algorithm>
#include <cerrno>

#include "platform/blocking_region.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "util/json_fields.h"

namespace morvid {
namespace {

// Properties by name; a name given twice keeps its later value.
bool read_props(JsonReader& r, ExportedProps& props);

constexpr JsonField<ExportedPropValue> kPropValueFields[] = {
    {"type", [](JsonReader& r, ExportedPropValue& v) { return read_json_string(r, v.type); }},
    {"value", [](JsonReader& r, ExportedPropValue& v) { return r.read_value(v.value); }},
};

bool read_props(JsonReader& r, ExportedProps& props) {
  props.clear();
  bool ok = read_json_map(r, [&](std::string&& name, JsonReader& rr) {
    ExportedPropValue value;
    if (!read_json_record(rr, "ExportedPropValue", kPropValueFields, value)) return false;
    props.emplace_back(std::move(name), std::move(value));
    return true;
  });
  // A failed read returns as it is. A list of zero or one entries cannot hold a duplicate name.
  if (!ok || props.size() < 2) return ok;
  // Keep the last entry of each name, in first-seen order of the survivors.
  std::stable_sort(props.begin(), props.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The stable sort keeps equal names in input order, so an entry followed by one of the same name
  // is the earlier one and is skipped. The survivors come out in name order: a=1, b=2, a=3 sorts
  // to a=1, a=3, b=2 and keeps a=3, b=2.
  ExportedProps kept;
  kept.reserve(props.size());
  for (size_t i = 0; i < props.size(); ++i) {
    if (i + 1 < props.size() && props[i + 1].first == props[i].first) continue;
    kept.push_back(std::move(props[i]));
  }
  props = std::move(kept);
  return true;
}

bool read_name_map(JsonReader& r, std::map<uint32_t, std::string>& names) {
  return read_json_uint_key_map(r, kJsonU32, [&](uint64_t id, JsonReader& rr) {
    std::string name;
    if (!read_json_string(rr, name)) return false;
    // A repeated id keeps its later name.
    names.insert_or_assign(static_cast<uint32_t>(id), std::move(name));
    return true;
  });
}

constexpr JsonField<ExportedSchema> kSchemaFields[] = {
    {"labels", [](JsonReader& r, ExportedSchema& s) { return read_name_map(r, s.labels); }},
    {"etypes", [](JsonReader& r, ExportedSchema& s) { return read_name_map(r, s.etypes); }},
    {"prop_keys", [](JsonReader& r, ExportedSchema& s) { return read_name_map(r, s.prop_keys); }},
};

// The trailing false on key, as on etype_name below, lets that member be left out, while id and
// props must be present.
constexpr JsonField<ExportedNode> kNodeFields[] = {
    {"id", [](JsonReader& r, ExportedNode& n) { return read_json_u64(r, n.id); }},
    {"key", [](JsonReader& r, ExportedNode& n) { return read_json_optional_string(r, n.key); }, false},
    {"props", [](JsonReader& r, ExportedNode& n) { return read_props(r, n.props); }},
};

constexpr JsonField<ExportedEdge> kEdgeFields[] = {
    {"src", [](JsonReader& r, ExportedEdge& e) { return read_json_u64(r, e.src); }},
    {"dst", [](JsonReader& r, ExportedEdge& e) { return read_json_u64(r, e.dst); }},
    {"etype", [](JsonReader& r, ExportedEdge& e) { return read_json_u32(r, e.etype); }},
    {"etype_name", [](JsonReader& r, ExportedEdge& e) { return read_json_optional_string(r, e.etype_name); },
     false},
    {"props", [](JsonReader& r, ExportedEdge& e) { return read_props(r, e.props); }},
};

bool read_count(JsonReader& r, uint64_t& out) { return read_json_uint(r, kJsonUsize, out); }

constexpr JsonField<ExportStats> kStatsFields[] = {
    {"node_count", [](JsonReader& r, ExportStats& s) { return read_count(r, s.node_count); }},
    {"edge_count", [](JsonReader& r, ExportStats& s) { return read_count(r, s.edge_count); }},
};

template <class T, size_t N>
bool read_list(JsonReader& r, std::string_view record, const JsonField<T> (&fields)[N], std::vector<T>& out) {
  // Cleared first so that a repeated nodes or edges member replaces the list instead of appending
  // to it.
  out.clear();
  return read_json_seq(r, [&](JsonReader& rr) {
    T item;
    if (!read_json_record(rr, record, fields, item)) return false;
    out.push_back(std::move(item));
    return true;
  });
}

constexpr JsonField<ExportedDatabase> kDatabaseFields[] = {
    {"version", [](JsonReader& r, ExportedDatabase& d) { return read_json_u32(r, d.version); }},
    {"exported_at", [](JsonReader& r, ExportedDatabase& d) { return read_json_string(r, d.exported_at); }},
    {"schema",
     [](JsonReader& r, ExportedDatabase& d) {
       // Reset because read_name_map inserts into the existing maps, so without this a second
       // schema member would merge its ids into the first one's.
       d.schema = {};
       return read_json_record(r, "ExportedSchema", kSchemaFields, d.schema);
     }},
    {"nodes", [](JsonReader& r, ExportedDatabase& d) { return read_list(r, "ExportedNode", kNodeFields, d.nodes); }},
    {"edges", [](JsonReader& r, ExportedDatabase& d) { return read_list(r, "ExportedEdge", kEdgeFields, d.edges); }},
    {"stats",
     [](JsonReader& r, ExportedDatabase& d) { return read_json_record(r, "ExportStats", kStatsFields, d.stats); }},
};

Result<ExportedDatabase> read_document(JsonReader& r) {
  ExportedDatabase db;
  // finish() refuses anything but white space after the document. A failure in either step becomes
  // one Serialization error carrying the reader's error text.
  if (read_json_record(r, "ExportedDatabase", kDatabaseFields, db) && r.finish()) return db;
  return fail(DbError::make(DbError::Kind::Serialization, r.error().text()));
}

// The file source: the next chunk, read at the running offset, or as it
// comes from a FIFO, which has no offsets (waiting for its writer).
struct FileSource {
  File file;
  // Refers to the caller's path string, which lives for the whole read in read_exported_database.
  const std::string& path;
  // True for anything but a regular file, such as a FIFO, which is read with read_next because it
  // has no offsets.
  bool stream = false;
  uint64_t offset = 0;
  bool interrupted = false;  // the user ended a wait for the writer

  static std::ptrdiff_t refill(void* ctx, char* buf, size_t cap, std::string* error) {
    auto* src = static_cast<FileSource*>(ctx);
    Result<size_t> n = src->stream ? src->file.read_next(buf, cap) : src->file.read_at(src->offset, buf, cap);
    if (!n) {
      src->interrupted = is_interrupted_wait_error(n.error());
      *error = cannot_read(src->path, n.error()).text();
      return -1;
    }
    // The offset also advances in stream mode, where it is never read again.
    src->offset += *n;
    return static_cast<std::ptrdiff_t>(*n);
  }
};

}  // namespace

Result<ExportedDatabase> read_exported_database(const std::string& path) {
  MORVID_TRY(refuse_nul_in_path(path));
  // Opened without waiting: a FIFO's wait for its writer comes with the
  // first read, where it can be ended.
  Result<File> opened = File::open_stream(path, StreamEnd::Read);
  if (!opened) return fail(cannot_read(path, opened.error()));
  // The stat is taken on the opened handle, so the type checked is that of the file actually being
  // read.
  const PathInfo info = MORVID_TRY(stat_handle(opened->fd()));
  if (info.is_directory) return fail(cannot_read(path, DbError::io(EISDIR)));
  FileSource source{std::move(*opened), path, !info.is_regular};
  JsonReader reader(&FileSource::refill, &source, JsonReader::kDefaultChunk);
  Result<ExportedDatabase> doc = read_document(reader);
  // When the user ended the wait for a writer, the interruption is reported instead of the read
  // error text.
  if (!doc && source.interrupted) return fail(interrupted_wait_error());
  return doc;
}

Result<ExportedDatabase> parse_exported_database(std::string_view text) {
  JsonReader reader(text);
  return read_document(reader);
}

}  // namespace morvid
