/*
 * Removes segment files that a crash left behind after retention. The floor is the lowest id among
 * the active segment and every listed segment that holds frames. The directory walk then unlinks
 * each regular file whose name is exactly a segment's, whose id is below that floor and which the
 * manifest does not list. Only the first failure is reported, and the walk goes on after it. A
 * sidecar directory that does not exist counts as success.
 */
#include "replication/pruned_segments.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "replication/sidecar_files.h"

namespace morvid {
namespace {

// The id of a name that is exactly a segment's ("segment-{:020}.rlog").
std::optional<uint64_t> segment_id_of(const std::string& name) {
  constexpr std::string_view kPrefix = "segment-";
  constexpr std::string_view kSuffix = ".rlog";
  // A name of any other length than the zero-padded 20-digit form is rejected before parsing.
  if (name.size() != segment_file_name(0).size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  const char* first = name.data() + kPrefix.size();
  const char* last = name.data() + name.size() - kSuffix.size();
  uint64_t id = 0;
  const auto [end, ec] = std::from_chars(first, last, id);
  // Every character between prefix and suffix must be a digit, and the name must format back to
  // itself.
  if (ec != std::errc() || end != last || segment_file_name(id) != name) return std::nullopt;
  return id;
}

// An end of 0, or an end below the start (for example start 5, end 4), means the segment holds no
// frame.
bool holds_frames(const SegmentMeta& s) { return s.end_log_index != 0 && s.end_log_index >= s.start_log_index; }

}  // namespace

Status remove_pruned_segments(const std::string& sidecar, const ReplicationManifest& m) {
  std::set<uint64_t> listed;
  // With active segment 9 and listed segments 7 (frames) and 8 (empty), the floor is 7, so
  // unlisted files 0 to 6 are candidates.
  uint64_t floor_id = m.active_segment_id;
  for (const SegmentMeta& s : m.segments) {
    listed.insert(s.id);
    if (holds_frames(s)) floor_id = std::min(floor_id, s.id);
  }
  std::error_code ec;
  std::optional<DbError> first_error;
  // An iteration error ends the loop and is reported after it.
  for (std::filesystem::directory_iterator it(sidecar, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::optional<uint64_t> id = segment_id_of(name);
    if (!id || *id >= floor_id || listed.contains(*id)) continue;
    const std::string path = segment_path(sidecar, *id);
    struct stat st;
    // lstat does not follow a link, so a link to a segment stays; a file that has gone is skipped.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // ENOENT means the file is already gone, which is what removal wants.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && !first_error) {
      first_error = DbError::io(path + ": " + std::strerror(errno));
    }
  }
  // A missing sidecar means there are no leftovers, so that error is dropped.
  if (ec && ec != std::errc::no_such_file_or_directory && !first_error) {
    first_error = DbError::io(sidecar + ": " + ec.message());
  }
  if (first_error) return fail(std::move(*first_error));
  return {};
}

}  // namespace morvid
