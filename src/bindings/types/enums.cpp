/*
 * Exposes SyncMode and SnapshotParseMode to Python as classes whose values come from static
 * factory methods, each returning a record that holds one of the code constants. No constructor is
 * registered here, and each repr prints the name of a factory call.
 */
#include "bindings/types/enums.h"

#include <string>

#include "bindings/class_builder.h"

namespace morvid::py {
namespace {

// Each factory brace-initialises the single code member with its constant.
SyncMode sync_full() { return {SyncMode::kFull}; }
SyncMode sync_normal() { return {SyncMode::kNormal}; }
SyncMode sync_off() { return {SyncMode::kOff}; }

std::string sync_mode_repr(const SyncMode& mode) {
  // Any code other than kFull and kNormal falls to default, so kOff and any out-of-range code both
  // print SyncMode.off().
  switch (mode.code) {
    case SyncMode::kFull: return "SyncMode.full()";
    case SyncMode::kNormal: return "SyncMode.normal()";
    default: return "SyncMode.off()";
  }
}

SnapshotParseMode parse_strict() { return {SnapshotParseMode::kStrict}; }
SnapshotParseMode parse_salvage() { return {SnapshotParseMode::kSalvage}; }

std::string snapshot_parse_mode_repr(const SnapshotParseMode& mode) {
  // Only kSalvage prints salvage; kStrict and every other code print strict.
  return mode.code == SnapshotParseMode::kSalvage ? "SnapshotParseMode.salvage()" : "SnapshotParseMode.strict()";
}

}  // namespace

template <>
ClassDef& class_def<SyncMode>() {
  // Built once on the first call. The docstrings describe durability behaviour that this class
  // does not enforce, since it only carries the code.
  static ClassDef& def =
      ClassBuilder<SyncMode>("SyncMode",
                             "Synchronization mode for WAL writes\n"
                             "\n"
                             "Controls the durability vs performance trade-off for commits.\n"
                             "- \"full\": Fsync on every commit (durable to OS, slowest)\n"
                             "- \"normal\": Fsync only on checkpoint (~1000x faster, safe from app crash)\n"
                             "- \"off\": No fsync (fastest, data may be lost on any crash)")
          .static_method<&sync_full>("full", {}, "Full durability: fsync on every commit")
          .static_method<&sync_normal>("normal", {},
                                       "Normal: fsync on checkpoint only (~1000x faster)\n"
                                       "Safe from application crashes, but not OS crashes.")
          .static_method<&sync_off>("off", {}, "No fsync (fastest, for testing only)")
          .repr<&sync_mode_repr>()
          .done();
  return def;
}

template <>
ClassDef& class_def<SnapshotParseMode>() {
  // Same pattern with two factories: strict and salvage each return a fresh record holding their
  // code.
  static ClassDef& def =
      ClassBuilder<SnapshotParseMode>("SnapshotParseMode",
                                      "Snapshot parse behavior for single-file databases\n"
                                      "\n"
                                      "- \"strict\": Fail open if snapshot parsing fails\n"
                                      "- \"salvage\": Ignore snapshot parse errors and recover from WAL only")
          .static_method<&parse_strict>("strict", {}, "Strict: snapshot parse errors are fatal")
          .static_method<&parse_salvage>("salvage", {},
                                         "Salvage: ignore snapshot parse errors and recover from WAL only")
          .repr<&snapshot_parse_mode_repr>()
          .done();
  return def;
}

}  // namespace morvid::py
