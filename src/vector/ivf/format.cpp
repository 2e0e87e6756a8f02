/*
 * Converts an IvfIndexState to and from the byte layout described in format.h. serialize_ivf_index
 * first refuses counts that exceed max_count. It then sizes the whole buffer and fills it in
 * layout order, leaving the inverted lists to write_inverted_lists. deserialize_ivf_index walks a
 * VectorFormatReader through the same fields, checking that each length is present before reading
 * it. It hands the lists and the id-to-cluster map to read_inverted_lists.
 */
#include "vector/ivf/format.h"

#include <string>

#include "core/vectors/format_reader.h"
#include "vector/ivf/lists_format.h"

namespace morvid {

std::expected<Bytes, VectorFormatError> serialize_ivf_index(const IvfIndexState& index, uint64_t max_count) {
  if (auto ok = check_format_count("IVF centroid count", index.centroids.size(), max_count); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = check_format_count("IVF inverted list count", index.inverted_lists.size(), max_count); !ok) {
    return std::unexpected(ok.error());
  }
  for (const auto& [cluster, ids] : index.inverted_lists) {
    if (auto ok = check_format_count("IVF inverted list length", ids.size(), max_count); !ok) {
      return std::unexpected(ok.error());
    }
  }
  // For example, 12 centroid floats give 32 + 4 + 48 bytes before the list records.
  const uint64_t size =
      kIvfHeaderSize + 4 + 4 * static_cast<uint64_t>(index.centroids.size()) + inverted_lists_size(index.inverted_lists);

  // The buffer is zero-filled, so the reserved header bytes 17 and 19 to 31 are written as zero.
  Bytes out(size, 0);
  uint8_t* p = out.data();
  store_le<uint32_t>(p, kIvfMagic);
  store_le<uint32_t>(p + 4, static_cast<uint32_t>(index.n_clusters));
  store_le<uint32_t>(p + 8, static_cast<uint32_t>(index.dimensions));
  store_le<uint32_t>(p + 12, static_cast<uint32_t>(index.n_probe));
  p[16] = index.trained ? 1 : 0;
  p[18] = static_cast<uint8_t>(index.metric);
  p += kIvfHeaderSize;
  store_le<uint32_t>(p, static_cast<uint32_t>(index.centroids.size()));
  p += 4;
  for (float f : index.centroids) {
    store_le<float>(p, f);
    p += 4;
  }
  write_inverted_lists(p, index.inverted_lists);
  return out;
}

std::expected<IvfIndexState, VectorFormatError> deserialize_ivf_index(ByteSpan data) {
  VectorFormatReader r(data);
  if (!r.has(kIvfHeaderSize)) return std::unexpected(r.underflow("IVF header", kIvfHeaderSize));
  const uint32_t magic = r.at<uint32_t>(0);
  if (magic != kIvfMagic) return std::unexpected(VectorFormatError::invalid_magic(kIvfMagic, magic));
  // The metric code is checked before any other field is taken, so an unknown code fails the whole
  // read.
  const std::optional<DistanceMetric> metric = distance_metric_from_code(r.at<uint8_t>(18));
  if (!metric) return std::unexpected(VectorFormatError::invalid_metric(r.at<uint8_t>(18)));

  IvfIndexState index;
  index.n_clusters = r.at<uint32_t>(4);
  index.dimensions = r.at<uint32_t>(8);
  index.n_probe = r.at<uint32_t>(12);
  index.trained = r.at<uint8_t>(16) == 1;
  index.metric = *metric;
  index.training_vectors.reset();
  r.skip(kIvfHeaderSize);

  if (!r.has(4)) return std::unexpected(r.underflow("IVF centroid count", 4));
  const uint64_t floats = r.u32();
  // F comes from a u32, so 4 * F cannot overflow. The bytes are checked before the resize below,
  // so a large count cannot make the reader allocate more than the input holds.
  if (!r.has(4 * floats)) return std::unexpected(r.underflow("IVF centroids", 4 * floats));
  // With n_clusters 4 and dimensions 3, a trained index needs exactly 12 floats; an untrained one
  // keeps whatever count was written.
  if (index.trained && floats != index.n_clusters * index.dimensions) {
    return std::unexpected(VectorFormatError::invalid_field(
        "IVF centroids", "a trained index needs " + std::to_string(index.n_clusters) + " x " +
                             std::to_string(index.dimensions) + " floats, found " + std::to_string(floats)));
  }
  index.centroids.resize(floats);
  r.copy_words(index.centroids.data(), floats);

  if (auto ok = read_inverted_lists(r, "IVF", index.inverted_lists, index.cluster_of); !ok) return std::unexpected(ok.error());
  return index;
}

}  // namespace morvid
