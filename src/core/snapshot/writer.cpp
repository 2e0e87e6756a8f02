/*
 * Each entry point builds through one SnapshotBuilder; the streamed one gives the builder the
 * target, so its bytes go there and only the length and written sections come back. The in-memory
 * ones pull the input through in_memory_source, and write_snapshot flattens that image into one
 * buffer.
 */
#include "core/snapshot/writer.h"

#include "core/snapshot/builder.h"

namespace morvid {

Result<SnapshotImage> build_snapshot(const SnapshotMeta& meta, const SnapshotSource& source) {
  SnapshotBuilder builder(meta);
  return builder.build(source);
}

Result<StreamedSnapshot> stream_snapshot(const SnapshotMeta& meta, const SnapshotSource& source,
                                         const SnapshotTarget& target) {
  SnapshotBuilder builder(meta, &target);
  const SnapshotImage image = MORVID_TRY(builder.build(source));  // its bytes are in the target
  return StreamedSnapshot{image.size(), image.written()};
}

Result<SnapshotImage> build_snapshot(SnapshotInput input) {
  return build_snapshot(input, in_memory_source(input));
}

Result<Bytes> write_snapshot(SnapshotInput input) {
  const SnapshotImage image = MORVID_TRY(build_snapshot(std::move(input)));
  return image.to_bytes();
}

}  // namespace morvid
