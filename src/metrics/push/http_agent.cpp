#include "metrics/push/http_agent.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "metrics/push/exchange_connect.h"
#include "metrics/push/exchange_deadline.h"
#include "metrics/push/http_url.h"
#include "metrics/push/openssl_handles.h"
#include "metrics/push/plain_client.h"
#include "metrics/push/public_roots.h"
#include "metrics/push/tls_client.h"
#include "metrics/push/tls_client_pool.h"
#include "platform/regular_file.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace morvid {
namespace {

std::string openssl_error() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct PemBlock {
  std::string name;
  std::string der;
  bool encrypted = false;  // a legacy "Proc-Type: 4,ENCRYPTED" header
};

// The next PEM block of `bio`: true with a block, false at the end of the
// input; an error text for a malformed block.
std::expected<bool, std::string> next_block(BIO* bio, PemBlock& out) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  ERR_clear_error();
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    const unsigned long e = ERR_peek_last_error();
    if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      return false;
    }
    return std::unexpected(openssl_error());
  }
  out.name = name;
  out.der.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  out.encrypted = header != nullptr && std::strstr(header, "ENCRYPTED") != nullptr;
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return true;
}

// Only a regular file is read: a FIFO named as a PEM file would hold the
// push until some writer came, a device would yield bytes without end.
// The BIO reads through `file`, which must outlive it.
Result<BioPtr> open_pem(const std::string& path, std::string_view option, File& file) {
  auto opened = open_regular_file(path);
  if (!opened) {
    return invalid_query("Failed opening " + std::string(option) + " '" + path + "': " +
                         open_failure_reason(opened.error()));
  }
  file = std::move(*opened);
  BioPtr bio(BIO_new_fd(file.fd(), BIO_NOCLOSE));
  if (!bio) return invalid_query("Failed opening " + std::string(option) + " '" + path + "': " + openssl_error());
  return bio;
}

X509Ptr x509_of(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  return x;
}

// The built-in roots, parsed once per process and shared read-only.
const std::vector<X509*>& public_roots() {
  static const std::vector<X509*> roots = [] {
    std::vector<X509*> out;
    const std::string_view pem = public_roots_pem();
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PemBlock block;
    while (bio) {
      auto more = next_block(bio.get(), block);
      if (!more || !*more) break;
      if (block.name != "CERTIFICATE") continue;
      if (X509Ptr x = x509_of(block.der)) out.push_back(x.release());
    }
    return out;
  }();
  return roots;
}

struct PrivateKey {
  KeyPtr key;
  std::string der;  // as the file holds it: what tells two keys apart
};

Result<PrivateKey> load_private_key(const std::string& path) {
  constexpr std::string_view option = "client_key_pem_path";
  File file;
  auto bio = open_pem(path, option, file);
  if (!bio) return std::unexpected(bio.error());
  PemBlock block;
  for (;;) {
    auto more = next_block(bio->get(), block);
    if (!more) {
      return invalid_query("Failed parsing private key from " + std::string(option) + " '" + path +
                           "': " + more.error());
    }
    if (!*more) break;
    // A key that needs a passphrase is named as such: there is no way to
    // give one, and "no key found" would send the user looking elsewhere.
    if (block.name == "ENCRYPTED PRIVATE KEY" ||
        (block.encrypted && (block.name == "RSA PRIVATE KEY" || block.name == "EC PRIVATE KEY"))) {
      return invalid_query("The private key in " + std::string(option) + " '" + path +
                           "' is encrypted; an unencrypted key is needed");
    }
    if (block.name != "RSA PRIVATE KEY" && block.name != "PRIVATE KEY" && block.name != "EC PRIVATE KEY") continue;
    const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
    KeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(block.der.size())));
    if (!key) {
      return invalid_query("Failed parsing private key from " + std::string(option) + " '" + path +
                           "': " + openssl_error());
    }
    return PrivateKey{std::move(key), std::move(block.der)};
  }
  return invalid_query("No private key found in " + std::string(option) + " '" + path + "'");
}

// The first certificate check that failed in this thread's last handshake
// (an X509_V_ERR_* code; 0 for none), so that the push can say which check
// it was. A push runs on one thread from handshake to report.
thread_local long tls_verify_error = 0;

int note_verify_error(int ok, X509_STORE_CTX* ctx) {
  if (!ok && tls_verify_error == 0) tls_verify_error = X509_STORE_CTX_get_error(ctx);
  return ok;
}

