#include "metrics/push/grpc/grpc_attempts.h"

#include <grpcpp/grpcpp.h>

#include <grpc/grpc.h>
#include <grpc/support/log.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "metrics/push/grpc/grpc_default_roots.h"
#include "metrics/push/grpc/grpc_status.h"
#include "metrics/push/grpc/push_event_engine.h"
#include "metrics/push/public_roots.h"
#include "platform/clock.h"
#include "platform/thread_id.h"
#include "util/utf8.h"

namespace morvid {
namespace {

using opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceResponse;
using opentelemetry::proto::collector::metrics::v1::MetricsService;
using Clock = std::chrono::system_clock;

// The text gRPC C++ gives a unary call that ended without a response message.
constexpr std::string_view kNoResponseMessage = "No message returned for unary request";

// Counts the copies gRPC holds of a channel argument made for one push: the
// channel, its subchannels and their connection attempts each keep one, and
// release it when they are gone, which for a failed connection happens on
// one of gRPC's own threads. When only the push's own reference is left,
// nothing of the push lives inside gRPC any more. Deletes itself with its
// last reference, so a gRPC object that outlived the wait finds it still.
class PushLifetime {
 public:
  PushLifetime() = default;

  // Waits, at most until `deadline`, for every copy but the caller's to go;
  // true when they have.
  bool wait_for_release(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return released_.wait_until(lock, deadline, [&] { return refs_ == 1; });
  }
  // Gives up the caller's reference.
  void drop() { unref(this); }

  static const grpc_arg_pointer_vtable* vtable() {
    static const grpc_arg_pointer_vtable v = {&ref, &unref, &compare};
    return &v;
  }

 private:
  static void* ref(void* p) {
    auto* self = static_cast<PushLifetime*>(p);
    std::lock_guard lock(self->mutex_);
    ++self->refs_;
    return p;
  }
  static void unref(void* p) {
    auto* self = static_cast<PushLifetime*>(p);
    bool last;
    {
      std::lock_guard lock(self->mutex_);
      last = --self->refs_ == 0;
      self->released_.notify_all();
    }
    if (last) delete self;
  }
  static int compare(void* a, void* b) { return a == b ? 0 : (a < b ? -1 : 1); }

  std::mutex mutex_;
  std::condition_variable released_;
  int refs_ = 1;
};

// gRPC's connect time-out and reconnect back-off are ints of milliseconds.
int as_grpc_ms(uint64_t ms) { return static_cast<int>(std::min<uint64_t>(ms, std::numeric_limits<int>::max())); }

// The arguments of a channel of its own: no connection shared with another
// attempt or push, no retries of gRPC's own (the loop decides), no proxy from
// the environment, and gzip offered for responses only when the request is
// compressed.
grpc::ChannelArguments channel_arguments(const GrpcEndpoint& e, bool gzip, PushLifetime* lifetime) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // gRPC gives a connection attempt (TCP and the TLS handshake) the larger
  // of its back-off and this minimum: both are the push's time-out, so a
  // slow network gets the time the caller allowed. A failed connection is
  // not retried by the channel: the loop's connect() stops at the failure.
  // The back-off itself is held at gRPC's shortest (100 ms): a failed
  // connection keeps its subchannel until it ends, unless the push, done
  // with its channels, drops its timer first.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, as_grpc_ms(e.timeout_ms));
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 100);
  args.SetPointerWithVtable("morvid.push_lifetime", lifetime, PushLifetime::vtable());
  unsigned algorithms = 1u << GRPC_COMPRESS_NONE;
  if (gzip) algorithms |= 1u << GRPC_COMPRESS_GZIP;
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, static_cast<int>(algorithms));
  return args;
}

// `grpc_default_roots`: gRPC's default roots are the built-in ones, so a
// connection trusting those gives no roots of its own.
std::shared_ptr<grpc::Channel> open_channel(const GrpcEndpoint& e, bool gzip, PushLifetime* lifetime,
                                            bool grpc_default_roots) {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (e.tls) {
    grpc::SslCredentialsOptions tls;
    if (!e.public_roots) {
      tls.pem_root_certs = e.root_pem;
    } else if (!grpc_default_roots) {
      tls.pem_root_certs = std::string(public_roots_pem());
    }
    tls.pem_cert_chain = e.cert_chain_pem;
    tls.pem_private_key = e.private_key_pem;
    credentials = grpc::SslCredentials(tls);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  return grpc::CreateCustomChannel(e.target, credentials, channel_arguments(e, gzip, lifetime));
}

// gRPC reports a failed handshake on standard error; a push reports its
// outcome itself, so the library is kept quiet.
void quiet_log(gpr_log_func_args*) {}

// Connects `channel` by `deadline`. A failed attempt (refused, unresolved,
// TLS handshake) ends the wait at once rather than at the deadline.
bool connect(grpc::Channel& channel, Clock::time_point deadline) {
  grpc_connectivity_state state = channel.GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return false;
    if (!channel.WaitForStateChange(state, deadline)) return false;
    state = channel.GetState(true);
  }
  return true;
}

Clock::time_point after_ms(uint64_t ms) {
  // A time-out beyond any real wait is capped rather than overflowing.
  constexpr uint64_t kMaxMs = uint64_t{1} << 40;
  return Clock::now() + std::chrono::milliseconds(ms < kMaxMs ? ms : kMaxMs);
}

struct CallStatus {
  int code;
  std::string message;
};

