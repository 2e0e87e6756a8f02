/*
 * Resolves a host and port, then tries each resolved address in turn with a non-blocking socket,
 * waiting on each connect through wait_for_socket. All addresses share one deadline. connect_one
 * returns 0, an errno, or kCutShort. On kCutShort the loop stops at once. A failure to resolve or
 * connect is passed to note_exchange_failure.
 */
#include "metrics/push/exchange_connect.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "metrics/push/exchange_deadline.h"

namespace morvid {
namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Returned when the wait was cut short: by the deadline or an interruption.
constexpr int kCutShort = -1;

// 0 once connected, else the errno of the failure, or kCutShort.
int connect_one(int fd, const addrinfo& a, SteadyClock::time_point deadline) {
  if (::connect(fd, a.ai_addr, a.ai_addrlen) == 0) return 0;
  // A non-blocking connect normally reports EINPROGRESS, and EINTR leaves the attempt going on, so
  // both go on to wait for writability.
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  if (!wait_for_socket(fd, POLLOUT, deadline)) return kCutShort;
  int error = 0;
  socklen_t len = sizeof error;
  // Writability alone does not say whether the connect succeeded: SO_ERROR holds the outcome, 0 on
  // success.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
  return error;
}

}  // namespace

std::string host_and_port(const std::string& host, int port) {
  // Any colon is taken as an IPv6 literal: ("::1", 8080) gives "[::1]:8080", while ("db", 80)
  // gives "db:80".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

int connect_for_exchange(const std::string& host, int port, std::chrono::milliseconds timeout) {
  const std::string where = host_and_port(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    note_exchange_failure("could not resolve the host name of " + where + ": " +
                          (rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
    return -1;
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> addresses(found);
  // Taken once before the loop, so a slow first address uses up time the later ones would have
  // had.
  const auto deadline = SteadyClock::now() + timeout;
  int error = 0;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    error = connect_one(fd, *a, deadline);
    if (error == 0) return fd;
    ::close(fd);
    if (error == kCutShort) return -1;  // the exchange reports it: no time left for another address
  }
  note_exchange_failure("connecting to " + where + " failed: " + std::strerror(error));
  return -1;
}

}  // namespace morvid
