#include "metrics/push/tls_client.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "metrics/push/exchange_connect.h"
#include "metrics/push/exchange_deadline.h"
#include "metrics/push/exchange_stream.h"
#include "metrics/push/http_url.h"

namespace morvid {
namespace {

class TlsClient final : public httplib::SSLClient {
 public:
  using httplib::SSLClient::SSLClient;

 private:
  // Connects, then shakes hands here on the socket, non-blocking for the
  // exchange, so no read or write of a record can block past the deadline.
  // The library frees the connection's SSL object when it closes the socket.
  bool create_and_connect_socket(Socket& socket, httplib::Error& error) override {
    const auto timeout = as_duration(connection_timeout_sec_, connection_timeout_usec_);
    socket.sock = connect_for_exchange(host_, port_, timeout);
    if (socket.sock < 0) {
      socket.sock = INVALID_SOCKET;
      error = httplib::Error::Connection;
      return false;
    }
    SSL* ssl = SSL_new(ssl_context());
    if (!ssl || SSL_set_fd(ssl, socket.sock) != 1 ||
        (!is_ip_literal(host_) && SSL_set_tlsext_host_name(ssl, host_.c_str()) != 1)) {
      if (ssl) SSL_free(ssl);
      drop(socket);
      error = httplib::Error::SSLConnection;
      return false;
    }
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
      const int rc = SSL_connect(ssl);
      if (rc == 1) break;
      const int err = SSL_get_error(ssl, rc);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) note_tls_failure(ssl, rc);
      if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) ||
          !wait_for_socket(socket.sock, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        SSL_free(ssl);
        drop(socket);
        error = httplib::Error::SSLConnection;
        return false;
      }
    }
    socket.ssl = ssl;
    return true;
  }

  static void drop(Socket& socket) {
    ::shutdown(socket.sock, SHUT_RDWR);
    ::close(socket.sock);
    socket.sock = INVALID_SOCKET;
  }

  // The SSL object made above goes with the connection it was made for.
  void shutdown_ssl(Socket& socket, bool gracefully) override {
    if (!socket.ssl) return;
    if (gracefully) (void)SSL_shutdown(socket.ssl);
    SSL_free(socket.ssl);
    socket.ssl = nullptr;
  }

  // Tells the library's request path that the connection needs no TLS set-up
  // of its own: the handshake above has made it. (It would otherwise start a
  // second one over the first.) The agent sets the Host header itself.
  bool is_ssl() const override { return false; }

  bool process_socket(const Socket& socket, std::function<bool(httplib::Stream&)> callback) override {
    if (!socket.ssl) return false;
    TlsStream stream(socket.sock, socket.ssl, as_duration(read_timeout_sec_, read_timeout_usec_),
                     as_duration(write_timeout_sec_, write_timeout_usec_));
    return callback(stream);
  }
};

}  // namespace

std::unique_ptr<httplib::SSLClient> make_tls_client(const std::string& host, int port) {
  return std::make_unique<TlsClient>(host, port);
}

}  // namespace morvid
