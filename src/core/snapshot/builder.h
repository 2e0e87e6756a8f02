// The snapshot builder: pulls the graph from a source once (nodes, then
// edges) and turns it into the columns the sections are written from, each
// in its final form except string ids, which are renumbered once all texts
// are known; each section goes to the sink as soon as it is final. Its parts
// live in files of their own: the pull of the nodes (builder_nodes.cpp), of
// the edges (builder_edges.cpp), and the sections' writers
// (section_writers.cpp); the in-edges and the key index have builders of
// their own.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/snapshot/edge_range.h"
#include "core/snapshot/format.h"
#include "core/snapshot/image.h"
#include "core/snapshot/in_edges.h"
#include "core/snapshot/input.h"
#include "core/snapshot/key_index.h"
#include "core/snapshot/node_range.h"
#include "core/snapshot/offset_column.h"
#include "core/snapshot/reader.h"
#include "core/snapshot/string_table.h"
#include "platform/heap.h"
#include "util/binary.h"
#include "util/checksum.h"
#include "util/error.h"
#include "util/parallel.h"

namespace morvid {

class SectionSink;

// The highest id of a name map, which sizes its name array (0 when empty).
inline uint32_t highest_name_id(const std::map<uint32_t, std::string>& names) {
  return names.empty() ? 0 : names.rbegin()->first;
}

// Everything the sections are written from, gathered in one pull of the
// source (nodes, then edges) before the first byte: each section's contents
// in its final form, except string ids, which are renumbered once all texts
// are known.
class SnapshotBuilder {
 public:
  // `target`, when set, gets the snapshot's bytes as they are made.
  explicit SnapshotBuilder(const SnapshotMeta& meta, const SnapshotTarget* target = nullptr)
      : meta_(meta), target_(target) {}
  SnapshotBuilder(const SnapshotBuilder&) = delete;
  SnapshotBuilder& operator=(const SnapshotBuilder&) = delete;

  Result<SnapshotImage> build(const SnapshotSource& source);

 private:
  using PropSections = morvid::PropSections;
  using VectorValues = morvid::VectorValues;
  using PropPull = morvid::PropPull;
  using KeyStep = morvid::KeyStep;
  using NodeRange = morvid::NodeRange;

  Status check_name_arrays();

  // Everything between the edge pull and the in-edge sections: the out-edge
  // sections, the key index (unless `index_as_stored`), the strings and the
  // edge properties go to the sink, and the in-edges are placed.
  Status lay_out_edges(const SnapshotSource& source, bool index_as_stored, SectionSink& sink);

  // The stored sections the node pull reads (those of stored rows copied as
  // they are, the string table the keys are checked against, and the id map
  // that tells whether every slot holds its node), and those
  // the edge pull reads besides: each pass decompresses its own when it
  // starts, so that the node rows can be let go (see
  // SnapshotSource::next_node) before the edge rows are read.
  static constexpr std::array<uint32_t, 10> kStoredNodeSectionsRead = {
      section::kNodeIds,          section::kNodeIdMap,       section::kStringOffsets,
      section::kStringBytes,      section::kNodeKeys,        section::kNodePropOffsets,
      section::kNodePropKeys,     section::kNodePropValues,  section::kLabelOffsets,
      section::kLabelIds};
  static constexpr std::array<uint32_t, 6> kStoredEdgeSectionsRead = {
      section::kOutOffsets,       section::kOutDsts,       section::kOutTypes,
      section::kEdgePropOffsets,  section::kEdgePropKeys,  section::kEdgePropValues};

  // A new snapshot is mostly the size of the one it replaces: its arrays
  // start out at the size of the old sections (as read, not as their entries
  // claim) instead of growing into it copy by copy; the node arrays when the
  // node pull starts (reserve_range), the edge arrays when the edge pull
  // does.
  // The edge arrays at once for the stored snapshot's edges (as read) and
  // `added` more.
  void reserve_edges(uint64_t added);

  std::vector<uint32_t> intern_names(const std::map<uint32_t, std::string>& names);

