// Training a vector index object (IvfIndex, IvfPqIndex) with its lock let
// go: k-means runs long and asks between its rounds whether a signal handler
// wants it to stop, and a handler (or another thread) may use the same
// index meanwhile. The state is copied under the lock (shared), the copy is
// trained with no lock held, and it replaces the state under the lock
// (exclusive) unless the index changed meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "bindings/errors.h"
#include "bindings/held_locks.h"
#include "bindings/poison_lock.h"

namespace morvid::py {

// Whether a write body changed the index: it succeeded, and a delete found
// what it was to remove. A refused write (an insert before training, say,
// made by a signal handler while the index trains) changed nothing.
inline bool changed_index(const PyStatus& result) { return result.has_value(); }
inline bool changed_index(const PyResult<bool>& result) { return result.has_value() && *result; }

// Runs `body` on the state with the lock held exclusive, counting in
// `writes` the runs that changed the index (see train_aside).
template <class Index, class F>
auto write_counted(const Index& index, F&& body) {
  return write_locked(index.lock, index.state, [&](auto& s) {
    auto result = std::forward<F>(body)(s);
    if (changed_index(result)) ++index.writes;
    return result;
  });
}

// `Index` has `lock`, `state` (with `trained` and `train(StopCheck)`) and
// `writes`, counted by write_counted.
template <class Index>
PyStatus train_aside(const Index& index) {
  using State = std::remove_cvref_t<decltype(index.state)>;
  struct Aside {
    State state;
    uint64_t writes;
  };
  PyResult<std::optional<Aside>> aside =
      read_locked(index.lock, index.state, [&](const State& s) -> PyResult<std::optional<Aside>> {
        if (s.trained) return std::optional<Aside>();  // a trained index is left alone
        return unchanged_when_out_of_memory(
            [&]() -> PyResult<std::optional<Aside>> { return std::optional<Aside>(Aside{s, index.writes}); });
      });
  if (!aside) return error_set();
  if (!*aside) return {};
  State& trained = (*aside)->state;
  PyStatus done = unchanged_when_out_of_memory([&]() -> PyStatus {
    auto ok = trained.train(python_signal_check());
    if (ok) return {};
    using Kind = decltype(ok.error().kind);
    if (ok.error().kind == Kind::Cancelled) return raise_interrupted();
    return raise_runtime_error("Failed to train index: " + ok.error().message());
  });
  if (!done) return error_set();
  return write_locked(index.lock, index.state, [&](State& s) -> PyStatus {
    if (s.trained) return {};  // trained meanwhile by another call
    if (index.writes != (*aside)->writes) {
      return raise_runtime_error("Failed to train index: the index changed while it was trained");
    }
    s = std::move(trained);
    ++index.writes;
    return {};
  });
}

}  // namespace morvid::py