// Which certificate check of the collector at `where` ("host:port") failed,
// in words.
std::string verify_failure_text(long e, const std::string& host, const std::string& where) {
  const std::string text = "TLS certificate verification failed: the certificate of the collector at " + where;
  switch (e) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return text + " does not match the host name " + host;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return text + " has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return text + " is not yet valid";
    default:
      return text + " does not lead to a trusted root (" + X509_verify_cert_error_string(e) + ")";
  }
}

// A new reference to the trust store of the built-in roots plus `extra`
// (a CA file's certificates, DER), or nothing when none of `extra` is usable.
// Stores are built once per distinct set of certificates and shared by the
// agents that use it (OpenSSL counts the references and locks its lookups):
// adding 136 roots one by one costs more than the rest of an agent. The CA
// file is still read for every agent, so a changed file takes effect at once.
X509_STORE* trust_store(const std::vector<std::string>& extra) {
  constexpr size_t kKept = 4;
  static std::mutex mutex;
  static std::vector<std::pair<std::string, X509_STORE*>> kept;  // oldest first
  std::string id;
  for (const std::string& der : extra) id.append(std::to_string(der.size())).append(":").append(der);
  std::lock_guard lock(mutex);
  for (const auto& [k, store] : kept) {
    if (k == id) {
      X509_STORE_up_ref(store);
      return store;
    }
  }
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  for (X509* root : public_roots()) X509_STORE_add_cert(store, root);
  size_t added = 0;
  for (const std::string& der : extra) {
    X509Ptr x = x509_of(der);
    if (x && X509_STORE_add_cert(store, x.get()) == 1) ++added;
  }
  ERR_clear_error();
  if (!extra.empty() && added == 0) {
    X509_STORE_free(store);
    return nullptr;
  }
  if (kept.size() == kKept) {
    X509_STORE_free(kept.front().second);
    kept.erase(kept.begin());
  }
  kept.emplace_back(std::move(id), store);
  X509_STORE_up_ref(store);
  return store;
}

// What one TLS client is built from, read from the option files for every
// agent, so that a changed file takes effect at the next agent.
struct TlsSettings {
  StorePtr store;  // the built-in roots plus the CA file's certificates
  std::vector<std::string> chain;  // the client's certificate chain (DER); empty without mTLS
  std::optional<PrivateKey> key;
  // The host, the port and every certificate and key byte: clients built
  // from equal ids are alike, so one may stand in for the other.
  std::string id;
};

void append_part(std::string& id, std::string_view part) {
  id.append(std::to_string(part.size())).append(":").append(part);
}

Result<TlsSettings> load_tls_settings(const HttpUrl& url, std::optional<std::string_view> ca,
                                      std::optional<std::string_view> cert, std::optional<std::string_view> key) {
  TlsSettings s;
  std::vector<std::string> extra;
  if (ca) {
    auto certs = load_pem_certificates(std::string(*ca), "ca_cert_pem_path");
    if (!certs) return std::unexpected(certs.error());
    extra = std::move(*certs);
  }
  s.store.reset(trust_store(extra));
  if (!s.store) {
    if (ca) return invalid_query("No valid CA certificates found in ca_cert_pem_path: " + std::string(*ca));
    return invalid_query("Failed creating TLS trust store: " + openssl_error());
  }
  if (cert && key) {
    auto chain = load_pem_certificates(std::string(*cert), "client_cert_pem_path");
    if (!chain) return std::unexpected(chain.error());
    auto pkey = load_private_key(std::string(*key));
    if (!pkey) return std::unexpected(pkey.error());
    s.chain = std::move(*chain);
    s.key = std::move(*pkey);
  }
  append_part(s.id, url.host);
  append_part(s.id, std::to_string(url.port));
  for (const auto* list : {&extra, &s.chain}) {
    append_part(s.id, std::to_string(list->size()));
    for (const std::string& der : *list) append_part(s.id, der);
  }
  append_part(s.id, s.key ? s.key->der : std::string());
  return s;
}

