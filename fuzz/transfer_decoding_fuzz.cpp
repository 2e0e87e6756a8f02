// libFuzzer target: an HTTP answer as the push reads it from a connection,
// through its framing check (interim answers dropped, chunks and transfer
// codings taken off: answer_framing.h, transfer_decoding.h), read whole and
// in pieces of every size. Each reading must give the verdict of the whole
// (whether the answer came whole, which fault and what the check says of
// it, the collector's status) and the same bytes for the HTTP library; where
// the reads stop at the bound on what the library holds, or at a fault
// (found sooner or later by the pieces' sizes), the bytes read agree as far
// as both go. Where a transfer coding does not decode, what is found first
// may differ by the pieces (the chunks are checked as they come, the codings
// decoded as the library reads, an outer coding ahead of an inner one): the
// fault must be the same, and its text may name the coding or the chunks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "answer_reads.h"

namespace {

// The most the library is taken to hold: far below the push's own bound, so
// that a small coded input that inflates without end stays quick.
constexpr size_t kBound = 16 * 1024;
// Every piece size up to this is tried; beyond it, a spread of sizes.
constexpr size_t kEverySizeUpTo = 512;

struct Verdict {
  morvid::AnswerReading reading;
  morvid::AnswerFault fault;
  std::string problem;
  int status;
};

Verdict read_in_pieces(const std::string& answer, size_t piece) {
  std::vector<size_t> cuts;
  for (size_t at = piece; at < answer.size(); at += piece) cuts.push_back(at);
  morvid::AnswerFraming f;
  // The library's reads as long as the pieces (at least 3 bytes, at most 4 KiB).
  const size_t read_size = std::clamp<size_t>(piece, 3, 4096);
  Verdict v{morvid::read_answer(f, answer, cuts, read_size, kBound), f.fault(), f.problem(), f.final_status()};
  return v;
}

bool same_problem(const std::string& a, const std::string& b) {
  constexpr std::string_view coding = "transfer coding";
  return a == b || a.find(coding) != std::string::npos || b.find(coding) != std::string::npos;
}

bool prefixes_agree(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  return a.compare(0, n, b, 0, n) == 0;
}

void describe(const char* name, const Verdict& v) {
  std::fprintf(stderr, "  %s: status %d, %s, %zu bytes read%s, fault %d \"%s\"\n", name, v.status,
               v.reading.whole ? "whole" : "not whole", v.reading.bytes.size(),
               v.reading.beyond_bound ? " (beyond the bound)" : "", static_cast<int>(v.fault), v.problem.c_str());
}

[[noreturn]] void differs(const char* what, size_t piece, const Verdict& whole, const Verdict& split) {
  std::fprintf(stderr, "read in pieces of %zu bytes, the answer gives another %s than read whole\n", piece, what);
  describe("whole", whole);
  describe("in pieces", split);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);
  const Verdict whole = read_in_pieces(answer, std::max<size_t>(size, 1));
  std::vector<size_t> pieces;
  for (size_t piece = 1; piece < size && piece <= kEverySizeUpTo; ++piece) pieces.push_back(piece);
  for (size_t parts = 2; size > kEverySizeUpTo && parts <= 64; ++parts) pieces.push_back(size / parts + 1);
  for (const size_t piece : pieces) {
    const Verdict split = read_in_pieces(answer, piece);
    if (!prefixes_agree(split.reading.bytes, whole.reading.bytes)) differs("bytes", piece, whole, split);
    if (whole.reading.beyond_bound || split.reading.beyond_bound) continue;
    // The status is known once the head is whole, which a fault or the bound in the body cannot change.
    if (split.status != whole.status) differs("status", piece, whole, split);
    if (split.reading.whole != whole.reading.whole) differs("ending", piece, whole, split);
    if (split.fault != whole.fault || !same_problem(split.problem, whole.problem)) {
      differs("fault", piece, whole, split);
    }
    if (whole.reading.whole && split.reading.bytes != whole.reading.bytes) differs("body", piece, whole, split);
  }
  return 0;
}
