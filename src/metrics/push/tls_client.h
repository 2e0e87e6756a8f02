// The TLS client of the HTTP agents: the HTTP library's own client, with the
// request and response carried by a stream of ours. The library's stream
// sleeps a millisecond whenever a read meets a record that holds no data,
// which a TLS 1.3 server's session tickets are (two per connection as a
// rule), and so stalls every exchange; ours waits for the socket instead.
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
