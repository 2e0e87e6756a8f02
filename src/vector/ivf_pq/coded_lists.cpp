/*
 * Keeps the IVF-PQ inverted lists together with each listing's code bytes and optional per-listing
 * scale. Side tables hold listed ids without a code, codes for ids in no list, and ids coded from
 * all-zero vectors. from_parts builds the whole structure from the decoded byte form, and insert
 * and remove then edit it in place, sharing unlist for the swap-removal. after_training rebuilds
 * it for a new cluster count, and rescale recomputes scales whenever what the scale reads changes.
 * codes, ids and zero_ids hand the contents back as plain containers.
 */
#include "vector/ivf_pq/coded_lists.h"

#include <algorithm>

namespace morvid {
namespace {

// Room for one more listing without a reallocation later. The arrays grow
// by half of what they hold rather than doubling: an index is mostly these
// arrays, and doubled ones stand about 40% larger than their contents on
// average, against about 20%.
void make_room(PqList& list, size_t code_size, bool scaled) {
  const size_t n = list.ids.size();
  // Example: a list of 10 listings gets room for 15, and any list under 4 gets room for 4, so
  // small lists do not grow one slot at a time.
  const size_t grown = std::max<size_t>(4, n + n / 2);
  if (n == list.ids.capacity()) list.ids.reserve(grown);
  // The codes are measured in bytes rather than listings, since each listing holds code_size
  // bytes; reserving grown * code_size keeps them in step with the ids.
  if (list.codes.size() + code_size > list.codes.capacity()) list.codes.reserve(grown * code_size);
  if (scaled && list.scales.size() == list.scales.capacity()) list.scales.reserve(grown);
}

}  // namespace

CodedLists CodedLists::from_parts(size_t code_size, const InvertedLists& lists, const PqCodes& codes,
                                  std::span<const uint64_t> zero) {
  CodedLists out(code_size);
  for (uint64_t id : zero) {
    // Only ids that actually have a code are marked zero; an id named here without one is dropped.
    if (codes.contains(id)) out.zero_.insert(id);
  }
  // A listed id with no code still takes a code_size slot of zero bytes, so the i-th code always
  // starts at i * code_size; uncoded_ marks it so it is never scored.
  const std::vector<uint8_t> none(code_size, 0);
  out.lists_.reserve(lists.size());
  for (const auto& [cluster, ids] : lists) {
    PqList& list = out.lists_[cluster];
    list.ids.reserve(ids.size());
    list.codes.reserve(ids.size() * code_size);
    for (uint64_t id : ids) {
      // emplace fails when the id already has a cluster, so a repeated listing, in this list or
      // another, is skipped and the first one seen is kept.
      if (!out.cluster_of_.emplace(id, cluster)) continue;
      auto code = codes.find(id);
      const std::vector<uint8_t>& bytes = code == codes.end() ? none : code->second;
      list.ids.push_back(id);
      list.codes.insert(list.codes.end(), bytes.begin(), bytes.end());
      if (code == codes.end()) out.uncoded_.insert(id);
    }
  }
  // Codes whose id ended up in no list are kept aside so code_count and for_each_code still return
  // them.
  for (const auto& [id, code] : codes) {
    if (!out.cluster_of_.contains(id)) out.unlisted_.emplace(id, code);
  }
  return out;
}

void CodedLists::unlist(uint64_t cluster, uint64_t id) {
  auto found = lists_.find(cluster);
  if (found == lists_.end()) return;
  PqList& list = found->second;
  auto it = std::find(list.ids.begin(), list.ids.end(), id);
  if (it == list.ids.end()) return;
  const size_t i = static_cast<size_t>(it - list.ids.begin());
  const size_t last = list.ids.size() - 1;
  // The last listing moves into the freed slot (ids, codes and scales alike), so removal costs one
  // code copy but reorders the list. Example: with ids [a, b, c] and b removed, ids become [a, c]
  // and c's bytes move from offset 2 * code_size to 1 * code_size; when the id is last, the copy
  // writes onto itself.
  list.ids[i] = list.ids[last];
  list.ids.pop_back();
  std::copy_n(list.codes.data() + last * code_size_, code_size_, list.codes.data() + i * code_size_);
  list.codes.resize(last * code_size_);
  // Unscaled lists keep no scales, so there is nothing to move.
  if (!list.scales.empty()) {
    list.scales[i] = list.scales[last];
    list.scales.pop_back();
  }
}

void CodedLists::insert(uint64_t cluster, uint64_t id, const uint8_t* code, const ListingScale& scale, bool zero) {
  const std::optional<uint64_t> listed = cluster_of_.find(id);
  // Everything that allocates comes first; the changes after it cannot fail.
  if (zero) zero_.reserve(zero_.size() + 1);
  if (!listed) cluster_of_.reserve(cluster_of_.size() + 1);
  auto found = lists_.find(cluster);
  // The optional compares equal only when the id is listed and listed under this same cluster.
  if (listed == cluster && found != lists_.end()) {
    // Listed here already: the listing keeps its place and takes the code.
    PqList& list = found->second;
    const size_t i = static_cast<size_t>(std::find(list.ids.begin(), list.ids.end(), id) - list.ids.begin());
    // If the id is not in its recorded list, i equals the size and control falls through to append
    // a new listing.
    if (i < list.ids.size()) {
      std::copy_n(code, code_size_, list.codes.data() + i * code_size_);
      if (zero) {
        zero_.insert(id);
      } else {
        zero_.erase(id);
      }
      // Only an existing scale slot is rewritten; unscaled lists keep none.
      if (scale && i < list.scales.size()) list.scales[i] = zero ? 0.0f : scale(cluster, code);
      uncoded_.erase(id);
      return;
    }
  }
  // A missing cluster gets a list built aside and moved in, so a failed allocation leaves lists_
  // unchanged.
  if (found == lists_.end()) {
    PqList fresh;
    fresh.ids.push_back(id);
    fresh.codes.assign(code, code + code_size_);
    if (scale) fresh.scales.push_back(zero ? 0.0f : scale(cluster, code));
    lists_.emplace(cluster, std::move(fresh));  // the last step that can fail
  } else {
    make_room(found->second, code_size_, static_cast<bool>(scale));
    found->second.ids.push_back(id);
    found->second.codes.insert(found->second.codes.end(), code, code + code_size_);
    if (scale) found->second.scales.push_back(zero ? 0.0f : scale(cluster, code));
  }
  // The old listing is dropped only after the new one is in place, and unlist allocates nothing,
  // so a failure in the pushes above leaves the id at its old listing.
  if (listed && *listed != cluster) unlist(*listed, id);
  cluster_of_.assign(id, cluster);  // an existing entry, or room reserved
  if (zero) {
    zero_.insert(id);
  } else {
    zero_.erase(id);
  }
  uncoded_.erase(id);
  unlisted_.erase(id);
}

bool CodedLists::remove(uint64_t id) {
  // An id can have an unlisted code, a listing, or neither; each present form is cleared, and
  // zero_ is cleared in every case.
  bool removed = unlisted_.erase(id) > 0;
  if (const std::optional<uint64_t> listed = cluster_of_.find(id)) {
    unlist(*listed, id);
    cluster_of_.erase(id);
    uncoded_.erase(id);
    removed = true;
  }
  zero_.erase(id);
  return removed;
}

CodedLists CodedLists::after_training(uint64_t n_clusters) const {
  Lists next = lists_after_training(lists_, n_clusters);
  // The ids of the lists that go lose their listings.
  CodedLists rebuilt(code_size_);
  for (const auto& [cluster, list] : next) {
    for (uint64_t id : list.ids) {
      // The rebuilt cluster_of_ covers only the ids the new lists hold, and uncoded ids stay
      // marked uncoded.
      rebuilt.cluster_of_.emplace(id, cluster);
      if (!has_code(id)) rebuilt.uncoded_.insert(id);
    }
  }
  for (const auto& [id, code] : unlisted_) rebuilt.unlisted_.emplace(id, code);
  // An id whose listing went keeps its code, now unlisted.
  for (const auto& [cluster, list] : lists_) {
    for (size_t i = 0; i < list.ids.size(); ++i) {
      const uint64_t id = list.ids[i];
      // has_code reads this object's uncoded_; an uncoded id whose listing went has no bytes to
      // keep and is dropped entirely.
      if (has_code(id) && !rebuilt.cluster_of_.contains(id)) {
        // try_emplace keeps a code already carried over from unlisted_ rather than replacing it.
        rebuilt.unlisted_.try_emplace(id, list.codes.begin() + static_cast<ptrdiff_t>(i * code_size_),
                                      list.codes.begin() + static_cast<ptrdiff_t>((i + 1) * code_size_));
      }
    }
  }
  rebuilt.lists_ = std::move(next);
  // zero_ is copied whole, so ids keep their zero mark across the rebuild.
  rebuilt.zero_ = zero_;
  return rebuilt;
}

void CodedLists::rescale(const ListingScale& scale) {
  for (auto& [cluster, list] : lists_) {
    // An empty scale empties every list's scales instead of computing them.
    if (!scale) {
      list.scales = {};
      continue;
    }
    // Resizing first gives lists that were scaled before, and lists never scaled, exactly one slot
    // per listing.
    list.scales.resize(list.ids.size());
    for (size_t i = 0; i < list.ids.size(); ++i) {
      // scale_of gives zero-vector ids scale 0, whatever their code reconstructs.
      list.scales[i] = scale_of(cluster, list.ids[i], list.codes.data() + i * code_size_, scale);
    }
  }
}

void CodedLists::clear() {
  lists_.clear();
  cluster_of_.clear();
  uncoded_.clear();
  unlisted_.clear();
  zero_.clear();
}

// The order is that of the hash set, not of insertion.
std::vector<uint64_t> CodedLists::zero_ids() const { return {zero_.begin(), zero_.end()}; }

PqCodes CodedLists::codes() const {
  PqCodes out;
  // Listed codes come first, then unlisted ones; uncoded listings are skipped.
  for_each_code([&](uint64_t id, std::span<const uint8_t> code) { out.emplace(id, std::vector<uint8_t>(code.begin(), code.end())); });
  return out;
}

InvertedLists CodedLists::ids() const {
  InvertedLists out;
  // Each list's ids are copied in list order, uncoded ones included.
  for (const auto& [cluster, list] : lists_) out.emplace(cluster, list.ids);
  return out;
}

}  // namespace morvid
