// Argument and failure shapes of the compound writes (upserts, the bulk node
// load), shared by the core and the Python layer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/property_value.h"
#include "core/wal/payload.h"
#include "util/error.h"

namespace morvid {

// One property change of an upsert: a value to set, or absent to delete.
struct PropChange {
  uint32_t key = 0;
  std::optional<PropertyValue> value;
};

// Which step of an upsert failed, so the caller can name it
// ("Failed to create node: {}", "Failed to set prop: {}", ...).
enum class UpsertStep : uint8_t { Create, SetProp, DeleteProp, Edge };

struct UpsertFailure {
  UpsertStep step;
  DbError error;
};

template <typename T>
using UpsertResult = std::expected<T, UpsertFailure>;

// One node of batch_create_nodes: its key and its properties in order.
struct BulkNodeInput {
  std::string key;
  std::vector<PropEntry> props;
};

// The nodes of batch_create_nodes laid out flat: node i has the key keys[i]
// and the properties props[ends[i - 1], ends[i]) in order (from 0 for the
// first node). A column each instead of a property list per node: a large
// load costs a few allocations, not one per node.
struct BulkNodes {
  std::vector<std::string> keys;
  std::vector<PropEntry> props;
  std::vector<size_t> ends;

  size_t size() const { return keys.size(); }
  std::span<PropEntry> props_of(size_t i) {
    const size_t from = i == 0 ? 0 : ends[i - 1];
    return std::span<PropEntry>(props).subspan(from, ends[i] - from);
  }
  void add(std::string key, std::span<PropEntry> node_props) {
    keys.push_back(std::move(key));
    for (PropEntry& e : node_props) props.push_back(std::move(e));
    ends.push_back(props.size());
  }
};

// Where batch_create_nodes stopped: at its begin ("Failed to begin bulk: {}"),
// or later (the message alone; the transaction is ended either way).
enum class BulkStage : uint8_t { Begin, Write, Commit };

struct BulkFailure {
  BulkStage stage;
  DbError error;
};

}  // namespace morvid
