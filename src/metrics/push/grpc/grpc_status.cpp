/*
 * Turns a gRPC status code and the collector's message into the text of a rejected push, and
 * decides which codes the attempt loop may retry. The code's description comes from a fixed table,
 * and the message is added through debug_quoted.
 */
#include "metrics/push/grpc/grpc_status.h"

#include <array>

#include "util/utf8.h"

namespace morvid {
namespace {

// Indexed by the status code itself, 0 to 16. Entry 2, "Unknown error", is also the fallback for
// any code outside the table.
constexpr std::array<std::string_view, 17> kDescriptions = {
    "The operation completed successfully",
    "The operation was cancelled",
    "Unknown error",
    "Client specified an invalid argument",
    "Deadline expired before operation could complete",
    "Some requested entity was not found",
    "Some entity that we attempted to create already exists",
    "The caller does not have permission to execute the specified operation",
    "Some resource has been exhausted",
    "The system is not in a state required for the operation's execution",
    "The operation was aborted",
    "Operation was attempted past the valid range",
    "Operation is not implemented or not supported",
    "Internal error",
    "The service is currently unavailable",
    "Unrecoverable data loss or corruption",
    "The request does not have valid authentication credentials",
};

}  // namespace

std::string_view grpc_code_description(int code) {
  // For example, -1 or 17 both read as entry 2.
  if (code < 0 || code >= static_cast<int>(kDescriptions.size())) return kDescriptions[2];
  return kDescriptions[static_cast<size_t>(code)];
}

// Cancelled (1) and Internal (13) are told apart by the enum but are not retried here; only 4, 8
// and 14 are.
bool grpc_code_is_retried(int code) {
  return code == static_cast<int>(GrpcCode::DeadlineExceeded) ||
         code == static_cast<int>(GrpcCode::ResourceExhausted) || code == static_cast<int>(GrpcCode::Unavailable);
}

// For example, code 14 with an empty message gives "code: 'The service is currently unavailable'"
// and no message part.
std::string grpc_status_text(int code, std::string_view message) {
  std::string out = "code: '";
  out += grpc_code_description(code);
  out += '\'';
  if (!message.empty()) {
    out += ", message: ";
    out += debug_quoted(message);
  }
  return out;
}

std::string debug_quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Invalid bytes are replaced first, so that the printable bytes copied through below still form
  // valid UTF-8.
  const std::string text = to_valid_utf8(s);
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += ch;  // UTF-8 bytes of printable text pass as they are
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace morvid
