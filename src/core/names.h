// The name dictionaries: labels, edge types and property keys are interned
// names; the graph data carries only their u32 ids (from 1; 0 is never given).
//
// Durability: a name created by get-or-create is logged as a define record
// (DefineLabel 30, DefineEtype 40, DefinePropkey 50) before it is handed out,
// through a callback of the database that writes it as its own small
// committed group. A name whose define cannot be logged is not created and its
// id is not consumed. Without a callback (a read-only database) names stay in
// memory. Replay and the snapshot's name tables enter names with `insert`,
// which raises the counter past every id it sees, so no id is ever handed to
// a second name.
//
// Locks, per dictionary: the create mutex, then name-to-id, then id-to-name
// (each a reader-writer lock), released in reverse. Lookups take one map lock
// for reading. The define callback runs with only the create mutex held, so
// it may take the database's commit, pager, log, header and delta locks; it
// must not call back into the same dictionary. No path holds the locks of two
// dictionaries at once.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/error.h"

namespace morvid {

enum class NameKind : uint8_t { Label = 0, Etype = 1, Propkey = 2 };

// Logs the define record of (id, name) of the given kind durably enough that
// a replay after reopen sees it (a committed group of its own).
using LogDefine = std::function<Status(NameKind kind, uint32_t id, std::string_view name)>;

class NameDictionary {
 public:
  explicit NameDictionary(NameKind kind) : kind_(kind) {}
  NameDictionary(const NameDictionary&) = delete;
  NameDictionary& operator=(const NameDictionary&) = delete;

  NameKind kind() const { return kind_; }

  // One hash probe under a read lock; no allocation.
  std::optional<uint32_t> id_of(std::string_view name) const;
  std::optional<std::string> name_of(uint32_t id) const;

  // The id of `name`, created when missing. A new name is logged first through
  // `log` (when given) with the next id; if that fails the error is returned,
  // nothing is entered and the id stays free for the next name. Fails with
  // Invalid schema "name id space exhausted" when every u32 id is taken, and with
  // Invalid schema "{kind} name must not be empty" for a new empty name,
  // which a snapshot's name table cannot hold.
  Result<uint32_t> get_or_create(std::string_view name, const LogDefine* log);

  // Enters `name` under the given id, as another database of the same
  // lineage numbered it: a no-op when the pair is already there; a new pair
  // is logged first through `log` (when given), then entered, raising the
  // counter past id. Fails with Invalid schema when the id or the name already
  // stands for something else ("label 3 is 'a' here, not 'b'", "label 'b' has
  // id 4 here, not 3"), for id 0 ("name id 0 is never given") and for a new
  // empty name, as get_or_create.
  Status define(uint32_t id, std::string_view name, const LogDefine* log);

  // Enters (id, name) as found in a snapshot name table or a replayed define
  // record (an entry of the same name or id is replaced) and raises the
  // counter past id. Id 0 is ignored.
  void insert(uint32_t id, std::string name);

  // The id the next new name receives (starts at 1; never decreases).
  uint64_t next_id() const;
  // Raises the counter to at least `next` (snapshot load: table length + 1).
  void raise_next_id(uint64_t next);

  // Every (id, name), sorted by id, for a snapshot's name table.
  std::vector<std::pair<uint32_t, std::string>> entries() const;
  size_t size() const;

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  void enter_locked(uint32_t id, std::string name);

  const NameKind kind_;
  std::mutex create_mutex_;  // serialises creators, so a name is logged and entered once
  mutable std::shared_mutex by_name_mutex_;
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> by_name_;
  mutable std::shared_mutex by_id_mutex_;
  std::unordered_map<uint32_t, std::string> by_id_;
  uint64_t next_id_ = 1;  // written under create_mutex_ and both map locks
};

// The three dictionaries of a database.
struct NameDictionaries {
  NameDictionary labels{NameKind::Label};
  NameDictionary etypes{NameKind::Etype};
  NameDictionary propkeys{NameKind::Propkey};

  NameDictionary& of(NameKind kind);
  const NameDictionary& of(NameKind kind) const;
};

}  // namespace morvid
