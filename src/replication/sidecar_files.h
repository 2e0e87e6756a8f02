// Where a primary's sidecar lives and the small file facts the replication
// log keeps about it: segment names, file lengths and fingerprints, canonical
// paths for the process-wide registries, and the atomic rewrite of its JSON
// side files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/file.h"
#include "platform/replacing_file.h"
#include "util/error.h"

namespace morvid {

// "data/graph.morvid" -> "data/graph.morvid.replication"; a path without a
// file name gets "replication-sidecar" beside it.
std::string default_sidecar_path(const std::string& db_path);

// The canonical form when the file system can resolve the path, else the
// path unchanged.
std::string canonicalize_or_keep(const std::string& path);

// A relative path joined to the current directory, then canonicalised when
// possible; same_location compares two paths in that form.
std::string normalize_path(const std::string& path);
bool same_location(const std::string& a, const std::string& b);

// "segment-{:020}.rlog": names sort in id order.
std::string segment_file_name(uint64_t segment_id);
std::string segment_path(const std::string& sidecar, uint64_t segment_id);

// The file's length; 0 when it does not exist; any other failure is Io.
Result<uint64_t> segment_file_len(const std::string& path);

// A file as last seen: two fingerprints are equal when the lengths are equal
// and both times are absent or equal.
struct FileFingerprint {
  std::optional<int64_t> mtime_ns;  // absent for a time before the Unix epoch
  uint64_t size = 0;
  bool operator==(const FileFingerprint&) const = default;
};
Result<FileFingerprint> file_fingerprint(const std::string& path);

// Whether a side file exists: only "not found" means absent (a link that
// leads nowhere exists); every other failure to look is an Io error, so
// that a real file is never taken for a missing one.
Result<bool> side_file_exists(const std::string& path);

// Side files are opened only when regular, never through a link (what it
// leads to is no file of the sidecar's): a FIFO at the name would hold the
// reader until some writer came, a directory or a device has no such text.
// Every failure names the file: Io "{path}: {reason}", except that a
// missing file keeps the plain ENOENT error.
Result<File> open_side_file(const std::string& path);
// The whole text of a side file; absent only when nothing is at the name.
Result<std::optional<std::string>> read_side_file(const std::string& path);

// Replaces a side file as a ReplacingFile does, flushing the new file to
// stable storage before the rename, and the directory after it as
// `durability` asks: a file that is advice (replica progress) leaves a lost
// rename to the next write. A failure names the file: Io "{path}: {reason}".
Status replace_side_file(const std::string& path, std::span<const uint8_t> text,
                         Durability durability = Durability::File);

// A sidecar folder this open made, taken back after the open failed: the
// files a primary's open makes there (its lock, manifest and first segment,
// the replica progress file and its lock, and their temporary files) are
// removed, then the folder, unless something else stands in it. Failures
// are ignored: what stays is what a failed open left before.
void remove_made_sidecar(const std::string& sidecar);

// Log segments and "primary.lock" are opened as side files are, regular
// files only, except that a link at the name is refused too: they are
// written in place, and nothing is written or created where a link leads.
// For reading, a missing file keeps the plain ENOENT error; for writing, a
// missing file is created. Every other failure names the file: Io
// "{path}: {reason}".
Result<File> open_in_place_file(const std::string& path);
Result<File> open_in_place_file_for_writing(const std::string& path, Env* env = nullptr);
// Why a new file of the log is not made where something stands already.
inline constexpr const char* kTakenSegmentName =
    "something already stands at the name of the log's next segment, which is never taken over: move it away";
// A new such file, created exclusively (never through a link): anything at
// the name fails, naming it, and stays as it was.
Result<File> create_in_place_file(const std::string& path, Env* env = nullptr);

}  // namespace morvid
