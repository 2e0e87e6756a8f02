/*
 * Registers the two maintenance option classes. Both constructors take every member as an optional
 * argument defaulting to None, and every field is writable after construction.
 */
#include "bindings/types/maintenance_options.h"

#include "bindings/class_builder.h"
#include "bindings/repr_text.h"

namespace morvid::py {
namespace {

// Both values go through debug, so an unset option prints differently from a set one.
std::string vacuum_options_repr(const VacuumOptions& o) {
  return fill("VacuumOptions(shrink_wal={}, min_wal_size={})", debug(o.shrink_wal), debug(o.min_wal_size));
}

// Shows only whether a compression record is held.
std::string optimize_options_repr(const SingleFileOptimizeOptions& o) {
  return fill("SingleFileOptimizeOptions(compression={})", plain(o.compression.has_value()));
}

}  // namespace

template <>
ClassDef& class_def<VacuumOptions>() {
  using V = VacuumOptions;
  // The two arguments map to shrink_wal and min_wal_size in that order, so positional calls follow
  // this list.
  static ClassDef& def =
      ClassBuilder<V>("VacuumOptions", "Options for vacuuming a single-file database")
          .constructor<&record_of<&V::shrink_wal, &V::min_wal_size>>({"shrink_wal=None", "min_wal_size=None"})
          .field<&V::shrink_wal>("shrink_wal", kWritable)
          .field<&V::min_wal_size>("min_wal_size", kWritable)
          .repr<&vacuum_options_repr>()
          .done();
  return def;
}

template <>
ClassDef& class_def<SingleFileOptimizeOptions>() {
  using O = SingleFileOptimizeOptions;
  // A single writable member, the optional CompressionOptions record.
  static ClassDef& def = ClassBuilder<O>("SingleFileOptimizeOptions", "Options for optimizing a single-file database")
                             .constructor<&record_of<&O::compression>>({"compression=None"})
                             .field<&O::compression>("compression", kWritable)
                             .repr<&optimize_options_repr>()
                             .done();
  return def;
}

}  // namespace morvid::py