// Trust store, verification and client identity of a new TLS client.
Status configure_tls(SSL_CTX* ctx, const std::string& host, const TlsSettings& s) {
  SSL_CTX_set1_cert_store(ctx, s.store.get());  // the context holds its own reference
  // OpenSSL checks the chain and the host name during the handshake; a
  // failure ends the handshake. Never "verify none", whatever the store holds.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, note_verify_error);
  // Called when the collector asks for a client certificate, so that a
  // handshake it then fails can say why.
  SSL_CTX_set_cert_cb(
      ctx,
      [](SSL*, void*) {
        note_certificate_requested();
        return 1;
      },
      nullptr);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int set = is_ip_literal(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                      : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (set != 1) return invalid_query("Failed setting the TLS host name to verify: " + openssl_error());

  if (s.key) {
    auto refuse = [] { return invalid_query("Invalid OTLP client certificate/key for mTLS: " + openssl_error()); };
    X509Ptr leaf = x509_of(s.chain.front());
    if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return refuse();
    for (size_t i = 1; i < s.chain.size(); ++i) {
      X509Ptr x = x509_of(s.chain[i]);
      if (!x || SSL_CTX_add1_chain_cert(ctx, x.get()) != 1) return refuse();
    }
    if (SSL_CTX_use_PrivateKey(ctx, s.key->key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) return refuse();
  }
  return {};
}

}  // namespace

std::string HttpAgent::failure_text(const ExchangeDeadline& deadline, httplib::Error error, bool status_came,
                                    bool body_too_large) const {
  if (deadline.interrupted()) return "interrupted";  // the push reports the interruption itself
  const std::string& where = exchange_endpoint();
  if (error == httplib::Error::SSLConnection && tls_verify_error != 0) {
    return verify_failure_text(tls_verify_error, host_, where);
  }
  // Cut short, even amid the body: what came is no answer.
  if (deadline.passed()) {
    return "no complete answer within timeout_ms (" + std::to_string(timeout_ms_) + " ms) from " + where;
  }
  const AnswerFraming& answer = deadline.answer();
  switch (answer.fault()) {
    case AnswerFault::HeadTooLong:
      return "the head of the answer from " + where + " exceeds " + std::to_string(kMaxAnswerHead) + " bytes";
    case AnswerFault::HeaderLineTooLong:
      // The most the HTTP library reads of one header line.
      return "a header line of the answer from " + where + " exceeds " + std::to_string(kMaxHeaderLine) + " bytes";
    case AnswerFault::LineTooLong:
      return "a line of the answer from " + where + " exceeds " + std::to_string(kMaxAnswerHead) + " bytes";
    case AnswerFault::Malformed:
      return "the answer from " + where + " " + answer.problem();
    case AnswerFault::None:
      break;
  }
  if (!deadline.failure().empty()) return deadline.failure();
  if (!status_came) {
    if (error == httplib::Error::Read) return "the connection to " + where + " ended before an answer came";
    return "the exchange with " + where + " failed: " + httplib::to_string(error);
  }
  // A body beyond the most that is read is no whole answer either.
  if (body_too_large) {
    return "the body of the answer from " + where + " exceeds " + std::to_string(kMaxResponseBody) + " bytes";
  }
  return "the answer from " + where + " ended before its body was complete";
}

const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equals_ascii_nocase(k, name)) return &v;
  }
  return nullptr;
}

HttpAgent::HttpAgent(HttpAgent&&) noexcept = default;
HttpAgent& HttpAgent::operator=(HttpAgent&&) noexcept = default;
HttpAgent::~HttpAgent() {
  if (client_ && !tls_settings_.empty()) give_back_tls_client(std::move(tls_settings_), std::move(client_));
}

Result<std::vector<std::string>> load_pem_certificates(const std::string& path, std::string_view option) {
  File file;
  auto bio = open_pem(path, option, file);
  if (!bio) return std::unexpected(bio.error());
  std::vector<std::string> out;
  PemBlock block;
  for (;;) {
    auto more = next_block(bio->get(), block);
    if (!more) {
      return invalid_query("Failed parsing certificates from " + std::string(option) + " '" +
                           path + "': " + more.error());
    }
    if (!*more) break;
    if (block.name == "CERTIFICATE") out.push_back(std::move(block.der));
  }
  if (out.empty()) {
    return invalid_query("No certificates found in " + std::string(option) + " '" + path + "'");
  }
  return out;
}