  // The memory reserved past the end of `values`.
  template <typename T>
  static std::span<uint8_t> room(std::vector<T>& values) {
    return {reinterpret_cast<uint8_t*>(values.data() + values.size()), (values.capacity() - values.size()) * sizeof(T)};
  }
  // Makes the memory of `rooms` resident on a thread of its own while the
  // caller fills it (see populate_pages), until the object goes; nothing
  // without rooms or a thread.
  static std::unique_ptr<Beside> populate_beside(std::vector<std::span<uint8_t>> rooms);

  // Ids, labels (ascending, unique), keys and properties (by key, the last
  // value of a repeated key) of every node: pulled in ranges of ids, one per
  // thread, when the source can hand them out so (SnapshotSource::
  // node_range), and joined in id order.
  Status pull_nodes(const SnapshotSource& source);

  // The first id of each range after the first.
  std::vector<uint64_t> node_splits(const SnapshotSource& source) const;

  // `splits` when they ascend and are above 0, so that the ranges cover
  // every id once; else none (one range).
  static std::vector<uint64_t> sound_splits(std::vector<uint64_t> splits);

  // Pulls the nodes `next` hands out into `r`.
  Status pull_range(const std::function<SnapshotNodeInput*()>& next, NodeRange& r) const;

  // Sizes the range's arrays for the stored slots of ids [first, end) and
  // `added` more nodes.
  void reserve_range(NodeRange& r, uint64_t first, uint64_t end, uint64_t added) const;

  // Joins the ranges (pulled without error) into the node columns, in
  // order, letting go of each.
  Status join_ranges(std::vector<NodeRange>& ranges);

  // The keys of the ranges' nodes in order, as the pull node by node would
  // take them.
  void take_keys(const NodeRange& r);
  // What take_keys does for every range, on a thread per range, where the
  // ranges' keys are all new to the table and in blocks, and their index
  // entries are made as they are taken: each key then takes the next string
  // id, so where each range's ids and entries start is known up front.
  // False, with nothing taken, otherwise.
  bool take_new_keys(const std::vector<NodeRange>& ranges);

  // Appends the next node's id, which must ascend and fit a snapshot.
  static Status take_id(uint64_t id, std::vector<uint64_t>& ids);
  // Notes that stored slots [slot, slot + count) went to the range's last
  // `count` phys.
  static void note_slots(NodeRange& r, uint32_t slot, uint32_t count);
  // Key steps of the range's next nodes.
  static void key_none(NodeRange& r);
  void key_stored(NodeRange& r, uint32_t slot, uint32_t count) const;
  static void key_text(NodeRange& r, std::string_view text, std::optional<uint32_t> slot);

  // Nodes handed over as a block (SnapshotNodeBlock): what handing them
  // over one by one gives, their arrays appended as they are.
  Status add_node_block(const SnapshotNodeBlock& block, NodeRange& r) const;

  // Stored slots [first, first + count), each handed out exactly as stored
  // (SnapshotNodeInput::stored_count). Labels, keys and properties are
  // separate streams (keys number into the final table, property strings
  // into their own), so a range may fill them one after the other and give
  // what a pass node by node gives: labels and properties are copied as
  // blocks where the stored rows allow it, else node by node.
  Status add_stored_nodes(uint32_t first, uint32_t count, NodeRange& r) const;

  // The labels of slots [first, first + count) as one block, when their
  // offsets ascend within the stored ids and every node's labels ascend
  // without repeats (as a written snapshot holds them). False, with nothing
  // added, otherwise.
  bool copy_stored_labels(uint32_t first, uint32_t count, NodeRange& r) const;

  // The properties of node slots [first, first + count) as one block, when
  // every record is one add_stored_props copies as it is (keys ascending
  // within each node, a null, bool, int, float or readable string with the
  // payload a read gives, padding zero): string ids are mapped in place.
  // False, with nothing added, otherwise; strings met on the way stay in the
  // property table, in the order the pass node by node meets them too.
  bool copy_stored_node_props(uint32_t first, uint32_t count, NodeRange& r) const;

  // Whether the final string table so far is the stored snapshot's table cut
  // at the same count: names and keys then come in the same order as when
  // that snapshot was written. Only trusted for a snapshot this process wrote
  // (its table holds each text once, as interning made it).
  void check_strings_in_sync();

