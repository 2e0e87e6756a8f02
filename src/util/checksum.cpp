#include "util/checksum.h"

#include <libdeflate.h>
#include <xxhash.h>
#include <zlib.h>

namespace morvid {

uint32_t crc32_update(uint32_t crc, const void* data, size_t len) {
  // libdeflate answers a null buffer with the initial value, not `crc`: an
  // empty vector's data() would restart the checksum.
  if (len == 0) return crc;
  return libdeflate_crc32(crc, data, len);
}

uint32_t crc32(const void* data, size_t len) { return crc32_update(0, data, len); }

uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t len_b) {
  return static_cast<uint32_t>(::crc32_combine(crc_a, crc_b, static_cast<z_off_t>(len_b)));
}

uint64_t xxh64(const void* data, size_t len) { return XXH64(data, len, 0); }

}  // namespace morvid
