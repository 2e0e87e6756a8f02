// The streams an HTTP exchange runs on once connected, plain or TLS, in
// place of the HTTP library's own: every read and write waits at most until
// its time-out or the exchange's deadline (exchange_deadline.h), whichever
// comes first, and no read starts past the deadline, so the whole exchange
// ends by it; what a read returns passes the answer's framing check.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace morvid {

class PlainStream final : public httplib::Stream {
 public:
  PlainStream(int sock, std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout)
      : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock_; }

 private:
  // What comes from the connection, before the framing check.
  ssize_t read_raw(char* ptr, size_t size);

  int sock_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds write_timeout_;
  // The library reads a response's head a byte at a time: served from here.
  char buffer_[4096];
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Records that hold no data (a TLS 1.3 server's session tickets, key
// updates) do not end a read: it waits for the socket again, within the
// same bound. (The library's own TLS stream sleeps a millisecond on each.)
class TlsStream final : public httplib::Stream {
 public:
  TlsStream(int sock, SSL* ssl, std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock_; }

 private:
  ssize_t read_raw(char* ptr, size_t size);

  int sock_;
  SSL* ssl_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds write_timeout_;
};

// Notes for the exchange why a TLS call on `ssl` that returned `rc` failed:
// the collector refused our client certificate (or wanted one), or the
// TLS library's reason.
void note_tls_failure(SSL* ssl, int rc);

// A time-out the library holds as seconds and microseconds.
std::chrono::milliseconds as_duration(time_t sec, time_t usec);

}  // namespace morvid
