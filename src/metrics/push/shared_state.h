// Sharing breaker entries between processes through a state file (a JSON
// document holding the entries, the registry document of breaker_json.h) or
// a state service (state_service.h). Nothing here reports a failure: a load
// that fails yields no entry, a write that fails is dropped.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "metrics/push/breaker.h"
#include "metrics/push/breaker_json.h"
#include "metrics/push/options.h"
#include "platform/file.h"
#include "platform/name_folder.h"

namespace morvid {

// What bounds the shared-state work of one push on this thread: its lock
// waits and state-service exchanges, in all its breaker operations
// together, take at most timeout_ms (each exchange at most timeout_ms too).
// Once it is spent, the push's later operations go on without the shared
// state. The push holds one for its lifetime; an operation outside a push
// gets timeout_ms of its own.
class SharedStateBudget {
 public:
  explicit SharedStateBudget(uint64_t timeout_ms);
  ~SharedStateBudget();
  SharedStateBudget(const SharedStateBudget&) = delete;
  SharedStateBudget& operator=(const SharedStateBudget&) = delete;

 private:
  friend class SharedBreakerState;
  SharedStateBudget* outer_;
  std::chrono::steady_clock::duration left_;
};

// One breaker operation's access to the shared state: the key's shared entry
// is loaded when it begins, and the result published when the operation
// changed the registry. Never made or published with the registry lock held.
//
// State file: judged by where its name leads (name_destination.h), never by
// its text. A symbolic link at the path (also one whose target is missing)
// is written through, never replaced. Only a regular file is read or
// replaced: anything else there (a name of a descriptor such as /dev/stdout
// or /proc/self/fd/1, a FIFO, a device, a directory) is left alone,
// unopened. A regular file that holds no state document (a log, binary
// data, another JSON value; an empty file unless its lock is beside it) is
// someone else's: it is neither written nor given a lock beside it, and the
// operation goes on without the shared state. An operation that may publish holds an advisory lock on
// "<file>.lock" from its load to its write, so that processes sharing the
// file take turns; the write replaces the file atomically through a
// temporary file beside it (replacing_file.h: one a killed writer left is
// removed by the next) and changes only the key's own member: entries of
// other keys stay exactly as they are, readable or not. The lock is waited
// for within the push's budget, answering Ctrl-C; a lock not had in time
// means an operation without the shared state, as for an unreadable file.
class SharedBreakerState {
 public:
  SharedBreakerState(const std::string& key, const OtlpPushOptions& o, bool may_publish);
  ~SharedBreakerState();
  SharedBreakerState(const SharedBreakerState&) = delete;
  SharedBreakerState& operator=(const SharedBreakerState&) = delete;

  const std::optional<OtlpCircuitBreakerState>& loaded() const { return loaded_; }
  // Whether publish wants the whole registry (a state service's batched and
  // merging writes carry other keys) rather than the key's entry alone.
  bool wants_whole_registry() const { return service_; }
  // `copy`: the registry after the operation; without the key when a
  // success removed its entry.
  void publish(const BreakerRegistry& copy);

 private:
  const std::string& key_;
  const OtlpPushOptions& o_;
  SharedStateBudget* budget_;
  std::chrono::steady_clock::time_point began_;
  std::chrono::steady_clock::time_point deadline_;
  bool service_ = false;
  std::optional<NameFolder> file_;  // the state file, links resolved, in its open folder
  File lock_;
  bool writable_ = false;  // locked, and the path holds a state file of ours or nothing
  std::string text_;       // the file as loaded; doc_ points into it
  StateDocument doc_;
  std::optional<OtlpCircuitBreakerState> loaded_;
};

}  // namespace morvid
