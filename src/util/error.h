// The one error type of the storage core, and the result type every fallible
// core function returns. The core never throws across its API.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace morvid {

class DbError {
 public:
  // Variant codes, in their fixed order; the order is part of the API.
  enum class Kind : uint8_t {
    Io = 0,
    InvalidMagic,
    VersionMismatch,
    CrcMismatch,
    NodeNotFound,
    KeyNotFound,
    DuplicateKey,
    Conflict,
    WalBufferFull,
    ReadOnly,
    InvalidSnapshot,
    InvalidWal,
    Compression,
    NoTransaction,
    TransactionInProgress,
    Closed,
    LockFailed,
    InvalidSectionId,
    InvalidPropTag,
    InvalidWalRecordType,
    VectorDimensionMismatch,
    InvalidPath,
    CreateFailed,
    Serialization,
    Internal,
    InvalidSchema,
    InvalidQuery,
    InvalidReplication,
  };
  static constexpr int kVariantCount = 28;

  // Constructors, one per variant that carries data.
  static DbError io(int os_code);                    // from an errno value
  static DbError io(std::string description);        // an error kind without a code
  // `what`, when given, says what the magic shows, before the numbers:
  // "{what} (Invalid magic number: ...)".
  static DbError invalid_magic(uint32_t expected, uint32_t got, std::string what = {});
  static DbError version_mismatch(uint32_t required, uint32_t supported);
  // `where` names the checksum that failed; the message ends " in {where}".
  static DbError crc_mismatch(uint32_t stored, uint32_t computed, std::string where = {});
  static DbError node_not_found(uint64_t id);
  // `after`, when given, says what the conflict left behind; the message
  // ends " ({after})".
  static DbError conflict(uint64_t txid, std::vector<std::string> keys, std::string after = {});
  static DbError invalid_section_id(uint32_t id);
  static DbError invalid_prop_tag(uint8_t tag);
  static DbError invalid_wal_record_type(uint8_t type);
  static DbError vector_dimension_mismatch(uint64_t expected, uint64_t got);
  // Variants carrying only a text (KeyNotFound, DuplicateKey, InvalidSnapshot,
  // InvalidWal, Compression, LockFailed, InvalidPath, CreateFailed,
  // Serialization, Internal, InvalidSchema, InvalidQuery, InvalidReplication),
  // nothing (ReadOnly, NoTransaction, Closed), or an optional detail after
  // their message (TransactionInProgress; CrcMismatch's checksum; the advice
  // of WalBufferFull, in place of its usual one).
  static DbError make(Kind kind, std::string text = {});

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  uint64_t a() const { return a_; }
  uint64_t b() const { return b_; }
  const std::vector<std::string>& keys() const { return keys_; }
  // The operating-system error code of an Io error, or 0.
  int os_code() const { return kind_ == Kind::Io ? static_cast<int>(a_) : 0; }

  // The display form: the variant's message with its data filled in.
  std::string message() const;

 private:
  explicit DbError(Kind kind) : kind_(kind) {}
  Kind kind_;
  uint64_t a_ = 0;
  uint64_t b_ = 0;
  std::string text_;
  std::vector<std::string> keys_;
};

template <typename T>
using Result = std::expected<T, DbError>;
using Status = std::expected<void, DbError>;

inline std::unexpected<DbError> fail(DbError e) { return std::unexpected<DbError>(std::move(e)); }
inline std::unexpected<DbError> fail(DbError::Kind kind, std::string text = {}) {
  return std::unexpected<DbError>(DbError::make(kind, std::move(text)));
}

// Failures of the kinds that carry only a text, for the modules that report
// many of them: the snapshot's readers, replication, the push and query
// checks, and what can only be a bug or an unusable environment.
inline std::unexpected<DbError> invalid_snapshot(std::string text) {
  return fail(DbError::Kind::InvalidSnapshot, std::move(text));
}
inline std::unexpected<DbError> invalid_replication(std::string text) {
  return fail(DbError::Kind::InvalidReplication, std::move(text));
}
inline std::unexpected<DbError> invalid_query(std::string text) {
  return fail(DbError::Kind::InvalidQuery, std::move(text));
}
inline std::unexpected<DbError> internal_error(std::string text) {
  return fail(DbError::Kind::Internal, std::move(text));
}

// Propagates the error of a Result/Status expression; yields the value otherwise.
#define MORVID_TRY(expr)                                                   \
  __extension__({                                                          \
    auto&& morvid_try_result_ = (expr);                                    \
    if (!morvid_try_result_) return std::unexpected(std::move(morvid_try_result_).error()); \
    std::move(morvid_try_result_).value();                                 \
  })

}  // namespace morvid
