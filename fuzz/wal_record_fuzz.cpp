// libFuzzer target: the log's frame parser and scan over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "log_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morvid::exercise_wal_frames(morvid::ByteSpan(data, size));
  return 0;
}
