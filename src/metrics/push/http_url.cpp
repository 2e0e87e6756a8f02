#include "metrics/push/http_url.h"

#include <arpa/inet.h>

#include <charconv>

#include "util/ascii.h"

namespace morvid {
namespace {

// Refuses every byte up to and including space (0x20) and DEL; bytes 0x80 and above pass, so UTF-8
// text is not refused here.
bool clean(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::expected<HttpUrl, std::string> parse_http_url(std::string_view url) {
  using std::unexpected;
  HttpUrl out;
  if (starts_with_ascii_nocase(url, "https://")) {
    out.https = true;
    url.remove_prefix(8);
  } else if (starts_with_ascii_nocase(url, "http://")) {
    url.remove_prefix(7);
  } else {
    return unexpected("must use http:// or https://");
  }
  if (!clean(url)) return unexpected("holds white space or a control character");
  if (url.find('#') != std::string_view::npos) return unexpected("must not carry a fragment (#)");
  // For "h:8080?x=1" the authority is "h:8080" and the target becomes "/?x=1".
  const size_t slash = url.find_first_of("/?");
  std::string_view authority = url.substr(0, slash);
  if (slash == std::string_view::npos) {
    out.target = "/";
  } else {
    // A query with no path still needs the root path before it.
    out.target = url[slash] == '?' ? "/" : "";
    out.target.append(url.substr(slash));
  }
  // Only the authority is searched, so an '@' in the path or query is allowed.
  if (authority.find('@') != std::string_view::npos) return unexpected("must not carry user information (user@)");
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return unexpected("has an invalid host");
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return unexpected("has an invalid host");
      port = rest.substr(1);
    }
  } else {
    // An unbracketed IPv6 address such as "::1" leaves an empty host and fails as "has no host";
    // "a:1:2" parses port 1, stops before ":2" and fails as an invalid port.
    const size_t colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return unexpected("has no host");
  out.port = out.https ? 443 : 80;
  // "host:" with nothing after the colon keeps the scheme's default port.
  if (!port.empty()) {
    int p = 0;
    // A leading '-' parses but then fails the range test; a '+' is not accepted by from_chars.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535) {
      return unexpected("has an invalid port");
    }
    out.port = p;
  }
  return out;
}

bool is_ip_literal(const std::string& host) {
  // Sixteen bytes hold either an IPv4 or an IPv6 address.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace morvid
