// Reads an HTTP answer through the push's framing check (answer_framing.h)
// as a stream hands it to the HTTP library: the connection gives the answer
// in the pieces named, and after each the library takes what was released
// in reads of a fixed size, until the connection ends. Shared by the core
// tests of the framing and by its fuzz target.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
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

}  // namespace morvid
