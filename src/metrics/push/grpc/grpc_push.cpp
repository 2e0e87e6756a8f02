#include "metrics/push/grpc/grpc_push.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>

#include "metrics/push/breaker.h"
#include "metrics/push/exchange_deadline.h"
#include "metrics/push/grpc/grpc_attempts.h"
#include "metrics/push/http_url.h"
#include "metrics/push/openssl_handles.h"
#include "metrics/push/shared_state.h"
#include "platform/blocking_region.h"
#include "platform/regular_file.h"
#include "util/ascii.h"

namespace morvid {
namespace {

using opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;

// A PEM file larger than this is no certificate or key: refusing it keeps a
// path such as /dev/zero from reading forever.
constexpr size_t kMaxPemFile = 16 * 1024 * 1024;


BioPtr memory_bio(const std::string& pem) { return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))); }

// An encrypted key is refused rather than prompting on the terminal.
int no_passphrase(char*, int, int, void*) { return 0; }

// The certificates of `pem` in file order; empty when it holds none that parse.
std::vector<X509Ptr> certificates_of(const std::string& pem) {
  std::vector<X509Ptr> out;
  BioPtr bio = memory_bio(pem);
  while (bio) {
    X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr));
    if (!x) break;
    out.push_back(std::move(x));
  }
  ERR_clear_error();
  return out;
}

// Whether TLS can use a client identity: a certificate whose key is the one
// given.
bool usable_identity(const std::string& chain_pem, const std::string& key_pem) {
  const std::vector<X509Ptr> chain = certificates_of(chain_pem);
  BioPtr bio = memory_bio(key_pem);
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr) : nullptr);
  const bool ok = !chain.empty() && key && X509_check_private_key(chain.front().get(), key.get()) == 1;
  ERR_clear_error();
  return ok;
}

// Parsing certificates and keys is costly with OpenSSL 3 (about half a
// millisecond for a CA file of one certificate), and pushes read the same
// files again and again. A check remembers the digest of the last material it
// found usable, so the same bytes are not parsed twice; other bytes are
// checked afresh. gRPC still gets the files' bytes at every push, and the
// digest keeps no copy of a key.
class UsableOnce {
 public:
  template <typename Check>
  bool check(std::initializer_list<std::string_view> parts, Check&& usable) {
    const std::optional<Digest> digest = digest_of(parts);
    if (digest) {
      std::lock_guard lock(mutex_);
      if (last_ && *last_ == *digest) return true;
    }
    if (!usable()) return false;
    if (digest) {
      std::lock_guard lock(mutex_);
      last_ = *digest;
    }
    return true;
  }

 private:
  using Digest = std::array<unsigned char, 32>;

  // SHA-256 over each part's length and bytes; nothing when OpenSSL fails.
  static std::optional<Digest> digest_of(std::initializer_list<std::string_view> parts) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    for (std::string_view part : parts) {
      const uint64_t size = part.size();
      ok = ok && EVP_DigestUpdate(ctx.get(), &size, sizeof size) == 1 &&
           EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
    }
    Digest d;
    unsigned int n = 0;
    ok = ok && EVP_DigestFinal_ex(ctx.get(), d.data(), &n) == 1 && n == d.size();
    ERR_clear_error();
    if (!ok) return std::nullopt;
    return d;
  }

  std::mutex mutex_;
  std::optional<Digest> last_;
};

// The gRPC target of an http:// or https:// endpoint, or nothing for a text
// that is no such URI. A path, when given, is not part of a gRPC target.
std::optional<std::string> grpc_target(std::string_view endpoint) {
  const auto url = parse_http_url(endpoint);
  if (!url) return std::nullopt;
  // An address needs no name resolution: the ipv4:/ipv6: targets connect to
  // it directly, without the resolver's round trip through gRPC's threads.
  // The authority (and so the TLS name checked) is the same either way.
  unsigned char addr[16];
  const bool ipv6 = url->host.find(':') != std::string::npos;
  std::string target;
  if (ipv6) {
    target = (inet_pton(AF_INET6, url->host.c_str(), addr) == 1 ? "ipv6:[" : "dns:///[") + url->host + "]";
  } else {
    target = (inet_pton(AF_INET, url->host.c_str(), addr) == 1 ? "ipv4:" : "dns:///") + url->host;
  }
  target += ':';
  target += std::to_string(url->port);
  return target;
}

}  // namespace

Result<std::string> read_pem_option_file(const std::string& path, std::string_view option) {
  auto failed = [&](std::string_view reason) {
    return invalid_query("Failed reading " + std::string(option) + " '" + path + "': " + std::string(reason));
  };
  auto file = open_regular_file(path);
  if (!file) return failed(open_failure_reason(file.error()));
  std::string bytes;
  for (;;) {
    const size_t got = bytes.size();
    bytes.resize(got + 16384);
    auto n = file->read_at(got, bytes.data() + got, bytes.size() - got);
    if (!n) return failed(open_failure_reason(n.error()));
    bytes.resize(got + *n);
    if (bytes.size() > kMaxPemFile) return failed("larger than 16 MiB");
    if (*n < 16384) break;
  }
  if (bytes.empty()) return invalid_query(std::string(option) + " '" + path + "' is empty");
  return bytes;
}

