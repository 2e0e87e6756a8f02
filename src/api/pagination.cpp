/*
 * Writes and parses text cursors and fills pages from ordered walks. Each page counts the total
 * first and seeks the walk past the cursor's item when the cursor parses. It then takes up to the
 * limit and sets the next cursor to the last item taken, but only when one more item exists.
 */
#include "api/pagination.h"

#include <charconv>

#include "core/view/edge_reads.h"
#include "core/view/node_reads.h"
#include "core/view/ordered_edge_walk.h"

namespace morvid {
namespace {

template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  // Only one '+' is stripped, so "++5", "-5" and " 5" all fail the digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  // from_chars reports out-of-range overflow here; for example, "4294967296" read as a uint32_t
  // gives absent.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void append_decimal(std::string& out, uint64_t v) {
  // 24 bytes hold the 20 digits of the largest uint64_t, so to_chars cannot run short.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Takes up to `limit` items from the walk, then looks one further to tell
// whether more follow (limit + 1 never overflows this way).
template <typename Walk, typename Item>
bool fill_page(Walk& walk, uint64_t limit, std::vector<Item>& items) {
  // With a limit of 2 and three items left, two are taken and the third is seen by the peek, so
  // has_more is true. The peeked item is dropped, and the next page finds it again through the
  // seek.
  while (items.size() < limit) {
    auto item = walk.next();
    if (!item) return false;
    items.push_back(*item);
  }
  return walk.next().has_value();
}

// A limit of 0 becomes the default of 100.
uint64_t effective(uint64_t limit) { return limit == 0 ? kDefaultPageLimit : limit; }

}  // namespace

std::string node_cursor(uint64_t id) {
  std::string s = "n:";
  append_decimal(s, id);
  return s;
}

std::string edge_cursor(const EdgeTriple& e) {
  std::string s = "e:";
  append_decimal(s, e.src);
  s += ':';
  append_decimal(s, e.etype);
  s += ':';
  append_decimal(s, e.dst);
  return s;
}

std::optional<uint64_t> parse_node_cursor(std::string_view text) {
  if (!text.starts_with("n:")) return std::nullopt;
  return parse_decimal<uint64_t>(text.substr(2));
}

std::optional<EdgeTriple> parse_edge_cursor(std::string_view text) {
  if (!text.starts_with("e:")) return std::nullopt;
  text.remove_prefix(2);
  std::string_view parts[3];
  // The first two parts each need a colon and the third must have none. For example, "e:1:2" and
  // "e:1:2:3:4" give absent, and empty parts fail parse_decimal.
  for (int i = 0; i < 3; ++i) {
    const size_t colon = text.find(':');
    if (i < 2) {
      if (colon == std::string_view::npos) return std::nullopt;
      parts[i] = text.substr(0, colon);
      text.remove_prefix(colon + 1);
    } else {
      if (colon != std::string_view::npos) return std::nullopt;
      parts[i] = text;
    }
  }
  auto src = parse_decimal<uint64_t>(parts[0]);
  auto etype = parse_decimal<uint32_t>(parts[1]);
  auto dst = parse_decimal<uint64_t>(parts[2]);
  if (!src || !etype || !dst) return std::nullopt;
  return EdgeTriple{*src, *etype, *dst};
}

NodePage get_nodes_page(const GraphView& v, uint64_t limit, std::optional<std::string_view> cursor) {
  NodePage page;
  page.total = count_nodes(v);
  NodeWalk walk(v);
  // Ids ascend: a node deleted since the last page still marks its place.
  if (auto after = cursor ? parse_node_cursor(*cursor) : std::nullopt) walk.seek_after(*after);
  page.has_more = fill_page(walk, effective(limit), page.items);
  // The cursor names the last item returned, not the item the peek looked at.
  if (page.has_more) page.next_cursor = node_cursor(page.items.back());
  return page;
}

EdgePage get_edges_page(const GraphView& v, uint64_t limit, std::optional<std::string_view> cursor) {
  EdgePage page;
  page.total = count_edges(v);
  OrderedEdgeWalk walk(v);
  // An unparsable cursor leaves the walk at its first edge.
  if (auto after = cursor ? parse_edge_cursor(*cursor) : std::nullopt) walk.seek_past(*after);
  page.has_more = fill_page(walk, effective(limit), page.items);
  if (page.has_more) page.next_cursor = edge_cursor(page.items.back());
  return page;
}

}  // namespace morvid
