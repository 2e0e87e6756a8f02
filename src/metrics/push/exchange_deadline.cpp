/*
 * Keeps thread-local state for the exchange running on this thread: its deadline, peer name,
 * flags, answer framing and first failure. ExchangeDeadline swaps in fresh state and restores the
 * enclosing exchange's state on destruction, so an exchange nested on the same thread keeps its
 * own flags. InterruptibleExchanges does the same for the interrupt region. The free functions all
 * act on the innermost exchange of the calling thread.
 */
#include "metrics/push/exchange_deadline.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>

#include "platform/blocking_region.h"

namespace morvid {
namespace {

thread_local ExchangeState current;
thread_local BlockingRegion* interrupt_region = nullptr;

}  // namespace

ExchangeDeadline::ExchangeDeadline(SteadyClock::time_point at, std::string endpoint) : outer_(std::move(current)) {
  // Resetting after the move gives the new exchange cleared flags and an empty failure.
  current = ExchangeState{};
  current.at = at;
  current.endpoint = std::move(endpoint);
}
ExchangeDeadline::~ExchangeDeadline() { current = std::move(outer_); }
bool ExchangeDeadline::passed() const { return current.passed; }
bool ExchangeDeadline::interrupted() const { return current.interrupted; }
const AnswerFraming& ExchangeDeadline::answer() const { return current.answer; }
const std::string& ExchangeDeadline::failure() const { return current.failure; }

InterruptibleExchanges::InterruptibleExchanges(BlockingRegion& region) : previous_(interrupt_region) {
  interrupt_region = &region;
}
InterruptibleExchanges::~InterruptibleExchanges() { interrupt_region = previous_; }

BlockingRegion* exchange_region() { return interrupt_region; }

SteadyClock::time_point bounded_by_exchange(SteadyClock::time_point limit) {
  return current.at ? std::min(limit, *current.at) : limit;
}

bool within_exchange_deadline() {
  if (current.at && SteadyClock::now() >= *current.at) {
    current.passed = true;
    return false;
  }
  return true;
}

bool wait_for_socket(int fd, short events, SteadyClock::time_point deadline) {
  const auto bound = bounded_by_exchange(deadline);
  for (;;) {
    if (!within_exchange_deadline()) return false;
    if (interrupt_region && interrupt_region->interrupted()) {
      current.interrupted = true;
      return false;
    }
    // Rounds up so that 0.3 ms left polls for 1 ms rather than 0 ms, which would spin.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(bound - SteadyClock::now()).count();
    int64_t slice = std::clamp<int64_t>(left, 0, std::numeric_limits<int>::max());
    if (interrupt_region) slice = std::min<int64_t>(slice, kInterruptPollInterval.count());
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(slice));
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A poll timeout with slice shorter than left only ends an interrupt slice, so the loop goes
    // on. passed is set only when the bound was the exchange's deadline rather than the caller's
    // own.
    if (slice >= left) {  // the whole time left was waited
      if (current.at && bound == *current.at) current.passed = true;
      return false;
    }
  }
}

bool peer_still_connected(int fd) {
  pollfd p{fd, POLLIN, 0};
  // No pending input, or a failed poll, counts as connected. Otherwise a peek that reads 0 bytes
  // means the peer closed.
  if (::poll(&p, 1, 0) <= 0) return true;
  char c;
  ssize_t n;
  do {
    n = ::recv(fd, &c, 1, MSG_PEEK);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

const std::string& exchange_endpoint() { return current.endpoint; }

void note_exchange_failure(std::string cause) {
  if (current.failure.empty()) current.failure = std::move(cause);
}

void note_certificate_requested() { current.certificate_requested = true; }
bool certificate_requested() { return current.certificate_requested; }

size_t take_answer_bytes(char* p, size_t n) { return current.answer.take(p, n); }
size_t released_answer_bytes(char* p, size_t size) { return current.answer.release(p, size); }
bool answer_bytes_released() { return current.answer.has_released(); }
bool answer_input_ended() { return current.answer.end_of_input(); }
bool answer_ended() { return current.answer.ended(); }

}  // namespace morvid
