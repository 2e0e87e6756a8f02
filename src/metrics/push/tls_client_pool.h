// Idle TLS clients of the HTTP agents, kept for the next agent that needs one
// built from the same settings. Building a client builds a new TLS context,
// which costs about as much as the rest of an attempt; a context holds only
// what its settings say (trust store, host name to verify, client identity)
// and no session is resumed from it, so reusing one is invisible to the
// peer. No connection is kept: a client is given back closed.
#pragma once

#include <memory>
#include <string>

namespace httplib {
class ClientImpl;
}

namespace morvid {

// An idle client built for `settings`, taken out of the pool, or null.
std::unique_ptr<httplib::ClientImpl> take_tls_client(const std::string& settings);

// Gives an agent's client back for later agents of the same `settings`. A
// client with its connection still open is dropped instead.
void give_back_tls_client(std::string settings, std::unique_ptr<httplib::ClientImpl> client);

}  // namespace morvid
