/*
 * Turns a Python path and OpenOptions into an opened engine. open_engine refuses an empty path,
 * fixes the file name through database_path and translates the options through
 * translate_open_options, which refuses negative integers and unknown names with messages quoting
 * the Python exception type. It then refuses a NUL in the path, and only after all that asks the
 * core to open. open_database wraps the engine in a new Database object. Each error is raised into
 * Python where it occurs and passed up as a marker.
 */
#include "bindings/database_open.h"

#include <algorithm>
#include <expected>
#include <filesystem>
#include <system_error>
#include <utility>

#include "bindings/database.h"
#include "bindings/repr_text.h"
#include "platform/fs.h"
#include "replication/engine_open.h"

namespace morvid::py {
namespace {

constexpr std::string_view kExtension = "morvid";

// The last component of a path when it is a plain name; empty for a path
// that names none (empty, a root, or ending in ".."). Trailing separators
// and "." components do not count.
std::string_view file_name(std::string_view path) {
  // For example, "a/b/./" first loses its "/", then "/.", leaving "a/b", so the name is "b".
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.size() >= 2 && path.ends_with("/.")) {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  // A lone "." (or what remains of "./") names no file, and "/" strips down to empty.
  if (path.empty() || path == ".") return {};
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A path such as "a/.." has no file name, while a name like "..x" passes.
  if (name == "..") return {};
  return name;
}

// The extension of a file name: the text after its last ".", unless that
// "." is the name's first character.
std::optional<std::string_view> extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  // With dot == 0, ".morvid" has no extension, so database_path gives ".morvid.morvid". A trailing
  // dot gives an empty extension, and "a.b.morvid" gives "morvid".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// A refused option setting, raised in its printed form inside the open's
// own message.
std::unexpected<PyErrorSet> refuse_option(std::string_view exception_type, std::string_view message) {
  // For example, ("ValueError", "x") gives "Failed to parse options: ValueError: x".
  return raise_runtime_error(fill("Failed to parse options: {}: {}", exception_type, message));
}

// Settings that the Python class holds as signed integers and the core as
// unsigned ones: a negative value is refused with its name.
PyResult<uint64_t> non_negative(int64_t value, const char* setting) {
  if (value < 0) return refuse_option("ValueError", non_negative_setting_message(setting));
  return static_cast<uint64_t>(value);
}

PyResult<std::optional<uint64_t>> optional_non_negative(const std::optional<int64_t>& value, const char* setting) {
  if (!value) return std::optional<uint64_t>();
  PyResult<uint64_t> checked = non_negative(*value, setting);
  if (!checked) return error_set();
  return std::optional<uint64_t>(*checked);
}

PyResult<morvid::CacheOptions> translate_cache_options(const OpenOptions& o) {
  // Every layer gets its settings; the neighbour limit has no option.
  PropertyCacheOptions property;
  TraversalCacheOptions traversal;
  QueryCacheOptions query;
  // Each entry ties an option to its name and to the field it fills, by reference, so the loop
  // writes straight into the three layer records.
  struct Limit {
    const std::optional<int64_t>& given;
    const char* setting;
    uint64_t& field;
  };
  const Limit limits[] = {
      {o.cache_max_node_props, "cache_max_node_props", property.max_node_props},
      {o.cache_max_edge_props, "cache_max_edge_props", property.max_edge_props},
      {o.cache_max_traversal_entries, "cache_max_traversal_entries", traversal.max_entries},
      {o.cache_max_query_entries, "cache_max_query_entries", query.max_entries},
  };
  for (const Limit& limit : limits) {
    // An unset limit leaves that layer's default in place.
    if (!limit.given) continue;
    PyResult<uint64_t> value = non_negative(*limit.given, limit.setting);
    // The first negative limit stops the translation, and later limits are not checked.
    if (!value) return error_set();
    limit.field = *value;
  }
  PyResult<std::optional<uint64_t>> ttl = optional_non_negative(o.cache_query_ttl_ms, "cache_query_ttl_ms");
  if (!ttl) return error_set();
  query.ttl_ms = *ttl;
  // The trailing true is passed for every record built here. translate_open_options builds one
  // only when cache_enabled is true.
  return morvid::CacheOptions{property, traversal, query, true};
}

PyResult<ReplicationRole> translate_role(const std::string& role) {
  if (role == "disabled") return ReplicationRole::Disabled;
  if (role == "primary") return ReplicationRole::Primary;
  if (role == "replica") return ReplicationRole::Replica;
  // The match is case-sensitive, so "Primary" is refused. The text names the role twice; for role
  // "x" it reads "Invalid replication_role 'x': invalid replication role: x".
  return refuse_option("ValueError",
                       fill("Invalid replication_role '{}': {}", role, fill("invalid replication role: {}", role)));
}

morvid::SyncMode translate_sync_mode(const SyncMode& mode) {
  switch (mode.code) {
    case SyncMode::kNormal: return morvid::SyncMode::Normal;
    case SyncMode::kOff: return morvid::SyncMode::Off;
    // Every code other than kNormal and kOff maps to Full.
    default: return morvid::SyncMode::Full;
  }
}

morvid::SnapshotParseMode translate_parse_mode(const SnapshotParseMode& mode) {
  // Only kSalvage selects salvage; every other code is strict.
  return mode.code == SnapshotParseMode::kSalvage ? morvid::SnapshotParseMode::Salvage
                                                  : morvid::SnapshotParseMode::Strict;
}

// The compression record, or the text of the refusal of an unknown type name.
std::expected<morvid::CompressionOptions, std::string> compression_record(const CompressionOptions& o) {
  morvid::CompressionOptions out;  // zstd, 64 bytes, level 3
  if (o.compression_type) {
    std::string lowered = *o.compression_type;
    // Only ASCII letters can match the four names, so ASCII lowering decides
    // exactly as full Unicode lowering would.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (lowered == "none") {
      out.compression_type = CompressionType::None;
    } else if (lowered == "zstd") {
      out.compression_type = CompressionType::Zstd;
    } else if (lowered == "gzip") {
      out.compression_type = CompressionType::Gzip;
    } else if (lowered == "deflate") {
      out.compression_type = CompressionType::Deflate;
    } else {
      // The refusal quotes the name as given, not lowered; for example, "LZ4" gives "Unknown
      // compression_type: LZ4".
      return std::unexpected(fill("Unknown compression_type: {}", *o.compression_type));
    }
  }
  if (o.min_size) out.min_size = *o.min_size;
  if (o.level) out.level = *o.level;
  // Compression stays off unless enabled is given as true, even when a type is named.
  out.enabled = o.enabled.value_or(false);
  return out;
}

}  // namespace

