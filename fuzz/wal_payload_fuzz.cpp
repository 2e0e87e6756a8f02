// libFuzzer target: the log record payload decoders. The first byte picks
// the layout.
#include <cstddef>
#include <cstdint>

#include "log_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morvid::exercise_wal_payload(morvid::ByteSpan(data, size));
  return 0;
}
