/*
 * Registers CompressionOptions, whose four optional fields are each a constructor argument
 * defaulting to None and a writable attribute.
 */
#include "bindings/types/compression_options.h"

#include "bindings/class_builder.h"
#include "bindings/repr_text.h"

namespace morvid::py {
namespace {

std::string compression_options_repr(const CompressionOptions& o) {
  // min_size is left out of the repr, and compression_type appears under the label "type".
  return fill("CompressionOptions(enabled={}, type={}, level={})", debug(o.enabled), debug(o.compression_type),
              debug(o.level));
}

}  // namespace

template <>
ClassDef& class_def<CompressionOptions>() {
  using C = CompressionOptions;
  static ClassDef& def =
      ClassBuilder<C>("CompressionOptions", "Compression options for database optimization")
          .constructor<&record_of<&C::enabled, &C::compression_type, &C::min_size, &C::level>>(
              {"enabled=None", "compression_type=None", "min_size=None", "level=None"})
          .field<&C::enabled>("enabled", kWritable)
          .field<&C::compression_type>("compression_type", kWritable)
          .field<&C::min_size>("min_size", kWritable)
          .field<&C::level>("level", kWritable)
          .repr<&compression_options_repr>()
          .done();
  return def;
}

}  // namespace morvid::py
