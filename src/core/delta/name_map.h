// Names defined in a delta, by id, as a small immutable map behind a shared
// pointer: a reader may hold the map as it stands (hold()) while the writer
// goes on, since a change to a map someone else holds makes a new one first.
// A transaction's names, which no one else holds, change in place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "util/sole_owner.h"

namespace morvid {

class NameMap {
 public:
  using Map = std::unordered_map<uint32_t, std::string>;
  using const_iterator = Map::const_iterator;

  bool empty() const { return !map_ || map_->empty(); }
  size_t size() const { return map_ ? map_->size() : 0; }
  bool contains(uint32_t id) const { return map_ && map_->contains(id); }
  const std::string& at(uint32_t id) const { return map_->at(id); }
  const_iterator begin() const { return map_ ? map_->cbegin() : empty_map().cbegin(); }
  const_iterator end() const { return map_ ? map_->cend() : empty_map().cend(); }

  void insert_or_assign(uint32_t id, std::string name) { own().insert_or_assign(id, std::move(name)); }
  std::string& operator[](uint32_t id) { return own()[id]; }
  void clear() {
    if (map_ && sole_owner(map_)) {
      map_->clear();
    } else {
      map_.reset();
    }
  }

  // The map as it stands, for a reader to hold; null when empty.
  std::shared_ptr<const Map> hold() const { return map_; }

  friend bool operator==(const NameMap& a, const NameMap& b) {
    if (a.empty() || b.empty()) return a.empty() && b.empty();
    return *a.map_ == *b.map_;
  }

 private:
  // The map, made or copied first when someone else holds it.
  Map& own() {
    if (!map_) {
      map_ = std::make_shared<Map>();
    } else if (!sole_owner(map_)) {
      map_ = std::make_shared<Map>(*map_);
    }
    return *map_;
  }
  static const Map& empty_map() {
    static const Map none;
    return none;
  }

  std::shared_ptr<Map> map_;
};

}  // namespace morvid
