// The bounds of the HTTP exchange running on this thread: one attempt of a
// push or one state request, from the connection to the last byte of the
// answer. Every wait of the exchange's streams ends by its deadline, so a
// peer that answers a byte at a time cannot stretch the exchange beyond
// timeout_ms, and every read checks the deadline, so neither can a peer
// that never stops sending; it ends as well when the caller is interrupted
// (Ctrl-C); and the answer's framing is checked as it is read
// (answer_framing.h). An exchange runs on one thread from its start to its
// report.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "metrics/push/answer_framing.h"

namespace morvid {

class BlockingRegion;

using SteadyClock = std::chrono::steady_clock;

// What an exchange has met so far; one per thread, for the exchange running.
struct ExchangeState {
  std::optional<SteadyClock::time_point> at;
  std::string endpoint;  // "host:port", as the exchange's texts name the peer
  bool passed = false;
  bool interrupted = false;
  bool certificate_requested = false;  // the TLS peer asked for a client certificate
  AnswerFraming answer;
  std::string failure;
};

// Sets the exchange's bounds for the lifetime of the object (the exchange's
// send), and puts back those of an exchange it interrupted on this thread
// (a signal handler that pushes in turn).
class ExchangeDeadline {
 public:
  ExchangeDeadline(SteadyClock::time_point at, std::string endpoint);
  ExchangeDeadline(const ExchangeDeadline&) = delete;
  ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;
  ~ExchangeDeadline();

  // Whether a wait of this exchange was cut short by the deadline.
  bool passed() const;
  // Whether a wait of this exchange was cut short by an interruption.
  bool interrupted() const;
  // The answer's framing as far as it was read.
  const AnswerFraming& answer() const;
  // Why the connection failed, in words, as the first failing step noted it;
  // empty when none did.
  const std::string& failure() const;

 private:
  ExchangeState outer_;
};

// The exchanges this thread runs while the object lives (those of one push)
// end their waits when `region` says the caller was interrupted. The region
// is asked with no lock of ours held: an exchange holds none.
class InterruptibleExchanges {
 public:
  explicit InterruptibleExchanges(BlockingRegion& region);
  InterruptibleExchanges(const InterruptibleExchanges&) = delete;
  InterruptibleExchanges& operator=(const InterruptibleExchanges&) = delete;
  ~InterruptibleExchanges();

 private:
  BlockingRegion* previous_;
};

// The region InterruptibleExchanges installed on this thread, or null: the
// other waits of a push (a lock, a pause) ask it about interruptions too.
BlockingRegion* exchange_region();

// The earlier of `limit` and the current exchange's deadline.
SteadyClock::time_point bounded_by_exchange(SteadyClock::time_point limit);

// Waits until `fd` is ready for `events` (poll flags) or `deadline`, cut to
// the exchange's deadline, passes, asking between slices whether the caller
// was interrupted; false when the time passed (noted for
// ExchangeDeadline::passed), the caller was interrupted, or the wait failed.
bool wait_for_socket(int fd, short events, SteadyClock::time_point deadline);

// False, noted for ExchangeDeadline::passed, once the exchange's deadline
// has passed: asked before every read, so that data always at hand cannot
// hold an exchange past it.
bool within_exchange_deadline();

// Whether the peer has not closed the connection: nothing to read, or data.
bool peer_still_connected(int fd);

// The current exchange's peer as its texts name it: "host:port".
const std::string& exchange_endpoint();

// Notes why the exchange's connection failed; the first note is kept.
void note_exchange_failure(std::string cause);

// Notes, and says, that the TLS peer of the exchange asked for a client
// certificate in its handshake.
void note_certificate_requested();
bool certificate_requested();

// Hands the next `n` bytes read from the connection, at `p`, to the
// exchange's framing check, which leaves there what the library is to read
// (AnswerFraming::take): how many bytes that is, 0 to read again, or
// AnswerFraming::kFault once the answer is at fault (noted for
// ExchangeDeadline::answer).
size_t take_answer_bytes(char* p, size_t n);
// Moves up to `size` bytes the check released beyond what a read left to
// `p` (a decoded body's among them); how many, or AnswerFraming::kFault. A
// read hands these over before it reads again.
size_t released_answer_bytes(char* p, size_t size);
bool answer_bytes_released();
// The connection gave no more bytes: false when the answer needed more.
bool answer_input_ended();
// The answer is all handed over and its own framing ended it.
bool answer_ended();

}  // namespace morvid
