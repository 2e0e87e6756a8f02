#include "metrics/push/exchange_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <openssl/err.h>

#include "metrics/push/exchange_deadline.h"

namespace morvid {
namespace {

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

int clamp_to_int(size_t size) { return static_cast<int>(std::min<size_t>(size, std::numeric_limits<int>::max())); }

// Every byte handed to the library passes the answer's framing check, which
// takes interim answers out and transfer codings off; a read fails once the
// answer is at fault, and gives the end once the answer's own framing ended
// it, without waiting for the connection's.
template <class ReadRaw>
ssize_t checked_read(char* ptr, size_t size, ReadRaw&& read_raw) {
  for (;;) {
    const size_t n = released_answer_bytes(ptr, size);
    if (n == AnswerFraming::kFault) return -1;
    if (n > 0) return static_cast<ssize_t>(n);
    if (answer_ended()) return 0;
    const ssize_t got = read_raw(ptr, size);
    if (got < 0) return got;
    // The rest of a body read to the connection's end is still to be decoded.
    if (got == 0) {
      if (!answer_input_ended()) return -1;
      continue;
    }
    const size_t kept = take_answer_bytes(ptr, static_cast<size_t>(got));
    if (kept == AnswerFraming::kFault) return -1;
    if (kept > 0) return static_cast<ssize_t>(kept);
  }
}

bool is_certificate_alert(int reason) {
  switch (reason) {
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
      return true;
    default:
      return false;
  }
}

}  // namespace

void note_tls_failure(SSL* ssl, int rc) {
  const int err = SSL_get_error(ssl, rc);
  const unsigned long e = ERR_peek_error();
  ERR_clear_error();
  const std::string& where = exchange_endpoint();
  const char* reason = err == SSL_ERROR_SSL && e != 0 ? ERR_reason_error_string(e) : nullptr;
  const std::string alert = reason ? std::string(" (") + reason + ")" : std::string();
  const bool with_certificate = SSL_get_certificate(ssl) != nullptr;
  // A collector that asked for a client certificate and got none fails the
  // handshake (TLS 1.2, with an alert that need not name the certificate)
  // or ends the session after it (TLS 1.3).
  if (!with_certificate && certificate_requested() && (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL ||
                                                       err == SSL_ERROR_ZERO_RETURN)) {
    note_exchange_failure("the collector at " + where + " asks for a client certificate, and none was given" + alert);
    return;
  }
  if (err == SSL_ERROR_SSL && ERR_GET_LIB(e) == ERR_LIB_SSL && is_certificate_alert(ERR_GET_REASON(e))) {
    if (with_certificate) {
      note_exchange_failure("the collector at " + where + " refused our client certificate" + alert);
    } else {
      note_exchange_failure("the collector at " + where + " asks for a client certificate, and none was given" +
                            alert);
    }
    return;
  }
  if (err == SSL_ERROR_SSL && e != 0) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    note_exchange_failure("the TLS session with " + where + " failed: " + text);
  } else if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) {
    if (!SSL_is_init_finished(ssl)) {
      note_exchange_failure("the collector at " + where + " closed the connection during the TLS handshake");
      return;
    }
    // A collector that will not take our client certificate says so with an
    // alert once the handshake is over; the alert is lost when the
    // connection is reset before it is read, which a collector closing on
    // our unread request does.
    note_exchange_failure("the collector at " + where + " ended the TLS session before it answered" +
                          (with_certificate ? " (it may have refused our client certificate)" : ""));
  }
}

std::chrono::milliseconds as_duration(time_t sec, time_t usec) {
  // The agent holds its time-outs within an int of milliseconds.
  return std::chrono::milliseconds(static_cast<int64_t>(sec) * 1000 + usec / 1000);
}

bool PlainStream::is_readable() const {
  return begin_ < end_ || answer_bytes_released() || answer_ended() ||
         wait_for_socket(sock_, POLLIN, SteadyClock::now() + read_timeout_);
}

bool PlainStream::is_writable() const {
  return wait_for_socket(sock_, POLLOUT, SteadyClock::now() + write_timeout_) && peer_still_connected(sock_);
}

ssize_t PlainStream::read(char* ptr, size_t size) {
  return checked_read(ptr, size, [this](char* p, size_t n) { return read_raw(p, n); });
}

