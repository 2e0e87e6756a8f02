/*
 * Writes and reads the two snapshot sections that hold the vector stores. Encoding serializes each
 * store into one concatenated blob and records its key, offset and length in an index. Loading
 * checks every index entry against the blob without decoding any store, which gives a lazy map of
 * entries. Stores are then decoded one at a time or all at once, and materializing moves one key
 * from the lazy map into the loaded map. The blob span passed to the later calls must be the same
 * one the entries were checked against.
 */
#include "core/vectors/store_sections.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/vectors/store_codec.h"

namespace morvid {
namespace {

// A 4-byte property key followed by two 8-byte fields, the offset and the length.
constexpr uint64_t kIndexEntrySize = 20;


std::string num(uint64_t v) { return std::to_string(v); }

// A missing section and a zero-length section are both treated as absent.
bool present(const SectionSpan& s) { return s.has_value() && !s->empty(); }

}  // namespace

Result<VectorStoreSections> encode_vector_store_sections(const VectorStoreMap& stores) {
  VectorStoreSections out;
  // With no stores, both sections stay empty, and the writer then writes neither.
  if (stores.empty()) return out;
  std::vector<uint32_t> keys;
  keys.reserve(stores.size());
  for (const auto& [key, store] : stores) keys.push_back(key);
  // Sorting fixes the index and blob order to ascending key, whatever order the map iterates in.
  std::sort(keys.begin(), keys.end());

  // The index is sized up front and filled in place; for 3 stores it is 4 + 20 × 3 = 64 bytes.
  out.index.resize(4 + kIndexEntrySize * keys.size());
  store_le<uint32_t>(out.index.data(), static_cast<uint32_t>(keys.size()));
  for (size_t i = 0; i < keys.size(); ++i) {
    // The offset is taken before serialization appends, so the length is how much the data grew.
    // For example, a first store of 100 bytes gets offset 0 and length 100, and the next store
    // starts at 100.
    const uint64_t offset = out.data.size();
    // On failure the partly built sections are dropped, and only the error is returned.
    if (auto ok = serialize_vector_store(stores.at(keys[i]), out.data); !ok) {
      return fail(DbError::Kind::Serialization,
                  "vector store for prop key " + num(keys[i]) + " cannot be saved: " + ok.error());
    }
    uint8_t* entry = out.index.data() + 4 + kIndexEntrySize * i;
    store_le<uint32_t>(entry, keys[i]);
    store_le<uint64_t>(entry + 4, offset);
    store_le<uint64_t>(entry + 12, out.data.size() - offset);
  }
  return out;
}

Result<LazyVectorStoreMap> load_vector_store_sections(SectionSpan index, SectionSpan blob) {
  LazyVectorStoreMap entries;
  if (!present(index)) return entries;
  if (!present(blob)) return invalid_snapshot("Vector store index present but vector store blob section is missing");
  const ByteSpan idx = *index;
  const uint64_t blob_size = blob->size();
  if (idx.size() < 4) return invalid_snapshot("Vector store index section too small");
  // The count is widened to 64 bits, so count × 20 + 4 cannot overflow even at the largest 32-bit
  // count.
  const uint64_t count = load_le<uint32_t>(idx.data());
  const uint64_t needed = count * kIndexEntrySize + 4;
  // Bytes beyond the needed length are accepted and ignored.
  if (idx.size() < needed) {
    return invalid_snapshot("Vector store index truncated: expected at least " + num(needed) + " bytes, found " +
                            num(idx.size()));
  }
  entries.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* p = idx.data() + 4 + kIndexEntrySize * i;
    const uint32_t key = load_le<uint32_t>(p);
    const uint64_t offset = load_le<uint64_t>(p + 4);
    const uint64_t length = load_le<uint64_t>(p + 12);
    uint64_t end = 0;
    // The sum is checked for wraparound before the bounds test, because a wrapped end would pass
    // it: an offset of 2^64−1 with length 2 wraps to 1.
    if (__builtin_add_overflow(offset, length, &end)) {
      return invalid_snapshot("Vector store entry " + num(i) + " overflow: offset=" + num(offset) + ", len=" + num(length));
    }
    if (end > blob_size) {
      return invalid_snapshot("Vector store entry " + num(i) + " out of bounds: " + num(offset) + ".." + num(end) +
                              " exceeds blob size " + num(blob_size));
    }
    // A repeated key fails the whole load instead of keeping either entry.
    if (!entries.emplace(key, VectorStoreEntry{offset, length}).second) {
      return invalid_snapshot("Duplicate vector store entry for prop key " + num(key));
    }
  }
  return entries;
}

Result<VectorManifest> deserialize_vector_store(SectionSpan blob, uint32_t prop_key, VectorStoreEntry entry) {
  if (!present(blob)) return invalid_snapshot("Vector store entry present but vector store blob section is missing");
  uint64_t end = 0;
  // The bounds are checked again here because any entry can be passed in, so the subspan below
  // always stays inside the blob.
  if (__builtin_add_overflow(entry.offset, entry.length, &end)) {
    return invalid_snapshot("Vector store entry overflow for prop key " + num(prop_key) + ": offset=" +
                            num(entry.offset) + ", len=" + num(entry.length));
  }
  if (end > blob->size()) {
    return invalid_snapshot("Vector store entry for prop key " + num(prop_key) + " out of bounds: " +
                            num(entry.offset) + ".." + num(end) + " exceeds blob size " + num(blob->size()));
  }
  // The casts to size_t are safe only because the end was just checked to be no more than the
  // blob's size.
  auto store = decode_vector_store(blob->subspan(static_cast<size_t>(entry.offset), static_cast<size_t>(entry.length)));
  if (!store) {
    return invalid_snapshot("Failed to deserialize vector store for prop key " + num(prop_key) + ": " +
                            store.error().message());
  }
  return std::move(*store);
}

Result<VectorStoreMap> deserialize_all_vector_stores(SectionSpan blob, const LazyVectorStoreMap& entries) {
  VectorStoreMap stores;
  stores.reserve(entries.size());
  for (const auto& [key, entry] : entries) {
    auto store = deserialize_vector_store(blob, key, entry);
    // The first failure ends the loop, and the stores decoded so far are discarded.
    if (!store) return fail(std::move(store).error());
    stores.emplace(key, std::move(*store));
  }
  return stores;
}

Status materialize_vector_store_entry(SectionSpan blob, VectorStoreMap& loaded, LazyVectorStoreMap& lazy,
                                      uint32_t prop_key) {
  auto it = lazy.find(prop_key);
  // A key that is not in the lazy map is success with nothing done.
  if (it == lazy.end()) return {};
  if (!loaded.contains(prop_key)) {
    // The entry leaves only once its store is decoded (see the header).
    auto store = deserialize_vector_store(blob, prop_key, it->second);
    if (!store) return fail(std::move(store).error());
    loaded.emplace(prop_key, std::move(*store));
  }
  // The iterator is still valid here because emplacing into `loaded` does not touch `lazy`.
  lazy.erase(it);  // a store loaded meanwhile is newer than the saved one
  return {};
}

}  // namespace morvid
