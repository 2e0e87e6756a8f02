// The deadline of the HTTP exchange running on this thread: one attempt of a
// push or one state request, from the connection to the last byte of the
// answer. Every wait of the exchange's streams ends by it, so a peer that
// answers a byte at a time cannot stretch the exchange beyond timeout_ms.
// An exchange runs on one thread from its start to its report.
#pragma once

#include <chrono>
#include <optional>

namespace morvid {

using SteadyClock = std::chrono::steady_clock;

// Sets the deadline for the lifetime of the object (the exchange's send).
class ExchangeDeadline {
 public:
  explicit ExchangeDeadline(SteadyClock::time_point at);
  ExchangeDeadline(const ExchangeDeadline&) = delete;
  ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;
  ~ExchangeDeadline();

  // Whether a wait of this exchange was cut short by the deadline.
  bool passed() const;
};

// The earlier of `limit` and the current exchange's deadline.
SteadyClock::time_point bounded_by_exchange(SteadyClock::time_point limit);

// Waits until `fd` is ready for `events` (poll flags) or `deadline`, cut to
// the exchange's deadline, passes; false when it passed (noted for
// ExchangeDeadline::passed) or the wait failed.
bool wait_for_socket(int fd, short events, SteadyClock::time_point deadline);

// Whether the peer has not closed the connection: nothing to read, or data.
bool peer_still_connected(int fd);

}  // namespace morvid
