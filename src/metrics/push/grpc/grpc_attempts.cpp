#include "metrics/push/grpc/grpc_attempts.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <grpc/grpc.h>
#include <grpc/support/log.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "metrics/push/grpc/grpc_default_roots.h"
#include "metrics/push/grpc/grpc_status.h"
#include "metrics/push/grpc/push_event_engine.h"
#include "metrics/push/exchange_connect.h"
#include "metrics/push/http_url.h"
#include "metrics/push/public_roots.h"
#include "platform/blocking_region.h"
#include "platform/thread_id.h"
#include "util/utf8.h"

namespace morvid {
namespace {

using opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;
using opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceResponse;
using opentelemetry::proto::collector::metrics::v1::MetricsService;
using Clock = std::chrono::system_clock;

constexpr const char* kExportMethod = "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export";

// The most of an answer's metadata (its headers, or its trailers) that is
// read: room for a collector's long status message, and a bound on what
// one can make this process hold.
constexpr int kMaxAnswerMetadata = 64 * 1024;
// The texts gRPC gives the status it makes of metadata beyond that bound.
constexpr std::string_view kMetadataBeyondBound[] = {"received initial metadata size exceeds limit",
                                                     "received trailing metadata size exceeds limit"};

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
  args.SetInt(GRPC_ARG_MAX_METADATA_SIZE, kMaxAnswerMetadata);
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

enum class Connected { Ready, Failed, TimedOut, Interrupted };

// How long past the push's time-out a connection attempt is awaited: gRPC
// ends the attempt at that time-out too, counted from a moment later, and
// then says which step of the set-up it had reached.
constexpr std::chrono::milliseconds kGrpcTimeOutWord(500);
// The most gRPC's clock is taken to lag behind.
constexpr std::chrono::milliseconds kGrpcClockLag(250);

// Connects `channel` by `deadline`, asking between slices whether the caller
// was interrupted. A failed attempt (refused, unresolved, TLS handshake)
// ends the wait at once rather than at the deadline.
Connected connect(grpc::Channel& channel, Clock::time_point deadline, BlockingRegion& region) {
  const Clock::time_point give_up = deadline + kGrpcTimeOutWord;
  grpc_connectivity_state state = channel.GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return Connected::Failed;
    if (region.interrupted()) return Connected::Interrupted;
    if (Clock::now() >= give_up) return Connected::TimedOut;
    (void)channel.WaitForStateChange(state, std::min(give_up, Clock::now() + kInterruptPollInterval));
    state = channel.GetState(true);
  }
  return Connected::Ready;
}

// Why a connection that failed did: gRPC keeps the reason with the channel
// and gives it to a call that does not wait for a connection. The call goes
// out only if the channel connects again first, which its back-off (100 ms)
// forbids within the call's deadline; it carries an empty request then, so
// not one data point could reach a collector through it.
std::string connection_failure(MetricsService::Stub& stub) {
  grpc::ClientContext context;
  context.set_wait_for_ready(false);
  context.set_deadline(Clock::now() + std::chrono::milliseconds(50));
  ExportMetricsServiceResponse ignored;
  const grpc::Status status = stub.Export(&context, ExportMetricsServiceRequest(), &ignored);
  return status.error_message();
}

Clock::time_point after_ms(uint64_t ms) {
  // A time-out beyond any real wait is capped rather than overflowing.
  constexpr uint64_t kMaxMs = uint64_t{1} << 40;
  return Clock::now() + std::chrono::milliseconds(ms < kMaxMs ? ms : kMaxMs);
}

struct CallStatus {
  int code;
  std::string message;
  bool timed_out = false;  // the call's own deadline passed
};

// gRPC C++'s own conditions read as the loop's: a deadline this client set
// is "Timeout expired" under Cancelled (never retried), unlike a collector's
// DeadlineExceeded.
CallStatus status_of(const grpc::Status& s, Clock::time_point deadline) {
  const int code = static_cast<int>(s.error_code());
  if (code == static_cast<int>(GrpcCode::DeadlineExceeded) && Clock::now() >= deadline) {
    return {static_cast<int>(GrpcCode::Cancelled), "Timeout expired", true};
  }
  return {code, s.error_message()};
}

// The status gRPC makes of an answer whose metadata exceeds the bound.
bool metadata_beyond_bound(const grpc::Status& s) {
  if (s.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) return false;
  for (std::string_view text : kMetadataBeyondBound) {
    if (s.error_message() == text) return true;
  }
  return false;
}

std::string partial_success_body(const ExportMetricsServiceResponse& r) {
  if (!r.has_partial_success()) return {};
  return "partial_success rejected_data_points=" + std::to_string(r.partial_success().rejected_data_points()) +
         " error_message=" + to_valid_utf8(r.partial_success().error_message());
}

// A failed connection in words a user can act on, from what gRPC said of
// it ("failed to connect to all addresses; last error: UNKNOWN: ipv4:a:p:
// {detail}"): the certificate check that failed, a client certificate the
// collector would not take, the address that refused; else gRPC's detail.
// The collector's "host:port", as the push's texts name it.
std::string endpoint_host_and_port(const GrpcCall& call) {
  const auto url = parse_http_url(call.endpoint_text);
  return url ? host_and_port(url->host, url->port) : std::string(call.endpoint_text);
}

std::string connection_failure_text(std::string_view grpc_text, const GrpcCall& call, bool timed_out) {
  const auto url = parse_http_url(call.endpoint_text);
  const std::string where = endpoint_host_and_port(call);
  std::string_view detail = grpc_text;
  if (const size_t at = detail.find("last error: "); at != std::string_view::npos) {
    detail.remove_prefix(at + 12);
    // The status code, then the address gRPC tried.
    for (int part = 0; part < 2; ++part) {
      const size_t colon = detail.find(": ");
      if (colon == std::string_view::npos) break;
      if (part == 1 && detail.substr(0, colon).find(':') == std::string_view::npos) break;
      detail.remove_prefix(colon + 2);
    }
  }
  auto contains = [&](std::string_view s) { return detail.find(s) != std::string_view::npos; };
  const std::string within = " within timeout_ms (" + std::to_string(call.endpoint.timeout_ms) + " ms)";
  // A connection attempt gRPC ended at the time-out, in the step it had reached.
  if (contains("tcp handshaker shutdown")) {
    return "connecting to " + where + " failed: the collector did not accept the connection" + within;
  }
  if (timed_out && contains("Handshake read failed")) {
    return "connecting to " + where + " failed: the collector did not answer the TLS handshake" + within;
  }
  if (contains("before receiving SETTINGS frame")) {
    return "connecting to " + where + " failed: the collector took the connection but did not begin HTTP/2 (its "
           "SETTINGS frame)" + within;
  }
  const std::string verification = "TLS certificate verification failed: ";
  if (contains("Peer name ") && contains(" is not in peer certificate")) {
    return verification + "the certificate of the collector at " + where + " does not match the host name " +
           (url ? url->host : where);
  }
  if (contains("certificate verify failed") || contains("CERTIFICATE_VERIFY_FAILED")) {
    return verification + "the certificate of the collector at " + where +
           " does not lead to a trusted root, or is not valid at this time (certificate verify failed)";
  }
  if (contains("Socket closed")) {
    if (!call.endpoint.tls) {
      return "the collector at " + where + " closed the connection before it was set up (as a TLS endpoint "
             "reached without TLS does)";
    }
    if (!call.endpoint.cert_chain_pem.empty()) {
      return "the collector at " + where + " closed the connection once TLS was set up, as a collector does "
             "that refuses our client certificate";
    }
    return "the collector at " + where + " closed the connection once TLS was set up, as a collector does "
           "that asks for a client certificate (none was given)";
  }
  // gRPC names an HTTP/1.x answer, but reads one with status 200 as the
  // status OK and drops the text: only "OK" is left of it.
  const std::string http1 = "the collector answered in HTTP/1.x, not in the HTTP/2 that gRPC needs";
  if (contains("Trying to connect an http1.x server")) return "connecting to " + where + " failed: " + http1;
  // gRPC names an HTTP/1.x answer only when its first read holds the status
  // line's start; one that came a few bytes at a time fails as what its
  // first bytes read as, an HTTP/2 frame.
  if (contains("Failed parsing HTTP/2")) {
    return "connecting to " + where + " failed: the collector did not answer in the HTTP/2 that gRPC needs (what "
           "it sent does not read as HTTP/2, as an answer in HTTP/1.x does not)";
  }
  if (detail == "OK") return "connecting to " + where + " failed: " + http1 + " (its status was 200)";
  if (contains("Ssl handshake failed")) return "the TLS handshake with " + where + " failed: " + std::string(detail);
  if (contains("DNS resolution failed")) {
    const size_t last = detail.rfind(": ");
    return "could not resolve the host name of " + where +
           (last == std::string_view::npos ? std::string() : ": " + std::string(detail.substr(last + 2)));
  }
  if (const size_t at = detail.find("Failed to connect to remote host: "); at != std::string_view::npos) {
    return "connecting to " + where + " failed: " + std::string(detail.substr(at + 34));
  }
  return "connecting to " + where + " failed: " + std::string(detail.empty() ? grpc_text : detail);
}

// What came back for the Export call.
struct Answer {
  grpc::Status status;
  int messages = 0;  // read, up to 2: a unary call's answer holds one
  grpc::ByteBuffer message;  // the first
};

// Waits for the next event of `queue`, asking between slices whether the
// caller was interrupted; an interrupted call is cancelled (its events then
// come at once). Whether the event's operation succeeded.
bool next_event(grpc::CompletionQueue& queue, grpc::ClientContext& context, BlockingRegion& region,
                bool& interrupted) {
  for (;;) {
    void* got = nullptr;
    bool ok = false;
    const auto next = queue.AsyncNext(&got, &ok, Clock::now() + kInterruptPollInterval);
    if (next == grpc::CompletionQueue::GOT_EVENT) return ok;
    if (next == grpc::CompletionQueue::SHUTDOWN) return false;
    if (!interrupted && region.interrupted()) {
      interrupted = true;
      context.TryCancel();
    }
  }
}

// The Export call, made as a stream on a completion queue of its own:
// gRPC's unary reader leaves the status OK when no message came, and waits
// out the call's deadline when a second one comes; here every message read
// is counted, and a second one ends the call at once, the answer malformed
// whatever follows. (The first read takes the answer's headers with it, so
// that data which is no gRPC message reads as no message, never as an
// empty one.) False when the caller was interrupted (the call is cancelled
// and awaited: it ends at once).
bool call_export(grpc::GenericStub& stub, grpc::ClientContext& context, const grpc::ByteBuffer& request,
                 Answer& answer, BlockingRegion& region) {
  grpc::CompletionQueue queue;
  bool interrupted = false;
  auto call = stub.PrepareCall(&context, kExportMethod, &queue);
  call->StartCall(nullptr);
  if (next_event(queue, context, region, interrupted)) {
    call->WriteLast(request, grpc::WriteOptions(), nullptr);
    if (next_event(queue, context, region, interrupted)) {
      for (;;) {
        grpc::ByteBuffer message;
        call->Read(&message, nullptr);
        if (!next_event(queue, context, region, interrupted)) break;
        if (++answer.messages == 1) answer.message = std::move(message);
        if (answer.messages == 2) {
          context.TryCancel();
          break;
        }
      }
    }
  }
  call->Finish(&answer.status, nullptr);
  (void)next_event(queue, context, region, interrupted);
  queue.Shutdown();
  void* got = nullptr;
  bool ok = false;
  while (queue.Next(&got, &ok)) {
  }
  return !interrupted;
}

// `message` read as an export answer, or nothing.
std::optional<ExportMetricsServiceResponse> export_answer(const grpc::ByteBuffer& message) {
  std::vector<grpc::Slice> slices;
  if (!message.Dump(&slices).ok()) return std::nullopt;
  std::string bytes;
  for (const grpc::Slice& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  ExportMetricsServiceResponse response;
  if (!response.ParseFromString(bytes)) return std::nullopt;
  return response;
}

// The pushes of this process inside gRPC now: the last one out awaits the
// runtime's end, the others leave it to that one.
std::atomic<int> pushes_in_grpc{0};

Result<PushResponse> run_attempts(const GrpcCall& call, ProbeGuard& probe, PushLifetime* lifetime,
                                  bool grpc_default_roots, BlockingRegion& region);

}  // namespace

bool is_valid_grpc_metadata_value(std::string_view v) {
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

Result<PushResponse> export_otlp_grpc_attempts(const GrpcCall& call, ProbeGuard& probe, BlockingRegion& region) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { gpr_set_log_function(quiet_log); });
  use_push_event_engine();
  // The push holds gRPC's runtime itself and lets it go only once every
  // object of the push inside gRPC is gone; the last push of the process to
  // let it go waits for its end, its threads joined, so none is left when
  // the push returns (a fork made after it gets a child whose gRPC starts
  // afresh). Only gRPC's own end is awaited: threads of the program's own
  // (an in-process collector's among them) come and go as they will.
  const bool runtime_of_its_own = grpc_is_initialized() == 0;
  const uint64_t engines_mark = push_engines_mark();
  pushes_in_grpc.fetch_add(1);
  grpc_init();
  auto* lifetime = new PushLifetime;
  const bool grpc_default_roots = call.endpoint.public_roots &&
                                  grpc_defaults_are_public_roots(channel_arguments(call.endpoint, false, lifetime));
  Result<PushResponse> result = run_attempts(call, probe, lifetime, grpc_default_roots, region);
  using SteadyClock = std::chrono::steady_clock;
  const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
  // A connection that failed leaves its subchannel waiting out the reconnect
  // back-off before it lets go of the push. With every channel of the push
  // gone nothing will reconnect, so the pending timers of a runtime that is
  // the push's own are dropped, as its end would drop them.
  // Ctrl-C ends the wait too: a connection attempt the peer never answers
  // (a listener that does not speak HTTP/2) holds the push until gRPC's own
  // time-out; what gRPC still holds then goes on its own later (the
  // lifetime deletes itself with its last reference).
  for (;;) {
    if (runtime_of_its_own) drop_pending_push_timers(engines_mark);
    if (lifetime->wait_for_release(std::min(deadline, SteadyClock::now() + std::chrono::milliseconds(1))) ||
        SteadyClock::now() >= deadline || region.interrupted_at_intervals()) {
      break;
    }
  }
  lifetime->drop();
  grpc_shutdown();
  // Should an object of gRPC's own have held the runtime a moment longer,
  // its last release shuts the runtime down on a thread of gRPC's, which
  // joins the others and then ends: the last push waits for that too, unless
  // another push takes the runtime on meanwhile.
  if (pushes_in_grpc.fetch_sub(1) == 1) {
    auto runtime_ended = [] {
      return pushes_in_grpc.load() > 0 ||
             (grpc_is_initialized() == 0 && live_push_engine_threads() == 0 &&
              process_threads_named("grpc_shutdown") == 0);
    };
    while (!runtime_ended() && SteadyClock::now() < deadline && !region.interrupted_at_intervals()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  return result;
}

namespace {

Result<PushResponse> run_attempts(const GrpcCall& call, ProbeGuard& probe, PushLifetime* lifetime,
                                  bool grpc_default_roots, BlockingRegion& region) {
  const OtlpPushOptions& o = *call.options;
  const uint32_t attempts = o.retry_max_attempts;
  std::string authorization;
  if (call.bearer_token) authorization = "Bearer " + *call.bearer_token;
  // The attempt's retry delay, or false when the caller was interrupted in it.
  auto wait_to_retry = [&](uint32_t attempt) {
    return region.sleep_for(std::chrono::milliseconds(retry_delay(call.endpoint_text, o, attempt)));
  };

  // The same bytes go at every attempt.
  const std::string request_bytes = call.request->SerializeAsString();
  const std::string where = endpoint_host_and_port(call);
  // The push's failure once the collector may have taken the metrics: not
  // sent again, and counted a failure.
  auto malformed = [&](const std::string& what) {
    probe.settled();
    breaker_record_failure(call.endpoint_text, o);
    return std::unexpected(
        DbError::io("OTLP collector gRPC transport error: the answer from " + where + " " + what));
  };

  for (uint32_t attempt = 1;; ++attempt) {
    const bool last = attempt >= attempts;
    std::shared_ptr<grpc::Channel> channel =
        open_channel(call.endpoint, o.compression_gzip, lifetime, grpc_default_roots);
    const Clock::time_point connect_deadline = after_ms(call.endpoint.timeout_ms);
    const Connected connected = connect(*channel, connect_deadline, region);
    // Interrupted: no outcome is recorded (a probe is given back).
    if (connected == Connected::Interrupted) return std::unexpected(interrupted_wait_error());
    if (connected != Connected::Ready) {
      std::string reason;
      if (connected == Connected::TimedOut) {
        reason = "no connection within timeout_ms (" + std::to_string(call.endpoint.timeout_ms) + " ms) to " + where;
      } else {
        // gRPC ends its own attempt at the same time-out, counted on a clock
        // it reads now and then, which may lag this one a little.
        const auto lag = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(call.endpoint.timeout_ms / 4),
                                                             kGrpcClockLag);
        const bool timed_out = Clock::now() >= connect_deadline - lag;
        auto stub = MetricsService::NewStub(channel);
        reason = connection_failure_text(connection_failure(*stub), call, timed_out);
      }
      channel.reset();
      if (last) {
        probe.settled();
        breaker_record_failure(call.endpoint_text, o);
        return std::unexpected(DbError::io("OTLP collector gRPC transport error: " + reason));
      }
      if (!wait_to_retry(attempt)) return std::unexpected(interrupted_wait_error());
      continue;
    }
    // gRPC carries only printable ASCII in a text metadata value (and aborts
    // the process on anything else), so the token is checked first.
    if (call.bearer_token && !is_valid_grpc_metadata_value(authorization)) {
      return std::unexpected(DbError::make(DbError::Kind::InvalidQuery,
                                           "Invalid OTLP bearer token for gRPC metadata: failed to parse metadata value"));
    }
    grpc::GenericStub stub(channel);
    grpc::ClientContext context;
    const Clock::time_point deadline = after_ms(call.endpoint.timeout_ms);
    context.set_deadline(deadline);
    if (o.compression_gzip) context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    if (call.bearer_token) context.AddMetadata("authorization", authorization);
    grpc::Slice slice(request_bytes);
    const grpc::ByteBuffer request(&slice, 1);
    Answer answer;
    if (!call_export(stub, context, request, answer, region)) return std::unexpected(interrupted_wait_error());
    if (answer.messages > 1) return malformed("is malformed: it holds more than the one message of a unary call");
    // A whole answer message means the collector took the request: it is
    // never sent again, whatever ends the call after the message (its
    // status, a closed connection, a GOAWAY or reset without trailers, the
    // time-out while they are awaited).
    if (answer.messages == 1) {
      const auto response = export_answer(answer.message);
      if (!response) return malformed("is malformed: its message is not an ExportMetricsServiceResponse");
      probe.settled();
      breaker_record_success(call.endpoint_text, o);
      return PushResponse{200, partial_success_body(*response)};
    }
    if (metadata_beyond_bound(answer.status)) {
      return malformed("is malformed: its metadata exceeds " + std::to_string(kMaxAnswerMetadata) + " bytes");
    }
    CallStatus s = status_of(answer.status, deadline);
    // The collector ended the call without a response message (or with
    // data that is none, which gRPC drops).
    if (answer.status.ok()) s = {static_cast<int>(GrpcCode::Internal), "Missing response message."};
    if (!last && grpc_code_is_retried(s.code)) {
      // The channel stays open through the wait, as the call left it.
      if (!wait_to_retry(attempt)) return std::unexpected(interrupted_wait_error());
      continue;
    }
    probe.settled();
    breaker_record_failure(call.endpoint_text, o);
    // A call past its time is no rejection: the text says where it waited.
    const std::string lead = s.timed_out ? "OTLP collector at " + where +
                                               " did not answer the gRPC call within timeout_ms (" +
                                               std::to_string(call.endpoint.timeout_ms) + " ms): "
                                         : std::string("OTLP collector rejected replication metrics over gRPC: ");
    return std::unexpected(DbError::make(DbError::Kind::Internal, lead + grpc_status_text(s.code, s.message)));
  }
}

}  // namespace

}  // namespace morvid
