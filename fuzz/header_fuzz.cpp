// libFuzzer target: the header page parser and check.
#include <cstddef>
#include <cstdint>

#include "storage_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morvid::exercise_header(morvid::ByteSpan(data, size));
  return 0;
}
