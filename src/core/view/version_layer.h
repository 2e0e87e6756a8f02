// How multi-version concurrency control plugs into a view: the version chains
// of one reader, seen as a layer between the transaction's own delta and the
// shared delta. The shared delta and the snapshot always hold the newest
// committed state, and every chain ends in that state, so a chain only
// matters to a reader who sees an older version of its item; the view rules
// (core/view/graph_view.h) consult the layer through the verdicts below and
// tell it every read key a query touched, for the reader's read set.
//
// The view layer defines this interface and MVCC implements it
// (core/mvcc/read_context.h); a view without MVCC has no version layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/edge_key.h"
#include "core/property_value.h"

namespace morvid {

// What a node or edge chain says to one reader.
enum class ChainVerdict : uint8_t {
  None = 0,     // no chain: ask the shared delta and the snapshot
  Present = 1,  // the visible version says the node lives / the edge is added
  Absent = 2,   // no visible version, or it records a deletion
};

// Overlays are ascending by key; a null value (or false) removes.
using PropVersions = std::vector<std::pair<uint32_t, SharedValue>>;
using LabelVersions = std::vector<std::pair<uint32_t, bool>>;

// Who reads, and at which stamp. A transaction (txid, its start stamp) sees
// the same committed state in every view it makes, whatever is committed or
// checkpointed meanwhile; a reader without one (txid 0) reads at the read
// clock, and two such views share a stamp only while no commit is published
// between them.
struct ReaderStamp {
  uint64_t txid = 0;
  uint64_t stamp = 0;
};

class VersionLayer {
 public:
  virtual ReaderStamp reader_stamp() const = 0;

  // ---- what the reader sees ----
  virtual ChainVerdict node(uint64_t n) const = 0;
  virtual ChainVerdict edge(uint64_t s, uint32_t t, uint64_t d) const = 0;
  // Whether the older version the reader sees (node() or edge() Present) is
  // a later life of the item than the snapshot's record of it (it was deleted
  // and created or added again in between): nothing of that record belongs
  // to the version (a node's key, labels, properties and edges; an edge's
  // properties).
  virtual bool node_reborn(uint64_t n) const = 0;
  virtual bool edge_reborn(const EdgeKey& e) const = 0;
  // Whether the version of n the reader sees, newest included, records its
  // deletion (or the reader sees none): n is gone with its labels.
  virtual bool node_gone(uint64_t n) const = 0;
  // The key of the older version of n the reader sees (node() Present).
  virtual std::optional<std::string> node_key(uint64_t n) const = 0;
  // Every property or label of an item whose chain shows the reader a
  // version. The point forms: outer none = no chain or no visible version.
  virtual PropVersions node_props(uint64_t n) const = 0;
  virtual LabelVersions node_labels(uint64_t n) const = 0;
  virtual PropVersions edge_props(const EdgeKey& e) const = 0;
  virtual std::optional<SharedValue> node_prop(uint64_t n, uint32_t propkey) const = 0;
  virtual std::optional<bool> node_label(uint64_t n, uint32_t label) const = 0;
  virtual std::optional<SharedValue> edge_prop(const EdgeKey& e, uint32_t propkey) const = 0;
  // Items that hold a chain (candidates for what only the chains still show).
  virtual std::vector<uint64_t> nodes_with_chains() const = 0;
  virtual std::vector<EdgeKey> edges_with_chains() const = 0;
  virtual std::vector<EdgeKey> edge_chains_from(uint64_t src) const = 0;
  virtual std::vector<EdgeKey> edge_chains_to(uint64_t dst) const = 0;

  // ---- what the reader read (its read set) ----
  virtual void note_node(uint64_t n) const = 0;
  virtual void note_edge(uint64_t s, uint32_t t, uint64_t d) const = 0;
  virtual void note_node_prop(uint64_t n, uint32_t propkey) const = 0;
  virtual void note_edge_prop(uint64_t s, uint32_t t, uint64_t d, uint32_t propkey) const = 0;
  virtual void note_node_labels(uint64_t n) const = 0;
  virtual void note_node_label(uint64_t n, uint32_t label) const = 0;
  virtual void note_key(std::string_view key) const = 0;
  virtual void note_neighbors_out(uint64_t n, std::optional<uint32_t> etype) const = 0;
  virtual void note_neighbors_in(uint64_t n, std::optional<uint32_t> etype) const = 0;

 protected:
  ~VersionLayer() = default;
};

}  // namespace morvid