// gRPC C++'s own conditions read as the loop's: a deadline this client set
// is "Timeout expired" under Cancelled (never retried), unlike a collector's
// DeadlineExceeded; a call ended without a response message is Internal.
CallStatus status_of(const grpc::Status& s, Clock::time_point deadline) {
  const int code = static_cast<int>(s.error_code());
  if (code == static_cast<int>(GrpcCode::DeadlineExceeded) && Clock::now() >= deadline) {
    return {static_cast<int>(GrpcCode::Cancelled), "Timeout expired"};
  }
  if (code == static_cast<int>(GrpcCode::Internal) && s.error_message() == kNoResponseMessage) {
    return {code, "Missing response message."};
  }
  return {code, s.error_message()};
}

std::string partial_success_body(const ExportMetricsServiceResponse& r) {
  if (!r.has_partial_success()) return {};
  return "partial_success rejected_data_points=" + std::to_string(r.partial_success().rejected_data_points()) +
         " error_message=" + to_valid_utf8(r.partial_success().error_message());
}

Result<PushResponse> run_attempts(const GrpcCall& call, ProbeGuard& probe, PushLifetime* lifetime,
                                  bool grpc_default_roots);

}  // namespace

bool is_valid_grpc_metadata_value(std::string_view v) {
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

Result<PushResponse> export_otlp_grpc_attempts(const GrpcCall& call, ProbeGuard& probe) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { gpr_set_log_function(quiet_log); });
  use_push_event_engine();
  // The push holds gRPC's runtime itself and lets it go only once every
  // object of the push inside gRPC is gone: the runtime then shuts down on
  // this thread, its threads joined, so none is left when the push returns
  // (a fork made after it gets a child whose gRPC starts afresh).
  const size_t threads_before = process_thread_count();
  const bool runtime_of_its_own = grpc_is_initialized() == 0;
  const uint64_t engines_mark = push_engines_mark();
  grpc_init();
  auto* lifetime = new PushLifetime;
  const bool grpc_default_roots = call.endpoint.public_roots &&
                                  grpc_defaults_are_public_roots(channel_arguments(call.endpoint, false, lifetime));
  Result<PushResponse> result = run_attempts(call, probe, lifetime, grpc_default_roots);
  using SteadyClock = std::chrono::steady_clock;
  const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
  // A connection that failed leaves its subchannel waiting out the reconnect
  // back-off before it lets go of the push. With every channel of the push
  // gone nothing will reconnect, so the pending timers of a runtime that is
  // the push's own are dropped, as its end would drop them.
  for (;;) {
    if (runtime_of_its_own) drop_pending_push_timers(engines_mark);
    if (lifetime->wait_for_release(std::min(deadline, SteadyClock::now() + std::chrono::milliseconds(1))) ||
        SteadyClock::now() >= deadline) {
      break;
    }
  }
  lifetime->drop();
  grpc_shutdown();
  // Should an object of gRPC's own have held the runtime a moment longer,
  // its last release shuts the runtime down on a thread of gRPC's, which
  // joins the others and then ends: the push waits for that too.
  while (process_thread_count() > threads_before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return result;
}

namespace {

Result<PushResponse> run_attempts(const GrpcCall& call, ProbeGuard& probe, PushLifetime* lifetime,
                                  bool grpc_default_roots) {
  const OtlpPushOptions& o = *call.options;
  const uint32_t attempts = o.retry_max_attempts;
  std::string authorization;
  if (call.bearer_token) authorization = "Bearer " + *call.bearer_token;

  for (uint32_t attempt = 1;; ++attempt) {
    const bool last = attempt >= attempts;
    std::shared_ptr<grpc::Channel> channel =
        open_channel(call.endpoint, o.compression_gzip, lifetime, grpc_default_roots);
    if (!connect(*channel, after_ms(call.endpoint.timeout_ms))) {
      channel.reset();
      if (last) {
        probe.settled();
        breaker_record_failure(call.endpoint_text, o);
        return std::unexpected(DbError::io("OTLP collector gRPC transport error: transport error"));
      }
      sleep_ms(retry_delay(call.endpoint_text, o, attempt));
      continue;
    }
    // gRPC carries only printable ASCII in a text metadata value (and aborts
    // the process on anything else), so the token is checked first.
    if (call.bearer_token && !is_valid_grpc_metadata_value(authorization)) {
      return std::unexpected(DbError::make(DbError::Kind::InvalidQuery,
                                           "Invalid OTLP bearer token for gRPC metadata: failed to parse metadata value"));
    }
    std::unique_ptr<MetricsService::Stub> stub = MetricsService::NewStub(channel);
    grpc::ClientContext context;
    const Clock::time_point deadline = after_ms(call.endpoint.timeout_ms);
    context.set_deadline(deadline);
    if (o.compression_gzip) context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    if (call.bearer_token) context.AddMetadata("authorization", authorization);
    ExportMetricsServiceResponse response;
    const grpc::Status status = stub->Export(&context, *call.request, &response);
    if (status.ok()) {
      probe.settled();
      breaker_record_success(call.endpoint_text, o);
      return PushResponse{200, partial_success_body(response)};
    }
    const CallStatus s = status_of(status, deadline);
    if (!last && grpc_code_is_retried(s.code)) {
      // The channel stays open through the wait, as the call left it.
      sleep_ms(retry_delay(call.endpoint_text, o, attempt));
      continue;
    }
    probe.settled();
    breaker_record_failure(call.endpoint_text, o);
    return std::unexpected(DbError::make(DbError::Kind::Internal,
                                         "OTLP collector rejected replication metrics over gRPC: " +
                                             grpc_status_text(s.code, s.message)));
  }
}

}  // namespace

}  // namespace morvid
