// Reads an HTTP answer through the push's framing check (answer_framing.h)
// as a stream hands it to the HTTP library: the connection gives the answer
// in the pieces named, and after each the library takes what was released
// in reads of a fixed size, until the connection ends. Shared by the core
// tests of the framing and by its fuzz target.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/push/answer_framing.h"

namespace morvid {

struct AnswerReading {
  std::string bytes;  // what the library read, up to the end or the fault
  bool whole = false;  // the answer ended by its framing or the connection's end, without a fault
  bool beyond_bound = false;  // the library stopped reading once it held more than the bound
};

// `answer` cut at `cuts` (ascending offsets), taken by `f`; the library's
// reads are of `read_size` bytes, and it stops once it holds more than
// `bound` bytes.
inline AnswerReading read_answer(AnswerFraming& f, const std::string& answer, const std::vector<size_t>& cuts,
                                 size_t read_size = 3, size_t bound = std::string::npos) {
  AnswerReading r;
  std::vector<char> buf(read_size);
  auto drain = [&] {
    while (r.bytes.size() <= bound) {
      const size_t n = f.release(buf.data(), buf.size());
      if (n == AnswerFraming::kFault) return false;
      if (n == 0) return true;
      r.bytes.append(buf.data(), n);
    }
    return true;
  };
  auto done = [&](bool whole) {
    r.beyond_bound = r.bytes.size() > bound;
    r.whole = whole && !r.beyond_bound;
    return r;
  };
  size_t at = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t end = i < cuts.size() ? cuts[i] : answer.size();
    std::string piece = answer.substr(at, end - at);
    at = end;
    if (piece.empty()) continue;
    const size_t n = f.take(piece.data(), piece.size());
    if (n == AnswerFraming::kFault) return done(false);
    r.bytes.append(piece.data(), n);
    if (!drain() || r.bytes.size() > bound) return done(false);
  }
  if (f.ended()) return done(true);
  return done(f.end_of_input() && drain() && f.ended());
}

// What the library reads of `answer` in reads of 3 bytes (so that released
// bytes wait); nothing when the framing finds a fault, or the answer needed
// more than came.
inline std::optional<std::string> library_reads(AnswerFraming& f, const std::string& answer,
                                                const std::vector<size_t>& cuts) {
  AnswerReading r = read_answer(f, answer, cuts);
  if (!r.whole) return std::nullopt;
  return std::move(r.bytes);
}

// What one reading of an answer concluded.
struct AnswerVerdict {
  AnswerReading reading;
  AnswerFault fault = AnswerFault::None;
  std::string problem;
  int status = 0;
};

// `answer` given by the connection in pieces of `piece` bytes (the whole
// answer at once when `piece` is its size), the library reading
// `read_size` bytes at a time and stopping past `bound`.
inline AnswerVerdict read_in_pieces(const std::string& answer, size_t piece, size_t read_size, size_t bound) {
  std::vector<size_t> cuts;
  for (size_t at = piece; at < answer.size(); at += piece) cuts.push_back(at);
  AnswerFraming f;
  AnswerReading reading = read_answer(f, answer, cuts, read_size, bound);
  return {std::move(reading), f.fault(), f.problem(), f.final_status()};
}

// How a reading in pieces disagrees with the whole reading of the same
// answer ("bytes", "status", "ending", "fault", "body"), or nullptr: they
// give the verdict of the whole (whether the answer came whole, which fault
// and what is said of it, the collector's status) and the same bytes for
// the library. Where a reading stops at the bound on what the library
// holds, or at a fault (found sooner or later by the pieces' sizes), the
// bytes agree as far as both go. Where a transfer coding does not decode,
// what is found first may differ by the pieces (the chunks are checked as
// they come, the codings decoded as the library reads, an outer coding
// ahead of an inner one): the fault must be the same, and its text may
// name the coding or the chunks.
inline const char* verdict_difference(const AnswerVerdict& whole, const AnswerVerdict& split) {
  const std::string& a = whole.reading.bytes;
  const std::string& b = split.reading.bytes;
  const size_t n = std::min(a.size(), b.size());
  if (a.compare(0, n, b, 0, n) != 0) return "bytes";
  if (whole.reading.beyond_bound || split.reading.beyond_bound) return nullptr;
  // The status is known once the head is whole, which a fault or the bound in the body cannot change.
  if (split.status != whole.status) return "status";
  if (split.reading.whole != whole.reading.whole) return "ending";
  constexpr std::string_view coding = "transfer coding";
  const bool same_problem = whole.problem == split.problem || whole.problem.find(coding) != std::string::npos ||
                            split.problem.find(coding) != std::string::npos;
  if (split.fault != whole.fault || !same_problem) return "fault";
  if (whole.reading.whole && b != a) return "body";
  return nullptr;
}

}  // namespace morvid
