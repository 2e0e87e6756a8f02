/*
 * Registers RuntimeProfile with both fields writable and no constructor, so instances come only
 * from code outside this class definition. The repr shows just the close-time checkpoint
 * threshold, in debug form, and omits the nested open options.
 */
#include "bindings/types/runtime_profile.h"

#include "bindings/class_builder.h"
#include "bindings/repr_text.h"

namespace morvid::py {
namespace {

std::string runtime_profile_repr(const RuntimeProfile& p) {
  return fill("RuntimeProfile(close_checkpoint_if_wal_usage_at_least={})",
              debug(p.close_checkpoint_if_wal_usage_at_least));
}

}  // namespace

template <>
ClassDef& class_def<RuntimeProfile>() {
  using P = RuntimeProfile;
  static ClassDef& def =
      ClassBuilder<P>("RuntimeProfile", "Runtime profile preset for open/close behavior.")
          .field<&P::open_options>("open_options", kWritable, "Open-time options for Database(path, options)")
          .field<&P::close_checkpoint_if_wal_usage_at_least>("close_checkpoint_if_wal_usage_at_least", kWritable,
                                                             "Optional close-time checkpoint threshold")
          .repr<&runtime_profile_repr>()
          .done();
  return def;
}

}  // namespace morvid::py
