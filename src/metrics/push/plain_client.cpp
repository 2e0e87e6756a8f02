#include "metrics/push/plain_client.h"

#include <httplib.h>

#include "metrics/push/exchange_stream.h"

namespace morvid {
namespace {

class PlainClient final : public httplib::ClientImpl {
 public:
  using httplib::ClientImpl::ClientImpl;

 private:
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
