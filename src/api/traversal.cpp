/*
 * Runs breadth-first traversals from one start node as a list of steps over a shared
 * TraversalState. begin_traversal seeds the queue with the start at depth 0 and marks it visited;
 * traversal_next applies every pending step in order, each replacing the queue with what that step
 * discovered from it, and only then hands out the queue's entries one at a time until it marks the
 * state finished. The visited set is shared by all steps, so a node is reported at most once in
 * the whole traversal. run_traversal drives one step to completion and reuses a thread-local
 * visited set; reachable_nodes keeps only the node ids of an outward run.
 */
#include "api/traversal.h"

#include <span>
#include <utility>

#include "api/neighbor_reader.h"

namespace morvid {
namespace {

// Expands the whole queue by one step; the queue's entries are not reported
// themselves, their discoveries become the new queue.
void apply_step(TraversalState& state, const TraversalStep& step) {
  struct Frontier {
    uint64_t node;
    uint64_t depth;
  };
  std::vector<Frontier> frontier;
  frontier.reserve(state.queue.size() - state.queue_head);
  // Depths restart at 0 for each step: they count hops from the queue's entries, not from the
  // start.
  for (size_t i = state.queue_head; i < state.queue.size(); ++i) frontier.push_back({state.queue[i].node, 0});
  std::vector<TraversalState::Entry> results;
  std::vector<AdjEntry> adjacency;
  const NeighborReader neighbors(*state.view);

  const TraversalDirection both[] = {TraversalDirection::Out, TraversalDirection::In};
  const TraversalDirection one[] = {step.direction};
  const std::span<const TraversalDirection> directions =
      step.direction == TraversalDirection::Both ? std::span<const TraversalDirection>(both)
                                                 : std::span<const TraversalDirection>(one);
  for (size_t head = 0; head < frontier.size(); ++head) {
    const Frontier current = frontier[head];
    // A step with max_depth 0 expands nothing, so it reports nothing and the next queue is empty.
    if (current.depth >= step.max_depth) continue;
    const uint64_t depth = current.depth + 1;
    for (TraversalDirection dir : directions) {
      neighbors.edges_into(current.node, dir, adjacency);
      for (const AdjEntry& e : adjacency) {
        if (step.etype && e.etype != *step.etype) continue;
        // A node reached again, for instance by an in-edge after an out-edge, is skipped: only its
        // first discovery counts.
        if (!state.visited.insert(e.node)) continue;
        // Nodes shallower than min_depth are still marked visited and expanded, just not reported.
        // With min_depth 2 and max_depth 3, depth-1 neighbours join the frontier but only depths 2
        // and 3 appear in the results.
        if (depth >= step.min_depth) {
          // Along an in-edge the neighbour is the source, so the edge is stored as stored in the
          // graph.
          const EdgeTriple edge = dir == TraversalDirection::In ? EdgeTriple{e.node, e.etype, current.node}
                                                                : EdgeTriple{current.node, e.etype, e.node};
          results.push_back({edge, e.node, depth});
        }
        // Frontier entries are appended in discovery order, so depths along it never decrease.
        if (depth < step.max_depth) frontier.push_back({e.node, depth});
      }
    }
  }
  state.queue = std::move(results);
  state.queue_head = 0;
}

}  // namespace

TraversalState begin_traversal(const GraphView& v, uint64_t start, TraversalStep step) {
  TraversalState state;
  state.view = &v;
  state.steps.push_back(step);
  // The start has no edge and depth 0.
  state.queue.push_back({std::nullopt, start, 0});
  // Marking the start visited keeps it from being reported as a neighbour of anything it reaches.
  state.visited.insert(start);
  return state;
}

std::optional<TraversalHit> traversal_next(TraversalState& state) {
  if (state.finished) return std::nullopt;
  while (true) {
    if (state.next_step < state.steps.size()) {
      apply_step(state, state.steps[state.next_step]);
      ++state.next_step;
      continue;
    }
    if (state.queue_head < state.queue.size()) {
      const TraversalState::Entry& e = state.queue[state.queue_head++];
      return TraversalHit{e.edge, e.node, static_cast<uint32_t>(e.depth)};
    }
    // Later calls return nothing at once.
    state.finished = true;
    return std::nullopt;
  }
}

std::vector<TraversalHit> run_traversal(const GraphView& v, uint64_t start, uint32_t max_depth,
                                        std::optional<uint32_t> etype, std::optional<uint32_t> min_depth,
                                        std::optional<std::string_view> direction, std::optional<bool> unique) {
  TraversalStep step;
  step.etype = etype;
  step.min_depth = min_depth.value_or(1);
  step.max_depth = max_depth;
  step.direction = traversal_direction(direction);
  step.unique = unique.value_or(true);
  // The visited set of the previous traversal on this thread, kept for its
  // room: growing a set afresh on every call costs more than the walk of a
  // small neighbourhood. Room beyond kKeptVisited is given back.
  constexpr size_t kKeptVisited = size_t{1} << 16;
  thread_local IdSet spare;
  TraversalState state = begin_traversal(v, start, step);
  // The kept set's room is taken and its old ids cleared, replacing the fresh set begin_traversal
  // made; spare stays empty while this one is in use.
  IdSet seeded = std::exchange(spare, IdSet{});
  seeded.clear();
  seeded.insert(start);
  state.visited = std::move(seeded);
  // Every step is applied before the first hit comes out; the hits are then
  // the queue, in order.
  std::vector<TraversalHit> hits;
  // The first call applies every step; the remaining hits are then read straight from the queue
  // instead of one call each.
  if (auto first = traversal_next(state)) {
    hits.reserve(state.queue.size() - state.queue_head + 1);
    hits.push_back(std::move(*first));
    for (size_t i = state.queue_head; i < state.queue.size(); ++i) {
      const TraversalState::Entry& e = state.queue[i];
      hits.push_back(TraversalHit{e.edge, e.node, static_cast<uint32_t>(e.depth)});
    }
  }
  // A set that grew past kKeptVisited is dropped with the state instead of being kept.
  if (state.visited.capacity() <= kKeptVisited) spare = std::move(state.visited);
  return hits;
}

std::vector<uint64_t> reachable_nodes(const GraphView& v, uint64_t source, uint32_t max_depth,
                                      std::optional<uint32_t> etype) {
  std::vector<uint64_t> ids;
  // Only outward edges are followed, and the start itself is never among the results.
  for (const TraversalHit& hit : run_traversal(v, source, max_depth, etype, 1, "out", true)) ids.push_back(hit.node);
  return ids;
}

}  // namespace morvid
