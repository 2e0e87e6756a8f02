/*
 * Builds the plain-text HTTP client by subclassing the library's client and overriding only two
 * steps: connecting goes through connect_for_exchange with the connection time-out, and each
 * exchange runs on a PlainStream bounded by the read and write time-outs.
 */
#include "metrics/push/plain_client.h"

#include <httplib.h>

#include "metrics/push/exchange_connect.h"
#include "metrics/push/exchange_stream.h"

namespace morvid {
namespace {

class PlainClient final : public httplib::ClientImpl {
 public:
  using httplib::ClientImpl::ClientImpl;

 private:
  bool create_and_connect_socket(Socket& socket, httplib::Error& error) override {
    socket.sock = connect_for_exchange(host_, port_, as_duration(connection_timeout_sec_, connection_timeout_usec_));
    if (socket.sock >= 0) return true;
    // A negative descriptor means the connect failed; the library's invalid-socket value and a
    // Connection error let its request path report it.
    socket.sock = INVALID_SOCKET;
    error = httplib::Error::Connection;
    return false;
  }

  bool process_socket(const Socket& socket, std::function<bool(httplib::Stream&)> callback) override {
    PlainStream stream(socket.sock, as_duration(read_timeout_sec_, read_timeout_usec_),
                       as_duration(write_timeout_sec_, write_timeout_usec_));
    return callback(stream);
  }
};

}  // namespace

std::unique_ptr<httplib::ClientImpl> make_plain_client(const std::string& host, int port) {
  return std::make_unique<PlainClient>(host, port);
}

}  // namespace morvid
