/*
 * Registers four per-call option classes. Each constructor is generated by record_of from a list
 * of members, with every argument defaulting to None, and every field stays writable after
 * construction. The reprs print the settings in debug form, so unset ones stay visible as unset
 * rather than showing whatever default the consuming method applies later.
 */
#include "bindings/types/query_options.h"

#include "bindings/class_builder.h"
#include "bindings/repr_text.h"

namespace morvid::py {
namespace {

// Both settings are printed in debug form, so an unset limit or cursor shows as unset, not as a
// default number or string.
std::string pagination_options_repr(const PaginationOptions& o) {
  return fill("PaginationOptions(limit={}, cursor={})", debug(o.limit), debug(o.cursor));
}

std::string stream_options_repr(const StreamOptions& o) {
  return fill("StreamOptions(batch_size={})", debug(o.batch_size));
}

std::string import_options_repr(const ImportOptions& o) {
  return fill("ImportOptions(skip_existing={}, batch_size={})", debug(o.skip_existing), debug(o.batch_size));
}

// include_schema is not shown.
std::string export_options_repr(const ExportOptions& o) {
  // Three of the four settings are printed in declaration order.
  return fill("ExportOptions(include_nodes={}, include_edges={}, pretty={})", debug(o.include_nodes),
              debug(o.include_edges), debug(o.pretty));
}

}  // namespace

template <>
ClassDef& class_def<PaginationOptions>() {
  using O = PaginationOptions;
  // record_of assigns the arguments to the members in the order listed, and that order must match
  // the keyword list. Reordering one list without the other would put limit into cursor and cursor
  // into limit.
  static ClassDef& def = ClassBuilder<O>("PaginationOptions", "Options for cursor-based pagination")
                             .constructor<&record_of<&O::limit, &O::cursor>>({"limit=None", "cursor=None"})
                             .field<&O::limit>("limit", kWritable)
                             .field<&O::cursor>("cursor", kWritable)
                             .repr<&pagination_options_repr>()
                             .done();
  return def;
}

template <>
ClassDef& class_def<StreamOptions>() {
  using O = StreamOptions;
  // The single setting is optional, so StreamOptions() leaves batch_size unset for the streaming
  // method to default.
  static ClassDef& def = ClassBuilder<O>("StreamOptions", "Options for streaming node/edge batches")
                             .constructor<&record_of<&O::batch_size>>({"batch_size=None"})
                             .field<&O::batch_size>("batch_size", kWritable)
                             .repr<&stream_options_repr>()
                             .done();
  return def;
}

template <>
ClassDef& class_def<ImportOptions>() {
  using O = ImportOptions;
  // The member order (skip_existing, then batch_size) matches the keyword order; positional calls
  // depend on it.
  static ClassDef& def =
      ClassBuilder<O>("ImportOptions", "Options for importing into a database")
          .constructor<&record_of<&O::skip_existing, &O::batch_size>>({"skip_existing=None", "batch_size=None"})
          .field<&O::skip_existing>("skip_existing", kWritable)
          .field<&O::batch_size>("batch_size", kWritable)
          .repr<&import_options_repr>()
          .done();
  return def;
}

template <>
ClassDef& class_def<ExportOptions>() {
  using O = ExportOptions;
  // include_schema can be set both in the constructor and as an attribute, even though the repr
  // leaves it out.
  static ClassDef& def =
      ClassBuilder<O>("ExportOptions", "Options for exporting a database")
          .constructor<&record_of<&O::include_nodes, &O::include_edges, &O::include_schema, &O::pretty>>(
              {"include_nodes=None", "include_edges=None", "include_schema=None", "pretty=None"})
          .field<&O::include_nodes>("include_nodes", kWritable)
          .field<&O::include_edges>("include_edges", kWritable)
          .field<&O::include_schema>("include_schema", kWritable)
          .field<&O::pretty>("pretty", kWritable)
          .repr<&export_options_repr>()
          .done();
  return def;
}

}  // namespace morvid::py
