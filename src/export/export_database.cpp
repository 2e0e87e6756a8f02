#include "export/export_database.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/single_file/db.h"
#include "core/tx/read_view.h"
#include "core/view/edge_reads.h"
#include "core/view/node_reads.h"
#include "export/exported_database.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/document_file.h"
#include "util/json_writer.h"

namespace morvid {
namespace {

constexpr size_t kBufferSize = 8192;

using NameEntries = std::vector<std::pair<uint32_t, std::string>>;

// The dictionaries, copied once before the walk: the schema, and the names
// of property keys and edge types by id.
struct Names {
  NameEntries labels, etypes, propkeys;
  std::unordered_map<uint32_t, std::string_view> propkey_by_id, etype_by_id;

  explicit Names(const SingleFileDB& db)
      : labels(db.name_entries(NameKind::Label)),
        etypes(db.name_entries(NameKind::Etype)),
        propkeys(db.name_entries(NameKind::Propkey)) {
    propkey_by_id.reserve(propkeys.size());
    for (const auto& [id, name] : propkeys) propkey_by_id.emplace(id, name);
    etype_by_id.reserve(etypes.size());
    for (const auto& [id, name] : etypes) etype_by_id.emplace(id, name);
  }
};

std::string fallback_name(std::string_view prefix, uint32_t id) {
  std::string out(prefix);
  append_json_unsigned(out, id);
  return out;
}

// One record's properties by name, pointing into the read PropList.
struct NamedProps {
  std::vector<std::pair<std::string_view, const PropertyValue*>> items;
  std::deque<std::string> made;  // stand-in names

  void resolve(const Names& names, const std::optional<PropList>& props) {
    items.clear();
    made.clear();
    if (!props) return;
    for (const auto& [key, value] : *props) {
      auto it = names.propkey_by_id.find(key);
      if (it != names.propkey_by_id.end()) {
        items.emplace_back(it->second, &value);
      } else {
        items.emplace_back(made.emplace_back(fallback_name("prop_", key)), &value);
      }
    }
    // A stand-in name can equal a real one: keep one member per name (the later).
    if (!made.empty()) dedupe();
  }

  void sort_by_name() {
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }

 private:
  void dedupe() {
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string_view, const PropertyValue*>> kept;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i + 1 < items.size() && items[i + 1].first == items[i].first) continue;
      kept.push_back(items[i]);
    }
    items = std::move(kept);
  }
};

// A number JSON cannot carry (NaN, an infinity) is written as the integer 0.
void write_finite(JsonWriter& w, double d) {
  if (std::isfinite(d)) {
    w.double_number(d);
  } else {
    w.unsigned_number(0);
  }
}

// {"type": ..., "value": ...}; the members are in name order as well.
void write_prop_value(JsonWriter& w, const PropertyValue& v) {
  w.begin_object();
  w.key("type");
  w.string(exported_type_name(v));
  w.key("value");
  switch (v.tag()) {
    case PropTag::Null: w.null(); break;
    case PropTag::Bool: w.boolean(v.as_bool()); break;
    case PropTag::Int: w.signed_number(v.as_int()); break;
    case PropTag::Float: write_finite(w, v.as_float()); break;
    case PropTag::String: w.string(v.as_string()); break;
    case PropTag::Vector:
      w.begin_array();
      for (float f : v.as_vector()) write_finite(w, static_cast<double>(f));
      w.end_array();
      break;
  }
  w.end_object();
}

void write_props(JsonWriter& w, const NamedProps& props) {
  w.begin_object();
  for (const auto& [name, value] : props.items) {
    w.key(name);
    write_prop_value(w, *value);
  }
  w.end_object();
}

void write_optional_string(JsonWriter& w, const std::optional<std::string>& s) {
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}

void write_optional_name(JsonWriter& w, std::optional<std::string_view> s) {
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}

void write_name_map(JsonWriter& w, const NameEntries& entries, bool sorted_as_text) {
  std::vector<std::pair<std::string, std::string_view>> members;
  members.reserve(entries.size());
  for (const auto& [id, name] : entries) members.emplace_back(fallback_name("", id), name);
  if (sorted_as_text) std::sort(members.begin(), members.end());
  w.begin_object();
  for (const auto& [id, name] : members) {
    w.key(id);
    w.string(name);
  }
  w.end_object();
}

// The document or the lines, written into `out` as records arrive.
class Emitter {
 public:
  Emitter(std::string& out, ExportFormat format, bool pretty)
      : format_(format),
        w_(out, format == ExportFormat::Json && pretty ? JsonLayout::Pretty : JsonLayout::Compact),
        out_(out) {}

  void begin(const std::string& exported_at, const Names* schema) {
    static const NameEntries kNone;
    const NameEntries& labels = schema ? schema->labels : kNone;
    const NameEntries& etypes = schema ? schema->etypes : kNone;
    const NameEntries& propkeys = schema ? schema->propkeys : kNone;
    if (format_ == ExportFormat::Json) {
      w_.begin_object();
      w_.key("version");
      w_.unsigned_number(kExportVersion);
      w_.key("exported_at");
      w_.string(exported_at);
      w_.key("schema");
      w_.begin_object();
      w_.key("labels");
      write_name_map(w_, labels, false);
      w_.key("etypes");
      write_name_map(w_, etypes, false);
      w_.key("prop_keys");
      write_name_map(w_, propkeys, false);
      w_.end_object();
      w_.key("nodes");
      w_.begin_array();
      return;
    }
    begin_line("header");
    w_.key("exported_at");
    w_.string(exported_at);
    w_.key("version");
    w_.unsigned_number(kExportVersion);
    end_line();
    begin_line("schema");
    w_.key("etypes");
    write_name_map(w_, etypes, true);
    w_.key("labels");
    write_name_map(w_, labels, true);
    w_.key("prop_keys");
    write_name_map(w_, propkeys, true);
    end_line();
  }

