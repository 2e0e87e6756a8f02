// The nodes of one range of ids as the snapshot builder pulls them, on a
// thread of its own, before the ranges are joined in id order; and the
// property columns a pull fills.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/snapshot/offset_column.h"
#include "core/snapshot/string_table.h"
#include "util/binary.h"
#include "util/error.h"

namespace morvid {

// The offsets, keys and value records of one kind of property holder, in
// holder order.
struct PropSections {
  OffsetColumn offsets;
  std::vector<uint32_t> keys;
  Bytes values;
};

// Vector values as numbered: where each one ends in `data`.
struct VectorValues {
  std::vector<uint64_t> ends;
  Bytes data;
};

// Where the properties of one kind of holder go as they are pulled: their
// sections, the string values (numbered apart), the map of stored string
// ids (see SnapshotBuilder::add_stored_props), the vector values and
// whether any holder has a property.
struct PropPull {
  PropSections& out;
  StringTable& strings;
  std::vector<uint32_t>& sids;
  VectorValues& vectors;
  bool& any;
};

// The key of one node or of a run of nodes, taken once every range is
// pulled (SnapshotBuilder::take_keys): the final string table numbers the
// keys in node order.
struct KeyStep {
  enum class Kind : uint8_t {
    kNone,    // `count` nodes without a key
    kStored,  // `count` nodes exactly as stored slots [slot, slot + count) hold them
    kText,    // one node's key, texts[text]; its version from stored `slot` when with_slot
    kBlock,   // `count` nodes of a block: keys texts[text, text + count), empty for none
  };
  Kind kind = Kind::kNone;
  bool with_slot = false;
  // kStored: the stored text of every slot's key reads (StringRefs::at),
  // checked in the range rather than while the keys are numbered.
  bool texts_checked = false;
  uint32_t slot = 0;
  uint32_t count = 0;
  uint64_t text = 0;
};

// The nodes of one id range as pulled, by the range's own phys: ids, labels
// and properties in their final form but for the offsets (from the range's
// start), the string values (numbered in the range's table) and the vector
// values (numbered in the range); the keys as steps.
struct NodeRange {
  // How the range is pulled: see SnapshotSource::block_keys_new, and
  // whether the keys' hashes are worked out here (their index entries are
  // made as they are taken).
  bool keys_new = false;
  bool hash_keys = false;
  Status status;  // how the range's pull ended

  std::vector<uint64_t> ids;
  // Stored slots handed out: (first slot, count, first phys in the range).
  std::vector<std::array<uint32_t, 3>> slots;
  std::vector<uint32_t> label_off;  // a leading 0, then where each node's labels end
  std::vector<uint32_t> label_ids;
  PropSections props;  // offsets with a leading 0
  StringTable strings;
  std::vector<uint32_t> sids;  // by stored string id: see SnapshotBuilder::add_stored_props
  VectorValues vectors;
  bool any_props = false;

  std::vector<KeyStep> keys;
  // The key texts of the steps, views of kept_texts or key_copies, and
  // their hashes when hash_keys.
  std::vector<std::string_view> texts;
  std::vector<uint64_t> hashes;
  std::vector<std::unique_ptr<std::string>> kept_texts;
  // Copies of the keys of blocks, made where the source holds them (in
  // cache) rather than when the keys are numbered; the final table holds
  // views of them.
  TextBlocks key_copies;

  PropPull prop_pull() { return PropPull{props, strings, sids, vectors, any_props}; }
};

}  // namespace morvid
