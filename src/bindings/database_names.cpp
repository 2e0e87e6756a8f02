/*
 * Binds the three name dictionaries and the node labels to the core, each call under with_core.
 * The three get-or-create methods share one helper that raises the core's message bare. Lookups by
 * name or id return an empty optional for an unknown entry. The label writes raise with kAddLabel
 * or their own prefix. add_node_label_by_name runs a visibility check, a name get-or-create and
 * the write, in that order.
 */
#include "bindings/database_names.h"

namespace morvid::py::methods {
namespace {

// Shared by both add-label methods, so a failed check, a failed name creation and a failed write
// all carry the same prefix.
constexpr const char kAddLabel[] = "Failed to add label: {}";

// A get-or-create logs a new name before handing out its id, so it can fail
// (a full log area); the error is raised with its message alone.
template <class Create>
PyResult<uint32_t> get_or_create(const Database& db, Create create) {
  // The "{}" format puts the core's error text into the message with nothing around it.
  return with_core(db, [&](SingleFileDB& core) { return db_result(create(core), "{}"); });
}

}  // namespace

PyResult<uint32_t> get_or_create_label(const Database& db, std::string_view name) {
  return get_or_create(db, [&](SingleFileDB& core) { return core.label_get_or_create(name); });
}

PyResult<std::optional<uint32_t>> get_label_id(const Database& db, std::string_view name) {
  return with_core(db, [&](SingleFileDB& core) -> PyResult<std::optional<uint32_t>> {
    return core.label_id_by_name(name);
  });
}

PyResult<std::optional<std::string>> get_label_name(const Database& db, uint32_t id) {
  return with_core(db, [&](SingleFileDB& core) -> PyResult<std::optional<std::string>> {
    return core.get_label_name(id);
  });
}

PyResult<uint32_t> get_or_create_etype(const Database& db, std::string_view name) {
  return get_or_create(db, [&](SingleFileDB& core) { return core.etype_get_or_create(name); });
}

PyResult<std::optional<uint32_t>> get_etype_id(const Database& db, std::string_view name) {
  return with_core(db, [&](SingleFileDB& core) -> PyResult<std::optional<uint32_t>> {
    return core.etype_id_by_name(name);
  });
}

PyResult<std::optional<std::string>> get_etype_name(const Database& db, uint32_t id) {
  return with_core(db, [&](SingleFileDB& core) -> PyResult<std::optional<std::string>> {
    return core.get_etype_name(id);
  });
}

PyResult<uint32_t> get_or_create_propkey(const Database& db, std::string_view name) {
  return get_or_create(db, [&](SingleFileDB& core) { return core.propkey_get_or_create(name); });
}

PyResult<std::optional<uint32_t>> get_propkey_id(const Database& db, std::string_view name) {
  return with_core(db, [&](SingleFileDB& core) -> PyResult<std::optional<uint32_t>> {
    return core.propkey_id_by_name(name);
  });
}

PyResult<std::optional<std::string>> get_propkey_name(const Database& db, uint32_t id) {
  return with_core(db, [&](SingleFileDB& core) -> PyResult<std::optional<std::string>> {
    return core.get_propkey_name(id);
  });
}

PyResult<uint32_t> define_label(const Database& db, std::string_view name) {
  return with_core(db, [&](SingleFileDB& core) {
    // Unlike get_or_create_label, this goes through the core's tx_define_label and raises with its
    // own prefix rather than the bare core message.
    return db_result(core.tx_define_label(name), "Failed to define label: {}");
  });
}

PyStatus add_node_label(const Database& db, NodeId node_id, uint32_t label_id) {
  return with_core(db, [&](SingleFileDB& core) {
    // This uses the checked write. The by-name variant checks visibility itself and then calls the
    // unchecked tx_add_node_label.
    return db_result(core.tx_add_node_label_checked(static_cast<uint64_t>(node_id), label_id), kAddLabel);
  });
}

PyStatus add_node_label_by_name(const Database& db, NodeId node_id, std::string_view label_name) {
  return with_core(db, [&](SingleFileDB& core) -> PyStatus {
    // A node the transaction does not see is refused before the label name
    // is made; otherwise the name is created (and kept) even when the write
    // then fails.
    if (Status seen = core.tx_check_node_seen(static_cast<uint64_t>(node_id)); !seen) {
      return raise_db_error(kAddLabel, seen.error());
    }
    Result<uint32_t> label = core.label_get_or_create(label_name);
    if (!label) return raise_db_error(kAddLabel, label.error());
    // The id is the one created or found a step earlier, and the check, the creation and the write
    // all run in this one with_core call.
    return db_result(core.tx_add_node_label(static_cast<uint64_t>(node_id), *label), kAddLabel);
  });
}

PyStatus remove_node_label(const Database& db, NodeId node_id, uint32_t label_id) {
  return with_core(db, [&](SingleFileDB& core) {
    return db_result(core.tx_remove_node_label(static_cast<uint64_t>(node_id), label_id),
                     "Failed to remove label: {}");
  });
}

PyResult<bool> node_has_label(const Database& db, NodeId node_id, uint32_t label_id) {
  return with_core(db, [&](SingleFileDB& core) -> PyResult<bool> {
    return core.tx_node_has_label(static_cast<uint64_t>(node_id), label_id);
  });
}

PyResult<std::vector<uint32_t>> get_node_labels(const Database& db, NodeId node_id) {
  return with_core(db, [&](SingleFileDB& core) -> PyResult<std::vector<uint32_t>> {
    return core.tx_get_node_labels(static_cast<uint64_t>(node_id));
  });
}

}  // namespace morvid::py::methods
