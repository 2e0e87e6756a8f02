// libFuzzer target: the IVF index's byte reader and everything an index read
// from bytes offers (statistics, writing back, inserts, deletes, searches).
#include <cstddef>
#include <cstdint>

#include "vector_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morvid::exercise_ivf_bytes(morvid::ByteSpan(data, size));
  return 0;
}
