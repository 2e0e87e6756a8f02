// Checksums and hashes over stored bytes: CRC-32 (IEEE, reflected; the value
// zlib's crc32 gives) from libdeflate, whose carry-less multiply kernels keep
// the many short log records cheap (pieces checked apart are joined with
// zlib's crc32_combine), and XXH64 (seed 0) from libxxhash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace morvid {

uint32_t crc32(const void* data, size_t len);
// Continues a CRC-32 over another piece: crc32_update(crc32(a), b) == crc32(a + b).
uint32_t crc32_update(uint32_t crc, const void* data, size_t len);
inline uint32_t crc32(std::span<const uint8_t> data) { return crc32(data.data(), data.size()); }
// The CRC-32 of a + b from crc32(a), crc32(b) and b's length, so that pieces
// checked apart give the checksum of the whole.
uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t len_b);

uint64_t xxh64(const void* data, size_t len);
inline uint64_t xxh64(std::string_view s) { return xxh64(s.data(), s.size()); }

}  // namespace morvid
