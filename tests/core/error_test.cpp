/*
 * Checks that each error kind formats its exact message, that the kind values follow the order of
 * the case table, how conflict key lists are quoted, that OS error codes are carried, and that
 * MORVID_TRY hands an error back to the caller. The last part uses two small helpers, half and
 * quarter, so that both a value and a failure pass through the macro.
 */
#include "util/error.h"

#include <gtest/gtest.h>

namespace morvid {
namespace {

using K = DbError::Kind;

// The table is listed in Kind order, so each case's position in it must equal the numeric value of
// its kind.
TEST(DbError, EveryMessage) {
  struct Case {
    DbError error;
    const char* message;
  };
  // Hex values are written upper case and padded to eight digits, so 42 prints as 0x0000002A. The
  // node id case uses the largest uint64_t to show that no signed conversion happens on the way to
  // the message.
  const Case cases[] = {
      {DbError::io("disk on fire"), "IO error: disk on fire"},
      {DbError::invalid_magic(827540551, 0), "Invalid magic number: expected 0x31534447, got 0x00000000"},
      {DbError::version_mismatch(5, 4), "Version mismatch: file requires version 5, we support 4"},
      {DbError::crc_mismatch(3735928559u, 42), "CRC mismatch: stored 0xDEADBEEF, computed 0x0000002A"},
      {DbError::node_not_found(18446744073709551615ull), "Node not found: 18446744073709551615"},
      {DbError::make(K::KeyNotFound, "k"), "Key not found: k"},
      {DbError::make(K::DuplicateKey, "k"), "Duplicate key: k"},
      {DbError::conflict(7, {"a", "b\"c"}), "Transaction 7 conflict on keys: [\"a\", \"b\\\"c\"]"},
      {DbError::make(K::WalBufferFull), "WAL buffer full: checkpoint required before continuing writes (roll back the transaction, then commit in smaller transactions or create the database with a larger wal_size)"},
      {DbError::make(K::ReadOnly), "Database is read-only"},
      {DbError::make(K::InvalidSnapshot, "Header too small: 10 bytes"), "Invalid snapshot: Header too small: 10 bytes"},
      {DbError::make(K::InvalidWal, "x"), "Invalid WAL: x"},
      {DbError::make(K::Compression, "x"), "Compression error: x"},
      {DbError::make(K::NoTransaction), "No active transaction"},
      {DbError::make(K::TransactionInProgress), "Transaction already in progress"},
      {DbError::make(K::Closed), "Database is closed"},
      {DbError::make(K::LockFailed, "held"), "Failed to acquire lock: held"},
      {DbError::invalid_section_id(30), "Invalid section ID: 30"},
      {DbError::invalid_prop_tag(9), "Invalid property value tag: 9"},
      {DbError::invalid_wal_record_type(200), "Invalid WAL record type: 200"},
      {DbError::vector_dimension_mismatch(128, 64), "Vector dimension mismatch: expected 128, got 64"},
      {DbError::make(K::InvalidPath, "Database does not exist at /x"), "Invalid database path: Database does not exist at /x"},
      {DbError::make(K::CreateFailed, "x"), "Failed to create database: x"},
      {DbError::make(K::Serialization, "x"), "Serialization error: x"},
      {DbError::make(K::Internal, ""), "Internal error: "},
      {DbError::make(K::InvalidSchema, "x"), "Invalid schema: x"},
      {DbError::make(K::InvalidQuery, "x"), "Invalid query: x"},
      {DbError::make(K::InvalidReplication, "x"), "Invalid replication state: x"},
  };
  // Adding a Kind without adding a case here stops the build, because the table's length must
  // match kVariantCount.
  static_assert(std::size(cases) == DbError::kVariantCount);
  int index = 0;
  for (const auto& c : cases) {
    // Because the index counts up from zero, reordering the enum without reordering this table
    // fails here.
    EXPECT_EQ(static_cast<int>(c.error.kind()), index++);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

// When WalBufferFull is given a detail, that text takes the place of the default advice inside the
// parentheses.
TEST(DbError, AFullLogsAdviceCanBeGiven) {
  EXPECT_EQ(DbError::make(DbError::Kind::WalBufferFull, "call checkpoint()").message(),
            "WAL buffer full: checkpoint required before continuing writes (call checkpoint())");
}

// Keys print as quoted, escaped strings inside brackets, and an empty list prints as []. A
// backslash doubles and a newline becomes \n. An optional third argument is added at the end in
// parentheses.
TEST(DbError, ConflictKeyListEscapesAndEmptyList) {
  EXPECT_EQ(DbError::conflict(1, {}).message(), "Transaction 1 conflict on keys: []");
  EXPECT_EQ(DbError::conflict(2, {"a\\b", "x\ny"}).message(),
            "Transaction 2 conflict on keys: [\"a\\\\b\", \"x\\ny\"]");
  EXPECT_EQ(DbError::conflict(3, {"key:k"}, "what it kept").message(),
            "Transaction 3 conflict on keys: [\"key:k\"] (what it kept)");
}

TEST(DbError, OsErrorCarriesMessageAndCode) {
  // io(int) takes an OS error code, keeps it in os_code(), and puts the code's text and "(os error
  // N)" into the message.
  DbError e = DbError::io(2);
  EXPECT_EQ(e.os_code(), 2);
  EXPECT_EQ(e.message(), "IO error: No such file or directory (os error 2)");
}

Result<int> half(int v) {
  if (v % 2) return fail(DbError::make(K::InvalidQuery, "odd"));
  return v / 2;
}

Result<int> quarter(int v) {
  // MORVID_TRY gives back the value or returns the error from quarter at once. So 8 becomes 4 and
  // then 2, while 6 becomes 3 and the second half fails with "odd".
  int h = MORVID_TRY(half(v));
  return MORVID_TRY(half(h));
}

TEST(DbError, TryPropagates) {
  EXPECT_EQ(quarter(8).value(), 2);
  ASSERT_FALSE(quarter(6).has_value());
  EXPECT_EQ(quarter(6).error().message(), "Invalid query: odd");
}

}  // namespace
}  // namespace morvid
