#include "core/delta/newest_first.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/delta/edge_prop_runs.h"
#include "core/delta/edge_runs.h"
#include "core/delta/node_runs.h"

namespace morvid {
namespace {

// A run as the cases write it: key -> answer, where 0 is a tombstone and
// 1..3 a value (a state each kind of real run can hold).
using ToyRun = std::map<uint64_t, uint8_t>;

struct Case {
  std::string name;
  std::vector<ToyRun> runs;  // oldest first
  uint64_t key;
  std::optional<uint8_t> answer;  // none: no run names the key
  size_t asked;                   // how many runs, newest first, a read asks
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"empty stack", {}, 1, std::nullopt, 0},
      {"one run holds it", {{{1, 2}}}, 1, 2, 1},
      {"one run without it", {{{2, 2}}}, 1, std::nullopt, 1},
      {"newest value wins", {{{1, 1}}, {{1, 2}}, {{1, 3}}}, 1, 3, 1},
      {"newer run without it falls through", {{{1, 1}, {5, 2}}, {{2, 3}}, {{4, 3}}}, 1, 1, 3},
      {"middle run decides", {{{1, 1}}, {{1, 2}}, {{3, 3}}}, 1, 2, 2},
      {"tombstone hides an older value", {{{1, 2}}, {{1, 0}}}, 1, 0, 1},
      {"tombstone beneath a newer value", {{{1, 2}}, {{1, 0}}, {{1, 3}}}, 1, 3, 1},
      {"tombstone in the middle hides the bottom", {{{1, 2}, {2, 1}}, {{1, 0}}, {{2, 3}}}, 1, 0, 2},
      {"other keys of the stack untouched", {{{1, 2}, {2, 1}}, {{1, 0}}, {{2, 3}}}, 2, 3, 1},
      {"no run names the key", {{{1, 2}}, {{2, 0}}, {{3, 3}}}, 4, std::nullopt, 3},
  };
  return table;
}

// What a stack holds of the key once tombstones count as nothing: what a
// reader of the real runs sees (a merge into the bottom run may drop a
// tombstone, never an answer above it).
std::optional<uint8_t> held(const Case& c) { return c.answer == uint8_t{0} ? std::nullopt : c.answer; }

TEST(NewestFirst, FirstRunWithAnAnswerDecides) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> asked;
    const std::optional<uint8_t> got = newest_first(c.runs, [&](const ToyRun& run) -> std::optional<uint8_t> {
      asked.push_back(static_cast<size_t>(&run - c.runs.data()));
      auto it = run.find(c.key);
      if (it == run.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(got, c.answer);
    // Newest first, and none beneath the run that answered.
    ASSERT_EQ(asked.size(), c.asked);
    for (size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(asked[i], c.runs.size() - 1 - i);
  }
}

// The same cases through the three stacks of a shared delta, built by
// pushing the runs oldest first. Each run is padded with keys of its own so
// that every older run is more than twice the size of the next: pushes then
// merge nothing and a read walks the runs as the case lays them out.
TEST(NewestFirst, RealStacksReadTheCasesAlike) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    NodeRuns nodes;
    EdgeRuns edges;
    EdgePropRuns edge_props;
    for (size_t r = 0; r < c.runs.size(); ++r) {
      ToyRun run = c.runs[r];
      size_t padding = 5;
      for (size_t newer = r + 1; newer < c.runs.size(); ++newer) padding *= 4;
      for (size_t i = 0; i < padding; ++i) run.emplace(1000 * (r + 1) + i, 1);
      std::vector<NodeEntry> node_entries;
      std::vector<EdgeEntry> edge_entries;
      std::vector<EdgePropEntry> prop_entries;
      for (const auto& [key, answer] : run) {
        node_entries.push_back(NodeEntry{.id = key, .state = answer});
        edge_entries.push_back(EdgeEntry{.src = key, .dst = key, .etype = 1, .state = answer});
        EdgePropEntry& p = prop_entries.emplace_back(EdgePropEntry{EdgeKey{key, 1, key}, answer != 0, {}});
        if (answer != 0) p.props.insert_or_assign(7, share_value(PropertyValue::integer(answer)));
      }
      nodes.push(std::move(node_entries));
      edges.push(std::move(edge_entries));
      edge_props.push(std::move(prop_entries));
    }
    ASSERT_EQ(nodes.run_count(), c.runs.size());
    ASSERT_EQ(edges.run_count(), c.runs.size());
    ASSERT_EQ(edge_props.run_count(), c.runs.size());
    const std::optional<uint8_t> want = held(c);

    const NodeEntry* node = nodes.find(c.key).entry;
    EXPECT_EQ(node && node->state != 0 ? std::optional<uint8_t>(node->state) : std::nullopt, want);

    EXPECT_EQ(edges.state(c.key, 1, c.key), want.value_or(0));

    const EdgePropEntry* props = edge_props.find(EdgeKey{c.key, 1, c.key});
    std::optional<uint8_t> prop_value;
    if (props && props->live) {
      auto it = props->props.find(7);
      ASSERT_NE(it, props->props.end());
      prop_value = static_cast<uint8_t>(it->second->as_int());
    }
    EXPECT_EQ(prop_value, want);
  }
}

}  // namespace
}  // namespace morvid
