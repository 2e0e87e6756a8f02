// The bounds of the HTTP exchange running on this thread: one attempt of a
// push or one state request, from the connection to the last byte of the
// answer. Every wait of the exchange's streams ends by its deadline, so a
// peer that answers a byte at a time cannot stretch the exchange beyond
// timeout_ms; it ends as well when the caller is interrupted (Ctrl-C); and
// only so much of the answer's head, and of any line of it, is read, so a
// peer sending one without end cannot fill memory. An exchange runs on one
// thread from its start to its report.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace morvid {

class BlockingRegion;

using SteadyClock = std::chrono::steady_clock;

// The most of an answer's head (status line and header section) that is
// read, and of any single line within its body (a chunk's size, a trailer).
inline constexpr size_t kMaxAnswerHead = 64 * 1024;

// Which bound of the answer a peer exceeded.
enum class AnswerBound : unsigned char { None, Head, Line };

// What an exchange has met so far; one per thread, for the exchange running.
struct ExchangeState {
  std::optional<SteadyClock::time_point> at;
  std::string endpoint;  // "host:port", as the exchange's texts name the peer
  bool passed = false;
  bool interrupted = false;
  bool in_head = true;
  size_t head_bytes = 0;
  size_t line_bytes = 0;
  AnswerBound exceeded = AnswerBound::None;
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
  // The bound the answer exceeded, if any.
  AnswerBound exceeded() const;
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

// The earlier of `limit` and the current exchange's deadline.
SteadyClock::time_point bounded_by_exchange(SteadyClock::time_point limit);

// Waits until `fd` is ready for `events` (poll flags) or `deadline`, cut to
// the exchange's deadline, passes, asking between slices whether the caller
// was interrupted; false when the time passed (noted for
// ExchangeDeadline::passed), the caller was interrupted, or the wait failed.
bool wait_for_socket(int fd, short events, SteadyClock::time_point deadline);

// Whether the peer has not closed the connection: nothing to read, or data.
bool peer_still_connected(int fd);

// The current exchange's peer as its texts name it: "host:port".
const std::string& exchange_endpoint();

// Notes why the exchange's connection failed; the first note is kept.
void note_exchange_failure(std::string cause);

// Counts one byte of the answer read as part of a line (the HTTP library
// reads lines a byte at a time); false once the head or the line exceeds
// kMaxAnswerHead (noted for ExchangeDeadline::exceeded).
bool count_line_byte(char c);

// The answer's head has been read: from here only single lines are bounded.
void end_of_answer_head();

}  // namespace morvid