Result<PushResponse> export_otlp_grpc(std::string_view payload, std::string_view endpoint_in,
                                      const OtlpPushOptions& o) {
  const std::string_view endpoint = trim_white_space(endpoint_in);
  if (endpoint.empty()) return invalid_query("OTLP endpoint must not be empty");
  if (auto st = validate_push_breaker_options(o); !st) return std::unexpected(st.error());
  const bool https = starts_with_ascii_nocase(endpoint, "https://");
  if (o.https_only && !https) return invalid_query("OTLP endpoint must use https when https_only is enabled");

  // An endpoint that can never be a target is refused before admission: no
  // breaker entry, which would be keyed by it, password and all.
  std::optional<std::string> target = grpc_target(endpoint);
  if (!target) return invalid_query("Invalid OTLP gRPC endpoint: invalid URI");

  // The push waits on the network and between attempts without the
  // caller's runtime lock, and ends at once when the caller is interrupted.
  BlockingRegion region;
  const InterruptibleExchanges interruptible(region);
  const SharedStateBudget state_budget(o.timeout_ms);
  auto admission = breaker_admit(endpoint, o);
  if (!admission) return std::unexpected(admission.error());
  // From here every early return hands a half-open probe back.
  ProbeGuard probe(endpoint, o, *admission);
  // Interrupted while the breaker waited for its shared state.
  if (region.was_interrupted()) return std::unexpected(interrupted_wait_error());

  ExportMetricsServiceRequest request;
  if (payload.size() > static_cast<size_t>(INT32_MAX) ||
      !request.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return invalid_query("Invalid OTLP protobuf payload: failed to decode Protobuf message: "
                         "ExportMetricsServiceRequest: invalid wire data");
  }

  const auto ca = given_text(o.ca_cert_pem_path);
  const auto cert = given_text(o.client_cert_pem_path);
  const auto key = given_text(o.client_key_pem_path);
  if (cert.has_value() != key.has_value()) {
    return invalid_query("OTLP mTLS requires both client_cert_pem_path and client_key_pem_path");
  }
  if ((ca || cert) && !https) return invalid_query("OTLP custom TLS/mTLS configuration requires an https endpoint");

  GrpcCall call;
  call.endpoint.target = std::move(*target);
  call.endpoint.timeout_ms = o.timeout_ms;

  if (https) {
    // The material is checked here, as TLS would use it: gRPC itself would
    // report it only as a connection that fails.
    auto tls_refused = [](const std::string& why) {
      return invalid_query("Invalid OTLP gRPC TLS configuration: " + why);
    };
    call.endpoint.tls = true;
    // Without a CA file the connection trusts the same built-in public roots
    // as the HTTP agent; TLS never goes unverified.
    if (ca) {
      auto pem = read_pem_option_file(std::string(*ca), "ca_cert_pem_path");
      if (!pem) return std::unexpected(pem.error());
      call.endpoint.root_pem = std::move(*pem);
      static UsableOnce ca_files;
      if (!ca_files.check({call.endpoint.root_pem}, [&] { return !certificates_of(call.endpoint.root_pem).empty(); })) {
        return tls_refused("no certificate found in ca_cert_pem_path '" + std::string(*ca) + "'");
      }
    } else {
      call.endpoint.public_roots = true;
    }
    if (cert) {
      auto chain = read_pem_option_file(std::string(*cert), "client_cert_pem_path");
      if (!chain) return std::unexpected(chain.error());
      auto pkey = read_pem_option_file(std::string(*key), "client_key_pem_path");
      if (!pkey) return std::unexpected(pkey.error());
      call.endpoint.cert_chain_pem = std::move(*chain);
      call.endpoint.private_key_pem = std::move(*pkey);
      static UsableOnce identities;
      const GrpcEndpoint& e = call.endpoint;
      if (!identities.check({e.cert_chain_pem, e.private_key_pem},
                            [&] { return usable_identity(e.cert_chain_pem, e.private_key_pem); })) {
        return tls_refused("client_cert_pem_path '" + std::string(*cert) + "' holds no certificate whose key is "
                           "the one in client_key_pem_path '" + std::string(*key) + "'");
      }
    }
  }

  if (auto token = given_text(o.bearer_token)) call.bearer_token = std::string(*token);
  call.request = &request;
  call.options = &o;
  call.endpoint_text = endpoint;
  auto result = export_otlp_grpc_attempts(call, probe, region);
  // Interrupted while the outcome went to the shared state: the call ends
  // with the interruption, which the caller raises.
  if (region.was_interrupted()) return std::unexpected(interrupted_wait_error());
  return result;
}

}  // namespace morvid
