/*
 * Registers ImportResult and ExportResult as plain count records. Their constructors, generated by
 * record_of, require every count because no argument has a default. Each repr prints all of the
 * record's counts.
 */
#include "bindings/types/transfer_results.h"

#include "bindings/class_builder.h"
#include "bindings/repr_text.h"

namespace morvid::py {
namespace {

std::string import_result_repr(const ImportResult& r) {
  return fill("ImportResult(node_count={}, edge_count={}, skipped={})", plain(r.node_count), plain(r.edge_count),
              plain(r.skipped));
}

std::string export_result_repr(const ExportResult& r) {
  return fill("ExportResult(node_count={}, edge_count={})", plain(r.node_count), plain(r.edge_count));
}

}  // namespace

template <>
ClassDef& class_def<ImportResult>() {
  using R = ImportResult;
  // The keyword order node_count, edge_count, skipped must match the order of the record_of
  // members, or the counts land in the wrong fields.
  static ClassDef& def =
      ClassBuilder<R>("ImportResult", "Import result information")
          .constructor<&record_of<&R::node_count, &R::edge_count, &R::skipped>>({"node_count", "edge_count", "skipped"})
          .field<&R::node_count>("node_count")
          .field<&R::edge_count>("edge_count")
          .field<&R::skipped>("skipped")
          .repr<&import_result_repr>()
          .done();
  return def;
}

template <>
ClassDef& class_def<ExportResult>() {
  using R = ExportResult;
  // Same as ImportResult but without skipped: two required counts, in member order.
  static ClassDef& def = ClassBuilder<R>("ExportResult", "Export result information")
                             .constructor<&record_of<&R::node_count, &R::edge_count>>({"node_count", "edge_count"})
                             .field<&R::node_count>("node_count")
                             .field<&R::edge_count>("edge_count")
                             .repr<&export_result_repr>()
                             .done();
  return def;
}

}  // namespace morvid::py
