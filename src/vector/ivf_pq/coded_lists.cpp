#include "vector/ivf_pq/coded_lists.h"

#include <algorithm>

namespace morvid {
namespace {

// Room for one more listing without a reallocation later, growing the
// arrays by doubling as push_back would.
void make_room(PqList& list, size_t code_size, bool scaled) {
  if (list.ids.size() == list.ids.capacity()) list.ids.reserve(std::max<size_t>(4, 2 * list.ids.size()));
  const size_t codes = list.codes.size() + code_size;
  if (codes > list.codes.capacity()) list.codes.reserve(std::max(codes, 2 * list.codes.size()));
  if (scaled && list.scales.size() == list.scales.capacity()) {
    list.scales.reserve(std::max<size_t>(4, 2 * list.scales.size()));
  }
}

}  // namespace

CodedLists CodedLists::from_parts(size_t code_size, const InvertedLists& lists, const PqCodes& codes,
                                  std::span<const uint64_t> zero) {
  CodedLists out(code_size);
  for (uint64_t id : zero) {
    if (codes.contains(id)) out.zero_.insert(id);
  }
  const std::vector<uint8_t> none(code_size, 0);
  out.lists_.reserve(lists.size());
  for (const auto& [cluster, ids] : lists) {
    PqList& list = out.lists_[cluster];
    list.ids = ids;
    list.codes.reserve(ids.size() * code_size);
    for (uint64_t id : ids) {
      auto code = codes.find(id);
      const std::vector<uint8_t>& bytes = code == codes.end() ? none : code->second;
      list.codes.insert(list.codes.end(), bytes.begin(), bytes.end());
      if (code == codes.end()) out.uncoded_.insert(id);
      if (!out.listed_.insert(id).second) ++out.repeats_[id];
    }
  }
  for (const auto& [id, code] : codes) {
    if (!out.listed_.contains(id)) out.unlisted_.emplace(id, code);
  }
  return out;
}

void CodedLists::set_code_of_every_listing(uint64_t id, const uint8_t* code, const ListingScale& scale) {
  for (auto& [cluster, list] : lists_) {
    for (size_t i = 0; i < list.ids.size(); ++i) {
      if (list.ids[i] != id) continue;
      std::copy_n(code, code_size_, list.codes.data() + i * code_size_);
      if (scale) list.scales[i] = scale_of(cluster, id, code, scale);
    }
  }
}

void CodedLists::insert(uint64_t cluster, uint64_t id, const uint8_t* code, const ListingScale& scale, bool zero) {
  // Everything that allocates comes first; the changes after it cannot fail.
  const bool again = listed_.contains(id);
  if (zero) zero_.reserve(zero_.size() + 1);
  if (again) {
    repeats_.reserve(repeats_.size() + 1);
  } else {
    listed_.reserve(listed_.size() + 1);
  }
  auto found = lists_.find(cluster);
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
  if (zero) {
    zero_.insert(id);
  } else {
    zero_.erase(id);
  }
  if (again) {
    ++repeats_[id];
    set_code_of_every_listing(id, code, scale);  // a repeated insert is rare: one pass over all lists
    uncoded_.erase(id);
  } else {
    listed_.insert(id);
    unlisted_.erase(id);
  }
}

bool CodedLists::remove(uint64_t cluster, uint64_t id) {
  uncoded_.reserve(uncoded_.size() + 1);
  const bool had_code = (listed_.contains(id) && !uncoded_.contains(id)) || unlisted_.contains(id);
  bool removed = false;
  auto found = lists_.find(cluster);
  if (found != lists_.end()) {
    PqList& list = found->second;
    auto it = std::find(list.ids.begin(), list.ids.end(), id);
    if (it != list.ids.end()) {
      const size_t i = static_cast<size_t>(it - list.ids.begin());
      const size_t last = list.ids.size() - 1;
      list.ids[i] = list.ids[last];
      list.ids.pop_back();
      std::copy_n(list.codes.data() + last * code_size_, code_size_, list.codes.data() + i * code_size_);
      list.codes.resize(last * code_size_);
      if (!list.scales.empty()) {
        list.scales[i] = list.scales[last];
        list.scales.pop_back();
      }
      removed = true;
      auto repeat = repeats_.find(id);
      if (repeat != repeats_.end()) {
        if (--repeat->second == 0) repeats_.erase(repeat);
      } else {
        listed_.erase(id);
        uncoded_.erase(id);
      }
    }
  }
  unlisted_.erase(id);
  if (listed_.contains(id)) uncoded_.insert(id);  // its other listings score no more
  zero_.erase(id);
  return had_code || removed;
}

CodedLists CodedLists::after_training(uint64_t n_clusters) const {
  Lists next = lists_after_training(lists_, n_clusters);
  // The ids of the lists that go lose their listings.
  CodedLists rebuilt(code_size_);
  for (const auto& [cluster, list] : next) {
    for (size_t i = 0; i < list.ids.size(); ++i) {
      const uint64_t id = list.ids[i];
      if (!rebuilt.listed_.insert(id).second) ++rebuilt.repeats_[id];
      if (!has_code(id)) rebuilt.uncoded_.insert(id);
    }
  }
  for (const auto& [id, code] : unlisted_) rebuilt.unlisted_.emplace(id, code);
  // An id whose listings all went keeps its code, now unlisted.
  for (const auto& [cluster, list] : lists_) {
    for (size_t i = 0; i < list.ids.size(); ++i) {
      const uint64_t id = list.ids[i];
      if (has_code(id) && !rebuilt.listed_.contains(id)) {
        rebuilt.unlisted_.try_emplace(id, list.codes.begin() + static_cast<ptrdiff_t>(i * code_size_),
                                      list.codes.begin() + static_cast<ptrdiff_t>((i + 1) * code_size_));
      }
    }
  }
  rebuilt.lists_ = std::move(next);
  rebuilt.zero_ = zero_;
  return rebuilt;
}

void CodedLists::rescale(const ListingScale& scale) {
  for (auto& [cluster, list] : lists_) {
    if (!scale) {
      list.scales = {};
      continue;
    }
    list.scales.resize(list.ids.size());
    for (size_t i = 0; i < list.ids.size(); ++i) {
      list.scales[i] = scale_of(cluster, list.ids[i], list.codes.data() + i * code_size_, scale);
    }
  }
}

void CodedLists::clear() {
  lists_.clear();
  listed_.clear();
  repeats_.clear();
  uncoded_.clear();
  unlisted_.clear();
  zero_.clear();
}

std::vector<uint64_t> CodedLists::zero_ids() const { return {zero_.begin(), zero_.end()}; }

PqCodes CodedLists::codes() const {
  PqCodes out;
  for_each_code([&](uint64_t id, std::span<const uint8_t> code) { out.emplace(id, std::vector<uint8_t>(code.begin(), code.end())); });
  return out;
}

InvertedLists CodedLists::ids() const {
  InvertedLists out;
  for (const auto& [cluster, list] : lists_) out.emplace(cluster, list.ids);
  return out;
}

}  // namespace morvid
