// What the snapshot writer is given: the settings and names of a snapshot
// (SnapshotMeta), and the graph itself either pulled in order from a source
// (SnapshotSource: the checkpoint streams the snapshot and the delta through
// one) or held whole in memory (SnapshotInput: tests and small builders).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/compression.h"
#include "core/property_value.h"
#include "util/binary.h"

namespace morvid {

class SnapshotReader;

// Properties of one node or edge as (property key id, value) pairs, in any
// order; when a key repeats, the last pair wins.
using SnapshotProps = std::vector<std::pair<uint32_t, PropertyValue>>;

// Sorts by key, keeping the last value of a repeated key. Already sorted,
// unique lists (what every snapshot holds) are left untouched in one pass.
void normalize_props(SnapshotProps& props);

// One property value of a node handed over in a block: Null, Bool, Int and
// Float as a value record holds them (`bits`), a String's bytes or a
// Vector's floats where `data` points (`size` of them).
struct SnapshotValueRef {
  uint32_t key = 0;
  PropTag tag = PropTag::Null;
  uint64_t bits = 0;
  const void* data = nullptr;
  uint64_t size = 0;
};

// Nodes none of whose versions is stored, handed over as arrays: node i has
// id ids[i] (ascending), key keys[i] (empty: none), the labels
// labels[label_ends[i - 1], label_ends[i]) (ascending, no repeats; the range
// starts at 0 for node 0) and the properties values[value_ends[i - 1],
// value_ends[i]) (ascending by key, no repeats). Views stay valid until the
// next pull.
struct SnapshotNodeBlock {
  std::vector<uint64_t> ids;
  std::vector<std::string_view> keys;
  std::vector<uint32_t> label_ends;
  std::vector<uint32_t> labels;
  std::vector<uint32_t> value_ends;
  std::vector<SnapshotValueRef> values;

