// How a gRPC status reads in the error of a rejected push: the code's
// description, then the collector's message in quoted, escaped form.
#pragma once

#include <string>
#include <string_view>

namespace morvid {

// The status codes the attempt loop itself tells apart.
enum class GrpcCode : int {
  Cancelled = 1,
  DeadlineExceeded = 4,
  ResourceExhausted = 8,
  Internal = 13,
  Unavailable = 14,
};

// "Deadline expired before operation could complete" for 4, and so on for
// the codes 0 to 16; a code outside them reads as "Unknown error".
std::string_view grpc_code_description(int code);

// Whether a status with this code may be retried while attempts remain:
// DeadlineExceeded, ResourceExhausted and Unavailable.
bool grpc_code_is_retried(int code);

// "code: '{description}'", then ", message: {quoted}" when the message is not
// empty.
std::string grpc_status_text(int code, std::string_view message);

// `s` in double quotes with '"' and '\' escaped, tab, CR, LF and NUL as \t,
// \r, \n, \0 and other control characters as \u{hex}; invalid UTF-8 becomes
// U+FFFD.
std::string debug_quoted(std::string_view s);

}  // namespace morvid
