// libFuzzer target: the IVF-PQ index's byte reader and everything an index
// read from bytes offers (statistics, writing back, repeated inserts,
// deletes, searches).
#include <cstddef>
#include <cstdint>

#include "vector_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morvid::exercise_ivf_pq_bytes(morvid::ByteSpan(data, size));
  return 0;
}
