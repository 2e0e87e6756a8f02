#include "metrics/push/tls_client_pool.h"

#include <httplib.h>

#include <mutex>
#include <utility>
#include <vector>

namespace morvid {
namespace {

// A few clients cover the endpoints a process pushes to; the oldest idle
// client goes first when more are given back.
constexpr size_t kMaxIdle = 8;

struct Pool {
  std::mutex mutex;  // held only to move a client in or out, never across I/O
  std::vector<std::pair<std::string, std::unique_ptr<httplib::ClientImpl>>> idle;  // oldest first
};

// Never destroyed: a client freed after OpenSSL's own clean-up at exit
// would touch freed library state.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

std::unique_ptr<httplib::ClientImpl> take_tls_client(const std::string& settings) {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  for (auto it = p.idle.end(); it != p.idle.begin();) {
    --it;
    if (it->first == settings) {
      std::unique_ptr<httplib::ClientImpl> client = std::move(it->second);
      p.idle.erase(it);
      return client;
    }
  }
  return nullptr;
}

void give_back_tls_client(std::string settings, std::unique_ptr<httplib::ClientImpl> client) {
  if (!client || client->is_socket_open()) return;
  std::unique_ptr<httplib::ClientImpl> dropped;  // freed outside the lock
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  if (p.idle.size() == kMaxIdle) {
    dropped = std::move(p.idle.front().second);
    p.idle.erase(p.idle.begin());
  }
  p.idle.emplace_back(std::move(settings), std::move(client));
}

}  // namespace morvid