PyResult<std::string> database_path(std::string_view path) {
  std::error_code ec;
  // The error_code form returns false when the test fails, for example on a missing path, so such
  // a path goes on to the name checks.
  if (std::filesystem::is_directory(std::filesystem::path(path), ec)) {
    std::string text = "Failed to open database: Single-file databases require a file path, not a directory ('";
    text += path;
    text += "' is a directory)";
    return raise_runtime_error(text);
  }
  const std::string_view name = file_name(path);
  // With no file name, the extension test is skipped and ".morvid" is appended to the path as
  // given. For example, "x/.." with x missing becomes "x/...morvid".
  const std::optional<std::string_view> ext = name.empty() ? std::nullopt : extension(name);
  if (ext && *ext == kExtension) return std::string(path);
  // Any other extension is refused, including the empty one of "data.". "data.MORVID" is refused
  // too, since the comparison is case-sensitive.
  if (ext) return raise_runtime_error("Single-file databases must use the .morvid extension");
  std::string with_extension(path);
  // For example, "data" becomes "data.morvid".
  with_extension += ".morvid";
  return with_extension;
}

PyResult<morvid::CompressionOptions> parse_compression_options(const CompressionOptions& o) {
  std::expected<morvid::CompressionOptions, std::string> record = compression_record(o);
  if (!record) return raise_runtime_error(record.error());
  return *record;
}

