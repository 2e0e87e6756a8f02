// The connection of an HTTP exchange, made by code of ours rather than the
// HTTP library's so that its wait, like every other of the exchange, ends by
// the exchange's deadline or when the caller is interrupted, and so that a
// failure says which address refused and why.
#pragma once

#include <chrono>
#include <string>

namespace morvid {

// A socket connected to `host`:`port` within `timeout` (cut to the
// exchange's deadline), trying each address the system's resolver gives in
// turn; left non-blocking, with Nagle's rule off (a request's head and body
// are written apart). -1 on failure, the cause noted for the exchange. The
// name lookup itself is the resolver's, with time-outs of its own.
int connect_for_exchange(const std::string& host, int port, std::chrono::milliseconds timeout);

// "host:port", a host that holds ':' (IPv6) in brackets.
std::string host_and_port(const std::string& host, int port);

}  // namespace morvid