  // The final string id of a node's key, `slot` the stored slot the node's
  // version comes from, if any. While the table is in sync with the stored
  // one and the key is the one that slot stores, its stored id is the id
  // interning would give: below the count it is that very string, at the
  // count it is a new one, appended without a lookup (and without a copy:
  // the stored snapshot outlives the build).
  // `hash`, when given, is the key's xxh64 (see key_hash); `kept`: the text
  // outlives the table, which appends it without a copy when it is new.
  uint32_t intern_key(std::string_view key, std::optional<uint64_t> hash, std::optional<uint32_t> slot,
                      bool known_new = false, bool kept = false);

  // The xxh64 of a key for its entry in the key index, unless the entries
  // are deferred (see KeyIndexBuilder::Deferred): then the key is interned
  // without it.
  std::optional<uint64_t> key_hash(std::string_view key) const {
    if (defer_keys_) return std::nullopt;
    return xxh64(key);
  }

  // Appends the key string id of the next node, `id` (none: the node has
  // no key; 0: its key is the empty text), and its key index entry unless
  // that is deferred; `hash` is key_hash of its text, when the caller has
  // worked it out (else the table's is taken). Inline: once per node.
  void take_key(std::optional<uint32_t> sid, uint64_t id, std::optional<uint64_t> hash) {
    if (defer_keys_ && !keys_as_stored_) stop_deferring_keys(sid, hash);
    const auto phys = static_cast<uint32_t>(key_sids_.size());
    key_sids_.push_back(sid.value_or(0));
    if (!sid) return;
    ++keyed_;
    if (!defer_keys_) {
      keys_.add(hash ? *hash : strings_.hash(*sid), *sid, id);
    } else if (*sid == 0) {
      empty_keys_.push_back(phys);
    }
  }

  // The stored key index cannot be taken over any more: the entries of the
  // nodes so far are made when the index is built, those of the rest as they
  // come, with the hashes of their texts (`hash` that of the key taken now).
  void stop_deferring_keys(std::optional<uint32_t> sid, std::optional<uint64_t>& hash);

  // A node as stored slot `slot` holds it, with what a read of that slot
  // gives: its labels ascending without repeats, its key, its properties
  // (sorted, the undecodable ones left out). The rows are copied as they
  // are, a string value mapped once per stored string id; a holder whose
  // rows are out of order goes through the decoded properties.
  Status add_stored_node(uint32_t slot, NodeRange& r) const;

  Status add_stored_labels(uint32_t slot, NodeRange& r) const;

  // `checked`: the stored text of the slot's key was read before (see
  // KeyStep::texts_checked).
  void add_stored_key(uint64_t id, uint32_t slot, bool checked = false);
  // add_stored_key for the nodes of ids `ids` from slots [slot, slot +
  // count), whose texts were checked, while the table is in sync, the key
  // index may be the stored one and its entries are deferred: a key then
  // only takes its stored id (appending the text the table reaches next).
  void take_stored_keys(const uint64_t* ids, uint32_t slot, uint32_t count);

  // A stored holder's properties (see add_stored_node). `pull.sids` maps a
  // stored string id to its id in `pull.strings` (kNoSid: not met yet,
  // kBadSid: not readable, a record a read leaves out).
  static constexpr uint32_t kNoSid = UINT32_MAX;
  static constexpr uint32_t kBadSid = UINT32_MAX - 1;
  Status add_stored_props(bool node, uint64_t index, const PropPull& pull, uint32_t values_section,
                          const char* what) const;

  // The id in `pull.strings` of stored string `sid`; kBadSid when the stored
  // table cannot give its text.
  uint32_t stored_sid(uint32_t sid, const PropPull& pull) const;

  int32_t phys_of(uint64_t id) const;

  // Out-edges grouped by source phys, each group by (edge type, destination
  // phys): the order of the source, since phys follow the ids. Pulled in
  // ranges of source ids, one per thread, when the source can hand them out
  // so (SnapshotSource::edge_range), and joined in order.
  Status pull_edges(const SnapshotSource& source);

  // The first id of each range after the first.
  std::vector<uint64_t> edge_splits(const SnapshotSource& source) const;

