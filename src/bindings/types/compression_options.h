// CompressionOptions: the settings of a section compression, every one
// optional. The class checks nothing; the consumer (open, optimize) applies
// defaults and refuses unknown type names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bindings/convert.h"
#include "bindings/instance.h"

namespace morvid::py {

struct CompressionOptions {
  std::optional<bool> enabled;
  std::optional<std::string> compression_type;  // "none", "zstd", "gzip", "deflate" (any case)
  std::optional<uint32_t> min_size;
  std::optional<int32_t> level;
};
MORVID_PY_CLASS(CompressionOptions);

inline PyResult<CompressionOptions> extract_compression_options(PyObject* obj, const char* name) {
  return extract_copy<CompressionOptions>(obj, name);
}

}  // namespace morvid::py
