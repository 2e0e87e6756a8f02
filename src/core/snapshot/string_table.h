// The writer's string table: every distinct text once, numbered in the order
// first met, the empty string being string 0. It borrows the texts, which
// must outlive it and stay in place (the writer interns from its own input).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace morvid {

class StringTable {
 public:
  StringTable() { intern(std::string_view()); }

  uint32_t intern(std::string_view text) {
    auto [it, added] = ids_.try_emplace(text, static_cast<uint32_t>(strings_.size()));
    if (added) {
      strings_.push_back(text);
      byte_size_ += text.size();
    }
    return it->second;
  }
  void reserve(size_t n) {
    strings_.reserve(n);
    ids_.reserve(n);
  }
  std::optional<uint32_t> find(std::string_view text) const {
    auto it = ids_.find(text);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }

  // Number of strings, the empty string included.
  uint64_t count() const { return strings_.size(); }
  // Total bytes of all texts.
  uint64_t byte_size() const { return byte_size_; }
  const std::vector<std::string_view>& strings() const { return strings_; }

 private:
  std::vector<std::string_view> strings_;
  std::unordered_map<std::string_view, uint32_t> ids_;
  uint64_t byte_size_ = 0;
};

}  // namespace morvid