  // The stored slots of the nodes of ids [first, end) (end UINT64_MAX: to
  // the last slot), as far as the stored ids ascend.
  std::pair<uint64_t, uint64_t> stored_slot_span(uint64_t first, uint64_t end) const;

  // Sizes a range's arrays for the stored out-edges of the slots of ids
  // [first, end) and `added` more edges.
  void reserve_edge_range(EdgeRange& r, uint64_t first, uint64_t end, uint64_t added) const;

  // Pulls the out-edges `next` hands out into `r`.
  Status pull_edge_range(const std::function<SnapshotEdgeInput*()>& next, EdgeRange& r) const;

  // Joins the ranges (the first holding the builder's arrays) into the
  // out-edge and edge property columns, in order, letting go of each.
  Status join_edge_ranges(std::vector<EdgeRange>& ranges);

  // Stored out-edges of one source (SnapshotEdgeInput::stored_edges), each
  // with its stored properties.
  Status add_stored_edges(const SnapshotEdgeInput& edge, EdgeRange& r) const;

  // Out-edges of one source without properties (SnapshotEdgeInput::
  // plain_edges), placed as one by one they would be.
  Status add_plain_edges(const SnapshotEdgeInput& edge, EdgeRange& r) const;

  // Out-edges of one source without properties as the delta's columns hold
  // them (SnapshotEdgeInput::offset_words), those whose destination is a
  // node placed as one by one they would be.
  Status add_offset_edges(const SnapshotEdgeInput& edge, EdgeRange& r) const;

  static Status edge_out_of_order(uint64_t src, uint32_t etype, uint64_t dst);

  // The stored out-edges of the nodes handed out from slots [first, first +
  // count) (SnapshotEdgeInput::source_slots), each with its stored type and
  // properties: a slot handed out as no node is passed over, and an edge
  // whose destination slot was not handed out is left out. Each row is what
  // out_edges(slot) hands out (its range bounded by the arrays behind it),
  // read straight from the arrays; the block's rows are sized first, so the
  // out-edge arrays grow once per block, not once per row.
  Status add_stored_edge_rows(uint32_t first, uint32_t count, EdgeRange& r) const;

  // Whether every stored slot went to the phys of the same number (no
  // stored node left out and none created before a stored one): a stored
  // edge's destination slot is then its phys. Learnt once per snapshot,
  // before the ranges start.
  bool stored_slots_keep_phys();

  // Whether some stored edge may have properties: the stored snapshot has
  // edge property keys. Else the stored offsets of the rows go unread.
  bool stored_edge_props() const;

  static Status rows_out_of_order(EdgeRange& r, size_t begin, uint64_t edge, uint64_t slot);

  // Appends one holder's properties (sorted, unique). A string's record holds
  // its id in `strings` until number_strings; a vector takes the next vector
  // index.
  static Status add_props(const SnapshotProps& props, const PropPull& pull, uint32_t values_section,
                          const char* what);

  static uint64_t add_vector(std::span<const float> v, VectorValues& vectors);

  // Strings are numbered as first met in this order: names, keys, the string
  // values of nodes (by phys, then key), then those of edges (by edge index,
  // then key). Names and keys went to the final table as they came; values
  // were numbered apart in `part` while the source was pulled and get their
  // ids here, the nodes' range by range once all nodes are pulled (every key
  // is in by then), the edges' after them. `part` is emptied; the map from
  // its ids to the final ones is returned (empty when they do not change).
  std::vector<uint32_t> number_strings(StringTable& part);
  // Maps the string ids of the value records in `values` through `to`
  // (unless empty), and moves the vector indexes up by `vector_base`.
  static void map_values(std::span<uint8_t> values, const std::vector<uint32_t>& to, uint64_t vector_base);

  // A key numbered `sid` of the node handed out with stored slot `slot`, if
  // any: it is the one that slot stores, with the same string id, only while
  // the table is in sync with the stored one and the ids are equal.
  void note_key(std::optional<uint32_t> slot, uint32_t sid);

