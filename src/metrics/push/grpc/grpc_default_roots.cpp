#include "metrics/push/grpc/grpc_default_roots.h"

#include <grpc/grpc_security.h>
#include <grpc/support/alloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "metrics/push/public_roots.h"

namespace morvid {
namespace {

// Set once gRPC has asked for its defaults and been given the built-in roots:
// it asks once per process and keeps the answer across runtimes.
std::atomic<bool> served{false};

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

bool grpc_defaults_are_public_roots() {
  static std::once_flag installed;
  // Before any credentials of ours exist, as gRPC asks.
  std::call_once(installed, [] { grpc_set_ssl_roots_override_callback(serve_public_roots); });
  if (served) return true;
  // gRPC prefers this file to the roots offered, should it be set when gRPC
  // first asks; until gRPC has asked, a set variable rules the defaults out.
  return std::getenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH") == nullptr;
}

}  // namespace morvid
