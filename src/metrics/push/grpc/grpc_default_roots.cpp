#include "metrics/push/grpc/grpc_default_roots.h"

#include <grpc/grpc_security.h>
#include <grpc/support/alloc.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "metrics/push/public_roots.h"

namespace morvid {
namespace {

// A socket path no file can have: connecting to it fails at once, and no
// peer ever sees the attempt.
constexpr const char* kUnreachable = "unix:/proc/self/morvid-no-socket";

// Set when gRPC asked for its defaults and was given the built-in roots.
std::atomic<bool> served{false};
// Set once gRPC has settled its defaults, whoever gave them.
std::atomic<bool> settled{false};

grpc_ssl_roots_override_result serve_public_roots(char** pem_root_certs) {
  const std::string_view pem = public_roots_pem();
  char* copy = static_cast<char*>(gpr_malloc(pem.size() + 1));
  std::memcpy(copy, pem.data(), pem.size());
  copy[pem.size()] = '\0';
  *pem_root_certs = copy;
  served = true;
  return GRPC_SSL_ROOTS_OVERRIDE_OK;
}

}  // namespace

bool grpc_defaults_are_public_roots(const grpc::ChannelArguments& args) {
  if (!settled) {
    // Offered late, once other TLS credentials may exist: should gRPC have
    // settled its defaults already, the probe below tells.
    grpc_set_ssl_roots_override_callback(serve_public_roots);
    // gRPC takes its defaults as it builds the connection's TLS context,
    // before it connects; the failed connect tells that it has.
    std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(kUnreachable, grpc::SslCredentials({}), args);
    const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(5);
    grpc_connectivity_state state = channel->GetState(true);
    while (!served && state != GRPC_CHANNEL_TRANSIENT_FAILURE && state != GRPC_CHANNEL_SHUTDOWN &&
           channel->WaitForStateChange(state, deadline)) {
      state = channel->GetState(false);
    }
    // Whatever the outcome, it is final: gRPC does not ask twice.
    settled = true;
  }
  return served;
}

}  // namespace morvid
