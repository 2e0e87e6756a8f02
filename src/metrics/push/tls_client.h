// The TLS client of the HTTP agents: the HTTP library's own client, with the
// handshake and the exchange done by code of ours so that both end by the
// exchange's deadline (exchange_deadline.h); the library's handshake waits
// afresh for every piece a slow peer sends.
#pragma once

#include <memory>
#include <string>

namespace httplib {
class SSLClient;
}

namespace morvid {

// A client for https://host:port with the library's defaults; its TLS
// context is set up by the caller (ssl_context()).
std::unique_ptr<httplib::SSLClient> make_tls_client(const std::string& host, int port);

}  // namespace morvid
