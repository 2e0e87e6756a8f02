// libFuzzer target: the vector-store manifest JSON reader, for each use, and
// the table of stored rows a search prepares from it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vector_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morvid::exercise_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
