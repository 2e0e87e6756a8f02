// The blocking HTTP/1.1 client of one exchange (a push attempt or a state
// request): its time-out bounds the whole exchange (connection, TLS
// handshake, request and the answer's last byte), no proxy, no redirects
// followed, TLS that always verifies the chain and the host name against
// the built-in public roots (plus the CA file's certificates when given),
// and an optional client identity for mutual TLS.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "metrics/push/options.h"

namespace httplib {
class ClientImpl;
enum class Error;
}

namespace morvid {

// The most of a response body that is read as text.
inline constexpr size_t kMaxResponseBody = 10 * 1024 * 1024;

struct HttpResponse {
  int status = 0;
  // The body as text (invalid UTF-8 replaced by U+FFFD).
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (given in lower case; compared without
  // regard to case), or nothing.
  const std::string* header(std::string_view name) const;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", "PUT", "PATCH"
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
};

class HttpAgent {
 public:
  HttpAgent(HttpAgent&&) noexcept;
  HttpAgent& operator=(HttpAgent&&) noexcept;
  ~HttpAgent();

  // A response (any status), or the transport error's text naming the peer
  // and the cause (no response: connection, TLS, an invalid URL; or no
  // complete one: the time-out, a body that ended before its length or its
  // last chunk or that exceeds kMaxResponseBody, a head or line beyond
  // kMaxAnswerHead, a malformed answer).
  std::expected<HttpResponse, std::string> send(const HttpRequest& request);
  // As send(), except that once the final answer's head came whole, the
  // answer is a response whatever befalls its body: the head holds the
  // peer's verdict, given after it took the request. A body that does not
  // come whole and readable (cut short, past the time-out, beyond
  // kMaxResponseBody, malformed chunks, a transfer coding that does not
  // decode) is then the empty text. An interruption is still an error.
  std::expected<HttpResponse, std::string> send_for_verdict(const HttpRequest& request);

 private:
  std::expected<HttpResponse, std::string> exchange(const HttpRequest& request, bool verdict_suffices);

  friend Result<HttpAgent> build_otlp_http_agent(std::string_view url, const OtlpPushOptions& o,
                                                 uint64_t timeout_ms);
  HttpAgent() = default;

  // Why a send that returned no response failed.
  std::string failure_text(const class ExchangeDeadline& deadline, httplib::Error error,
                                          bool status_came, bool body_too_large) const;

  std::string url_;
  bool https_only_ = false;
  uint64_t timeout_ms_ = 0;
  std::string host_;
  int port_ = 0;
  std::string host_header_;  // host, and port unless the scheme's own
  std::string target_;
  std::unique_ptr<httplib::ClientImpl> client_;  // null for a URL that cannot be requested
  std::string tls_settings_;  // what a TLS client_ was built from: it goes back to the pool under it
  std::string url_error_;
};

// Invalid query errors: "OTLP mTLS requires both client_cert_pem_path and
// client_key_pem_path", "OTLP custom TLS/mTLS configuration requires an https
// endpoint", and those of reading the CA, certificate and key files.
Result<HttpAgent> build_otlp_http_agent(std::string_view url, const OtlpPushOptions& o, uint64_t timeout_ms);

// Every "CERTIFICATE" block of a PEM file, as DER, in file order.
Result<std::vector<std::string>> load_pem_certificates(const std::string& path, std::string_view option);

}  // namespace morvid