Result<HttpAgent> build_otlp_http_agent(std::string_view url, const OtlpPushOptions& o, uint64_t timeout_ms) {
  const auto ca = given_text(o.ca_cert_pem_path);
  const auto cert = given_text(o.client_cert_pem_path);
  const auto key = given_text(o.client_key_pem_path);
  if (cert.has_value() != key.has_value()) {
    return invalid_query("OTLP mTLS requires both client_cert_pem_path and client_key_pem_path");
  }
  const bool custom_tls = ca || cert;
  if (custom_tls && !starts_with_ascii_nocase(url, "https://")) {
    return invalid_query("OTLP custom TLS/mTLS configuration requires an https endpoint");
  }
  HttpAgent agent;
  agent.url_ = std::string(url);
  agent.https_only_ = o.https_only;
  // The client waits in milliseconds held in an int: a longer time-out would
  // wrap to a short one, so it is held at the longest the client can wait.
  timeout_ms = std::min<uint64_t>(timeout_ms, std::numeric_limits<int>::max());
  agent.timeout_ms_ = timeout_ms;
  const auto parsed = parse_http_url(url);
  if (!parsed) {
    agent.url_error_ = "invalid URL: it " + parsed.error();  // never the URL itself: it may hold a secret
    return agent;
  }
  if (o.https_only && !parsed->https) {
    agent.url_error_ = "https is required";
    return agent;
  }
  agent.host_ = parsed->host;
  agent.port_ = parsed->port;
  agent.host_header_ = parsed->host.find(':') == std::string::npos ? parsed->host : "[" + parsed->host + "]";
  if (parsed->port != (parsed->https ? 443 : 80)) agent.host_header_ += ":" + std::to_string(parsed->port);
  agent.target_ = parsed->target;
  if (parsed->https) {
    auto tls = load_tls_settings(*parsed, ca, cert, key);
    if (!tls) return std::unexpected(tls.error());
    agent.client_ = take_tls_client(tls->id);
    if (!agent.client_) {
      std::unique_ptr<httplib::SSLClient> ssl = make_tls_client(parsed->host, parsed->port);
      if (!ssl->is_valid()) return invalid_query("Failed creating TLS client: " + openssl_error());
      // httplib's own verification would add the system store; OpenSSL
      // verifies instead, against our store only (configure_tls).
      ssl->enable_server_certificate_verification(false);
      if (auto st = configure_tls(ssl->ssl_context(), parsed->host, *tls); !st) return std::unexpected(st.error());
      agent.client_ = std::move(ssl);
    }
    agent.tls_settings_ = std::move(tls->id);
  } else {
    agent.client_ = make_plain_client(parsed->host, parsed->port);
  }
  httplib::ClientImpl& c = *agent.client_;
  const auto sec = static_cast<time_t>(timeout_ms / 1000);
  const auto usec = static_cast<time_t>((timeout_ms % 1000) * 1000);
  c.set_connection_timeout(sec, usec);
  c.set_read_timeout(sec, usec);
  c.set_write_timeout(sec, usec);
  c.set_follow_location(false);  // a redirect is an answer, never followed
  c.set_keep_alive(false);
  // The client writes a request's head and body separately: with Nagle's
  // rule the body waits for the peer to acknowledge the head, which a peer
  // that delays its acknowledgements does only after 40 ms or so.
  c.set_tcp_nodelay(true);
  return agent;
}

std::expected<HttpResponse, std::string> HttpAgent::send(const HttpRequest& request) {
  return exchange(request, false);
}

std::expected<HttpResponse, std::string> HttpAgent::send_for_verdict(const HttpRequest& request) {
  return exchange(request, true);
}

std::expected<HttpResponse, std::string> HttpAgent::exchange(const HttpRequest& request, bool verdict_suffices) {
  if (!client_) return std::unexpected(url_error_);
  httplib::Request req;
  req.method = request.method;
  req.path = target_;
  req.headers.emplace("Host", host_header_);
  for (const auto& [k, v] : request.headers) req.headers.emplace(k, v);
  req.body = request.body;
  std::string body;
  bool too_large = false;
  req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
    if (body.size() + len > kMaxResponseBody) {
      too_large = true;
      return false;  // stop reading
    }
    body.append(data, len);
    return true;
  };
  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  tls_verify_error = 0;
  // timeout_ms bounds the whole exchange, not each wait within it: a peer
  // sending a byte now and then would otherwise hold it for ever.
  const std::string where = host_and_port(host_, port_);
  const ExchangeDeadline deadline(SteadyClock::now() + std::chrono::milliseconds(timeout_ms_), where);
  const bool ok = client_->send(req, res, error);
  if (!ok) {
    const int verdict = deadline.answer().final_status();
    if (!verdict_suffices || verdict == 0 || deadline.interrupted()) {
      return std::unexpected(failure_text(deadline, error, res.status > 0, too_large));
    }
    HttpResponse out;
    out.status = verdict;
    return out;
  }
  HttpResponse out;
  out.status = res.status;
  out.body = to_valid_utf8(body);
  for (const auto& [k, v] : res.headers) out.headers.emplace_back(k, v);
  return out;
}

}  // namespace morvid
