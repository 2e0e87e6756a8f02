// Replays the crafted and fuzz-found files of tests/core/data through the
// header parser and the snapshot reader with every accessor.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "storage_exercise.h"

namespace morvid {
namespace {

// MORVID_TEST_DATA_DIR must be defined when this file is compiled; each corpus directory, such as
// "header" or "snapshot", is looked up beneath it.
const std::filesystem::path kData = std::filesystem::path(MORVID_TEST_DATA_DIR);

// Reads the whole file as raw bytes; binary mode keeps every byte as stored, and a file that
// cannot be opened yields empty Bytes rather than an error.
Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Files are keyed by bare file name, so they run in name order and the expectations below can name
// them; a missing directory throws from directory_iterator.
std::map<std::string, Bytes> files_in(const char* dir) {
  std::map<std::string, Bytes> out;
  for (const auto& e : std::filesystem::directory_iterator(kData / dir)) out[e.path().filename()] = read_file(e.path());
  return out;
}

// Collapses a parse result to "ok" or its error message, so a success and each failure compare as
// one string.
std::string outcome(const Result<std::shared_ptr<SnapshotReader>>& r) { return r ? "ok" : r.error().message(); }

TEST(StorageCorpus, HeaderPages) {
  const auto files = files_in("header");
  // A floor on the file count keeps a missing or misplaced corpus from passing, since files with
  // no listed expectation are only exercised and never checked.
  ASSERT_GE(files.size(), 7u);
  const std::map<std::string, std::string> expected = {
      {"fresh.page", "ok"},
      {"page_8192.page",
       "Invalid snapshot: Page size mismatch: header has 8192 bytes, options require 4096 bytes (open it with "
       "page_size=8192, or leave page_size unset to take the file's)"},
      {"bad_magic.page", "Invalid magic number: expected 0x76726F4D, got 0x58726F4D"},
      {"short.page", "Invalid snapshot: Header too small: 200 bytes"},
      {"page_size_5000.page",
       "Invalid snapshot: Invalid page size in header: 5000 (must be a power of two from 4096 to 65536)"},
  };
  // Every file, crafted or fuzz-found, goes through exercise_header and must simply return; only
  // the names listed above also have their message compared.
  for (const auto& [name, bytes] : files) {
    exercise_header(bytes);
    // 4096 is the page size the options require, as the page_8192 message shows ("options require
    // 4096 bytes").
    auto h = check_header(bytes, 4096, 4 * 1024 * 1024);
    auto want = expected.find(name);
    if (want != expected.end()) {
      EXPECT_EQ(h ? "ok" : h.error().message(), want->second) << name;
    }
  }
  // at() throws if this crafted file is missing, so the test fails loudly instead of skipping the
  // check.
  auto wraps = parse_header(files.at("snapshot_range_wraps.page"));
  ASSERT_TRUE(wraps);
  // With the largest possible file size, the range of this header's snapshot must be refused
  // rather than computed.
  EXPECT_FALSE(snapshot_file_range(*wraps, UINT64_MAX));
}

TEST(StorageCorpus, Snapshots) {
  const auto files = files_in("snapshot");
  ASSERT_GE(files.size(), 13u);
  const std::map<std::string, std::string> expected = {
      {"empty.snap", "ok"},
      {"sample.snap", "ok"},
      {"sample_zstd.snap", "ok"},
      {"sample_gzip.snap", "ok"},
      {"sample_deflate.snap", "ok"},
      {"vector_stores.snap", "ok"},
      {"version2.snap", "ok"},
      {"truncated.snap", "Invalid snapshot: Snapshot truncated: expected 3140 bytes, found 3139"},
  };
  for (const auto& [name, bytes] : files) {
    // The trace names the file on any failure, including one raised inside exercise_snapshot.
    SCOPED_TRACE(name);
    exercise_snapshot(bytes);
    auto want = expected.find(name);
    if (want == expected.end()) continue;
    auto owner = std::make_shared<Bytes>(bytes);
    // Only listed files reach this strict parse with default options; the rest were already
    // exercised in every mode.
    EXPECT_EQ(outcome(parse_snapshot_bytes(*owner, owner, 0)), want->second);
  }
  // The crafted damage parses (the checksum is valid) and reads as absent.
  const auto parsed = [&](const char* name, SnapshotParseOptions options = {}) {
    // The lambda returns the reader after its local owner goes out of scope, so the reads below
    // rely on the reader keeping that shared owner.
    auto owner = std::make_shared<Bytes>(files.at(name));
    // value() is taken unchecked: every file passed to parsed() here is expected to parse in the
    // given mode.
    return parse_snapshot_bytes(*owner, owner, 0, options).value();
  };
  // Header counts beyond their sections are refused, or cut down in salvage.
  {
    auto owner = std::make_shared<Bytes>(files.at("huge_counts.snap"));
    const std::string refused = outcome(parse_snapshot_bytes(*owner, owner, 0));
    // Only the fixed part of the refusal is matched, since the counts it names vary.
    EXPECT_NE(refused.find("exceeds its section"), std::string::npos) << refused;
  }
  SnapshotParseOptions salvage;
  // clamp_counts is the salvage mode: header counts are cut down to what their sections hold
  // instead of refused.
  salvage.clamp_counts = true;
  EXPECT_FALSE(parsed("no_key_buckets.snap")->nodes_with_key("key2").next());
  // The same key on the intact sample is found, so the miss on no_key_buckets comes from its
  // damage and not from the key.
  EXPECT_TRUE(parsed("sample.snap")->nodes_with_key("key2").next());
  EXPECT_EQ(parsed("runaway_offsets.snap")->node_props(0), SnapshotProps{});  // a backwards range
  EXPECT_FALSE(parsed("runaway_offsets.snap")->out_edges(0).next());
  // In salvage the clamped counts still leave the largest id unmapped.
  EXPECT_FALSE(parsed("huge_counts.snap", salvage)->phys_of_node(UINT64_MAX));
  EXPECT_FALSE(parsed("wild_value_payloads.snap")->node_prop(0, 3));
  // A map claiming 4 GiB claims more entries than the max node id allows:
  // refused, or in salvage never read (its ids are searched instead).
  {
    auto owner = std::make_shared<Bytes>(files.at("claims_4gib_sections.snap"));
    // Worked numbers: a max node id of 14 allows ids 0 to 14, so 15 entries, far fewer than the
    // 1073741823 the map's size claims.
    EXPECT_EQ(outcome(parse_snapshot_bytes(*owner, owner, 0)),
              "Invalid snapshot: Snapshot node-id map holds 1073741823 entries, more than the 15 its max node id 14 "
              "allows");
  }
  auto claims = parsed("claims_4gib_sections.snap", salvage);
  // The section table still reports the claimed 0xFFFFFFFF bytes; only the decoded data is
  // bounded.
  EXPECT_EQ(claims->section_entry(0).uncompressed_size, 0xFFFFFFFFu);
  EXPECT_TRUE(claims->section_data(0));  // decoded to its real size, not 4 GiB
  EXPECT_EQ(claims->node_id(0), 2u);
  // In salvage the oversized map is set aside and node ids are found by searching the id array, so
  // id 9 still resolves to physical slot 2.
  EXPECT_TRUE(claims->searches_node_ids());
  EXPECT_EQ(claims->phys_of_node(9), 2u);
}

}  // namespace
}  // namespace morvid
