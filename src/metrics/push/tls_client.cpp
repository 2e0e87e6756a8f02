#include "metrics/push/tls_client.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

namespace morvid {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::chrono::milliseconds as_duration(time_t sec, time_t usec) {
  // The agent holds its time-outs within an int of milliseconds.
  return std::chrono::milliseconds(static_cast<int64_t>(sec) * 1000 + usec / 1000);
}

// Waits until `fd` is ready for `events` or `deadline` passes.
bool wait_for(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 0, std::numeric_limits<int>::max())));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Whether the peer has not closed the connection: nothing to read, or data.
bool peer_still_connected(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return true;
  char c;
  ssize_t n;
  do {
    n = ::recv(fd, &c, 1, MSG_PEEK);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ip.clear();
  port = 0;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) ip = text;
    port = ntohs(v4->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text)) ip = text;
    port = ntohs(v6->sin6_port);
  }
}

// One exchange over an established TLS connection. Each read and each write
// gets the whole of its time-out, however many records without data (session
// tickets, key updates) arrive in between.
class TlsStream final : public httplib::Stream {
 public:
  TlsStream(int sock, SSL* ssl, std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout)
      : sock_(sock), ssl_(ssl), read_timeout_(read_timeout), write_timeout_(write_timeout) {
    // A read returns after a record without data instead of blocking for
    // the next one beyond its time-out.
    SSL_clear_mode(ssl_, SSL_MODE_AUTO_RETRY);
  }

  bool is_readable() const override { return wait_for(sock_, POLLIN, SteadyClock::now() + read_timeout_); }
  bool is_writable() const override {
    return wait_for(sock_, POLLOUT, SteadyClock::now() + write_timeout_) && peer_still_connected(sock_);
  }

  ssize_t read(char* ptr, size_t size) override {
    const int n = static_cast<int>(std::min<size_t>(size, std::numeric_limits<int>::max()));
    const auto deadline = SteadyClock::now() + read_timeout_;
    for (;;) {
      if (SSL_pending(ssl_) == 0 && !wait_for(sock_, POLLIN, deadline)) return -1;
      const int got = SSL_read(ssl_, ptr, n);
      if (got >= 0) return got;
      if (SSL_get_error(ssl_, got) != SSL_ERROR_WANT_READ) return got;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (size == 0) return 0;
    const int n = static_cast<int>(std::min<size_t>(size, std::numeric_limits<int>::max()));
    const auto deadline = SteadyClock::now() + write_timeout_;
    if (!wait_for(sock_, POLLOUT, deadline) || !peer_still_connected(sock_)) return -1;
    for (;;) {
      const int put = SSL_write(ssl_, ptr, n);
      if (put > 0) return put;
      const int err = SSL_get_error(ssl_, put);
      if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) return -1;
      if (!wait_for(sock_, err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, deadline)) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  int sock_;
  SSL* ssl_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds write_timeout_;
};

class TlsClient final : public httplib::SSLClient {
 public:
  using httplib::SSLClient::SSLClient;

 private:
  // The library connects and shakes hands; the exchange runs on our stream.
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
