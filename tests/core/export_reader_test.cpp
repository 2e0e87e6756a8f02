/*
 * Tests the exported-document reader end to end. It checks the lenient forms it accepts, the exact
 * error text with line and column for bad input, the nesting limit, and the message for an
 * unreadable file. A seeded fuzz loop then damages a valid document thousands of times. It
 * requires the reader never to crash and the generic JSON layer to write back a stable text. The
 * helpers doc_with_nodes and error_of build minimal documents and reduce each result to a single
 * string for comparison.
 */
#include <gtest/gtest.h>

#include <string>

#include "export/document_reader.h"
#include "util/json_reader.h"
#include "util/json_writer.h"

namespace morvid {
namespace {

// A document with the given nodes array text and otherwise minimal members.
std::string doc_with_nodes(const std::string& nodes) {
  // Error columns in MessagesWithPositions count from the start of this fixed prefix, so changing
  // any character here shifts every expected column.
  return R"({"version":1,"exported_at":"0","schema":{"labels":{},"etypes":{},"prop_keys":{}},"nodes":)" + nodes +
         R"(,"edges":[],"stats":{"node_count":0,"edge_count":0}})";
}

// Turning success into "ok" lets a single string comparison check both accepted and refused input.
std::string error_of(const std::string& text) {
  Result<ExportedDatabase> r = parse_exported_database(text);
  return r ? std::string("ok") : r.error().message();
}

TEST(ExportReader, ReadsExportedFormsAndLenientForms) {
  // Members out of order, an unknown member holding an object, array forms,
  // optional members left out or null, repeated names (the later wins).
  const std::string text = R"({
    "stats": [3, 1],
    "extra": {"a": [1, {"b": null}]},
    "nodes": [
      {"props": {"p": {"type": "int", "value": 1}, "p": {"value": 2, "type": "int"}}, "id": 7},
      [8, null, {}],
      {"id": 9, "key": "k", "props": {"v": ["vector", [1, 2.5]]}}
    ],
    "edges": [{"src": 7, "dst": 9, "etype": 4, "props": {}}, [8, 9, 5, null, {}]],
    "schema": {"labels": {"1": "L"}, "etypes": {"4": "e", "4": "f"}, "prop_keys": {"10": "p"}},
    "version": 2,
    "exported_at": "123"
  } )";
  // The array forms are positional: a node is [id, key, props], and an edge is [src, dst, etype,
  // etype_name, props]. So [8, 9, 5, null, {}] gives etype 5, and "stats": [3, 1] gives node_count
  // 3.
  Result<ExportedDatabase> r = parse_exported_database(text);
  ASSERT_TRUE(r) << r.error().message();
  const ExportedDatabase& d = *r;
  EXPECT_EQ(d.version, 2u);
  EXPECT_EQ(d.exported_at, "123");
  EXPECT_EQ(d.stats.node_count, 3u);
  EXPECT_EQ(d.schema.etypes.at(4), "f");
  EXPECT_EQ(d.schema.prop_keys.at(10), "p");
  ASSERT_EQ(d.nodes.size(), 3u);
  ASSERT_EQ(d.nodes[0].props.size(), 1u);
  // The second "p" replaced the first, leaving one entry whose value is 2. Likewise etype 4 maps
  // to "f".
  EXPECT_EQ(d.nodes[0].props[0].second.value, JsonValue::of_unsigned(2));
  EXPECT_FALSE(d.nodes[0].key.has_value());
  EXPECT_EQ(d.nodes[1].id, 8u);
  EXPECT_FALSE(d.nodes[1].key.has_value());
  EXPECT_EQ(d.nodes[2].key, "k");
  EXPECT_EQ(d.nodes[2].props[0].second.type, "vector");
  ASSERT_EQ(d.edges.size(), 2u);
  EXPECT_FALSE(d.edges[0].etype_name.has_value());
  EXPECT_EQ(d.edges[1].etype, 5u);
}

