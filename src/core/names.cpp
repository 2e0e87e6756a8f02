/*
 * Interns names as u32 ids in two maps, name to id and id to name, each behind its own
 * reader-writer lock, while a separate create mutex lets only one creator at a time check, log and
 * enter a name. get_or_create and define first look a name up, then, holding the create mutex,
 * check again, run the log callback and only then take both map locks to enter the pair through
 * enter_locked. insert skips both the checks and the logging. Every path that enters a pair raises
 * next_id_, so a later new name never reuses an id already seen.
 */
#include "core/names.h"

#include <algorithm>

namespace morvid {

std::optional<uint32_t> NameDictionary::id_of(std::string_view name) const {
  std::shared_lock lock(by_name_mutex_);
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> NameDictionary::name_of(uint32_t id) const {
  std::shared_lock lock(by_id_mutex_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

namespace {

std::string_view kind_word(NameKind kind) {
  switch (kind) {
    case NameKind::Label: return "label";
    case NameKind::Etype: return "edge type";
    case NameKind::Propkey: return "property key";
  }
  return "name";
}

// A snapshot's name tables cannot hold the empty name: their entry for it
// would be string 0, which stands for no name, so a checkpoint would lose it.
std::unexpected<DbError> empty_name(NameKind kind) {
  return fail(DbError::Kind::InvalidSchema, std::string(kind_word(kind)) + " name must not be empty");
}

}  // namespace

Result<uint32_t> NameDictionary::get_or_create(std::string_view name, const LogDefine* log) {
  // Fast path: an existing name costs one read-locked probe and never touches the create mutex.
  if (auto id = id_of(name)) return *id;

  // Checked only after the lookup, so an empty name already entered by insert is still returned
  // rather than refused.
  if (name.empty()) return empty_name(kind_);
  std::lock_guard create(create_mutex_);
  if (auto id = id_of(name)) return *id;  // another thread created it meanwhile
  uint64_t next;
  {
    std::shared_lock lock(by_name_mutex_);
    next = next_id_;
  }
  // next_id_ is 64-bit, so entering id UINT32_MAX leaves it at 4294967296 and the next new name
  // fails here instead of wrapping to 0.
  if (next > UINT32_MAX) return fail(DbError::Kind::InvalidSchema, "name id space exhausted");
  const auto id = static_cast<uint32_t>(next);
  // Logged before entering: if the callback fails, MORVID_TRY returns early, next_id_ is unchanged
  // and the id stays free; until entry below, lookups do not see the name.
  if (log && *log) MORVID_TRY((*log)(kind_, id, name));

  std::unique_lock by_name_lock(by_name_mutex_);
  std::unique_lock by_id_lock(by_id_mutex_);
  enter_locked(id, std::string(name));
  return id;
}

Status NameDictionary::define(uint32_t id, std::string_view name, const LogDefine* log) {
  if (id == 0) return fail(DbError::Kind::InvalidSchema, "name id 0 is never given");
  std::lock_guard create(create_mutex_);
  // Both lookups run under the create mutex, so no other creator can enter a pair between this
  // check and the entry below.
  const std::optional<std::string> held = name_of(id);
  const std::optional<uint32_t> named = id_of(name);
  // An exact match is accepted before the empty-name check, so re-defining a present pair always
  // succeeds.
  if (held && *held == name) return {};
  if (name.empty()) return empty_name(kind_);
  if (held || named) {
    std::string text(kind_word(kind_));
    text += ' ';
    if (held) {
      text += std::to_string(id) + " is '" + *held + "' here, not '";
      text += name;
      text += '\'';
    } else {
      text += '\'';
      text += name;
      text += "' has id " + std::to_string(*named) + " here, not " + std::to_string(id);
    }
    return fail(DbError::Kind::InvalidSchema, text);
  }
  if (log && *log) MORVID_TRY((*log)(kind_, id, name));
  std::unique_lock by_name_lock(by_name_mutex_);
  std::unique_lock by_id_lock(by_id_mutex_);
  enter_locked(id, std::string(name));
  return {};
}

void NameDictionary::insert(uint32_t id, std::string name) {
  if (id == 0) return;
  std::lock_guard create(create_mutex_);
  std::unique_lock by_name_lock(by_name_mutex_);
  std::unique_lock by_id_lock(by_id_mutex_);
  enter_locked(id, std::move(name));
}

void NameDictionary::enter_locked(uint32_t id, std::string name) {
  // The name is copied into by_id_ before being moved into by_name_; swapping these lines would
  // store a moved-from string.
  by_id_.insert_or_assign(id, name);
  by_name_.insert_or_assign(std::move(name), id);
  // Computed in 64 bits so id UINT32_MAX yields 4294967296 instead of wrapping; max keeps the
  // counter from ever going down.
  next_id_ = std::max<uint64_t>(next_id_, uint64_t{id} + 1);
}

uint64_t NameDictionary::next_id() const {
  std::shared_lock lock(by_name_mutex_);
  return next_id_;
}

void NameDictionary::raise_next_id(uint64_t next) {
  std::lock_guard create(create_mutex_);
  std::unique_lock by_name_lock(by_name_mutex_);
  next_id_ = std::max(next_id_, next);
}

std::vector<std::pair<uint32_t, std::string>> NameDictionary::entries() const {
  std::vector<std::pair<uint32_t, std::string>> out;
  {
    std::shared_lock lock(by_id_mutex_);
    out.reserve(by_id_.size());
    for (const auto& [id, name] : by_id_) out.emplace_back(id, name);
  }
  // Sorted after the lock is released, since the hash map yields ids in no order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

size_t NameDictionary::size() const {
  std::shared_lock lock(by_id_mutex_);
  return by_id_.size();
}

NameDictionary& NameDictionaries::of(NameKind kind) {
  switch (kind) {
    case NameKind::Label: return labels;
    case NameKind::Etype: return etypes;
    case NameKind::Propkey: return propkeys;
  }
  // Reached only for a value outside the three enumerators.
  return labels;
}

const NameDictionary& NameDictionaries::of(NameKind kind) const {
  return const_cast<NameDictionaries*>(this)->of(kind);
}

}  // namespace morvid