  // The members id, key and props are in name order in both forms.
  void node(uint64_t id, const std::optional<std::string>& key, NamedProps& props) {
    const bool lines = format_ != ExportFormat::Json;
    if (lines) {
      props.sort_by_name();
      begin_line("node");
    } else {
      w_.begin_object();
    }
    w_.key("id");
    w_.unsigned_number(id);
    w_.key("key");
    write_optional_string(w_, key);
    w_.key("props");
    write_props(w_, props);
    if (lines) {
      end_line();
    } else {
      w_.end_object();
    }
  }

  void between_nodes_and_edges() {
    if (format_ != ExportFormat::Json) return;
    w_.end_array();
    w_.key("edges");
    w_.begin_array();
  }

  // An edge type without a name is written with the name null: a stand-in
  // name would be read back as a name, and the type merged with a real type
  // of that name.
  void edge(const EdgeTriple& e, std::optional<std::string_view> etype_name, NamedProps& props) {
    if (format_ == ExportFormat::Json) {
      w_.begin_object();
      w_.key("src");
      w_.unsigned_number(e.src);
      w_.key("dst");
      w_.unsigned_number(e.dst);
      w_.key("etype");
      w_.unsigned_number(e.etype);
      w_.key("etype_name");
      write_optional_name(w_, etype_name);
      w_.key("props");
      write_props(w_, props);
      w_.end_object();
      return;
    }
    props.sort_by_name();
    begin_line("edge");
    w_.key("dst");
    w_.unsigned_number(e.dst);
    w_.key("etype");
    w_.unsigned_number(e.etype);
    w_.key("etype_name");
    write_optional_name(w_, etype_name);
    w_.key("props");
    write_props(w_, props);
    w_.key("src");
    w_.unsigned_number(e.src);
    end_line();
  }

  void end(const ExportCounts& counts) {
    if (format_ != ExportFormat::Json) return;
    w_.end_array();
    w_.key("stats");
    w_.begin_object();
    w_.key("node_count");
    w_.unsigned_number(counts.node_count);
    w_.key("edge_count");
    w_.unsigned_number(counts.edge_count);
    w_.end_object();
    w_.end_object();
  }

 private:
  void begin_line(std::string_view type) {
    w_.begin_object();
    w_.key("type");
    w_.string(type);
    w_.key("data");
    w_.begin_object();
  }
  void end_line() {
    w_.end_object();
    w_.end_object();
    out_.push_back('\n');
  }

  ExportFormat format_;
  JsonWriter w_;
  std::string& out_;
};

std::string exported_at_now() {
  std::string out;
  append_json_unsigned(out, wall_clock_ns() / 1000000000);
  return out;
}

}  // namespace

Result<DocumentFile> open_export_target(const std::string& path) {
  MORVID_TRY(refuse_nul_in_path(path));
  return DocumentFile::create(MORVID_TRY(resolve_document_target(path)));
}

Result<ExportCounts> write_export(SingleFileDB& db, DocumentFile& file, const ExportFlags& flags,
                                  ExportFormat format) {
  // Replacing the database's own file with the document would lose the
  // database: compared by identity, since the text the database was opened
  // with may name another file by now.
  if (Result<PathInfo> there = stat_path(file.path()); there) {
    if (same_identity(*there, MORVID_TRY(db.file_identity()))) {
      return fail(DbError::make(DbError::Kind::InvalidPath, "Export path must differ from the database path"));
    }
  }
  std::string buffer;
  buffer.reserve(kBufferSize * 2);
  // A buffer that could not reach the file is an Io error in both formats:
  // the document is sound, the file system is not.
  auto spill = [&]() -> Status {
    Status written = file.append(buffer);
    buffer.clear();
    return written;
  };

  ExportCounts counts;
  {
    ReadView view = db.read_view();
    // Read after the view is taken: another thread may define a name and
    // commit a use of it meanwhile, and a name is never removed, so the
    // names then cover every one the view shows.
    const Names names(db);
    Emitter emit(buffer, format, flags.pretty);
    emit.begin(exported_at_now(), flags.include_schema ? &names : nullptr);
    std::optional<PropList> read;  // the record's properties; `props` points into it
    NamedProps props;
    if (flags.include_nodes) {
      NodeWalk walk(view);
      while (std::optional<uint64_t> id = walk.next()) {
        read = node_props(view, *id);
        props.resolve(names, read);
        emit.node(*id, node_key(view, *id), props);
        ++counts.node_count;
        if (buffer.size() >= kBufferSize) MORVID_TRY(spill());
      }
    }
    emit.between_nodes_and_edges();
    if (flags.include_edges) {
      EdgeWalk walk(view, std::nullopt);
      while (std::optional<EdgeTriple> e = walk.next()) {
        read = edge_props(view, e->src, e->etype, e->dst);
        props.resolve(names, read);
        auto it = names.etype_by_id.find(e->etype);
        std::optional<std::string_view> etype_name;
        if (it != names.etype_by_id.end()) etype_name = it->second;
        emit.edge(*e, etype_name, props);
        ++counts.edge_count;
        if (buffer.size() >= kBufferSize) MORVID_TRY(spill());
      }
    }
    emit.end(counts);
  }
  if (!buffer.empty()) MORVID_TRY(file.append(buffer));
  return counts;
}

Status finish_export(DocumentFile& file) { return file.commit(); }

}  // namespace morvid