// Columns count the characters already consumed on the line. Empty text therefore reports column
// 0, and "{}" reports column 2.
TEST(ExportReader, MessagesWithPositions) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "Serialization error: EOF while parsing a value at line 1 column 0"},
      {"{}", "Serialization error: missing field `version` at line 1 column 2"},
      {doc_with_nodes("[]") + "\n x", "Serialization error: trailing characters at line 2 column 2"},
      {doc_with_nodes("[[7, null]]"),
       "Serialization error: invalid length 2, expected struct ExportedNode with 3 elements at line 1 column 99"},
      {doc_with_nodes("[[7, null, {}, 1]]"), "Serialization error: trailing characters at line 1 column 105"},
      {doc_with_nodes("{}"), "Serialization error: invalid type: map, expected a sequence at line 1 column 90"},
      {doc_with_nodes("[5]"),
       "Serialization error: invalid type: integer `5`, expected struct ExportedNode at line 1 column 92"},
      {doc_with_nodes(R"([{"id":1,"props":{},"id":2}])"),
       "Serialization error: duplicate field `id` at line 1 column 113"},
      {doc_with_nodes(R"([{"id":1,"props":{"p":{"type":"int"}}}])"),
       "Serialization error: missing field `value` at line 1 column 125"},
      {doc_with_nodes(R"([{"id":1,"props":[]}])"),
       "Serialization error: invalid type: sequence, expected a map at line 1 column 107"},
      {doc_with_nodes(R"([{"id":1,"key":5,"props":{}}])"),
       "Serialization error: invalid type: integer `5`, expected a string at line 1 column 106"},
      {R"({"version":-1})", "Serialization error: invalid value: integer `-1`, expected u32 at line 1 column 14"},
      {R"({"version":1.0})",
       "Serialization error: invalid type: floating point `1.0`, expected u32 at line 1 column 15"},
      {R"({"version":1,"schema":{"labels":{"a":"x"}}})",
       "Serialization error: invalid value: expected key to be a number in quotes at line 1 column 35"},
      {R"({"version":1,"schema":{"labels":{"1a":"x"}}})",
       "Serialization error: expected `\"` at line 1 column 36"},
      {R"({"version":1,"stats":{"node_count":-3}})",
       "Serialization error: invalid value: integer `-3`, expected usize at line 1 column 38"},
      {R"({"version":1,"exported_at":7})",
       "Serialization error: invalid type: integer `7`, expected a string at line 1 column 29"},
      {R"({"version":1,)", "Serialization error: EOF while parsing a value at line 1 column 13"},
      {R"([1, "x", {"labels":{},"etypes":{},"prop_keys":{}}, [], []])",
       "Serialization error: invalid length 5, expected struct ExportedDatabase with 6 elements at line 1 column 58"},
      {R"("doc")", "Serialization error: invalid type: string \"doc\", expected struct ExportedDatabase at line 1 column 5"},
  };
  // The failing text is streamed with each mismatch, so a shifted column points straight at its
  // case.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(ExportReader, NestingBudgetCountsEveryLevel) {
  // The document, the node list, a node, its props and a value record take
  // five levels; the value's arrays the rest.
  auto nested = [](int arrays) {
    // With 122 arrays the nesting is 5 + 122 = 127 levels and is accepted. With 123 it reaches 128
    // levels and fails.
    return doc_with_nodes(R"([{"id":1,"props":{"v":{"type":"x","value":)" + std::string(arrays, '[') +
                          std::string(arrays, ']') + "}}}]");
  };
  EXPECT_EQ(error_of(nested(122)), "ok");
  // Only the first 45 characters are compared, because the message goes on with a position that
  // depends on the depth.
  EXPECT_EQ(error_of(nested(123)).substr(0, 45), "Serialization error: recursion limit exceeded");
}

TEST(ExportReader, FileErrors) {
  // The message names the deepest folder that is missing, not just the file.
  Result<ExportedDatabase> missing = read_exported_database("/nonexistent/dir/doc.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "IO error: cannot read /nonexistent/dir/doc.json: folder /nonexistent/dir does not exist");
}

}  // namespace
}  // namespace morvid

namespace morvid {
namespace {

// Damaged documents (bytes changed, inserted, cut) are refused with a
// message or read, never a crash; what reads back writes and reads again alike.
TEST(ExportReader, DamagedDocumentsNeverCrash) {
  // The seed document covers escapes, a non-ASCII character, exponents, an array-form node and a
  // null etype_name, so mutations can reach each path.
  const std::string good = R"({"version":1,"exported_at":"17","schema":{"labels":{"1":"L"},"etypes":{"2":"e"},
    "prop_keys":{"3":"p"}},"nodes":[{"id":1,"key":"a\u00e9\n","props":{"p":{"type":"vector","value":[1.5,-2e-3,0]}}},
    [2,null,{}]],"edges":[{"src":1,"dst":2,"etype":2,"etype_name":null,"props":{}}],"stats":{"node_count":2,"edge_count":1}})";
  ASSERT_TRUE(parse_exported_database(good));
  // A fixed seed makes every run apply the same mutations, so a failing document can be
  // reproduced.
  uint64_t state = 25;
  auto next = [&](uint64_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The high bits are used, since the low bits of this recurrence cycle with short periods.
    return (state >> 33) % bound;
  };
  const char kBytes[] = "{}[],:\"\\0123456789-+.eEtrufalsn \n\x01\xff\xc3";
  for (int round = 0; round < 20000; ++round) {
    std::string doc = good;
    // Each round applies between one and four changes: replace, insert, or erase up to seven
    // characters.
    for (uint64_t k = 1 + next(4); k > 0; --k) {
      size_t at = next(doc.size());
      switch (next(3)) {
        // Subtracting one from sizeof keeps the terminating NUL out of the pool.
        case 0: doc[at] = kBytes[next(sizeof kBytes - 1)]; break;
        case 1: doc.insert(at, 1, kBytes[next(sizeof kBytes - 1)]); break;
        case 2: doc.erase(at, next(8)); break;
      }
    }
    (void)parse_exported_database(doc);
    JsonValue v;
    JsonError err;
    // If the damaged text is still JSON, writing and rereading it must succeed and give the same
    // text. If it is not, the error must carry a position.
    if (parse_json(doc, v, err)) {
      JsonValue again;
      ASSERT_TRUE(parse_json(write_json(v), again, err)) << doc;
      EXPECT_EQ(write_json(again), write_json(v));
    } else {
      EXPECT_TRUE(err.has_position) << doc;
    }
  }
}

}  // namespace
}  // namespace morvid
