// libFuzzer target: an HTTP answer as the push reads it from a connection,
// through its framing check (interim answers dropped, chunks and transfer
// codings taken off: answer_framing.h, transfer_decoding.h), read whole and
// in pieces of every size, the library's reads as long as the pieces, and
// given whole to reads of every size. Each reading must give the verdict of
// the whole (answer_reads.h says what may differ and what may not).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "answer_reads.h"

namespace {

// The most the library is taken to hold: far below the push's own bound, so
// that a small coded input that inflates without end stays quick.
constexpr size_t kBound = 16 * 1024;
// Every piece size up to this is tried; beyond it, a spread of sizes.
constexpr size_t kEverySizeUpTo = 512;

void describe(const char* name, const morvid::AnswerVerdict& v) {
  std::fprintf(stderr, "  %s: status %d, %s, %zu bytes read%s, fault %d \"%s\"\n", name, v.status,
               v.reading.whole ? "whole" : "not whole", v.reading.bytes.size(),
               v.reading.beyond_bound ? " (beyond the bound)" : "", static_cast<int>(v.fault), v.problem.c_str());
}

morvid::AnswerVerdict read_in_pieces(const std::string& answer, size_t piece) {
  // The library's reads as long as the pieces (at least 3 bytes, at most 4 KiB).
  return morvid::read_in_pieces(answer, piece, std::clamp<size_t>(piece, 3, 4096), kBound);
}

void agree(const morvid::AnswerVerdict& whole, const morvid::AnswerVerdict& split, const char* how, size_t size) {
  const char* what = morvid::verdict_difference(whole, split);
  if (!what) return;
  std::fprintf(stderr, "read in %s of %zu bytes, the answer gives another %s than read whole\n", how, size, what);
  describe("whole", whole);
  describe("split", split);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);
  const morvid::AnswerVerdict whole = read_in_pieces(answer, std::max<size_t>(size, 1));
  std::vector<size_t> pieces;
  for (size_t piece = 1; piece < size && piece <= kEverySizeUpTo; ++piece) pieces.push_back(piece);
  for (size_t parts = 2; size > kEverySizeUpTo && parts <= 64; ++parts) pieces.push_back(size / parts + 1);
  for (const size_t piece : pieces) {
    agree(whole, read_in_pieces(answer, piece), "pieces", piece);
    agree(whole, morvid::read_in_pieces(answer, size, piece, kBound), "reads", piece);
  }
  return 0;
}