  size_t size() const { return ids.size(); }
  void clear() {
    ids.clear();
    keys.clear();
    label_ends.clear();
    labels.clear();
    value_ends.clear();
    values.clear();
  }
};

struct SnapshotNodeInput {
  std::vector<uint32_t> labels;  // label ids, any order, repeats allowed
  std::optional<std::string> key;
  SnapshotProps props;
  uint64_t id = 0;  // distinct; at most kMaxNodeId
  // The slot of the source's `stored` snapshot that holds this node's
  // version, if any: edges handed over as stored rows reach the node by it.
  std::optional<uint32_t> stored_slot;
  // The node is exactly what that slot stores: its key, labels and
  // properties are read from there, and the three fields above are not
  // looked at.
  bool as_stored = false;
  // With as_stored, this many slots from stored_slot on, each handed out
  // exactly as stored, in slot order; their ids are the stored ones (`id`
  // being the first) and must ascend. Copies a run of untouched nodes as a
  // block.
  uint32_t stored_count = 1;
  // When set and not empty: in place of all the above, these nodes.
  const SnapshotNodeBlock* block = nullptr;
};

// One out-edge without properties, of a source named apart.
struct SnapshotEdgeEnd {
  uint64_t dst = 0;
  uint32_t etype = 0;
};

struct SnapshotEdgeInput {
  SnapshotProps props;
  uint64_t src = 0;
  uint64_t dst = 0;
  uint32_t etype = 0;
  // When not empty: in place of the one edge above, these out-edges of `src`
  // as the source's `stored` snapshot holds them (edge indexes, in the
  // source's edge order), each with its stored type and properties, its
  // destination being the node handed over with the stored slot it names.
  std::span<const uint64_t> stored_edges;
  // When above 0: in place of all the above, the stored out-edges of the
  // nodes handed out from stored slots [first_slot, first_slot +
  // source_slots), in slot order (their id order), each with its stored type
  // and properties; a slot handed out as no node is passed over and an edge
  // whose destination slot was not handed out is left out. Every such row
  // must be ordered by (edge type, destination id) without repeats.
  uint32_t first_slot = 0;
  uint32_t source_slots = 0;
  // When not empty (and neither of the above is in use): in place of the
  // one edge above, these out-edges of `src`, none with properties, in the
  // source's order.
  std::span<const SnapshotEdgeEnd> plain_edges;
  // When not empty (and none of the above is in use): in place of the one
  // edge above, these out-edges of `src`, none with properties, in the
  // source's order, as the delta's runs pack them: edge i's type is
  // offset_words[i] >> 32 and its destination offset_base + the word's low
  // 32 bits. An edge whose destination is not handed out as a node is left
  // out.
  std::span<const uint64_t> offset_words;
  uint64_t offset_base = 0;
};

// Sections 27 and 28 as the vector store serializes them (its index and its
// blobs). Both empty means there are no vector stores and neither section is
// written; they are stored as they are, never compressed.
struct VectorStoreSections {
  Bytes index;
  Bytes data;
  bool empty() const { return index.empty() && data.empty(); }
};

// What the writer knows of a snapshot it wrote: the compression settings,
// and the xxh64 of the uncompressed bytes of each section it offered to the
// compressor. The next write reuses such a section's stored bytes where its
// new bytes are the same (see SnapshotReader::written).
struct WrittenSections {
  CompressionOptions options;
  std::vector<std::optional<uint64_t>> hashes;  // by section id
};

struct SnapshotMeta {
  std::optional<CompressionOptions> compression;  // absent: every section stored uncompressed
  // Set: a node-id map too sparse to be read in place (see
  // dense_id_map_affordable) is compressed even where `compression` would
  // store it as it is, as a compressing checkpoint stores it: readers then
  // search the node ids, and the file holds no 4 bytes for every id up to
  // the largest.
  bool compress_sparse_id_map = false;
  // Name by id. Ids need not be dense: the name arrays run to the highest id
  // and an id without a name (one consumed by a failed definition) stays empty.
  std::map<uint32_t, std::string> label_names;
  std::map<uint32_t, std::string> etype_names;
  std::map<uint32_t, std::string> propkey_names;
  uint64_t generation = 0;
  VectorStoreSections vector_stores;
};

// The graph pulled in order. next_node hands out the nodes by ascending id,
// then next_edge the edges by (source id, edge type, destination id), copies
// of one edge adjacent; each returns null at its end. A record stays valid,
// and may be changed by the writer, until the next call; labels and
// properties may come in any order, as in SnapshotNodeInput. The writer calls
// next_node until its end, then next_edge until its end, and never again.
struct SnapshotSource {
  std::function<SnapshotNodeInput*()> next_node;
  std::function<SnapshotEdgeInput*()> next_edge;
  // The snapshot that nodes and edges handed over as stored rows are copied
  // from (null: none is); it must outlive build_snapshot, which reads its
  // sections (and keeps views of its strings) until it returns.
  const SnapshotReader* stored = nullptr;
  // Keys handed over in node blocks differ from one another, from every
  // name and from the key of every node handed over otherwise: the writer
  // numbers them without looking them up.
  bool block_keys_new = false;
  // False: every section is built from what is pulled, none taken from
  // `stored` as it is (for tests that compare the two).
  bool reuse_stored = true;
  // About how many edges next_edge hands out beyond those of `stored` (0:
  // not known), counted in memory the source holds: the writer's edge
  // arrays are sized for them at once.
  uint64_t added_edges_hint = 0;
  // The same for nodes: about how many next_node hands out beyond those of
  // `stored` (0: not known); the writer's node arrays are sized for them.
  uint64_t added_nodes_hint = 0;
  // When set, the writer may pull the nodes as ranges of ids instead, each
  // on a thread of its own, and never calls next_node: node_range(first,
  // end) hands out the nodes of ids [first, end) as next_node would (one
  // thread calls it, until it returns null), each record valid until its
  // next call but the views of a block, valid until every range is pulled.
  // The ranges the writer asks for cover every id, each once.
  std::function<std::function<SnapshotNodeInput*()>(uint64_t first, uint64_t end)> node_range;
  // With node_range: ascending ids to split at for about `parts` ranges of
  // even work (the first id of each range but the first).
  std::function<std::vector<uint64_t>(size_t parts)> node_splits;
  // With node_range: called once every range is pulled, before the edges.
  std::function<void()> nodes_done;
  // With node_range, for tests: the split points in place of node_splits'
  // (empty: one range).
  std::optional<std::vector<uint64_t>> fixed_node_splits;
  // When set, the writer may pull the edges as ranges of source ids instead,
  // each on a thread of its own, and never calls next_edge: edge_range(first,
  // end) hands out the out-edges of the nodes of ids [first, end) as
  // next_edge would (one thread calls it, until it returns null), each
  // record valid until its next call. The ranges the writer asks for cover
  // every id, each once; none is asked for before every node is pulled.
  std::function<std::function<SnapshotEdgeInput*()>(uint64_t first, uint64_t end)> edge_range;
  // With edge_range: called once every range is pulled.
  std::function<void()> edges_done;
  // With edge_range, for tests: the split points in place of those the
  // writer picks (empty: one range).
  std::optional<std::vector<uint64_t>> fixed_edge_splits;
  // Called (when set) once the writer reads none of `stored`'s sections any
  // more, though it may still take over their bytes as the file holds them:
  // a source that keeps decompressed copies of them may let them go.
  std::function<void()> stored_reads_done;
};

// A whole graph in memory, consumed by the writer.
struct SnapshotInput : SnapshotMeta {
  std::vector<SnapshotNodeInput> nodes;  // any order
  std::vector<SnapshotEdgeInput> edges;  // any order
};

// A source over `input`'s nodes and edges, which it orders first (ties in
// input order) and which must outlive it. Parallel copies of one edge all
// carry the properties of the last copy that has any.
SnapshotSource in_memory_source(SnapshotInput& input);

}  // namespace morvid
