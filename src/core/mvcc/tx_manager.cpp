/*
 * Keeps the MVCC transaction registry. begin hands out a txid and a start timestamp from the read
 * clock, and record_read and record_write fill the sets that commit checks against
 * committed_writes_. commit then takes a timestamp and leaves the transaction in flight. A
 * successful commit is ended by publish_commit or undone by withdraw_commit, and abort also
 * withdraws an in-flight commit. in_flight_ts_ holds read_ts below every in-flight commit, and the
 * collector's horizons come from min_active_ts, retained_ts and prune_below.
 */
#include "core/mvcc/tx_manager.h"

#include <algorithm>
#include <limits>
#include <string>

namespace morvid {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

uint64_t plus_one_saturating(uint64_t v) { return v == kMaxU64 ? v : v + 1; }

std::string txid_text(uint64_t txid) { return "Transaction " + std::to_string(txid); }

}  // namespace

const char* tx_status_name(TxStatus s) {
  switch (s) {
    case TxStatus::Active:
      return "Active";
    case TxStatus::Committed:
      return "Committed";
    case TxStatus::Aborted:
      return "Aborted";
  }
  return "Unknown";
}

void raise_atomic_to(std::atomic<uint64_t>& counter, uint64_t value) {
  uint64_t cur = counter.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads cur, so the loop retries until the counter already
  // reaches value or the swap succeeds; spurious failures are retried the same way.
  while (cur < value && !counter.compare_exchange_weak(cur, value, std::memory_order_acq_rel)) {
  }
}

TxManager::TxManager(uint64_t next_txid, uint64_t current_ts) : next_txid_(next_txid), current_ts_(current_ts) {}

TxBegin TxManager::begin(std::atomic<uint64_t>* db_next_txid) {
  uint64_t txid = next_txid_;
  if (db_next_txid != nullptr) {
    uint64_t cur = db_next_txid->load(std::memory_order_acquire);
    for (;;) {
      // Example: database counter 10 and next_txid_ 7 give txid 10, and the counter becomes 11.
      // When the race is lost, cur is reloaded and both values are recomputed.
      txid = std::max(cur, next_txid_);
      uint64_t want = std::max(cur, plus_one_saturating(txid));
      if (db_next_txid->compare_exchange_weak(cur, want, std::memory_order_acq_rel)) break;
    }
  }
  next_txid_ = std::max(next_txid_, plus_one_saturating(txid));

  ActiveTx rec;
  rec.txid = txid;
  rec.start_ts = read_ts();
  TxBegin out{txid, rec.start_ts};
  // A saturated counter can hand out the same txid again. The older record is then dropped, and
  // active_count_ is corrected if it was still Active.
  auto it = active_.find(txid);
  if (it != active_.end()) {
    if (it->second.status == TxStatus::Active) --active_count_;
    active_.erase(it);
  }
  active_.emplace(txid, std::move(rec));
  ++active_count_;
  return out;
}

void TxManager::record_read(uint64_t txid, const ConflictKey& key) {
  auto it = active_.find(txid);
  if (it != active_.end() && it->second.status == TxStatus::Active) it->second.read_set.insert(key);
}

void TxManager::record_write(uint64_t txid, const ConflictKey& key) {
  auto it = active_.find(txid);
  if (it != active_.end() && it->second.status == TxStatus::Active) it->second.write_set.insert(key);
}

Result<CommitTicket> TxManager::commit(uint64_t txid, uint64_t now_ms) {
  auto it = active_.find(txid);
  if (it == active_.end()) return fail(DbError::Kind::Internal, txid_text(txid) + " not found");
  ActiveTx& rec = it->second;
  if (rec.status != TxStatus::Active) {
    return fail(DbError::Kind::Internal,
                txid_text(txid) + " is not active (status: " + tx_status_name(rec.status) + ")");
  }

  std::vector<std::string> conflicts;
  ConflictKeySet listed;
  auto check = [&](const ConflictKeySet& set) {
    for (const ConflictKey& k : set) {
      auto w = committed_writes_.find(k);
      // A key written by a commit whose timestamp is at or above this start_ts conflicts. listed
      // keeps a key found in both sets from being reported twice.
      if (w != committed_writes_.end() && w->second >= rec.start_ts && listed.insert(k).second) {
        conflicts.push_back(conflict_key_text(k));
      }
    }
  };
  check(rec.read_set);
  check(rec.write_set);
  if (!conflicts.empty()) {
    abort(txid);
    return fail(DbError::conflict(txid, std::move(conflicts)));
  }

  // Example: start_ts 5 and current_ts 5 give this commit timestamp 5 and move the clock to 6. A
  // transaction that started at 5 conflicts with it on a shared key; one that starts at 6 does
  // not.
  uint64_t commit_ts = current_ts_;
  current_ts_ = plus_one_saturating(current_ts_);
  --active_count_;
  rec.commit_ts = commit_ts;
  rec.status = TxStatus::Committed;
  commit_times_[commit_ts] = now_ms;

  InFlight flight;
  flight.commit_ts = commit_ts;
  flight.undo.reserve(rec.write_set.size());
  for (const ConflictKey& k : rec.write_set) {
    auto [w, inserted] = committed_writes_.try_emplace(k, commit_ts);
    // A new key is undone by erasing it, and an older entry by restoring its timestamp. An entry
    // already at or above commit_ts is left alone and gets no undo entry.
    if (inserted) {
      flight.undo.emplace_back(k, std::nullopt);
    } else if (w->second < commit_ts) {
      flight.undo.emplace_back(k, w->second);
      w->second = commit_ts;
    }
  }
  rec.read_set.clear();
  rec.write_set.clear();
  in_flight_[txid] = std::move(flight);
  in_flight_ts_[commit_ts] = txid;

  if (committed_writes_.size() > kCommittedWritesLimit) prune_committed_writes();
  return CommitTicket{txid, commit_ts, active_count_ != 0};
}

