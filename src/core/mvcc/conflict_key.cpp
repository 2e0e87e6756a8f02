/*
 * Builds the keys that reads and writes are recorded under, compares and hashes them for
 * ConflictKeySet, and renders each one as the text a conflict error lists. Every factory starts
 * from a default key, so the fields its kind does not use stay zero. Only the Key kind carries
 * text, which equality and the hash read in place of the numeric fields.
 */
#include "core/mvcc/conflict_key.h"

#include <charconv>
#include <functional>
#include <string_view>
#include <utility>

namespace morvid {
namespace {

// Appends v in decimal; 24 bytes hold the 20 digits of the largest uint64_t.
void append_number(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

// Folds v into the running hash h and scrambles the bits, so the same value hashed in another
// position gives a different result.
uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  h ^= h >> 31;
  h *= 0x94D049BB133111EBull;
  return h;
}

}  // namespace

ConflictKey ConflictKey::node(uint64_t n) {
  ConflictKey k;
  k.kind = ConflictKind::Node;
  k.id = n;
  return k;
}

ConflictKey ConflictKey::edge(uint64_t src, uint32_t etype, uint64_t dst) {
  ConflictKey k;
  k.kind = ConflictKind::Edge;
  k.id = src;
  k.etype = etype;
  k.dst = dst;
  return k;
}

ConflictKey ConflictKey::node_prop(uint64_t n, uint32_t propkey) {
  ConflictKey k;
  k.kind = ConflictKind::NodeProp;
  k.id = n;
  k.sub = propkey;
  return k;
}

ConflictKey ConflictKey::edge_prop(uint64_t src, uint32_t etype, uint64_t dst, uint32_t propkey) {
  ConflictKey k = edge(src, etype, dst);
  k.kind = ConflictKind::EdgeProp;
  k.sub = propkey;
  return k;
}

// Moves the text into a shared string, so copies of the key share one allocation.
ConflictKey ConflictKey::key(std::string key_text) {
  return key(std::make_shared<const std::string>(std::move(key_text)));
}

ConflictKey ConflictKey::key(std::shared_ptr<const std::string> key_text) {
  ConflictKey k;
  k.kind = ConflictKind::Key;
  // A null pointer becomes an empty string, so text is never null for a Key and operator== and the
  // hash can dereference it.
  k.text = key_text ? std::move(key_text) : std::make_shared<const std::string>();
  return k;
}

ConflictKey ConflictKey::neighbors_out(uint64_t n, std::optional<uint32_t> etype) {
  ConflictKey k;
  k.kind = ConflictKind::NeighborsOut;
  k.id = n;
  // has_etype tells "every type" apart from type 0: with no etype the field is 0 and has_etype is
  // false.
  k.has_etype = etype.has_value();
  k.etype = etype.value_or(0);
  return k;
}

ConflictKey ConflictKey::neighbors_in(uint64_t n, std::optional<uint32_t> etype) {
  ConflictKey k = neighbors_out(n, etype);
  k.kind = ConflictKind::NeighborsIn;
  return k;
}

ConflictKey ConflictKey::node_labels(uint64_t n) {
  ConflictKey k;
  k.kind = ConflictKind::NodeLabels;
  k.id = n;
  return k;
}

ConflictKey ConflictKey::node_label(uint64_t n, uint32_t label) {
  ConflictKey k;
  k.kind = ConflictKind::NodeLabel;
  k.id = n;
  k.sub = label;
  return k;
}

ConflictKey ConflictKey::node_vector(uint64_t n, uint32_t propkey) {
  ConflictKey k = node_prop(n, propkey);
  k.kind = ConflictKind::NodeVector;
  return k;
}

// Unused fields stay zero in every factory, so comparing all of them is exact.
bool operator==(const ConflictKey& a, const ConflictKey& b) {
  if (a.kind != b.kind || a.id != b.id || a.etype != b.etype || a.has_etype != b.has_etype || a.dst != b.dst ||
      a.sub != b.sub) {
    return false;
  }
  if (a.kind != ConflictKind::Key) return true;
  // Two Key keys are equal by text content, not by pointer.
  return *a.text == *b.text;
}

size_t ConflictKeyHash::operator()(const ConflictKey& k) const noexcept {
  uint64_t h = static_cast<uint64_t>(k.kind);
  // A Key hashes only its kind and text, which matches equality because its numeric fields stay
  // zero from the factory.
  if (k.kind == ConflictKind::Key) return static_cast<size_t>(mix(h, std::hash<std::string_view>{}(*k.text)));
  h = mix(h, k.id);
  // etype and its flag share one word: etype 3 with has_etype gives 7, and no etype gives 0, which
  // differs from type 0's 1.
  h = mix(h, (static_cast<uint64_t>(k.etype) << 1) | (k.has_etype ? 1 : 0));
  h = mix(h, k.dst);
  h = mix(h, k.sub);
  return static_cast<size_t>(h);
}

std::string conflict_key_text(const ConflictKey& k) {
  std::string out;
  auto sep = [&out](uint64_t v) {
    out.push_back(':');
    append_number(out, v);
  };
  // For example, edge_prop(5, 2, 9, 7) gives "edgeprop:5:2:9:7", and neighbors_in(4, none) gives
  // "neighbors_in:4:*".
  switch (k.kind) {
    case ConflictKind::Node:
      out = "node";
      sep(k.id);
      break;
    case ConflictKind::Edge:
      out = "edge";
      sep(k.id);
      sep(k.etype);
      sep(k.dst);
      break;
    case ConflictKind::NodeProp:
      out = "nodeprop";
      sep(k.id);
      sep(k.sub);
      break;
    case ConflictKind::EdgeProp:
      out = "edgeprop";
      sep(k.id);
      sep(k.etype);
      sep(k.dst);
      sep(k.sub);
      break;
    case ConflictKind::Key:
      out = "key:";
      out += *k.text;
      break;
    case ConflictKind::NeighborsOut:
    case ConflictKind::NeighborsIn:
      out = k.kind == ConflictKind::NeighborsOut ? "neighbors_out" : "neighbors_in";
      sep(k.id);
      if (k.has_etype) {
        sep(k.etype);
      } else {
        out += ":*";
      }
      break;
    case ConflictKind::NodeLabels:
      out = "nodelabels";
      sep(k.id);
      break;
    case ConflictKind::NodeLabel:
      out = "nodelabel";
      sep(k.id);
      sep(k.sub);
      break;
    case ConflictKind::NodeVector:
      out = "nodevector";
      sep(k.id);
      sep(k.sub);
      break;
  }
  return out;
}

}  // namespace morvid
