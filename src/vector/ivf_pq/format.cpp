/*
 * Writes and reads the IVF-PQ byte form. serialize_ivf_pq_index first checks every count against
 * max_count and sums the exact output size. It then fills one zeroed buffer front to back, section
 * by section, with the coded lists supplying lists, codes and zero ids. deserialize_ivf_pq_index
 * walks a VectorFormatReader over the same sections in the same order, checking each length before
 * reading, and collects lists and codes as plain maps. Only then does it hand them to
 * CodedLists::from_parts; the trained-size checks and the listing scales come last, once every
 * field is set.
 */
#include "vector/ivf_pq/format.h"

#include <string>

#include "core/vectors/format_reader.h"
#include "vector/ivf/lists_format.h"

namespace morvid {
namespace {

// Builds numbered field names, such as "IVF-PQ PQ code 3 header", for error texts.
std::string numbered(const char* before, uint64_t n, const char* after) {
  return before + std::to_string(n) + after;
}

}  // namespace

std::expected<Bytes, VectorFormatError> serialize_ivf_pq_index(const IvfPqIndexState& index, uint64_t max_count) {
  // The fixed part of the size: header, centroid count and floats, the lists, the codebook count,
  // the code count and the one-byte distances flag. Variable sections are added below as they are
  // checked.
  uint64_t size = kIvfPqHeaderSize + 4 + 4 * uint64_t{index.centroids.size()} +
                  inverted_lists_size(index.lists.lists()) + 4 + 4 + 1;
  // Every count is checked before any byte is written, so a failing count returns an error without
  // a partial buffer.
  auto check = [&](const char* field, uint64_t count) { return check_format_count(field, count, max_count); };
  if (auto ok = check("IVF-PQ centroid count", index.centroids.size()); !ok) return std::unexpected(ok.error());
  if (auto ok = check("IVF-PQ inverted list count", index.lists.lists().size()); !ok) return std::unexpected(ok.error());
  for (const auto& [cluster, list] : index.lists.lists()) {
    if (auto ok = check("IVF-PQ inverted list length", list.ids.size()); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = check("IVF-PQ PQ subspace count", index.codebooks.size()); !ok) return std::unexpected(ok.error());
  for (const std::vector<float>& book : index.codebooks) {
    if (auto ok = check("IVF-PQ PQ subspace centroid count", book.size()); !ok) return std::unexpected(ok.error());
    size += 4 + 4 * uint64_t{book.size()};
  }
  const uint64_t codes = index.lists.code_count();
  if (auto ok = check("IVF-PQ PQ codes count", codes); !ok) return std::unexpected(ok.error());
  // Each code costs 12 header bytes (u64 id, u32 length) plus its bytes; with code_size 8, 100
  // codes add 2000 bytes.
  size += codes * (12 + uint64_t{index.lists.code_size()});
  if (index.centroid_distances) {
    if (auto ok = check("IVF-PQ centroid distances count", index.centroid_distances->size()); !ok) {
      return std::unexpected(ok.error());
    }
    size += 4 + 4 * uint64_t{index.centroid_distances->size()};
  }
  // zero_ids is taken once so that the size added here and the section written at the end list the
  // same ids.
  const std::vector<uint64_t> zero = index.lists.zero_ids();
  if (!zero.empty()) size += 8 + 8 * uint64_t{zero.size()};  // at most the codes' count

  // The buffer starts zeroed, so the reserved header bytes, which nothing writes, come out as
  // zeros.
  Bytes out(size, 0);
  uint8_t* p = out.data();
  // Values are narrowed to 32 bits; the checks above keep every count within max_count, which
  // defaults to the 32-bit range.
  auto u32 = [&](uint64_t v) {
    store_le<uint32_t>(p, static_cast<uint32_t>(v));
    p += 4;
  };
  auto floats = [&](const std::vector<float>& values) {
    u32(values.size());
    for (float f : values) {
      store_le<float>(p, f);
      p += 4;
    }
  };
  u32(kIvfPqMagic);
  // The magic plus these six values fill bytes 0 to 27, so the three flag bytes below land at 28,
  // 29 and 30.
  for (uint64_t v : {index.dimensions, index.n_clusters, index.n_probe, index.num_subspaces, index.num_centroids,
                     index.max_iterations}) {
    u32(v);
  }
  p[0] = static_cast<uint8_t>(index.metric);
  p[1] = index.trained ? 1 : 0;
  p[2] = index.use_residuals ? 1 : 0;
  // Skips the reserved bytes to where the first section begins.
  p = out.data() + kIvfPqHeaderSize;
  floats(index.centroids);
  // write_inverted_lists returns the position just past what it wrote.
  p = write_inverted_lists(p, index.lists.lists());
  u32(index.codebooks.size());
  for (const std::vector<float>& book : index.codebooks) floats(book);
  // code_count matches the number of entries for_each_code visits, so the count and the entries
  // agree.
  u32(codes);
  index.lists.for_each_code([&](uint64_t id, std::span<const uint8_t> code) {
    store_le<uint64_t>(p, id);
    p += 8;
    u32(code.size());
    std::copy(code.begin(), code.end(), p);
    p += code.size();
  });
  *p++ = index.centroid_distances ? 1 : 0;
  if (index.centroid_distances) floats(*index.centroid_distances);
  if (!zero.empty()) {
    u32(kIvfPqZeroVectorsMarker);
    u32(zero.size());
    for (uint64_t id : zero) {
      store_le<uint64_t>(p, id);
      p += 8;
    }
  }
  return out;
}

std::expected<IvfPqIndexState, VectorFormatError> deserialize_ivf_pq_index(ByteSpan data) {
  VectorFormatReader r(data);
  // The whole fixed header must be present before any field is read by offset.
  if (!r.has(kIvfPqHeaderSize)) return std::unexpected(r.underflow("IVF-PQ header", kIvfPqHeaderSize));
  const uint32_t magic = r.at<uint32_t>(0);
  if (magic != kIvfPqMagic) return std::unexpected(VectorFormatError::invalid_magic(kIvfPqMagic, magic));
  // An unknown metric code is refused before anything else is built.
  const std::optional<DistanceMetric> metric = distance_metric_from_code(r.at<uint8_t>(28));
  if (!metric) return std::unexpected(VectorFormatError::invalid_metric(r.at<uint8_t>(28)));

  IvfPqIndexState index;
  index.dimensions = r.at<uint32_t>(4);
  index.n_clusters = r.at<uint32_t>(8);
  index.n_probe = r.at<uint32_t>(12);
  index.num_subspaces = r.at<uint32_t>(16);
  index.num_centroids = r.at<uint32_t>(20);
  index.max_iterations = r.at<uint32_t>(24);
  index.metric = *metric;
  // Any byte other than 1 reads as false.
  index.trained = r.at<uint8_t>(29) == 1;
  index.use_residuals = r.at<uint8_t>(30) == 1;
  // A read index carries no training rows.
  index.training_vectors.reset();
  // The sizes the constructor would refuse (a num_subspaces that does not
  // divide dimensions among them) are refused before any section is read.
  if (auto ok = IvfPqIndexState::check_sizes(index.dimensions, index.num_subspaces, index.num_centroids,
                                             index.trained ? index.n_clusters : 0);
      !ok) {
    // The divisibility failure keeps its own constructor text; every other size failure is
    // reported as an invalid configuration field.
    if (ok.error().kind == IvfPqError::Kind::DimensionsNotDivisible) {
      return std::unexpected(
          VectorFormatError::buffer_underflow("IVF-PQ index construction: " + ok.error().message(), 0, 0, 0));
    }
    return std::unexpected(VectorFormatError::invalid_field("IVF-PQ configuration", ok.error().message()));
  }
  // Reached only after check_sizes has ruled out zero subspaces and a remainder.
  index.subspace_dim = index.dimensions / index.num_subspaces;
  r.skip(kIvfPqHeaderSize);

  // Checks the count's 4 bytes and then 4 * count bytes before resizing, so a large count in a
  // short buffer fails without allocating; the count is at most 32 bits, so 4 * count fits in 64.
  auto read_floats = [&](const std::string& count_field, const std::string& values_field,
                         std::vector<float>& out) -> std::expected<void, VectorFormatError> {
    if (!r.has(4)) return std::unexpected(r.underflow(count_field, 4));
    const uint64_t count = r.u32();
    if (!r.has(4 * count)) return std::unexpected(r.underflow(values_field, 4 * count));
    out.resize(count);
    r.copy_words(out.data(), count);
    return {};
  };

  if (auto ok = read_floats("IVF-PQ centroid count", "IVF-PQ IVF centroids", index.centroids); !ok) {
    return std::unexpected(ok.error());
  }
  InvertedLists lists;
  ListedClusters listed;
  // Lists are read into plain maps; CodedLists is built only once the codes are read as well.
  if (auto ok = read_inverted_lists(r, "IVF-PQ", lists, listed); !ok) return std::unexpected(ok.error());

  if (!r.has(4)) return std::unexpected(r.underflow("IVF-PQ PQ subspace count", 4));
  const uint32_t books = r.u32();
  // Example: 256 centroids and 16-dimensional subspaces give 4096 floats per book.
  const uint64_t book_floats = index.num_centroids * index.subspace_dim;
  // The book count must equal num_subspaces exactly, before any book is read.
  if (books != index.num_subspaces) {
    return std::unexpected(VectorFormatError::invalid_field(
        "IVF-PQ codebooks", std::to_string(books) + " codebooks for " + std::to_string(index.num_subspaces) +
                                " subspaces"));
  }
  for (uint32_t s = 0; s < books; ++s) {
    std::vector<float> book;
    if (auto ok = read_floats(numbered("IVF-PQ PQ subspace ", s, " centroid count"),
                              numbered("IVF-PQ PQ subspace ", s, " centroids"), book);
        !ok) {
      return std::unexpected(ok.error());
    }
    if (book.size() != book_floats) {
      return std::unexpected(VectorFormatError::invalid_field(
          numbered("IVF-PQ PQ subspace ", s, " centroids"),
          std::to_string(book.size()) + " floats, expected " + std::to_string(book_floats)));
    }
    index.codebooks.push_back(std::move(book));
  }

  // Runs only once every book has been read and size-checked.
  index.refresh_codebook_layout();

  if (!r.has(4)) return std::unexpected(r.underflow("IVF-PQ PQ codes count", 4));
  const uint32_t code_count = r.u32();
  PqCodes codes;
  for (uint32_t n = 0; n < code_count; ++n) {
    if (!r.has(12)) return std::unexpected(r.underflow(numbered("IVF-PQ PQ code ", n, " header"), 12));
    const uint64_t id = r.u64();
    const uint64_t length = r.u32();
    // The stated length is checked against the remaining bytes before it is compared with
    // num_subspaces.
    if (!r.has(length)) return std::unexpected(r.underflow(numbered("IVF-PQ PQ code ", n, " data"), length));
    // The lists keep exactly one byte per subspace for every code.
    if (length != index.num_subspaces) {
      return std::unexpected(VectorFormatError::invalid_field(
          numbered("IVF-PQ PQ code ", n, " data"),
          std::to_string(length) + " bytes for " + std::to_string(index.num_subspaces) + " subspaces"));
    }
    std::vector<uint8_t> code(length);
    for (uint8_t& b : code) {
      b = r.u8();
      // A byte past the codebook would read past a distance table.
      if (b >= index.num_centroids) {
        return std::unexpected(VectorFormatError::invalid_field(
            numbered("IVF-PQ PQ code ", n, " data"),
            "codeword " + std::to_string(b) + " of " + std::to_string(index.num_centroids)));
      }
    }
    // A repeated id replaces its earlier code.
    codes[id] = std::move(code);
  }

  if (!r.has(1)) return std::unexpected(r.underflow("IVF-PQ centroid distances flag", 1));
  // Any flag byte other than 1 means no table follows.
  if (r.u8() == 1) {
    std::vector<float> table;
    if (auto ok = read_floats("IVF-PQ centroid distances count", "IVF-PQ centroid distances", table); !ok) {
      return std::unexpected(ok.error());
    }
    index.centroid_distances = std::move(table);
  }
  // Trailing bytes that are not a whole zero-vector section are ignored, as
  // any trailing bytes always were.
  std::vector<uint64_t> zero;
  // The marker and count are only peeked; the section is consumed only when its count is at most
  // the codes read and all its ids are present. Otherwise the bytes stay unread and the index gets
  // no zero ids.
  if (r.has(8) && r.at<uint32_t>(r.position()) == kIvfPqZeroVectorsMarker) {
    const uint64_t count = r.at<uint32_t>(r.position() + 4);
    if (count <= code_count && r.has(8 + 8 * count)) {
      r.skip(8);
      zero.resize(count);
      for (uint64_t& id : zero) id = r.u64();
    }
  }
  // The code size is num_subspaces, matching the one byte per subspace checked above; from_parts
  // keeps only zero ids that have a code.
  index.lists = CodedLists::from_parts(index.num_subspaces, lists, codes, zero);

  if (index.trained) {
    // Example: a trained index with 4 clusters of 8 dimensions needs exactly 32 centroid floats.
    if (index.centroids.size() != index.n_clusters * index.dimensions) {
      return std::unexpected(VectorFormatError::invalid_field(
          "IVF-PQ IVF centroids", "a trained index needs " + std::to_string(index.n_clusters) + " x " +
                                      std::to_string(index.dimensions) + " floats, found " +
                                      std::to_string(index.centroids.size())));
    }
    // The distance table must hold one float per ordered pair of clusters, n_clusters squared.
    if (index.centroid_distances && index.centroid_distances->size() != index.n_clusters * index.n_clusters) {
      return std::unexpected(VectorFormatError::invalid_field(
          "IVF-PQ centroid distances", "a trained index needs " + std::to_string(index.n_clusters) + " x " +
                                           std::to_string(index.n_clusters) + " floats, found " +
                                           std::to_string(index.centroid_distances->size())));
    }
  }
  // Scales are computed last because they read the centroids and codebooks set above.
  index.refresh_listing_scales();
  return index;
}

}  // namespace morvid
