// The plain-text client of the HTTP agents: the HTTP library's own client,
// with the exchange on a stream of ours whose every wait ends by the
// exchange's deadline (exchange_deadline.h).
#pragma once

#include <memory>
#include <string>

namespace httplib {
class ClientImpl;
}

namespace morvid {

std::unique_ptr<httplib::ClientImpl> make_plain_client(const std::string& host, int port);

}  // namespace morvid