ssize_t PlainStream::read_raw(char* ptr, size_t size) {
  if (!within_exchange_deadline()) return -1;
  if (begin_ == end_) {
    // Large reads (a body) go straight to the caller; small ones fill the buffer.
    char* into = size >= sizeof buffer_ ? ptr : buffer_;
    const size_t room = size >= sizeof buffer_ ? size : sizeof buffer_;
    const auto deadline = SteadyClock::now() + read_timeout_;
    ssize_t n;
    do {
      if (!wait_for_socket(sock_, POLLIN, deadline)) return -1;
      n = ::recv(sock_, into, room, MSG_DONTWAIT);
    } while (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK));
    if (n < 0) note_exchange_failure("reading the answer from " + exchange_endpoint() + " failed: " +
                                     std::strerror(errno));
    if (n <= 0 || into == ptr) return n;
    begin_ = 0;
    end_ = static_cast<size_t>(n);
  }
  const size_t n = std::min(size, end_ - begin_);
  std::memcpy(ptr, buffer_ + begin_, n);
  begin_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t PlainStream::write(const char* ptr, size_t size) {
  if (size == 0) return 0;
  // Never blocking in send: as much as the socket takes now, within the bound.
  const auto deadline = SteadyClock::now() + write_timeout_;
  for (;;) {
    if (!wait_for_socket(sock_, POLLOUT, deadline) || !peer_still_connected(sock_)) return -1;
    const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      note_exchange_failure("sending the request to " + exchange_endpoint() + " failed: " + std::strerror(errno));
      return n;
    }
  }
}

void PlainStream::get_remote_ip_and_port(std::string& ip, int& port) const { address_of(sock_, true, ip, port); }
void PlainStream::get_local_ip_and_port(std::string& ip, int& port) const { address_of(sock_, false, ip, port); }

TlsStream::TlsStream(int sock, SSL* ssl, std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout)
    : sock_(sock), ssl_(ssl), read_timeout_(read_timeout), write_timeout_(write_timeout) {
  // A read returns after a record without data instead of blocking for
  // the next one beyond its bound.
  SSL_clear_mode(ssl_, SSL_MODE_AUTO_RETRY);
}

bool TlsStream::is_readable() const {
  return SSL_pending(ssl_) > 0 || answer_bytes_released() || answer_ended() ||
         wait_for_socket(sock_, POLLIN, SteadyClock::now() + read_timeout_);
}

bool TlsStream::is_writable() const {
  return wait_for_socket(sock_, POLLOUT, SteadyClock::now() + write_timeout_) && peer_still_connected(sock_);
}

ssize_t TlsStream::read(char* ptr, size_t size) {
  return checked_read(ptr, size, [this](char* p, size_t n) { return read_raw(p, n); });
}

ssize_t TlsStream::read_raw(char* ptr, size_t size) {
  const int n = clamp_to_int(size);
  const auto deadline = SteadyClock::now() + read_timeout_;
  for (;;) {
    if (!within_exchange_deadline()) return -1;
    if (SSL_pending(ssl_) == 0 && !wait_for_socket(sock_, POLLIN, deadline)) return -1;
    const int got = SSL_read(ssl_, ptr, n);
    if (got > 0) return got;
    const int err = SSL_get_error(ssl_, got);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;  // the peer ended the session: the end of the answer
    if (err != SSL_ERROR_WANT_READ) {
      note_tls_failure(ssl_, got);
      return -1;
    }
  }
}

ssize_t TlsStream::write(const char* ptr, size_t size) {
  if (size == 0) return 0;
  const int n = clamp_to_int(size);
  const auto deadline = SteadyClock::now() + write_timeout_;
  if (!wait_for_socket(sock_, POLLOUT, deadline) || !peer_still_connected(sock_)) return -1;
  for (;;) {
    const int put = SSL_write(ssl_, ptr, n);
    if (put > 0) return put;
    const int err = SSL_get_error(ssl_, put);
    if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) {
      note_tls_failure(ssl_, put);
      return -1;
    }
    if (!wait_for_socket(sock_, err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, deadline)) return -1;
  }
}

void TlsStream::get_remote_ip_and_port(std::string& ip, int& port) const { address_of(sock_, true, ip, port); }
void TlsStream::get_local_ip_and_port(std::string& ip, int& port) const { address_of(sock_, false, ip, port); }

}  // namespace morvid
