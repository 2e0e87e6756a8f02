"""OTLP push over gRPC against a collector in a subprocess (grpcio with the
published OTLP service classes): the endpoint and TLS checks, the request as
the collector decodes it, retried and final statuses, the local time-out,
partial success, TLS and the circuit breaker's probe."""
import json
import os
import re
import subprocess
import sys
import time

import pytest
from opentelemetry.proto.collector.metrics.v1.metrics_service_pb2 import (ExportMetricsServiceRequest,
                                                                          ExportMetricsServiceResponse)

import _morvid as m
from push_pki import pki  # noqa: F401 (a fixture)

PEER = os.path.join(os.path.dirname(__file__), "peers", "otlp_grpc_collector.py")
PUSH = m.push_replication_metrics_otel_grpc
PREFIX = "^Failed to push replication metrics: "
REJECTED = PREFIX + "Internal error: OTLP collector rejected replication metrics over gRPC: "
TRANSPORT = PREFIX + "IO error: OTLP collector gRPC transport error: "
FAST = dict(retry_backoff_ms=1, retry_backoff_max_ms=2)


class Collector:
    def __init__(self, tmp_path, answers, args=(), scheme="http"):
        self.log = tmp_path / f"calls-{time.monotonic_ns()}.jsonl"
        self.proc = subprocess.Popen([sys.executable, PEER, str(self.log), json.dumps(answers), *args],
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        self.url = f"{scheme}://127.0.0.1:{self.port}"

    def calls(self):
        if not self.log.exists():
            return []
        out = []
        for line in self.log.read_text().splitlines():
            c = json.loads(line)
            c["metadata"] = dict(c["metadata"])
            c["request"] = ExportMetricsServiceRequest.FromString(bytes.fromhex(c["request"]))
            out.append(c)
        return out

    def close(self):
        self.proc.kill()
        self.proc.wait()


@pytest.fixture
def collector(tmp_path):
    made = []

    def make(*answers, args=(), scheme="http"):
        c = Collector(tmp_path, list(answers) or [{}], args, scheme)
        made.append(c)
        return c
    yield make
    for c in made:
        c.close()


def timeless(request):
    """The request with its sample times cleared: two renderings differ only there."""
    for rm in request.resource_metrics:
        for sm in rm.scope_metrics:
            for metric in sm.metrics:
                for kind in ("gauge", "sum"):
                    if metric.HasField(kind):
                        for p in getattr(metric, kind).data_points:
                            p.time_unix_nano = p.start_time_unix_nano = 0
    return request


@pytest.fixture
def scope(request):
    """A breaker key of the test's own: every push of the process shares one registry."""
    return f"scope-{request.node.name}-{time.monotonic_ns()}"


def test_grpc_threads_live_only_inside_a_push(tmp_path):
    code = """
import os, sys, time, _morvid as m
threads = lambda: len(os.listdir('/proc/self/task'))
print(threads())
db = m.open_database(sys.argv[1])
try:
    m.push_replication_metrics_otel_grpc(db, 'http://127.0.0.1:9', timeout_ms=500)
except RuntimeError as e:
    assert 'transport error' in str(e), e
# gRPC's runtime shuts down once its last connection attempt is released,
# which a failed connection leaves to one of gRPC's own threads.
end = time.monotonic() + 5
while threads() > 1 and time.monotonic() < end:
    time.sleep(0.01)
print(threads())
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path / "t.morvid")], env=env, capture_output=True,
                         text=True, check=True)
    assert out.stdout.split() == ["1", "1"]


@pytest.mark.parametrize("tls", [False, True])
def test_connecting_gets_the_push_time_out(db, collector, relay, pki, tls):
    """40 ms one way: the TCP, TLS and HTTP/2 set-up takes several round trips,
    well within the 5 s the push allows."""
    if tls:
        c = collector({}, args=["--cert", pki["cert"], "--key", pki["key"]], scheme="https")
        options = dict(ca_cert_pem_path=pki["ca"])
    else:
        c = collector({})
        options = {}
    port = relay(c.port, 40)
    scheme = "https" if tls else "http"
    assert PUSH(db, f"{scheme}://127.0.0.1:{port}", timeout_ms=5000, **options) == (200, "")
    assert len(c.calls()) == 1


# After the push: a refused connection, a handshake refused for its
# certificate, a call that went through.
AFTER = {
    "refused": "try:\n    push('http://127.0.0.1:9', timeout_ms=500)\nexcept RuntimeError as e:\n"
               "    assert 'transport error' in str(e), e\n",
    "handshake": "try:\n    push(sys.argv[3], timeout_ms=2000)\nexcept RuntimeError as e:\n"
                 "    assert 'transport error' in str(e), e\n",
    "success": "assert push(sys.argv[2]) == (200, '')\n",
}
FORK_AFTER_PUSH = """
import os, sys, time, _morvid as m
def threads():
    # A thread that ended leaves /proc/self/task a moment after the join
    # that waited for it returned: a few looks within 100 ms.
    for _ in range(20):
        n = len(os.listdir('/proc/self/task'))
        if n == 1:
            break
        time.sleep(0.005)
    return n
db = m.open_database(sys.argv[1])
push = lambda url, **kw: m.push_replication_metrics_otel_grpc(db, url, **kw)
{after}
print(threads(), flush=True)
pid = os.fork()
if pid == 0:
    # The child's gRPC must start afresh: no lock or thread of the parent's
    # runtime. Its TLS still trusts only the built-in roots, which gRPC may
    # have parsed in the parent: the collector's private chain is refused.
    # The parent's database is not the child's: the child opens its own.
    db = m.open_database(sys.argv[1] + '.child.morvid')
    status = 1
    try:
        try:
            push(sys.argv[3], timeout_ms=2000)
            status = 2
        except RuntimeError as e:
            status = 0 if 'transport error' in str(e) else 3
        if status == 0 and push(sys.argv[2], timeout_ms=5000) != (200, ''):
            status = 1
    finally:
        os._exit(status)
_, status = os.waitpid(pid, 0)
print(status)
# And the parent pushes again, on a runtime of its own.
print(push(sys.argv[2]) == (200, ''))
"""


@pytest.mark.parametrize("after", sorted(AFTER))
def test_no_thread_is_left_when_a_push_returns(tmp_path, collector, pki, after):
    good = collector({})
    tls = collector({}, args=["--cert", pki["cert"], "--key", pki["key"]], scheme="https")
    code = FORK_AFTER_PUSH.format(after=AFTER[after])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # Without it gRPC's default roots are the built-in ones, parsed once.
    env.pop("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", None)
    # A child that hangs is killed after a wide margin and fails the test.
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path / "t.morvid"), good.url, tls.url], env=env,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["1", "0", "True"], out.stderr
    # The failed handshake is reported by the push alone, not printed by gRPC.
    assert out.stderr == ""


def test_endpoint_and_tls_checks(db, tmp_path, pki):
    empty = tmp_path / "empty.pem"
    empty.write_bytes(b"")
    no_cert = tmp_path / "none.pem"
    no_cert.write_text("no certificate here\n")
    missing = str(tmp_path / "missing.key")
    https = "https://127.0.0.1:9"
    cases = [
        (" \u2003", {}, "Invalid query: OTLP endpoint must not be empty"),
        ("http://127.0.0.1:9", {"https_only": True}, "Invalid query: OTLP endpoint must use https when https_only is enabled"),
        ("https:/", {"https_only": True}, "Invalid query: OTLP endpoint must use https when https_only is enabled"),
        (https, {"client_cert_pem_path": pki["client_cert"]},
         "Invalid query: OTLP mTLS requires both client_cert_pem_path and client_key_pem_path"),
        ("http://127.0.0.1:9", {"client_key_pem_path": pki["client_key"], "client_cert_pem_path": " "},
         "Invalid query: OTLP mTLS requires both client_cert_pem_path and client_key_pem_path"),
        ("http://127.0.0.1:9", {"ca_cert_pem_path": pki["ca"]},
         "Invalid query: OTLP custom TLS/mTLS configuration requires an https endpoint"),
        ("http://127.0.0.1:9", {"client_cert_pem_path": pki["client_cert"], "client_key_pem_path": pki["client_key"]},
         "Invalid query: OTLP custom TLS/mTLS configuration requires an https endpoint"),
        ("http://127.0.0.1 :9", {}, "Invalid query: Invalid OTLP gRPC endpoint: invalid URI"),
        ("127.0.0.1:9", {}, "Invalid query: Invalid OTLP gRPC endpoint: invalid URI"),
        (https, {"ca_cert_pem_path": f"  {empty} "}, f"Invalid query: ca_cert_pem_path '{empty}' is empty"),
        (https, {"ca_cert_pem_path": pki["ca"], "client_cert_pem_path": pki["client_cert"], "client_key_pem_path": missing},
         f"Invalid query: Failed reading client_key_pem_path '{missing}': No such file or directory"),
        (https, {"ca_cert_pem_path": str(no_cert)},
         f"Invalid query: Invalid OTLP gRPC TLS configuration: no certificate found in ca_cert_pem_path '{no_cert}'"),
        (https, {"client_cert_pem_path": pki["client_cert"], "client_key_pem_path": pki["key"]},
         f"Invalid query: Invalid OTLP gRPC TLS configuration: client_cert_pem_path '{pki['client_cert']}' holds no "
         f"certificate whose key is the one in client_key_pem_path '{pki['key']}'"),
    ]
    for endpoint, kwargs, message in cases:
        with pytest.raises(RuntimeError) as e:
            PUSH(db, endpoint, **kwargs)
        assert str(e.value) == "Failed to push replication metrics: " + message, (endpoint, kwargs)
    # The options are checked as for the HTTP pushes, before the database.
    db.close()
    with pytest.raises(RuntimeError, match="^timeout_ms must be positive$"):
        PUSH(db, "http://127.0.0.1:9", timeout_ms=0)
    assert PUSH.__text_signature__ == m.push_replication_metrics_otel_json.__text_signature__


def test_request_metadata_and_gzip(db, collector):
    c = collector({})
    assert PUSH(db, f" {c.url} ", bearer_token=" tok ") == (200, "")
    assert PUSH(db, c.url + "/ignored/path", bearer_token="  ", compression_gzip=True) == (200, "")
    expected = timeless(ExportMetricsServiceRequest.FromString(m.collect_replication_metrics_otel_protobuf(db)))
    first, second = c.calls()
    assert timeless(first["request"]) == expected and timeless(second["request"]) == expected
    assert len(expected.resource_metrics[0].scope_metrics[0].metrics) > 0
    assert first["metadata"]["authorization"] == "Bearer tok"
    assert "authorization" not in second["metadata"]
    assert first["metadata"]["user-agent"].startswith("grpc-c++/")
    # A collector that accepts no compressed message tells the two apart.
    plain_only = collector({}, args=["--no-gzip"])
    assert PUSH(db, plain_only.url) == (200, "")
    with pytest.raises(RuntimeError, match=REJECTED + "code: 'Operation is not implemented or not supported', "
                                           "message: \".*gzip.*\"$"):
        PUSH(db, plain_only.url, compression_gzip=True, retry_max_attempts=3)
    assert len(plain_only.calls()) == 1


# (answers, attempts allowed, calls the collector sees, result or error pattern)
OUTCOMES = [
    ([{"code": 14}, {"code": 14}, {}], 3, 3, (200, "")),
    ([{"code": 4, "message": "slow"}, {}], 2, 2, (200, "")),
    ([{"code": 8}, {}], 2, 2, (200, "")),
    ([{"code": 14}, {"code": 14}], 2, 2, "code: 'The service is currently unavailable'$"),
    ([{"code": 3, "message": "bad"}], 3, 1, "code: 'Client specified an invalid argument', message: \"bad\"$"),
    ([{"code": 7, "trailers": {"x-why": "no"}}], 3, 1,
     "code: 'The caller does not have permission to execute the specified operation'$"),
    ([{"code": 13, "message": "a \"quoted\"\tline\\"}], 2, 1,
     r"code: 'Internal error', message: \"a \\\"quoted\\\"\\tline\\\\\"$"),
    ([{"partial_success": {"rejected_data_points": 7, "error_message": "bad points"}}], 1, 1,
     (200, "partial_success rejected_data_points=7 error_message=bad points")),
    ([{"partial_success": {"rejected_data_points": 0, "error_message": ""}}], 1, 1,
     (200, "partial_success rejected_data_points=0 error_message=")),
]


@pytest.mark.parametrize("answers, attempts, calls, expected", OUTCOMES)
def test_outcomes(db, collector, answers, attempts, calls, expected):
    c = collector(*answers)
    if isinstance(expected, tuple):
        assert PUSH(db, c.url, retry_max_attempts=attempts, **FAST) == expected
    else:
        with pytest.raises(RuntimeError, match=REJECTED + expected):
            PUSH(db, c.url, retry_max_attempts=attempts, **FAST)
    assert len(c.calls()) == calls


def test_local_timeout_names_the_collector_and_is_not_retried(db, collector, relay):
    c = collector({"delay": 1.0})
    port = relay(c.port, 20)
    with pytest.raises(RuntimeError) as e:
        PUSH(db, f"http://127.0.0.1:{port}", timeout_ms=500, retry_max_attempts=3, **FAST)
    assert str(e.value) == ("Failed to push replication metrics: Internal error: OTLP collector at "
                            f"127.0.0.1:{port} did not answer the gRPC call within timeout_ms (500 ms): "
                            "code: 'The operation was cancelled', message: \"Timeout expired\"")
    assert len(c.calls()) == 1


def test_no_collector_is_a_transport_error(db, collector):
    c = collector()
    url = c.url
    c.close()
    start = time.monotonic()
    refused = TRANSPORT + f"connecting to 127.0.0.1:{c.port} failed: Connection refused$"
    with pytest.raises(RuntimeError, match=refused):
        PUSH(db, url, retry_max_attempts=3, timeout_ms=60_000, bearer_token="bad\ntoken", **FAST)
    # A refused connection does not wait for the time-out: the bound is far
    # below a minute, so that a busy machine cannot reach it otherwise.
    assert time.monotonic() - start < 30


def test_tokens_the_metadata_cannot_carry(db, collector, scope):
    c = collector({})
    breaker = dict(circuit_breaker_failure_threshold=1, circuit_breaker_open_ms=60000, circuit_breaker_scope_key=scope)
    for token in ("a\nb", "caf\u00e9", "a\tb", "a\x7f"):
        with pytest.raises(RuntimeError, match=PREFIX + "Invalid query: Invalid OTLP bearer token for gRPC metadata: "
                                               "failed to parse metadata value$"):
            PUSH(db, c.url, bearer_token=token, retry_max_attempts=3, **breaker, **FAST)
    assert c.calls() == []
    assert PUSH(db, c.url, **breaker) == (200, "")  # nothing was recorded against the key


@pytest.mark.parametrize("spoiler", ["token", "tls"])
def test_a_probe_that_never_calls_is_given_back(db, collector, scope, tmp_path, spoiler):
    bad = collector({"code": 3})
    # The window is wide enough that a loaded machine still makes the second
    # push inside it.
    breaker = dict(circuit_breaker_failure_threshold=1, circuit_breaker_open_ms=1000, circuit_breaker_scope_key=scope)
    with pytest.raises(RuntimeError, match="invalid argument"):
        PUSH(db, bad.url, **breaker)
    with pytest.raises(RuntimeError, match="OTLP circuit breaker open for endpoint"):
        PUSH(db, bad.url, **breaker)
    time.sleep(1.05)
    good = collector({})
    # Admitted as the half-open probe, then ended before any call.
    if spoiler == "token":
        with pytest.raises(RuntimeError, match="Invalid OTLP bearer token"):
            PUSH(db, good.url, bearer_token="x\r\ny", **breaker)
    else:
        with pytest.raises(RuntimeError, match="is empty"):
            empty = tmp_path / "empty.pem"
            empty.write_bytes(b"")
            PUSH(db, "https://127.0.0.1:9", ca_cert_pem_path=str(empty), **breaker)
    assert PUSH(db, good.url, **breaker) == (200, "")  # not refused as "in flight"


def test_tls(db, collector, pki):
    c = collector(args=["--cert", pki["cert"], "--key", pki["key"]], scheme="https")
    assert PUSH(db, c.url, ca_cert_pem_path=pki["ca"], https_only=True, bearer_token="t") == (200, "")
    assert PUSH(db, c.url.replace("https", "HTTPS"), ca_cert_pem_path=pki["ca"], https_only=True) == (200, "")
    # Without the CA file only the built-in public roots are trusted: the
    # collector's private chain does not verify, and nothing is sent.
    verification = TRANSPORT + "TLS certificate verification failed: "
    with pytest.raises(RuntimeError, match=verification + f"the certificate of the collector at 127.0.0.1:{c.port} "
                                                          "does not lead to a trusted root"):
        PUSH(db, c.url, retry_max_attempts=2, **FAST)
    # A certificate for another host name is refused.
    wrong = collector(args=["--cert", pki["wrong_cert"], "--key", pki["wrong_key"]], scheme="https")
    with pytest.raises(RuntimeError, match=verification + f"the certificate of the collector at 127.0.0.1:{wrong.port} "
                                                          "does not match the host name 127.0.0.1$"):
        PUSH(db, wrong.url, ca_cert_pem_path=pki["ca"])
    # A plain-text push to a TLS collector gets no answer it can read.
    with pytest.raises(RuntimeError, match=TRANSPORT + f"the collector at 127.0.0.1:{c.port} closed the connection "
                                                       "before it was set up"):
        PUSH(db, c.url.replace("https", "http"), timeout_ms=1000)
    assert len(c.calls()) == 2 and not wrong.calls()
    assert c.calls()[0]["metadata"]["authorization"] == "Bearer t"


# gRPC keeps the built-in roots once it has been given them as its defaults,
# but it reads GRPC_DEFAULT_SSL_ROOTS_FILE_PATH ahead of them: a CA named there
# must never become trusted, whether it is set before the first push, after
# it, or only for the first one.
ROOTS_FILE_STEPS = {
    "set from the start": ["set", "fail", "fail"],
    "set after the first push": ["fail", "set", "fail", "fail"],
    "set for the first push only": ["set", "fail", "unset", "fail", "fail"],
}
ROOTS_FILE_PUSHES = """
import os, sys, _morvid as m
db = m.open_database(sys.argv[1])
for step in sys.argv[4:]:
    if step == "set":
        os.environ["GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"] = sys.argv[3]
    elif step == "unset":
        os.environ.pop("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH")
    else:
        try:
            m.push_replication_metrics_otel_grpc(db, sys.argv[2], timeout_ms=2000)
            print("sent")
        except RuntimeError as e:
            print("transport error" if "transport error" in str(e) else e)
    assert m.push_replication_metrics_otel_grpc(db, sys.argv[2], ca_cert_pem_path=sys.argv[3]) == (200, "")
"""


@pytest.mark.parametrize("steps", sorted(ROOTS_FILE_STEPS))
def test_grpc_roots_file_of_the_environment_is_never_trusted(tmp_path, collector, pki, steps):
    c = collector({}, args=["--cert", pki["cert"], "--key", pki["key"]], scheme="https")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", None)
    plan = ROOTS_FILE_STEPS[steps]
    out = subprocess.run([sys.executable, "-c", ROOTS_FILE_PUSHES, str(tmp_path / "t.morvid"), c.url, pki["ca"], *plan],
                         env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:-1] == ["transport error"] * plan.count("fail")
    # Only the pushes given the CA file reached the collector.
    assert len(c.calls()) == len(plan)


def test_mutual_tls(db, collector, pki):
    c = collector(args=["--cert", pki["cert"], "--key", pki["key"], "--client-ca", pki["client_ca"]], scheme="https")
    tls = dict(ca_cert_pem_path=pki["ca"])
    assert PUSH(db, c.url, client_cert_pem_path=f" {pki['client_cert']} ", client_key_pem_path=pki["client_key"],
                **tls) == (200, "")
    closed = TRANSPORT + f"the collector at 127.0.0.1:{c.port} closed the connection once TLS was set up, as a " \
                         "collector does that "
    with pytest.raises(RuntimeError, match=closed + r"asks for a client certificate \(none was given\)$"):
        PUSH(db, c.url, timeout_ms=1000, **tls)
    with pytest.raises(RuntimeError, match=closed + "refuses our client certificate$"):
        PUSH(db, c.url, timeout_ms=1000, client_cert_pem_path=pki["cert"], client_key_pem_path=pki["key"], **tls)
    assert len(c.calls()) == 1


@pytest.mark.parametrize("material", ["CA file", "client key"])
def test_tls_material_rewritten_after_a_good_push_is_checked_again(db, collector, pki, tmp_path, material):
    """A push remembers TLS material it found usable; rewritten bytes at the
    same path are checked afresh, and the good ones are accepted again."""
    c = collector(args=["--cert", pki["cert"], "--key", pki["key"], "--client-ca", pki["client_ca"]], scheme="https")
    files = {"ca": tmp_path / "ca.pem", "cert": tmp_path / "client.pem", "key": tmp_path / "client.key"}
    for name, path in files.items():
        path.write_bytes(open(pki["client_" + name if name != "ca" else "ca"], "rb").read())
    tls = dict(ca_cert_pem_path=str(files["ca"]), client_cert_pem_path=str(files["cert"]),
               client_key_pem_path=str(files["key"]))
    target, bad = (files["ca"], b"no certificate here\n") if material == "CA file" else \
        (files["key"], open(pki["key"], "rb").read())  # a key of another certificate
    good = target.read_bytes()
    assert PUSH(db, c.url, **tls) == (200, "")
    target.write_bytes(bad)
    with pytest.raises(RuntimeError, match=PREFIX + "Invalid query: Invalid OTLP gRPC TLS configuration"):
        PUSH(db, c.url, **tls)
    target.write_bytes(good)
    assert PUSH(db, c.url, **tls) == (200, "")
    assert len(c.calls()) == 2


@pytest.mark.parametrize("peer", ["grpcio collector", "connection holder"])
def test_threads_of_a_peer_in_this_process_do_not_hold_the_push(db, peer):
    """A peer served by this very process starts threads of its own during
    the push (grpcio's workers, a thread per connection): the push must not
    wait for them to end. Each such thread here lives until the push has
    returned, giving up after 8 s; a push that waited for it would return
    only after that."""
    import socket
    import threading
    from concurrent import futures

    import grpc
    from opentelemetry.proto.collector.metrics.v1 import metrics_service_pb2, metrics_service_pb2_grpc

    returned = threading.Event()
    saw_the_push_return = []

    def start_a_thread_that_outlives_the_push():
        t = threading.Thread(target=lambda: saw_the_push_return.append(returned.wait(8)))
        t.start()
        return t

    started = []
    if peer == "grpcio collector":
        class Collector(metrics_service_pb2_grpc.MetricsServiceServicer):
            def Export(self, request, context):
                started.append(start_a_thread_that_outlives_the_push())
                return metrics_service_pb2.ExportMetricsServiceResponse()
        server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
        metrics_service_pb2_grpc.add_MetricsServiceServicer_to_server(Collector(), server)
        port = server.add_insecure_port("127.0.0.1:0")
        server.start()
        stop = lambda: server.stop(None)  # noqa: E731
    else:
        listener = socket.create_server(("127.0.0.1", 0))
        port = listener.getsockname()[1]

        def accept():
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                started.append(start_a_thread_that_outlives_the_push())
                started[-1].conn = conn  # held open, unanswered
        threading.Thread(target=accept, daemon=True).start()
        stop = listener.close
    try:
        try:
            outcome = PUSH(db, f"http://127.0.0.1:{port}", timeout_ms=1000)
        except RuntimeError as e:
            outcome = str(e)
        returned.set()
        for t in started:
            t.join()
    finally:
        stop()
    if peer == "grpcio collector":
        assert outcome == (200, "")
    else:
        # gRPC's own connect time-out and the push's end together: either may tell.
        assert re.match(TRANSPORT + f"(no connection within timeout_ms \\(1000 ms\\) to 127.0.0.1:{port}|"
                                    f"connecting to 127.0.0.1:{port} failed: the collector took the connection but "
                                    r"did not begin HTTP/2 \(its SETTINGS frame\) within timeout_ms \(1000 ms\))$",
                        outcome)
    assert started and all(saw_the_push_return)


SILENT_SETUP_PUSH = """
import os, signal, sys, threading, _morvid as m
db = m.open_database(sys.argv[1])
done = threading.Event()
def interrupt():
    os.kill(os.getpid(), signal.SIGINT)
    # Answering Ctrl-C takes a poll interval, not gRPC's own wait for the
    # connection attempt it cannot end.
    if not done.wait(5):
        print("still waiting", flush=True)
        os._exit(3)
try:
    threading.Timer(0.5, interrupt).start()
    m.push_replication_metrics_otel_grpc(db, sys.argv[2], timeout_ms=60000)
except KeyboardInterrupt:
    done.set()
    print("interrupted", flush=True)
"""


def test_ctrl_c_ends_a_push_whose_peer_never_answers_the_set_up(tmp_path, relay):
    """A peer that takes the TCP connection and never speaks HTTP/2: SIGINT
    ends the push while it connects, and the process exits cleanly with
    gRPC's attempt still pending."""
    import socket
    silent = socket.create_server(("127.0.0.1", 0), backlog=16)  # never accepts, never answers
    try:
        url = f"http://127.0.0.1:{relay(silent.getsockname()[1], 20)}"
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        run = subprocess.run([sys.executable, "-c", SILENT_SETUP_PUSH, str(tmp_path / "db.morvid"), url],
                             env=env, capture_output=True, text=True, timeout=60)
    finally:
        silent.close()
    assert (run.returncode, run.stdout) == (0, "interrupted\n"), run.stderr


RAW_PEER = os.path.join(os.path.dirname(__file__), "peers", "raw_answer_peer.py")


HTTP1 = "the collector answered in HTTP/1.x, not in the HTTP/2 that gRPC needs"
NOT_HTTP2 = ("the collector did not answer in the HTTP/2 that gRPC needs (what it sent does not read as HTTP/2, as an "
             "answer in HTTP/1.x does not)")


@pytest.mark.parametrize("status, drip, problem", [
    (b"200 OK", False, HTTP1 + " (its status was 200)"),
    (b"400 Bad Request", False, HTTP1),
    # A byte at a time gRPC reads no HTTP/1.x status line, only bytes that are no HTTP/2 frame.
    (b"400 Bad Request", True, NOT_HTTP2),
])
def test_an_http1_server_is_named_as_one(db, relay, status, drip, problem):
    """gRPC to a server that answers in HTTP/1.1 says so, also for a 200,
    of which gRPC itself keeps only the word OK."""
    answer = b"HTTP/1.1 " + status + b"\r\ncontent-length: 2\r\n\r\nok"
    peer = subprocess.Popen([sys.executable, RAW_PEER, answer.hex()] + (["--drip"] if drip else []),
                            stdout=subprocess.PIPE, text=True)
    try:
        port = relay(int(peer.stdout.readline()), 20)
        with pytest.raises(RuntimeError) as e:
            PUSH(db, f"http://127.0.0.1:{port}", timeout_ms=10000)
    finally:
        peer.kill()
        peer.wait()
    assert str(e.value) == ("Failed to push replication metrics: IO error: OTLP collector gRPC transport error: "
                            f"connecting to 127.0.0.1:{port} failed: {problem}")


NEVER_ACCEPTED_PUSH = """
import socket, sys, _morvid as m
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(0)
# Fill the queue: a connection beyond it waits for an accept that never comes.
queued = [socket.create_connection(listener.getsockname())]
for _ in range(2):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(listener.getsockname())
    queued.append(s)
db = m.open_database(sys.argv[1])
print(listener.getsockname()[1])
try:
    m.push_replication_metrics_otel_grpc(db, f"http://127.0.0.1:{listener.getsockname()[1]}", timeout_ms=1000)
except RuntimeError as e:
    print(e)
"""


@pytest.mark.parametrize("scheme, step", [
    ("http", "took the connection but did not begin HTTP/2 (its SETTINGS frame)"),
    ("https", "did not answer the TLS handshake"),
    # A listener whose queue is full never completes the TCP handshake, which
    # a relay (completing its own) cannot pass on: reached directly, from a
    # process of its own, whose gRPC holds nothing of earlier pushes.
    ("never accepted", "did not accept the connection"),
])
def test_a_set_up_the_collector_never_answers_names_its_step_and_the_time_out(db, relay, tmp_path, scheme, step):
    """A collector that never answers the connection's set-up: the attempt
    ends at timeout_ms, the failure naming the step it never answered."""
    if scheme == "never accepted":
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        run = subprocess.run([sys.executable, "-c", NEVER_ACCEPTED_PUSH, str(tmp_path / "db.morvid")], env=env,
                             capture_output=True, text=True, timeout=120)
        port, message = run.stdout.splitlines()
    else:
        import socket
        silent = socket.create_server(("127.0.0.1", 0), backlog=16)  # never accepts, never answers
        try:
            port = relay(silent.getsockname()[1], 20)
            with pytest.raises(RuntimeError) as e:
                PUSH(db, f"{scheme}://127.0.0.1:{port}", timeout_ms=1000)
            message = str(e.value)
        finally:
            silent.close()
    assert message == (TRANSPORT[1:] + f"connecting to 127.0.0.1:{port} failed: the collector {step} within "
                       "timeout_ms (1000 ms)")


H2_PEER = os.path.join(os.path.dirname(__file__), "peers", "raw_h2_peer.py")
OK_HEADERS = [[":status", "200"], ["content-type", "application/grpc"]]


def grpc_message(data):
    return (b"\x00" + len(data).to_bytes(4, "big") + data).hex()


STATUS_OK = {"headers": [["grpc-status", "0"]], "end": True}
MISSING = REJECTED + "code: 'Internal error', message: \"Missing response message.\"$"
# (frames the peer answers with, what the push gives: a result or an error pattern)
HAND_MADE_ANSWERS = {
    "an export answer": ([{"headers": OK_HEADERS}, {"data": grpc_message(b"")}, STATUS_OK], (200, "")),
    "trailers only": ([{"headers": OK_HEADERS + [["grpc-status", "0"]], "end": True}], MISSING),
    "data that is no gRPC message": (
        [{"headers": OK_HEADERS}, {"data": b"<html>oops</html>".hex()}, STATUS_OK], MISSING),
    "content-type text/html": (
        [{"headers": [[":status", "200"], ["content-type", "text/html"], ["grpc-status", "0"]], "end": True}], MISSING),
    "no content-type": ([{"headers": [[":status", "200"], ["grpc-status", "0"]], "end": True}], MISSING),
    "two messages": ([{"headers": OK_HEADERS}, {"data": grpc_message(b"")}, {"data": grpc_message(b"")}, STATUS_OK],
                     TRANSPORT + "the answer from 127.0.0.1:{port} is malformed: it holds more than the one message "
                                 "of a unary call$"),
    "INTERNAL with a 20 KB message": (
        [{"headers": OK_HEADERS + [["grpc-status", "13"], ["grpc-message", "m" * 20000]], "end": True}],
        REJECTED + "code: 'Internal error', message: \"m{20000}\"$"),
    "metadata beyond 64 KiB": (
        [{"headers": OK_HEADERS + [["grpc-status", "0"], ["grpc-message", "m" * 70000]], "end": True}],
        TRANSPORT + "the answer from 127.0.0.1:{port} is malformed: its metadata exceeds 65536 bytes$"),
}


@pytest.mark.parametrize("name", sorted(HAND_MADE_ANSWERS))
def test_an_answer_that_is_not_one_export_answer_fails_once(db, relay, scope, tmp_path, name):
    """Hand-made HTTP/2 answers, behind the relay: an OK status is a success
    only with one export answer. Every other answer fails the push naming
    what was wrong, is not sent again (the collector may have taken the
    metrics, or its status is not one that is retried), and the breaker
    counts a failure."""
    frames, expected = HAND_MADE_ANSWERS[name]
    log = tmp_path / "requests"
    peer = subprocess.Popen([sys.executable, H2_PEER, json.dumps(frames), str(log)], stdout=subprocess.PIPE, text=True)
    try:
        port = relay(int(peer.stdout.readline()), 20)
        url = f"http://127.0.0.1:{port}"
        breaker = dict(circuit_breaker_failure_threshold=1, circuit_breaker_open_ms=60000,
                       circuit_breaker_scope_key=scope)
        if isinstance(expected, tuple):
            assert PUSH(db, url, timeout_ms=30000, retry_max_attempts=3, **breaker, **FAST) == expected
            assert PUSH(db, url, timeout_ms=30000, **breaker) == expected
        else:
            with pytest.raises(RuntimeError, match=expected.replace("{port}", str(port))):
                PUSH(db, url, timeout_ms=30000, retry_max_attempts=3, **breaker, **FAST)
            with pytest.raises(RuntimeError, match="OTLP circuit breaker open for endpoint"):
                PUSH(db, url, **breaker)
    finally:
        peer.kill()
        peer.wait()
    assert len(log.read_text().splitlines()) == (2 if isinstance(expected, tuple) else 1)


PARTIAL = ExportMetricsServiceResponse(partial_success={"rejected_data_points": 3, "error_message": "x"})
MESSAGE = {"data": grpc_message(b"")}
# (frames after the answer's headers, time-out, the push's result or an
# error pattern, requests the peer sees with 3 attempts allowed)
AFTER_THE_MESSAGE = {
    "then the connection closes": ([MESSAGE, {"close": True}], 30000, (200, ""), 1),
    "then GOAWAY, and the connection closes": ([MESSAGE, {"goaway": 0}, {"close": True}], 30000, (200, ""), 1),
    "then GOAWAY, the connection left open": ([MESSAGE, {"goaway": 0}], 1500, (200, ""), 1),
    "then the stream is reset": ([MESSAGE, {"rst": 2}], 30000, (200, ""), 1),
    "then nothing within the time-out": ([MESSAGE], 1500, (200, ""), 1),
    "then a status that is retried": ([MESSAGE, {"headers": [["grpc-status", "14"]], "end": True}], 30000,
                                      (200, ""), 1),
    "with a partial success, then the connection closes": (
        [{"data": grpc_message(PARTIAL.SerializeToString())}, {"close": True}], 30000,
        (200, "partial_success rejected_data_points=3 error_message=x"), 1),
    # Without a message the collector's verdict is unknown: sent again.
    "no message, then the connection closes": ([{"close": True}], 30000,
                                               REJECTED + "code: 'The service is currently unavailable'", 3),
}


@pytest.mark.parametrize("name", AFTER_THE_MESSAGE)
def test_an_answer_message_is_never_sent_again(db, relay, tmp_path, scope, name):
    """A whole export answer means the collector took the metrics: the push
    is its success, never sent again, whatever ends the call after the
    message (a closed connection or a GOAWAY without trailers, a reset, the
    time-out, a status), and the breaker counts a success."""
    frames, timeout_ms, expected, requests = AFTER_THE_MESSAGE[name]
    log = tmp_path / "requests"
    peer = subprocess.Popen([sys.executable, H2_PEER, json.dumps([{"headers": OK_HEADERS}] + frames), str(log)],
                            stdout=subprocess.PIPE, text=True)
    state = tmp_path / "breaker.json"
    state.write_text(json.dumps({scope: {"consecutive_failures": 2, "open_until_ms": 0, "half_open_remaining_probes": 0,
                                         "half_open_in_flight": False, "ewma_error_score": 0.0}}))
    try:
        url = f"http://127.0.0.1:{relay(int(peer.stdout.readline()), 20)}"
        options = dict(timeout_ms=timeout_ms, retry_max_attempts=3, circuit_breaker_failure_threshold=5,
                       circuit_breaker_open_ms=60000, circuit_breaker_scope_key=scope,
                       circuit_breaker_state_path=str(state), **FAST)
        if isinstance(expected, tuple):
            assert PUSH(db, url, **options) == expected
        else:
            with pytest.raises(RuntimeError, match=expected):
                PUSH(db, url, **options)
    finally:
        peer.kill()
        peer.wait()
    assert len(log.read_text().splitlines()) == requests
    # A success clears the key's failures (and the key with them).
    failures = json.loads(state.read_text()).get(scope, {}).get("consecutive_failures", 0)
    assert failures == (0 if isinstance(expected, tuple) else 3)


@pytest.mark.parametrize("raw", ["ffffffff", "0a"])  # a tag that never ends; a field cut short
def test_an_ok_answer_whose_message_is_no_export_answer_fails(db, collector, relay, scope, raw):
    """Status OK with a message that does not read as an export answer is no
    success: the push fails naming the collector, is not sent again (the
    metrics may have been taken), and the breaker counts a failure."""
    c = collector({"raw": raw})
    port = relay(c.port, 20)
    breaker = dict(circuit_breaker_failure_threshold=1, circuit_breaker_open_ms=60000, circuit_breaker_scope_key=scope)
    with pytest.raises(RuntimeError) as e:
        PUSH(db, f"http://127.0.0.1:{port}", retry_max_attempts=3, **breaker, **FAST)
    assert str(e.value) == ("Failed to push replication metrics: IO error: OTLP collector gRPC transport error: "
                            f"the answer from 127.0.0.1:{port} is malformed: its message is not an "
                            "ExportMetricsServiceResponse")
    assert len(c.calls()) == 1
    with pytest.raises(RuntimeError, match="OTLP circuit breaker open for endpoint"):
        PUSH(db, f"http://127.0.0.1:{port}", **breaker)


CODE_DESCRIPTIONS = {0: "The operation completed successfully", 3: "Client specified an invalid argument",
                     8: "Some resource has been exhausted", 13: "Internal error",
                     14: "The service is currently unavailable"}


def model_outcome(code, messages, readable, long_message, port, attempts):
    """What a push makes of an answer, as a plain model: (a result or an error
    pattern, how many requests the collector sees)."""
    if messages > 1:  # the call ends at the second message, its trailers unread
        return TRANSPORT + f"the answer from 127.0.0.1:{port} is malformed: it holds more than the one message " \
                           "of a unary call$", 1
    if messages == 1:  # the collector took the metrics, whatever status follows
        if readable:
            return (200, ""), 1
        return TRANSPORT + f"the answer from 127.0.0.1:{port} is malformed: its message is not an " \
                           "ExportMetricsServiceResponse$", 1
    if long_message and long_message > 65536:
        return TRANSPORT + f"the answer from 127.0.0.1:{port} is malformed: its metadata exceeds 65536 bytes$", 1
    text = REJECTED + f"code: '{CODE_DESCRIPTIONS[code or 13]}'"
    if code == 0:  # the collector ended the call without a response message
        text += ", message: \"Missing response message.\""
    elif long_message:
        text += f", message: \"m{{{long_message}}}\""
    return text + "$", attempts if code in (8, 14) else 1


def test_random_hand_made_answers_against_a_model(db, relay, tmp_path):
    """Random answers (a status, no message, one or two, readable or not, a
    status message short or beyond the metadata bound, trailers only or
    not), each to a push allowed 2 attempts: its result, its error and the
    requests the collector saw are what a plain model says."""
    import random
    rng = random.Random(89)
    for round_ in range(24):
        code = rng.choice([0, 0, 0, 3, 8, 13, 14])
        messages = rng.choice([0, 1, 1, 2])
        readable = rng.random() < 0.7
        long_message = rng.choice([None, None, 20000, 70000])
        trailers = [["grpc-status", str(code)]] + ([["grpc-message", "m" * long_message]] if long_message else [])
        body = [{"data": grpc_message(b"" if readable else b"\xff\xff\xff\xff")} for _ in range(messages)]
        if messages == 0 and rng.random() < 0.5:
            frames = [{"headers": OK_HEADERS + trailers, "end": True}]  # trailers only
        else:
            frames = [{"headers": OK_HEADERS}] + body + [{"headers": trailers, "end": True}]
        log = tmp_path / f"requests-{round_}"
        peer = subprocess.Popen([sys.executable, H2_PEER, json.dumps(frames), str(log)], stdout=subprocess.PIPE,
                                text=True)
        try:
            port = relay(int(peer.stdout.readline()), 5)
            expected, requests = model_outcome(code, messages, readable, long_message, port, 2)
            case = (code, messages, readable, long_message)
            try:
                outcome = PUSH(db, f"http://127.0.0.1:{port}", timeout_ms=30000, retry_max_attempts=2, **FAST)
            except RuntimeError as e:
                outcome = str(e)
            if isinstance(expected, tuple):
                assert outcome == expected, case
            else:
                assert isinstance(outcome, str) and re.match(expected, outcome), (case, outcome)
        finally:
            peer.kill()
            peer.wait()
        assert len(log.read_text().splitlines()) == requests, case
