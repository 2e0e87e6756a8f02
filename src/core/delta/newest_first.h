// The one rule for reading a stack of runs (node runs, edge runs, edge
// property runs): a newer run's entry for a key replaces an older one's
// whole, so a point read asks the runs newest first and the first run that
// has an answer for the key decides, a tombstone included; the runs beneath
// it are not asked.
#pragma once

#include <cstddef>
#include <iterator>
#include <type_traits>

namespace morvid {

// Asks ask(run) of the runs of `stack` (a vector or span of them, oldest
// first), newest first, and returns the first answer that tests true; a
// default answer when no run has one. An answer is a small value that tests false for "this run does
// not name the key" (a null entry, an empty optional): a tombstone is an
// answer like any other, so it hides what older runs hold.
template <typename Stack, typename Ask>
auto newest_first(const Stack& stack, Ask&& ask) {
  using Answer = std::invoke_result_t<Ask&, decltype(stack[0])>;
  for (size_t r = std::size(stack); r-- > 0;) {
    if (Answer answer = ask(stack[r])) return answer;
  }
  return Answer{};
}

}  // namespace morvid
