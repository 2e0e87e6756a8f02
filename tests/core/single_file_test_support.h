// Helpers of the database-file and transaction tests: opening with small
// settings, reading the file back, and the log records it holds.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/header.h"
#include "core/pager.h"
#include "core/single_file/db.h"
#include "core/db/db_state.h"
#include "core/snapshot/writer.h"
#include "core/wal/record.h"
#include "storage_test_support.h"

namespace morvid {

inline Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One transaction that makes one node with the key given.
inline Status commit_one_node(SingleFileDB& db, const std::string& key) {
  MORVID_TRY(db.begin_tx(false, false));
  if (auto id = db.tx_create_node(key); !id) {
    (void)db.rollback_tx();
    return fail(id.error());
  }
  auto committed = db.commit_tx();
  if (!committed) return fail(committed.error());
  return {};
}

class SingleFileTest : public TempDirTest {
 protected:
  static SingleFileOpenOptions small_options() {
    SingleFileOpenOptions o;
    o.wal_size = 64 * 1024;
    return o;
  }

  std::unique_ptr<SingleFileDB> open_db(SingleFileOpenOptions o = small_options(), const char* name = "db.morvid") {
    auto db = SingleFileDB::open(path(name), std::move(o));
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
    return db ? std::move(*db) : nullptr;
  }

  std::string open_error(SingleFileOpenOptions o, const char* name = "db.morvid") {
    auto db = SingleFileDB::open(path(name), std::move(o));
    return db ? std::string("opened") : db.error().message();
  }

  static void close_db(std::unique_ptr<SingleFileDB> db) {
    auto st = SingleFileDB::close(std::move(db));
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  // The log records the file holds between the header's tail and head.
  std::vector<ParsedWalRecord> logged_records(const char* name = "db.morvid") {
    const Bytes file = file_bytes(path(name));
    const uint64_t p = load_le<uint32_t>(file.data() + 16);
    const uint64_t head = load_le<uint64_t>(file.data() + 80);
    const uint64_t tail = load_le<uint64_t>(file.data() + 88);
    const ByteSpan region = ByteSpan(file).subspan(p, file.size() - p);
    std::vector<ParsedWalRecord> out;
    for (const auto& f : scan_wal_frames(region, tail, head)) {
      out.push_back(ParsedWalRecord{f.record_type, f.flags, f.txid, Bytes(f.payload.begin(), f.payload.end()),
                                    f.next_offset});
    }
    return out;
  }

  // Writes `in` as the snapshot of the closed database file "db.morvid",
  // right after its log, and names it in the header; returns its start page.
  uint64_t install_snapshot(SnapshotInput in) {
    auto bytes = write_snapshot(std::move(in));
    EXPECT_TRUE(bytes) << bytes.error().message();
    return install_snapshot_bytes(*bytes);
  }
  // The same with the snapshot's bytes given (a crafted or damaged one).
  uint64_t install_snapshot_bytes(const Bytes& snapshot) {
    const Bytes* bytes = &snapshot;
    auto file = File::open(path("db.morvid"), OpenMode::ReadWrite);
    auto pager = Pager::open(std::move(*file), 4096);
    auto header = *parse_header(*pager->read_page(0));
    const uint64_t start = header.log_start_page + header.log_page_count;
    EXPECT_TRUE(pager->write_snapshot_pages(static_cast<uint32_t>(start), *bytes));
    header.snapshot_start_page = start;
    header.snapshot_page_count = (bytes->size() + 4095) / 4096;
    header.total_pages = start + header.snapshot_page_count;
    header.snapshot_generation = 1;
    EXPECT_TRUE(pager->write_page(0, *serialize_header(header)));
    return start;
  }

  static std::vector<uint8_t> types_of(const std::vector<ParsedWalRecord>& records) {
    std::vector<uint8_t> t;
    for (const auto& r : records) t.push_back(r.record_type);
    return t;
  }
};

inline uint8_t code(WalRecordType t) { return static_cast<uint8_t>(t); }

}  // namespace morvid
