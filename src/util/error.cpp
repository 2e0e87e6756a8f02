/*
 * Builds DbError values and renders them as text. Each named constructor stores the variant's
 * numbers in a_ and b_, its words in text_ and a conflict's keys in keys_. message() switches on
 * the kind, picks that variant's template and fills in those fields, as decimal or as eight
 * upper-case hex digits. An Io error built from an errno value keeps the code in a_, and os_code()
 * returns it from there.
 */
#include "util/error.h"

#include <cstdio>
#include <cstring>

namespace morvid {
namespace {

std::string hex8(uint64_t v) {
  // Every caller passes a value from a uint32_t parameter, so at most eight digits and the
  // terminator fill the buffer; a smaller value is zero-padded, e.g. 0x1F gives 0000001F.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(v));
  return buf;
}

// A key in double quotes, with quotes, backslashes and control characters escaped.
void append_quoted(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

DbError DbError::io(int os_code) {
  DbError e(Kind::Io);
  e.a_ = static_cast<uint64_t>(os_code);
  // The text is the platform's strerror description followed by the code, ending e.g. " (os error
  // 2)" for code 2.
  e.text_ = std::string(std::strerror(os_code)) + " (os error " + std::to_string(os_code) + ")";
  return e;
}

// a_ stays 0 here, so os_code() reports 0 for an Io error built from a description alone.
DbError DbError::io(std::string description) {
  DbError e(Kind::Io);
  e.text_ = std::move(description);
  return e;
}

DbError DbError::invalid_magic(uint32_t expected, uint32_t got, std::string what) {
  DbError e(Kind::InvalidMagic);
  e.a_ = expected;
  e.b_ = got;
  e.text_ = std::move(what);
  return e;
}

DbError DbError::version_mismatch(uint32_t required, uint32_t supported) {
  DbError e(Kind::VersionMismatch);
  e.a_ = required;
  e.b_ = supported;
  return e;
}

DbError DbError::crc_mismatch(uint32_t stored, uint32_t computed, std::string where) {
  DbError e(Kind::CrcMismatch);
  e.a_ = stored;
  e.b_ = computed;
  e.text_ = std::move(where);
  return e;
}

DbError DbError::node_not_found(uint64_t id) {
  DbError e(Kind::NodeNotFound);
  e.a_ = id;
  return e;
}

DbError DbError::conflict(uint64_t txid, std::vector<std::string> keys, std::string after) {
  DbError e(Kind::Conflict);
  e.a_ = txid;
  e.keys_ = std::move(keys);
  e.text_ = std::move(after);
  return e;
}

DbError DbError::invalid_section_id(uint32_t id) {
  DbError e(Kind::InvalidSectionId);
  e.a_ = id;
  return e;
}

DbError DbError::invalid_prop_tag(uint8_t tag) {
  DbError e(Kind::InvalidPropTag);
  e.a_ = tag;
  return e;
}

DbError DbError::invalid_wal_record_type(uint8_t type) {
  DbError e(Kind::InvalidWalRecordType);
  e.a_ = type;
  return e;
}

DbError DbError::vector_dimension_mismatch(uint64_t expected, uint64_t got) {
  DbError e(Kind::VectorDimensionMismatch);
  e.a_ = expected;
  e.b_ = got;
  return e;
}

DbError DbError::make(Kind kind, std::string text) {
  DbError e(kind);
  e.text_ = std::move(text);
  return e;
}

std::string DbError::message() const {
  const auto dec = [](uint64_t v) { return std::to_string(v); };
  switch (kind_) {
    case Kind::Io: return "IO error: " + text_;
    case Kind::InvalidMagic: {
      std::string out = "Invalid magic number: expected 0x" + hex8(a_) + ", got 0x" + hex8(b_);
      // A given description comes first, with the numbers after it in parentheses; without one,
      // the numbers stand alone.
      return text_.empty() ? out : text_ + " (" + out + ")";
    }
    case Kind::VersionMismatch:
      return "Version mismatch: file requires version " + dec(a_) + ", we support " + dec(b_);
    case Kind::CrcMismatch: {
      std::string out = "CRC mismatch: stored 0x" + hex8(a_) + ", computed 0x" + hex8(b_);
      // Unlike invalid_magic, the name of the checksum follows the numbers, after " in ".
      return text_.empty() ? out : out + " in " + text_;
    }
    case Kind::NodeNotFound: return "Node not found: " + dec(a_);
    case Kind::KeyNotFound: return "Key not found: " + text_;
    case Kind::DuplicateKey: return "Duplicate key: " + text_;
    case Kind::Conflict: {
      // Keys are quoted and comma-separated, e.g. txid 7 with keys a and b"c gives Transaction 7
      // conflict on keys: ["a", "b\"c"], followed by " (after)" when an after text was given.
      std::string out = "Transaction " + dec(a_) + " conflict on keys: [";
      for (size_t i = 0; i < keys_.size(); ++i) {
        if (i) out += ", ";
        append_quoted(out, keys_[i]);
      }
      out += ']';
      return text_.empty() ? out : out + " (" + text_ + ")";
    }
    // The writer is inside a transaction, where checkpoint() is refused: the
    // message says what helps instead (a text, when given, is that advice).
    case Kind::WalBufferFull:
      return "WAL buffer full: checkpoint required before continuing writes (" +
             (text_.empty() ? std::string("roll back the transaction, then commit in smaller transactions or create "
                                          "the database with a larger wal_size")
                            : text_) +
             ")";
    case Kind::ReadOnly: return "Database is read-only";
    case Kind::InvalidSnapshot: return "Invalid snapshot: " + text_;
    case Kind::InvalidWal: return "Invalid WAL: " + text_;
    case Kind::Compression: return "Compression error: " + text_;
    case Kind::NoTransaction: return "No active transaction";
    case Kind::TransactionInProgress:
      return text_.empty() ? "Transaction already in progress" : "Transaction already in progress: " + text_;
    case Kind::Closed: return "Database is closed";
    case Kind::LockFailed: return "Failed to acquire lock: " + text_;
    case Kind::InvalidSectionId: return "Invalid section ID: " + dec(a_);
    case Kind::InvalidPropTag: return "Invalid property value tag: " + dec(a_);
    case Kind::InvalidWalRecordType: return "Invalid WAL record type: " + dec(a_);
    case Kind::VectorDimensionMismatch:
      return "Vector dimension mismatch: expected " + dec(a_) + ", got " + dec(b_);
    case Kind::InvalidPath: return "Invalid database path: " + text_;
    case Kind::CreateFailed: return "Failed to create database: " + text_;
    case Kind::Serialization: return "Serialization error: " + text_;
    case Kind::Internal: return "Internal error: " + text_;
    case Kind::InvalidSchema: return "Invalid schema: " + text_;
    case Kind::InvalidQuery: return "Invalid query: " + text_;
    case Kind::InvalidReplication: return "Invalid replication state: " + text_;
  }
  // Every named kind returns inside the switch, so this is reached only for a Kind value outside
  // the enumerators.
  return "Internal error: unknown error variant";
}

}  // namespace morvid
