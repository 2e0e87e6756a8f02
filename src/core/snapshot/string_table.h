// The writer's string table: every distinct text once, numbered in the order
// first met, the empty string being string 0. It keeps its own copy of each
// text (in blocks that never move), so what it is given may go right after.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace morvid {

class StringTable {
 public:
  StringTable() { intern(std::string_view()); }
  StringTable(const StringTable&) = delete;
  StringTable& operator=(const StringTable&) = delete;
  // Moves keep every text in place (they live in the blocks).
  StringTable(StringTable&&) = default;
  StringTable& operator=(StringTable&&) = default;

  uint32_t intern(std::string_view text) {
    auto it = ids_.find(text);
    if (it != ids_.end()) return it->second;
    const std::string_view kept = keep(text);
    const auto id = static_cast<uint32_t>(strings_.size());
    strings_.push_back(kept);
    ids_.emplace(kept, id);
    byte_size_ += kept.size();
    return id;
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
  static constexpr size_t kBlockBytes = 64 << 10;

  std::string_view keep(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > block_left_) {
      const size_t size = std::max(kBlockBytes, text.size());
      blocks_.push_back(std::make_unique<char[]>(size));
      block_at_ = blocks_.back().get();
      block_left_ = size;
    }
    std::memcpy(block_at_, text.data(), text.size());
    const std::string_view kept(block_at_, text.size());
    block_at_ += text.size();
    block_left_ -= text.size();
    return kept;
  }

  std::vector<std::string_view> strings_;
  std::unordered_map<std::string_view, uint32_t> ids_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* block_at_ = nullptr;
  size_t block_left_ = 0;
  uint64_t byte_size_ = 0;
};

}  // namespace morvid