void TxManager::withdraw_commit(uint64_t txid) {
  auto f = in_flight_.find(txid);
  if (f == in_flight_.end()) return;
  const InFlight& flight = f->second;
  for (const auto& [key, previous] : flight.undo) {
    auto w = committed_writes_.find(key);
    // Skips keys that a later commit has moved on, so a withdrawal never undoes another commit's
    // write.
    if (w == committed_writes_.end() || w->second != flight.commit_ts) continue;
    if (previous) {
      w->second = *previous;
    } else {
      committed_writes_.erase(w);
    }
  }
  commit_times_.erase(flight.commit_ts);
  in_flight_ts_.erase(flight.commit_ts);
  in_flight_.erase(f);
  remove_record(txid);
}

void TxManager::publish_commit(uint64_t txid) {
  auto f = in_flight_.find(txid);
  if (f == in_flight_.end()) return;
  in_flight_ts_.erase(f->second.commit_ts);
  in_flight_.erase(f);
  // While Active transactions remain, the Committed record stays until prune_below drops it at the
  // horizon.
  if (active_count_ == 0) remove_record(txid);
}

void TxManager::abort(uint64_t txid) {
  if (in_flight_.contains(txid)) {
    withdraw_commit(txid);
    return;
  }
  auto it = active_.find(txid);
  if (it == active_.end()) return;
  if (it->second.status == TxStatus::Active) --active_count_;
  it->second.status = TxStatus::Aborted;
  it->second.commit_ts.reset();
  active_.erase(it);
}

void TxManager::remove_record(uint64_t txid) {
  auto it = active_.find(txid);
  if (it == active_.end()) return;
  if (it->second.status == TxStatus::Active) --active_count_;
  active_.erase(it);
}

uint64_t TxManager::read_ts() const {
  if (in_flight_ts_.empty()) return current_ts_;
  // Example: current_ts 8 with commits at 6 and 7 in flight gives 6.
  return std::min(current_ts_, in_flight_ts_.begin()->first);
}

uint64_t TxManager::min_active_ts() const {
  uint64_t m = read_ts();
  for (const auto& [id, rec] : active_) {
    if (rec.status == TxStatus::Active) m = std::min(m, rec.start_ts);
  }
  return m;
}

std::vector<uint64_t> TxManager::active_starts() const {
  std::vector<uint64_t> out;
  out.reserve(active_count_);
  for (const auto& [id, rec] : active_) {
    if (rec.status == TxStatus::Active) out.push_back(rec.start_ts);
  }
  std::sort(out.begin(), out.end());
  return out;
}

uint64_t TxManager::retained_ts(uint64_t now_ms, uint64_t retention_ms) const {
  // The cutoff is clamped at 0 when retention exceeds now. Example: now 10000 and retention 3000
  // give cutoff 7000; commit 4, stamped at 6500, is ignored, and commit 5, stamped at 7200, caps
  // the result at 5 when read_ts is higher.
  uint64_t cutoff = now_ms > retention_ms ? now_ms - retention_ms : 0;
  uint64_t m = read_ts();
  for (const auto& [ts, at] : commit_times_) {
    if (at >= cutoff) m = std::min(m, ts);
  }
  return m;
}

void TxManager::prune_below(uint64_t horizon) {
  std::erase_if(active_, [&](const auto& entry) {
    const ActiveTx& rec = entry.second;
    return rec.status == TxStatus::Committed && rec.commit_ts && *rec.commit_ts < horizon &&
           !in_flight_.contains(rec.txid);
  });
  std::erase_if(commit_times_, [&](const auto& entry) { return entry.first < horizon; });
}

void TxManager::prune_committed_writes() {
  // An entry below min_active_ts is older than every Active start, so it can no longer make any of
  // them conflict. Only such entries go, oldest first, until kCommittedWritesTarget entries
  // remain.
  uint64_t horizon = min_active_ts();
  std::vector<std::pair<uint64_t, const ConflictKey*>> order;
  order.reserve(committed_writes_.size());
  for (const auto& [key, ts] : committed_writes_) order.emplace_back(ts, &key);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The pointers into the map stay valid because nothing is erased until every doomed key has been
  // copied out.
  std::vector<ConflictKey> doomed;
  size_t remaining = committed_writes_.size();
  for (const auto& [ts, key] : order) {
    if (remaining <= kCommittedWritesTarget || ts >= horizon) break;
    doomed.push_back(*key);
    --remaining;
  }
  for (const ConflictKey& k : doomed) committed_writes_.erase(k);
  committed_writes_pruned_ += doomed.size();
}

TxManagerStats TxManager::stats() const {
  TxManagerStats s;
  s.active_transactions = active_count_;
  s.min_active_ts = min_active_ts();
  s.committed_writes_size = committed_writes_.size();
  s.committed_writes_pruned = committed_writes_pruned_;
  s.current_ts = current_ts_;
  s.in_flight_commits = in_flight_.size();
  return s;
}

}  // namespace morvid
