// The version layer of one reader's view (core/view/version_layer.h): the
// version store (whoever builds the view holds its lock, taken after the
// delta and snapshot locks, for as long as the view is used), the reader's
// {txid, stamp}, and the read keys the queries gather for its transaction's
// read set. The keys are recorded by the builder after it has released every
// lock; a query only notes them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/edge_key.h"
#include "core/mvcc/conflict_key.h"
#include "core/mvcc/reader_gates.h"
#include "core/mvcc/version_chain.h"
#include "core/view/version_layer.h"

namespace morvid {

struct MvccReadContext final : VersionLayer {
  const VersionChainStore* versions = nullptr;
  MvccReader reader;
  // The generation of the snapshot the view reads (kNoEarlierLife without
  // one): which snapshot records belong to an earlier life of an item.
  uint64_t snapshot_generation = kNoEarlierLife;
  // Inside a transaction: reads join its read set.
  bool records = false;
  mutable std::vector<ConflictKey> reads;

  void note(ConflictKey key) const {
    if (records) reads.push_back(std::move(key));
  }

  ReaderStamp reader_stamp() const override { return ReaderStamp{reader.txid, reader.read_ts}; }
  ChainVerdict node(uint64_t n) const override { return node_gate(*versions, n, reader); }
  ChainVerdict edge(uint64_t s, uint32_t t, uint64_t d) const override {
    return edge_gate(*versions, EdgeKey{s, t, d}, reader);
  }
  bool node_reborn(uint64_t n) const override {
    return node_gate_reborn(*versions, n, reader, snapshot_generation);
  }
  bool edge_reborn(const EdgeKey& e) const override {
    return edge_gate_reborn(*versions, e, reader, snapshot_generation);
  }
  bool node_gone(uint64_t n) const override { return versions->node_state(n, reader) == ChainVerdict::Absent; }
  std::optional<std::string> node_key(uint64_t n) const override { return gate_node_key(*versions, n, reader); }
  PropVersions node_props(uint64_t n) const override { return versions->visible_node_props(n, reader); }
  LabelVersions node_labels(uint64_t n) const override { return versions->visible_node_labels(n, reader); }
  PropVersions edge_props(const EdgeKey& e) const override { return versions->visible_edge_props(e, reader); }
  std::optional<SharedValue> node_prop(uint64_t n, uint32_t propkey) const override {
    return versions->visible_node_prop(n, propkey, reader);
  }
  std::optional<bool> node_label(uint64_t n, uint32_t label) const override {
    return versions->visible_node_label(n, label, reader);
  }
  std::optional<SharedValue> edge_prop(const EdgeKey& e, uint32_t propkey) const override {
    return versions->visible_edge_prop(e, propkey, reader);
  }
  std::vector<uint64_t> nodes_with_chains() const override { return versions->nodes_with_chains(); }
  std::vector<EdgeKey> edges_with_chains() const override { return versions->edges_with_chains(); }
  std::vector<EdgeKey> edge_chains_from(uint64_t src) const override { return versions->edge_chains_from(src); }
  std::vector<EdgeKey> edge_chains_to(uint64_t dst) const override { return versions->edge_chains_to(dst); }

  void note_node(uint64_t n) const override { note(ConflictKey::node(n)); }
  void note_edge(uint64_t s, uint32_t t, uint64_t d) const override { note(ConflictKey::edge(s, t, d)); }
  void note_node_prop(uint64_t n, uint32_t propkey) const override { note(ConflictKey::node_prop(n, propkey)); }
  void note_edge_prop(uint64_t s, uint32_t t, uint64_t d, uint32_t propkey) const override {
    note(ConflictKey::edge_prop(s, t, d, propkey));
  }
  void note_node_labels(uint64_t n) const override { note(ConflictKey::node_labels(n)); }
  void note_node_label(uint64_t n, uint32_t label) const override { note(ConflictKey::node_label(n, label)); }
  void note_key(std::string_view key) const override {
    if (records) note(ConflictKey::key(std::string(key)));
  }
  void note_neighbors_out(uint64_t n, std::optional<uint32_t> etype) const override {
    note(ConflictKey::neighbors_out(n, etype));
  }
  void note_neighbors_in(uint64_t n, std::optional<uint32_t> etype) const override {
    note(ConflictKey::neighbors_in(n, etype));
  }
};

}  // namespace morvid
