// The parts of an http:// or https:// URL that a request needs.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace morvid {

struct HttpUrl {
  bool https = false;
  std::string host;  // an IPv6 literal without its brackets
  int port = 0;
  std::string target;  // path and query; "/" when the URL has none
};

// Or why the client can never use the URL: another scheme (compared without
// regard to ASCII case), user information, an empty host, a bad port, a
// fragment, or bytes that cannot stand in a request line. The reason never
// quotes the URL, which may hold a secret.
std::expected<HttpUrl, std::string> parse_http_url(std::string_view url);

// Whether a host is an IPv4 or IPv6 address rather than a name.
bool is_ip_literal(const std::string& host);

}  // namespace morvid
