// Placeholder bodies until each operation is built.
#include "core/single_file/db.h"
#include "core/single_file/db_state.h"

namespace morvid {
namespace {
// Each fallible operation below that returns this fails with Kind Internal and the message "not
// built yet", so callers get an error Result or Status and nothing is thrown.
std::unexpected<DbError> not_built() { return fail(DbError::Kind::Internal, "not built yet"); }
}  // namespace

// Moves the shared state in; path, read_only and options read straight from it, so they need a
// non-null state.
SingleFileDB::SingleFileDB(std::shared_ptr<DbState> state) : state_(std::move(state)) {}
// The default destructor only drops this object's reference to the shared state; nothing here
// writes to the file.
SingleFileDB::~SingleFileDB() = default;
// Every open fails, so this path never produces a SingleFileDB.
Result<std::unique_ptr<SingleFileDB>> SingleFileDB::open(const std::string&, SingleFileOpenOptions) { return not_built(); }
// The unique_ptr parameter is destroyed on return, so the database is released even though
// Internal is reported.
Status SingleFileDB::close(std::unique_ptr<SingleFileDB>, std::optional<double>) { return not_built(); }
// Returns a reference into the state, valid only while that state lives.
const std::string& SingleFileDB::path() const { return state_->path; }
bool SingleFileDB::read_only() const { return state_->read_only(); }
const SingleFileOpenOptions& SingleFileDB::options() const { return state_->options; }
// Every begin fails, so no transaction ever opens.
Result<uint64_t> SingleFileDB::begin_tx(bool, bool) { return not_built(); }
Result<std::optional<CommitToken>> SingleFileDB::commit_tx() { return not_built(); }
Status SingleFileDB::rollback_tx() { return not_built(); }
// Always null, so has_transaction() is false on every thread.
TxHandle SingleFileDB::current_tx() const { return nullptr; }
// Each transactional write fails before touching the state, so nothing is logged or changed.
Result<uint64_t> SingleFileDB::tx_create_node(std::optional<std::string_view>) { return not_built(); }
Result<uint64_t> SingleFileDB::tx_create_node_with_id(uint64_t, std::optional<std::string_view>) { return not_built(); }
Status SingleFileDB::tx_delete_node(uint64_t) { return not_built(); }
Status SingleFileDB::tx_add_edge(uint64_t, uint32_t, uint64_t) { return not_built(); }
Status SingleFileDB::tx_delete_edge(uint64_t, uint32_t, uint64_t) { return not_built(); }
Status SingleFileDB::tx_set_node_prop(uint64_t, uint32_t, PropertyValue) { return not_built(); }
Status SingleFileDB::tx_delete_node_prop(uint64_t, uint32_t) { return not_built(); }
Status SingleFileDB::tx_set_edge_prop(uint64_t, uint32_t, uint64_t, uint32_t, PropertyValue) { return not_built(); }
Status SingleFileDB::tx_delete_edge_prop(uint64_t, uint32_t, uint64_t, uint32_t) { return not_built(); }
Status SingleFileDB::tx_add_node_label(uint64_t, uint32_t) { return not_built(); }
Status SingleFileDB::tx_remove_node_label(uint64_t, uint32_t) { return not_built(); }
// The batches fail even for an empty list.
Result<std::vector<uint64_t>> SingleFileDB::tx_create_nodes_batch(std::span<const std::optional<std::string>>) { return not_built(); }
Status SingleFileDB::tx_add_edges_batch(std::span<const EdgeKey>) { return not_built(); }
Status SingleFileDB::tx_add_edges_with_props_batch(std::span<const EdgeWithProps>) { return not_built(); }
// The failure is reported at stage Begin, as one that comes before any transaction starts, so the
// thread is left without a transaction.
std::expected<std::vector<uint64_t>, BulkFailure> SingleFileDB::batch_create_nodes(std::span<const BulkNodeInput>) {
  return std::unexpected(BulkFailure{BulkStage::Begin, DbError::make(DbError::Kind::Internal, "not built yet")});
}
// Node upserts report their failure at step Create.
UpsertResult<uint64_t> SingleFileDB::tx_upsert_node(std::string_view, std::optional<uint64_t>, std::span<const PropChange>) {
  return std::unexpected(UpsertFailure{UpsertStep::Create, DbError::make(DbError::Kind::Internal, "not built yet")});
}
UpsertResult<uint64_t> SingleFileDB::tx_upsert_node_by_id(uint64_t, std::span<const PropChange>) {
  return std::unexpected(UpsertFailure{UpsertStep::Create, DbError::make(DbError::Kind::Internal, "not built yet")});
}
// Step Edge, as the header requires for every failure of an edge upsert.
UpsertResult<bool> SingleFileDB::tx_upsert_edge(uint64_t, uint32_t, uint64_t, std::span<const PropChange>) {
  return std::unexpected(UpsertFailure{UpsertStep::Edge, DbError::make(DbError::Kind::Internal, "not built yet")});
}
// Reads answer as for an empty database: no node, no edge, no labels and no properties.
bool SingleFileDB::tx_node_exists(uint64_t) const { return false; }
bool SingleFileDB::tx_edge_exists(uint64_t, uint32_t, uint64_t) const { return false; }
std::vector<uint32_t> SingleFileDB::tx_get_node_labels(uint64_t) const { return {}; }
bool SingleFileDB::tx_node_has_label(uint64_t, uint32_t) const { return false; }
std::optional<PropertyValue> SingleFileDB::tx_get_node_prop(uint64_t, uint32_t) const { return std::nullopt; }
std::optional<PropertyValue> SingleFileDB::tx_get_edge_prop(uint64_t, uint32_t, uint64_t, uint32_t) const { return std::nullopt; }
// Name lookups find nothing.
std::optional<uint32_t> SingleFileDB::label_id_by_name(std::string_view) const { return std::nullopt; }
std::optional<uint32_t> SingleFileDB::etype_id_by_name(std::string_view) const { return std::nullopt; }
std::optional<uint32_t> SingleFileDB::propkey_id_by_name(std::string_view) const { return std::nullopt; }
std::optional<std::string> SingleFileDB::get_label_name(uint32_t) const { return std::nullopt; }
std::optional<std::string> SingleFileDB::get_etype_name(uint32_t) const { return std::nullopt; }
std::optional<std::string> SingleFileDB::get_propkey_name(uint32_t) const { return std::nullopt; }
// Every get_or_create fails, so no name ever gets an id.
Result<uint32_t> SingleFileDB::label_get_or_create(std::string_view) { return not_built(); }
Result<uint32_t> SingleFileDB::etype_get_or_create(std::string_view) { return not_built(); }
Result<uint32_t> SingleFileDB::propkey_get_or_create(std::string_view) { return not_built(); }
Result<uint32_t> SingleFileDB::tx_define_label(std::string_view) { return not_built(); }
// Every option set is refused with Internal.
Status validate_open_options(const SingleFileOpenOptions&) { return not_built(); }
// Appends the suffix to the setting's name, so "timeout" gives "timeout must be non-negative".
std::string non_negative_setting_message(const std::string& setting) { return setting + " must be non-negative"; }

}  // namespace morvid
