#include "metrics/push/exchange_deadline.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

namespace morvid {
namespace {

struct Current {
  std::optional<SteadyClock::time_point> at;
  bool passed = false;
};
thread_local Current current;

}  // namespace

ExchangeDeadline::ExchangeDeadline(SteadyClock::time_point at) { current = Current{at, false}; }
ExchangeDeadline::~ExchangeDeadline() { current = Current{}; }
bool ExchangeDeadline::passed() const { return current.passed; }

SteadyClock::time_point bounded_by_exchange(SteadyClock::time_point limit) {
  return current.at ? std::min(limit, *current.at) : limit;
}

bool wait_for_socket(int fd, short events, SteadyClock::time_point deadline) {
  const auto bound = bounded_by_exchange(deadline);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(bound - SteadyClock::now()).count();
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 0, std::numeric_limits<int>::max())));
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && current.at && bound == *current.at) current.passed = true;
    return false;
  }
}

bool peer_still_connected(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return true;
  char c;
  ssize_t n;
  do {
    n = ::recv(fd, &c, 1, MSG_PEEK);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

}  // namespace morvid
