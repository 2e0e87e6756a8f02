// libFuzzer target: the vector-store codec over arbitrary stored bytes.
#include <cstddef>
#include <cstdint>

#include "log_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morvid::exercise_vector_store(morvid::ByteSpan(data, size));
  return 0;
}
