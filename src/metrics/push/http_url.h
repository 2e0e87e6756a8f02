// The parts of an http:// or https:// URL that a request needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvid {

struct HttpUrl {
  bool https = false;
  std::string host;  // an IPv6 literal without its brackets
  int port = 0;
  std::string target;  // path and query; "/" when the URL has none
};

// Nothing for anything else: another scheme (compared without regard to
// ASCII case), user information, an empty host, a bad port, a fragment, or
// bytes that cannot stand in a request line.
std::optional<HttpUrl> parse_http_url(std::string_view url);

}  // namespace morvid