PyResult<EngineOptions> translate_open_options(const OpenOptions& o) {
  EngineOptions result;
  SingleFileOpenOptions& out = result.core;
  if (o.page_size) out.page_size = *o.page_size;
  if (o.wal_size) out.wal_size = *o.wal_size;
  // Out-of-range thresholds are clamped rather than refused: 1.5 becomes 1.0 and -0.2 becomes 0.0.
  if (o.checkpoint_threshold) out.checkpoint_threshold = std::clamp(*o.checkpoint_threshold, 0.0, 1.0);
  if (o.auto_checkpoint) out.auto_checkpoint = *o.auto_checkpoint;
  if (o.background_checkpoint) out.background_checkpoint = *o.background_checkpoint;
  if (o.read_only) out.read_only = *o.read_only;
  if (o.create_if_missing) out.create_if_missing = *o.create_if_missing;
  if (o.mvcc) out.mvcc = *o.mvcc;
  // Unsigned in the core: a negative interval would put the collector to
  // sleep practically for ever (and close would wait for it).
  PyResult<std::optional<uint64_t>> gc_interval = optional_non_negative(o.mvcc_gc_interval_ms, "mvcc_gc_interval_ms");
  if (!gc_interval) return error_set();
  out.mvcc_gc_interval_ms = *gc_interval;
  PyResult<std::optional<uint64_t>> retention = optional_non_negative(o.mvcc_retention_ms, "mvcc_retention_ms");
  if (!retention) return error_set();
  out.mvcc_retention_ms = *retention;
  PyResult<std::optional<uint64_t>> depth = optional_non_negative(o.mvcc_max_chain_depth, "mvcc_max_chain_depth");
  if (!depth) return error_set();
  out.mvcc_max_chain_depth = *depth;
  if (o.sync_mode) out.sync_mode = translate_sync_mode(*o.sync_mode);
  if (o.snapshot_parse_mode) out.snapshot_parse_mode = translate_parse_mode(*o.snapshot_parse_mode);
  if (o.group_commit_enabled) out.group_commit_enabled = *o.group_commit_enabled;
  // A negative window is ignored and the core's default kept, unlike the settings refused through
  // optional_non_negative.
  if (o.group_commit_window_ms && *o.group_commit_window_ms >= 0) {
    out.group_commit_window_ms = static_cast<uint64_t>(*o.group_commit_window_ms);
  }
  // The three paths are copied as they are, whether set or not.
  out.replication_sidecar_path = o.replication_sidecar_path;
  out.replication_source_db_path = o.replication_source_db_path;
  out.replication_source_sidecar_path = o.replication_source_sidecar_path;

  if (o.checkpoint_compression) {
    std::expected<morvid::CompressionOptions, std::string> compression =
        compression_record(*o.checkpoint_compression);
    // The text is the same as parse_compression_options gives, but wrapped as a parse refusal:
    // "Failed to parse options: RuntimeError: Unknown compression_type: ...".
    if (!compression) return refuse_option("RuntimeError", compression.error());
    out.checkpoint_compression = *compression;
  }
  // The cache limits are read only when the cache is built.
  if (o.cache_enabled == true) {
    // When cache_enabled is unset or false, result.cache is left untouched and the cache limits
    // are neither read nor checked, so a negative limit passes.
    PyResult<morvid::CacheOptions> cache = translate_cache_options(o);
    if (!cache) return error_set();
    result.cache = std::move(*cache);
  }
  if (o.replication_role) {
    PyResult<ReplicationRole> role = translate_role(*o.replication_role);
    if (!role) return error_set();
    out.replication_role = *role;
  }
  PyResult<std::optional<uint64_t>> segment =
      optional_non_negative(o.replication_segment_max_bytes, "replication_segment_max_bytes");
  if (!segment) return error_set();
  out.replication_segment_max_bytes = *segment;
  PyResult<std::optional<uint64_t>> entries =
      optional_non_negative(o.replication_retention_min_entries, "replication_retention_min_entries");
  if (!entries) return error_set();
  out.replication_retention_min_entries = *entries;
  PyResult<std::optional<uint64_t>> age =
      optional_non_negative(o.replication_retention_min_ms, "replication_retention_min_ms");
  if (!age) return error_set();
  out.replication_retention_min_ms = *age;
  return result;
}

PyResult<std::unique_ptr<Engine>> open_engine(std::string_view path, const std::optional<OpenOptions>& options) {
  // The empty path would become the hidden file ".morvid" of the current
  // folder.
  if (path.empty()) {
    return raise_db_error("Failed to open database: {}", DbError::make(DbError::Kind::InvalidPath, "the path is empty"));
  }
  // The path is checked and extended before the options are translated, so a bad path is reported
  // ahead of a bad option.
  PyResult<std::string> file = database_path(path);
  if (!file) return error_set();
  PyResult<EngineOptions> engine_options = translate_open_options(options.value_or(OpenOptions{}));
  if (!engine_options) return error_set();
  // The check runs on the final file name, the one the core will be asked to open.
  if (Status text = refuse_nul_in_path(*file); !text) return raise_db_error("Failed to open database: {}", text.error());
  Result<std::unique_ptr<Engine>> opened = morvid::open_engine(*file, std::move(*engine_options));
  if (!opened) return raise_db_error("Failed to open database: {}", opened.error());
  return std::move(*opened);
}

PyResult<PyRef> open_database(std::string_view path, std::optional<OpenOptions> options) {
  PyResult<std::unique_ptr<Engine>> engine = open_engine(path, options);
  if (!engine) return error_set();
  // The unique_ptr is moved into the new object, which then owns the engine.
  return database_from_engine(type_object<Database>(), std::move(*engine));
}

}  // namespace morvid::py
