// libFuzzer target: the snapshot parse and every accessor, with and without
// the checksum pass (salvage mode reaches the accessors with any bytes).
#include <cstddef>
#include <cstdint>

#include "storage_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morvid::exercise_snapshot(morvid::ByteSpan(data, size));
  return 0;
}