  // Whether the key index is the stored snapshot's, byte for byte: every
  // key is one a stored slot holds under the same string id (the same text,
  // so the same hash) and node id, and there are as many as that snapshot
  // indexes (so each of its entries is one of them). Only for a snapshot
  // this process wrote, whose index was built as KeyIndexBuilder builds it.
  // Its stored form goes to `sink` as it is (neither read nor copied
  // into memory of ours first).
  bool key_index_as_stored(const SectionSink& sink) const;

  void emit_stored_key_index(SectionSink& sink);

  Status check_sizes();

  static void emit_array(SectionSink& sink, uint32_t id, std::vector<uint32_t>& values);
  static void emit_bytes(SectionSink& sink, uint32_t id, Bytes& bytes);

  // The sections that are final once the nodes are pulled; `key_sids` is
  // key_sids_, which the key index reads while it is compressed.
  void emit_nodes(SectionSink& sink, std::shared_ptr<std::vector<uint32_t>> key_sids);

  // The edge sections, the vector values and the stores, and the image.
  Result<SnapshotImage> emit_edges_and_finish(SectionSink& sink);

  // The table's texts, hashes and index are as large as the string sections:
  // they go once those are made.
  void emit_strings(SectionSink& sink);

  // Whether the string sections are the stored snapshot's, byte for byte:
  // the final table is still in sync with the stored one (see
  // check_strings_in_sync) and as long. Only for a snapshot this process
  // wrote, whose sections were laid out from such a table as emit_strings
  // lays them out. Their stored form then goes to `sink` as it is
  // (emit_stored_strings), the texts neither copied nor hashed again.
  bool strings_as_stored(const SectionSink& sink) const;
  void emit_stored_strings(SectionSink& sink);

  static void emit_props(SectionSink& sink, uint32_t first_section, PropSections& props);

  const SnapshotMeta& meta_;
  const SnapshotTarget* target_;
  uint64_t max_node_id_ = 0;
  std::shared_ptr<const std::vector<uint64_t>> ids_;  // node ids by phys, ascending
  std::vector<int32_t> dense_phys_;                   // phys by id, while edges are pulled, when small
  bool same_phys_known_ = false, same_phys_ = false;  // see stored_slots_keep_phys
  bool ids_without_gaps_ = false;                     // while edges are pulled: ids_ is first_id_, first_id_ + 1, ...
  uint64_t first_id_ = 0;
  std::vector<uint32_t> label_off_, label_ids_;
  std::vector<uint32_t> key_sids_;  // by phys; 0 for no key
  uint64_t keyed_ = 0;                // nodes with a key
  // Whether the key index entries of the nodes are deferred (see
  // KeyIndexBuilder::Deferred); once they no longer are, those of the first
  // deferred_nodes_ nodes still are.
  bool defer_keys_ = false;
  uint64_t deferred_nodes_ = 0;
  std::vector<uint32_t> empty_keys_;  // the phys of the deferred nodes whose key is the empty text
  KeyIndexBuilder keys_;
  PropSections node_props_, edge_props_;
  VectorValues vectors_;
  std::vector<uint32_t> out_off_, out_dsts_, out_types_;
  InEdgeColumns in_;  // once placed
  StringTable strings_;  // the final numbering: names, then keys as pulled
  StringTable edge_strings_;  // numbered apart while pulling
  const SnapshotReader* stored_ = nullptr;    // the source's stored snapshot, if any
  SnapshotReader::StringRefs stored_strings_;  // its string table, until stored_reads_done
  std::vector<int32_t> stored_phys_;          // by stored slot: the phys of the node handed out from it, or -1
  std::vector<uint32_t> edge_sids_;  // by stored string id: see add_stored_props
  std::array<std::vector<uint32_t>, 3> name_sids_;
  bool has_props_ = false;
  // The ranges' copies of block keys, which the final table holds views of
  // until it is laid out.
  std::vector<TextBlocks> key_copies_;

  uint64_t string_count_ = 0;  // of the final table, once emitted
  bool strings_in_sync_ = false;  // see check_strings_in_sync
  ByteSpan stored_keys_;          // the stored snapshot's node keys, while in sync
  uint64_t edge_count_ = 0;    // once the out-edges are emitted
  bool keys_as_stored_ = true;  // see note_key
};

}  // namespace morvid
