"""OTLP push over HTTP against a collector in a subprocess: the option checks,
the outcome table with retries, the payloads as the published OTLP classes
read them, the circuit breaker with its state file, and TLS."""
import gzip
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
import zlib

import pytest
from google.protobuf import json_format
from opentelemetry.proto.collector.metrics.v1.metrics_service_pb2 import ExportMetricsServiceRequest

import _morvid as m
from push_pki import pki  # noqa: F401 (a fixture)

PEER = os.path.join(os.path.dirname(__file__), "peers", "otlp_collector.py")
PUSH_JSON = m.push_replication_metrics_otel_json
PUSH_PB = m.push_replication_metrics_otel_protobuf


class Collector:
    def __init__(self, tmp_path, answers, tls_args=(), scheme="http"):
        self.log = tmp_path / f"requests-{time.monotonic_ns()}.jsonl"
        self.proc = subprocess.Popen([sys.executable, PEER, str(self.log), json.dumps(answers), *tls_args],
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        self.url = f"{scheme}://127.0.0.1:{self.port}/v1/metrics"

    def requests(self):
        if not self.log.exists():
            return []
        out = []
        for line in self.log.read_text().splitlines():
            r = json.loads(line)
            r["headers"] = dict(r["headers"])
            r["body"] = bytes.fromhex(r["body"])
            out.append(r)
        return out

    def close(self):
        self.proc.kill()
        self.proc.wait()


@pytest.fixture
def collector(tmp_path):
    made = []

    def make(*answers, tls_args=(), scheme="http"):
        c = Collector(tmp_path, list(answers) or [{"status": 200}], tls_args, scheme)
        made.append(c)
        return c
    yield make
    for c in made:
        c.close()


@pytest.fixture
def scope(request):
    """A breaker key of the test's own: every push of the process shares one registry."""
    return f"scope-{request.node.name}-{time.monotonic_ns()}"


OPTION_ERRORS = [
    ({"timeout_ms": 0}, "timeout_ms must be positive"),
    ({"timeout_ms": -1}, "timeout_ms must be positive"),
    ({"retry_max_attempts": 0}, "retry_max_attempts must be positive"),
    ({"retry_backoff_ms": -1}, "retry_backoff_ms must be non-negative"),
    ({"retry_backoff_max_ms": 50}, "retry_backoff_max_ms must be >= retry_backoff_ms when non-zero"),
    ({"retry_jitter_ratio": float("nan")}, r"retry_jitter_ratio must be within \[0.0, 1.0\]"),
    ({"adaptive_retry_mode": "fast"}, "adaptive_retry_mode must be one of: linear, ewma"),
    ({"adaptive_retry_ewma_alpha": 1.5}, r"adaptive_retry_ewma_alpha must be within \[0.0, 1.0\]"),
    ({"circuit_breaker_failure_threshold": 3},
     "circuit_breaker_open_ms must be > 0 when circuit_breaker_failure_threshold is enabled"),
    ({"circuit_breaker_failure_threshold": 3, "circuit_breaker_open_ms": 1000, "circuit_breaker_half_open_probes": 0},
     "circuit_breaker_half_open_probes must be > 0 when circuit_breaker_failure_threshold is enabled"),
    ({"circuit_breaker_state_path": "  "}, "circuit_breaker_state_path must not be empty when provided"),
    ({"circuit_breaker_state_url": "ftp://x"}, "circuit_breaker_state_url must use http:// or https://"),
    ({"circuit_breaker_state_url": "HTTPS://x"}, "circuit_breaker_state_url must use http:// or https://"),
    ({"circuit_breaker_state_url": " http://x ", "https_only": True},
     "circuit_breaker_state_url must use https when https_only is enabled"),
    ({"circuit_breaker_state_url": "http://x", "circuit_breaker_state_path": "p"},
     "circuit_breaker_state_path and circuit_breaker_state_url are mutually exclusive"),
    ({"circuit_breaker_state_patch_batch": True}, "circuit_breaker_state_patch_batch requires circuit_breaker_state_patch"),
    ({"circuit_breaker_state_patch": True}, "circuit_breaker_state_patch requires circuit_breaker_state_url"),
    ({"circuit_breaker_state_patch_batch_max_keys": 0}, "circuit_breaker_state_patch_batch_max_keys must be > 0"),
    ({"circuit_breaker_state_cas": True}, "circuit_breaker_state_cas requires circuit_breaker_state_url"),
    ({"circuit_breaker_state_lease_id": "  "}, "circuit_breaker_state_lease_id must not be empty when provided"),
    ({"circuit_breaker_state_lease_id": "l"}, "circuit_breaker_state_lease_id requires circuit_breaker_state_url"),
    ({"circuit_breaker_scope_key": "\u2003"}, "circuit_breaker_scope_key must not be empty when provided"),
]


@pytest.mark.parametrize("kwargs, message", OPTION_ERRORS)
def test_option_checks_come_first(db, kwargs, message):
    for closed in (False, True):
        if closed:
            db.close()
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            PUSH_JSON(db, "http://127.0.0.1:9/", **kwargs)


def test_argument_conversions(db):
    with pytest.raises(TypeError, match=r"^argument 'timeout_ms': "):
        PUSH_JSON(db, "x", timeout_ms=1.5)
    with pytest.raises(TypeError, match=r"^argument 'adaptive_retry': "):
        PUSH_JSON(db, "x", adaptive_retry=1)
    with pytest.raises(TypeError, match=r"^argument 'db': "):
        PUSH_JSON("db", "x")
    with pytest.raises(OverflowError):
        PUSH_JSON(db, "x", timeout_ms=2**63)
    with pytest.raises(RuntimeError, match="^Failed to push replication metrics: Invalid query: OTLP endpoint must not be empty$"):
        PUSH_JSON(db, " \t ")
    with pytest.raises(RuntimeError, match="OTLP endpoint must use https when https_only is enabled"):
        PUSH_JSON(db, "http://x/", https_only=True)
    assert PUSH_PB.__text_signature__.startswith("(db, endpoint, timeout_ms=5000, bearer_token=None,")
    assert PUSH_PB.__text_signature__.endswith("client_key_pem_path=None)")


def test_payloads_and_headers(db, collector):
    c = collector({"status": 200, "body": "ok"})
    assert PUSH_JSON(db, f"  {c.url} ", bearer_token=" tok ") == (200, "ok")
    assert PUSH_PB(db, c.url, bearer_token="  ", compression_gzip=True) == (200, "ok")
    first, second = c.requests()
    assert first["method"] == "POST" and first["path"] == "/v1/metrics"
    assert first["headers"]["content-type"] == "application/json"
    assert first["headers"]["authorization"] == "Bearer  tok "
    assert "content-encoding" not in first["headers"]
    from_json = json_format.Parse(first["body"], ExportMetricsServiceRequest())
    assert second["headers"]["content-type"] == "application/x-protobuf"
    assert second["headers"]["content-encoding"] == "gzip" and "authorization" not in second["headers"]
    from_pb = ExportMetricsServiceRequest.FromString(gzip.decompress(second["body"]))
    for request in (from_json, from_pb):
        metrics = request.resource_metrics[0].scope_metrics[0].metrics
        assert [x.name for x in metrics] == ["morvid.replication.enabled", "morvid.replication.auth.enabled"]
        assert metrics[0].gauge.data_points[0].attributes[0].value.string_value == "disabled"
        assert request.resource_metrics[0].resource.attributes[1].value.string_value == m.collect_metrics(db).path


def test_a_header_that_cannot_be_sent_fails_before_admission(db, collector):
    c = collector()
    with pytest.raises(RuntimeError, match="^Failed to push replication metrics: Invalid query: OTLP header authorization"):
        PUSH_JSON(db, c.url, bearer_token="a\r\nx-injected: 1")
    assert c.requests() == []


# (answers, attempts allowed, expected requests, expected result or error pattern)
OUTCOMES = [
    ([{"status": 202, "body": "accepted"}], 3, 1, (202, "accepted")),
    ([{"status": 503}, {"status": 503}, {"status": 200, "body": "third"}], 3, 3, (200, "third")),
    ([{"status": 400, "body": "bad"}], 5, 1, "Internal error: OTLP collector rejected replication metrics: status 400, body: bad$"),
    ([{"status": 429, "body": "slow", "headers": {"retry-after": "0"}}], 3, 3, "status 429, body: slow$"),
    ([{"status": 500}], 2, 2, "status 500, body: $"),
    ([{"status": 302, "headers": {"location": "http://127.0.0.1:9/elsewhere"}}], 3, 1, (302, "")),
    ([{"status": 200, "delay": 4.0}], 2, 2, "IO error: OTLP collector transport error: "),
    ([{"status": 200, "raw_body_hex": "6f6bff21"}], 1, 1, (200, "ok\ufffd!")),
    # The collector took the metrics: a body beyond the most that is read is the empty text.
    ([{"status": 200, "body_size": 10 * 1024 * 1024 + 1}], 3, 1, (200, "")),
]


@pytest.fixture(params=["http", "https", "https 20 ms away"])
def reach(request, collector, pki, relay):
    """Starts a collector and gives it with the URL and options that reach
    it: over plain HTTP, over TLS (the server sends its TLS 1.3 session
    tickets ahead of any answer), or over TLS through a link adding 20 ms
    each way, so that tickets and answer arrive apart."""
    def start(*answers):
        if request.param == "http":
            c = collector(*answers)
            return c, c.url, {}
        c = collector(*answers, tls_args=["--cert", pki["cert"], "--key", pki["key"]], scheme="https")
        url = c.url
        if request.param != "https":
            url = url.replace(f":{c.port}/", f":{relay(c.port, 20)}/")
        return c, url, {"ca_cert_pem_path": pki["ca"]}
    return start


@pytest.mark.parametrize("answers, attempts, requests, expected", OUTCOMES)
def test_outcomes(db, reach, answers, attempts, requests, expected):
    c, url, tls = reach(*answers)
    # Time-out well above what an answer takes on a busy machine, and well
    # below the delayed answer's wait.
    kwargs = dict(retry_max_attempts=attempts, retry_backoff_ms=1, retry_backoff_max_ms=2, timeout_ms=2000, **tls)
    if isinstance(expected, tuple):
        assert PUSH_JSON(db, url, **kwargs) == expected
    else:
        with pytest.raises(RuntimeError, match="^Failed to push replication metrics: .*" + expected):
            PUSH_JSON(db, url, **kwargs)
    assert len(c.requests()) == requests


def test_connection_refused_is_a_transport_error(db, collector):
    c = collector()
    url = c.url
    c.close()
    with pytest.raises(RuntimeError, match="^Failed to push replication metrics: IO error: OTLP collector transport error: "):
        PUSH_PB(db, url, retry_max_attempts=2, retry_backoff_ms=1)


def test_breaker_opens_refuses_and_probes(db, collector, scope, tmp_path):
    """Failures open the breaker, which then refuses without a request; a
    window that is over admits one probe, whose success closes it. The window
    ends through the shared state file, not by waiting for the clock."""
    bad = collector({"status": 400})
    state = tmp_path / "breaker.json"
    breaker = dict(circuit_breaker_failure_threshold=2, circuit_breaker_open_ms=3_600_000,
                   circuit_breaker_scope_key=scope, circuit_breaker_state_path=str(state))
    for _ in range(2):
        with pytest.raises(RuntimeError, match="status 400"):
            PUSH_JSON(db, bad.url, **breaker)
    with pytest.raises(RuntimeError, match=f"^Failed to push replication metrics: Internal error: OTLP circuit breaker "
                                           f"open for endpoint {bad.url} until (\\d+)$") as refused:
        PUSH_JSON(db, bad.url, **breaker)
    assert len(bad.requests()) == 2
    entry = json.loads(state.read_text())[scope]
    assert str(entry["open_until_ms"]) == str(refused.value).rsplit(" ", 1)[1]
    assert entry["half_open_remaining_probes"] == 1 and not entry["half_open_in_flight"]

    # The same entry as another process left it once its window was over.
    over = scope + "-over"
    doc = json.loads(state.read_text())
    doc[over] = dict(entry, open_until_ms=1)
    state.write_text(json.dumps(doc))
    good = collector({"status": 200})
    options = dict(breaker, circuit_breaker_scope_key=over)
    assert PUSH_JSON(db, good.url, **options)[0] == 200  # the probe
    assert over not in json.loads(state.read_text())  # closed by it, and forgotten
    assert PUSH_JSON(db, good.url, **options)[0] == 200
    assert len(good.requests()) == 2


def test_a_probe_that_never_sends_is_given_back(db, collector, scope, tmp_path):
    bad = collector({"status": 500})
    breaker = dict(circuit_breaker_failure_threshold=1, circuit_breaker_open_ms=100, circuit_breaker_scope_key=scope)
    with pytest.raises(RuntimeError, match="status 500"):
        PUSH_JSON(db, bad.url, **breaker)
    time.sleep(0.15)
    no_certs = tmp_path / "empty.pem"
    no_certs.write_text("nothing here\n")
    # Admitted as the probe, then the CA file ends the push before any request.
    with pytest.raises(RuntimeError, match="No certificates found in ca_cert_pem_path"):
        PUSH_JSON(db, "https://127.0.0.1:9/", ca_cert_pem_path=str(no_certs), **breaker)
    good = collector({"status": 200})
    assert PUSH_JSON(db, good.url, **breaker)[0] == 200  # not refused as "in flight"


PUSHER = """
import sys, _morvid as m
db = m.open_database(sys.argv[1])
try:
    m.push_replication_metrics_otel_json(db, sys.argv[2], circuit_breaker_failure_threshold=5,
        circuit_breaker_open_ms=60000, circuit_breaker_scope_key=sys.argv[3], circuit_breaker_state_path=sys.argv[4])
except RuntimeError as e:
    print(e)
"""


def test_two_processes_share_a_state_file(db, collector, tmp_path, scope):
    bad = collector({"status": 400})
    state = tmp_path / "link.json"
    target = tmp_path / "breaker.json"
    target.write_text("{}")
    state.symlink_to(target)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    other = subprocess.run([sys.executable, "-c", PUSHER, str(tmp_path / "other.morvid"), bad.url, scope + "-other",
                            str(state)], env=env, capture_output=True, text=True, check=True)
    assert "status 400" in other.stdout
    with pytest.raises(RuntimeError, match="status 400"):
        PUSH_JSON(db, bad.url, circuit_breaker_failure_threshold=5, circuit_breaker_open_ms=60000,
                  circuit_breaker_scope_key=scope, circuit_breaker_state_path=str(state))
    assert state.is_symlink()
    doc = json.loads(target.read_text())
    assert doc[scope + "-other"]["consecutive_failures"] == 1
    assert doc[scope]["consecutive_failures"] == 1
    assert list(doc[scope]) == ["consecutive_failures", "open_until_ms", "half_open_remaining_probes",
                                "half_open_in_flight", "ewma_error_score"]
    # What another process wrote opens the breaker here.
    doc[scope + "-other"]["open_until_ms"] = int(time.time() * 1000) + 60000
    target.write_text(json.dumps(doc))
    with pytest.raises(RuntimeError, match="OTLP circuit breaker open for endpoint"):
        PUSH_JSON(db, bad.url, circuit_breaker_failure_threshold=5, circuit_breaker_open_ms=60000,
                  circuit_breaker_scope_key=scope + "-other", circuit_breaker_state_path=str(state))


def test_tls(db, collector, pki):
    c = collector(tls_args=["--cert", pki["cert"], "--key", pki["key"]], scheme="https")
    assert PUSH_PB(db, c.url, ca_cert_pem_path=pki["ca"], https_only=True)[0] == 200
    # Without the private CA the chain does not verify.
    with pytest.raises(RuntimeError, match="OTLP collector transport error"):
        PUSH_PB(db, c.url)
    with pytest.raises(RuntimeError, match="OTLP custom TLS/mTLS configuration requires an https endpoint"):
        PUSH_PB(db, c.url.replace("https", "http"), ca_cert_pem_path=pki["ca"])
    wrong = collector(tls_args=["--cert", pki["wrong_cert"], "--key", pki["wrong_key"]], scheme="https")
    with pytest.raises(RuntimeError, match="OTLP collector transport error"):
        PUSH_PB(db, wrong.url, ca_cert_pem_path=pki["ca"])
    assert c.requests() and not wrong.requests()


@pytest.mark.parametrize("version", ["TLS 1.3", "TLS 1.2"])
def test_mutual_tls(db, collector, pki, version):
    c = collector(tls_args=["--cert", pki["cert"], "--key", pki["key"], "--client-ca", pki["client_ca"]]
                  + (["--tls12"] if version == "TLS 1.2" else []), scheme="https")
    tls = dict(ca_cert_pem_path=pki["ca"])
    assert PUSH_PB(db, c.url, client_cert_pem_path=pki["client_cert"], client_key_pem_path=pki["client_key"],
                   **tls)[0] == 200
    # A refusal of our certificate, or of its absence, says so: under TLS 1.2
    # the collector ends the handshake with an alert that names no
    # certificate. (Under TLS 1.3 its alert comes after the handshake, and is
    # lost when its close resets the connection first.)
    refused = f"^Failed to push replication metrics: IO error: OTLP collector transport error: " \
              f"the collector at 127.0.0.1:{c.port} "
    lost = r"ended the TLS session before it answered \(it may "
    for identity, says in [({}, r"asks for a client certificate, and none was given( \(.+\))?$"),
                           ({"client_cert_pem_path": pki["cert"], "client_key_pem_path": pki["key"]},
                            r"(refused our client certificate \(.+\)|" + lost + r"have refused our client certificate\))$")]:
        with pytest.raises(RuntimeError, match=refused + says):
            PUSH_PB(db, c.url, **identity, **tls)
    with pytest.raises(RuntimeError, match="OTLP mTLS requires both client_cert_pem_path and client_key_pem_path$"):
        PUSH_PB(db, c.url, client_cert_pem_path=pki["client_cert"], client_key_pem_path="  ", **tls)
    with pytest.raises(RuntimeError, match="No private key found in client_key_pem_path"):
        PUSH_PB(db, c.url, client_cert_pem_path=pki["client_cert"], client_key_pem_path=pki["client_cert"], **tls)
    with pytest.raises(RuntimeError, match="Invalid OTLP client certificate/key for mTLS: "):
        PUSH_PB(db, c.url, client_cert_pem_path=pki["client_cert"], client_key_pem_path=pki["key"], **tls)


def breaker_on_service(scope, url, **extra):
    return dict(circuit_breaker_failure_threshold=1, circuit_breaker_open_ms=60000, circuit_breaker_scope_key=scope,
                circuit_breaker_state_url=url, timeout_ms=2000, **extra)


def test_state_service_document_mode(db, collector, scope):
    bad = collector({"status": 400})
    future = int(time.time() * 1000) + 60000
    other = scope + "-other"
    service = collector({"status": 200, "body": "{}", "headers": {"etag": "d1"}},  # admit: GET
                        {"status": 200, "body": "{}"},                            # failure: GET
                        {"status": 412, "headers": {"etag": "d2"}},               # failure: PUT, a conflict
                        {"status": 200, "body": json.dumps({other: {"open_until_ms": future}})})
    options = breaker_on_service(scope, service.url, circuit_breaker_state_cas=True)
    with pytest.raises(RuntimeError, match="status 400"):
        PUSH_JSON(db, bad.url, **options)
    get1, get2, put = service.requests()
    assert (get1["method"], get2["method"], put["method"]) == ("GET", "GET", "PUT")
    assert put["headers"]["if-match"] == "d1" and put["headers"]["content-type"] == "application/json"
    assert json.loads(put["body"])[scope]["open_until_ms"] > 0
    # The conflict made no second PUT. Another process's entry, served by the
    # service, opens the breaker here.
    with pytest.raises(RuntimeError, match="OTLP circuit breaker open for endpoint"):
        PUSH_JSON(db, bad.url, **breaker_on_service(other, service.url))
    assert len(bad.requests()) == 1


def test_state_service_patch_with_cas_retries(db, collector, scope):
    bad = collector({"status": 400})
    service = collector({"status": 200, "body": "  ", "headers": {"etag": "p1"}},  # admit: per-key GET
                        {"status": 404},                                          # failure: per-key GET
                        {"status": 412, "headers": {"etag": "p2"}},
                        {"status": 409, "headers": {"etag": "p3"}},
                        {"status": 412, "headers": {"etag": "p4"}})
    options = breaker_on_service(scope, service.url, circuit_breaker_state_patch=True, circuit_breaker_state_cas=True,
                                 circuit_breaker_state_patch_retry_max_attempts=3,
                                 circuit_breaker_state_lease_id=" lease ")
    with pytest.raises(RuntimeError, match="status 400"):
        PUSH_JSON(db, bad.url, **options)
    requests = service.requests()
    assert [r["method"] for r in requests] == ["GET", "GET", "PATCH", "PATCH", "PATCH"]
    get = requests[0]["headers"]
    # Sent as given; the peer's header parser drops the leading blank (optional white space).
    assert (get["x-morvid-breaker-mode"], get["x-morvid-breaker-key"], get["x-morvid-breaker-lease"]) == (
        "patch-v1", scope, "lease ")
    assert [r["headers"]["if-match"] for r in requests[2:]] == ["p1", "p2", "p3"]
    body = json.loads(requests[2]["body"])
    assert list(body) == ["key", "state"] and body["key"] == scope
    assert list(body["state"]) == ["consecutive_failures", "ewma_error_score", "half_open_in_flight",
                                   "half_open_remaining_probes", "open_until_ms"]


def test_state_service_merge_body_and_keyed_answers(db, collector, scope):
    good = collector({"status": 200})
    future = int(time.time() * 1000) + 60000
    keyed = json.dumps({"key": scope, "state": {"open_until_ms": future}})
    service = collector({"status": 200, "body": keyed})
    options = breaker_on_service(scope, service.url, circuit_breaker_state_patch=True,
                                 circuit_breaker_state_patch_merge=True, circuit_breaker_state_patch_batch=True,
                                 circuit_breaker_state_patch_merge_max_keys=1)
    # An answer with a member "state" is read through it: the breaker is open.
    with pytest.raises(RuntimeError, match="OTLP circuit breaker open for endpoint"):
        PUSH_JSON(db, good.url, **options)
    assert not good.requests()

    other = collector({"status": 200, "body": "{}"})
    fresh = scope + "-fresh"
    assert PUSH_JSON(db, good.url, **breaker_on_service(fresh, other.url, circuit_breaker_state_patch=True,
                                                         circuit_breaker_state_patch_merge=True,
                                                         circuit_breaker_state_patch_merge_max_keys=1))[0] == 200
    patch = [r for r in other.requests() if r["method"] == "PATCH"][-1]
    assert patch["headers"]["x-morvid-breaker-mode"] == "patch-merge-v1"
    body = json.loads(patch["body"])
    assert list(body) == ["scope_key", "total_keys", "truncated", "updates"]
    assert body["updates"] == [{"key": fresh, "state": None}]  # removed by the success
    assert body["truncated"] == (body["total_keys"] > 1)


def test_a_state_header_that_cannot_be_sent_skips_the_request(db, collector, scope):
    good = collector({"status": 200})
    service = collector({"status": 200, "body": "{}"})
    options = breaker_on_service(scope, service.url, circuit_breaker_state_patch=True,
                                 circuit_breaker_state_lease_id="a\nb")
    assert PUSH_JSON(db, good.url, **options)[0] == 200
    assert service.requests() == []


def test_proxy_settings_of_the_environment_are_ignored(db, collector, monkeypatch):
    c = collector({"status": 200, "body": "direct"})
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
        monkeypatch.setenv(name, "http://127.0.0.1:9")
    assert PUSH_JSON(db, c.url) == (200, "direct")


DRIBBLER = os.path.join(os.path.dirname(__file__), "peers", "dribbling_peer.py")


@pytest.mark.parametrize("scheme, phase", [("http", "headers"), ("http", "body"), ("https", "handshake"),
                                           ("https", "headers"), ("https", "body")])
def test_a_peer_answering_a_byte_at_a_time_is_cut_off_by_the_time_out(db, pki, relay, scheme, phase):
    """timeout_ms bounds the whole exchange of an attempt: each byte comes
    well within it, the whole answer never would. Cut off amid a body that
    began with 200, the push is the collector's success, the body the empty
    text (the collector has the metrics)."""
    tls_args = ["--cert", pki["cert"], "--key", pki["key"]] if scheme == "https" and phase != "handshake" else []
    peer = subprocess.Popen([sys.executable, DRIBBLER, phase, *tls_args], stdout=subprocess.PIPE, text=True)
    try:
        port = relay(int(peer.stdout.readline()), 20)
        tls = {"ca_cert_pem_path": pki["ca"]} if scheme == "https" else {}
        if phase == "body":
            assert PUSH_JSON(db, f"{scheme}://127.0.0.1:{port}/v1/metrics", timeout_ms=1000, **tls) == (200, "")
            return
        with pytest.raises(RuntimeError) as e:
            PUSH_JSON(db, f"{scheme}://127.0.0.1:{port}/v1/metrics", timeout_ms=1000, **tls)
        assert str(e.value) == ("Failed to push replication metrics: IO error: OTLP collector transport error: "
                                f"no complete answer within timeout_ms (1000 ms) from 127.0.0.1:{port}")
    finally:
        peer.kill()
        peer.wait()


def test_time_outs_beyond_32_bits_are_held_not_wrapped(db, collector, relay):
    """A time-out of 2^32 ms or more must not wrap to a few milliseconds:
    the answer comes late, through a slow link, and is still awaited."""
    c = collector({"status": 200, "body": "late", "delay": 0.3})
    url = f"http://127.0.0.1:{relay(c.port, 40)}/v1/metrics"
    for timeout in (2**32 + 1, 4294967296001, 2**62):
        assert PUSH_JSON(db, url, timeout_ms=timeout) == (200, "late"), timeout


@pytest.mark.parametrize("push", [PUSH_JSON, m.push_replication_metrics_otel_grpc], ids=["http", "grpc"])
@pytest.mark.parametrize("option", ["circuit_breaker_state_path", "ca_cert_pem_path", "client_cert_pem_path",
                                    "client_key_pem_path"])
def test_a_nul_in_a_path_is_refused_before_any_file(db, tmp_path, pki, scope, push, option):
    """The file system would read the path only up to the NUL, another file
    than the one named."""
    victim = tmp_path / "victim.json"
    paths = {"circuit_breaker_state_path": str(victim), "ca_cert_pem_path": pki["ca"],
             "client_cert_pem_path": pki["client_cert"], "client_key_pem_path": pki["client_key"]}
    kwargs = {option: paths[option] + "\0x"}
    if option.startswith("client_"):
        other = "client_key_pem_path" if option == "client_cert_pem_path" else "client_cert_pem_path"
        kwargs[other] = paths[other]
    endpoint = "http://127.0.0.1:9/" if option == "circuit_breaker_state_path" else "https://127.0.0.1:9/"
    with pytest.raises(RuntimeError, match=f"^{option} must not contain a NUL character$"):
        push(db, endpoint, circuit_breaker_failure_threshold=1, circuit_breaker_open_ms=60000,
             circuit_breaker_scope_key=scope, **kwargs)
    assert not victim.exists()


PEM_PUSH = """
import json, sys, _morvid as m
db = m.open_database(sys.argv[1])
for kwargs in json.loads(sys.argv[3]):
    try:
        getattr(m, sys.argv[2])(db, "https://127.0.0.1:9/v1/metrics", **kwargs)
        print("pushed")
    except RuntimeError as e:
        print(e)
"""


@pytest.mark.parametrize("push, verb", [("push_replication_metrics_otel_json", "opening"),
                                        ("push_replication_metrics_otel_grpc", "reading")], ids=["http", "grpc"])
@pytest.mark.parametrize("option", ["ca_cert_pem_path", "client_cert_pem_path", "client_key_pem_path"])
def test_a_pem_path_that_is_no_regular_file_is_refused_without_waiting(tmp_path, pki, push, verb, option):
    """A FIFO would hold the push until some writer came; the push runs in a
    process of its own so that the test ends even then."""
    fifo = tmp_path / "fifo.pem"
    os.mkfifo(fifo)
    others = {"ca_cert_pem_path": pki["ca"], "client_cert_pem_path": pki["client_cert"],
              "client_key_pem_path": pki["client_key"]}
    bad = {str(fifo): "not a regular file", str(tmp_path): "Is a directory", "/dev/zero": "not a regular file"}
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    try:
        run = subprocess.run([sys.executable, "-c", PEM_PUSH, str(tmp_path / "db.morvid"), push,
                              json.dumps([dict(others, **{option: path}) for path in bad])],
                             env=env, capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the push waited on a FIFO given as {option}")
    assert run.stdout.splitlines() == [
        f"Failed to push replication metrics: Invalid query: Failed {verb} {option} '{path}': {reason}"
        for path, reason in bad.items()], run.stderr


UNUSABLE_ENDPOINTS = [
    ("http://user:s3cret@127.0.0.1:{port}/v1/metrics", "must not carry user information (user@)"),
    ("http://127.0.0.1:{port}/v1/metrics#s3cret", "must not carry a fragment (#)"),
    ("ftp://127.0.0.1:{port}/s3cret", "must use http:// or https://"),
    ("http://127.0.0.1:99999/s3cret", "has an invalid port"),
]


@pytest.mark.parametrize("endpoint, reason", UNUSABLE_ENDPOINTS)
def test_an_endpoint_the_client_cannot_use_is_refused_before_admission(db, collector, tmp_path, endpoint, reason):
    """Local misconfiguration, not a collector failure: not retried, not
    recorded by the breaker (whose key would be the endpoint, password and
    all), and no text names the secret."""
    c = collector()
    state = tmp_path / "state.json"
    url = endpoint.format(port=c.port)
    options = dict(retry_max_attempts=3, retry_backoff_ms=1, circuit_breaker_failure_threshold=1,
                   circuit_breaker_open_ms=60000, circuit_breaker_state_path=str(state))
    for _ in range(2):  # the second is not refused by an opened breaker either
        with pytest.raises(RuntimeError) as e:
            PUSH_JSON(db, url, **options)
        assert str(e.value) == f"Failed to push replication metrics: Invalid query: OTLP endpoint {reason}"
    assert not state.exists() or "s3cret" not in state.read_text()
    assert c.requests() == []


def test_tls_failures_say_which_check_failed(db, collector, pki, tmp_path):
    trustme = pytest.importorskip("trustme")
    import datetime
    ca = trustme.CA()
    now = datetime.datetime.now(datetime.timezone.utc)
    expired = ca.issue_cert("127.0.0.1", not_before=now - datetime.timedelta(days=10),
                            not_after=now - datetime.timedelta(days=1))
    files = {n: tmp_path / f"{n}.pem" for n in ("ca", "cert", "key")}
    ca.cert_pem.write_to_path(str(files["ca"]))
    expired.cert_chain_pems[0].write_to_path(str(files["cert"]))
    expired.private_key_pem.write_to_path(str(files["key"]))
    good = collector(tls_args=["--cert", pki["cert"], "--key", pki["key"]], scheme="https")
    wrong = collector(tls_args=["--cert", pki["wrong_cert"], "--key", pki["wrong_key"]], scheme="https")
    old = collector(tls_args=["--cert", str(files["cert"]), "--key", str(files["key"])], scheme="https")
    prefix = "Failed to push replication metrics: IO error: OTLP collector transport error: " \
             "TLS certificate verification failed: the certificate of the collector at "
    cases = [
        (good, {}, "does not lead to a trusted root (unable to get local issuer certificate)"),
        (wrong, {"ca_cert_pem_path": pki["ca"]}, "does not match the host name 127.0.0.1"),
        (old, {"ca_cert_pem_path": str(files["ca"])}, "has expired"),
    ]
    for c, kwargs, reason in cases:
        with pytest.raises(RuntimeError) as e:
            PUSH_PB(db, c.url, **kwargs)
        assert str(e.value) == prefix + f"127.0.0.1:{c.port} " + reason


def test_an_encrypted_client_key_is_named_as_such(db, collector, pki, tmp_path):
    serialization = pytest.importorskip("cryptography.hazmat.primitives.serialization")
    with open(pki["client_key"], "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    c = collector(tls_args=["--cert", pki["cert"], "--key", pki["key"], "--client-ca", pki["client_ca"]],
                  scheme="https")
    for name, fmt in (("pkcs8", serialization.PrivateFormat.PKCS8),
                      ("traditional", serialization.PrivateFormat.TraditionalOpenSSL)):
        path = tmp_path / f"{name}.key"
        path.write_bytes(key.private_bytes(serialization.Encoding.PEM, fmt,
                                           serialization.BestAvailableEncryption(b"passphrase")))
        with pytest.raises(RuntimeError) as e:
            PUSH_PB(db, c.url, ca_cert_pem_path=pki["ca"], client_cert_pem_path=pki["client_cert"],
                    client_key_pem_path=str(path))
        assert str(e.value) == ("Failed to push replication metrics: Invalid query: The private key in "
                                f"client_key_pem_path '{path}' is encrypted; an unencrypted key is needed"), name
    assert c.requests() == []


@pytest.mark.parametrize("change", ["CA file", "client identity", "host name"])
def test_a_tls_setting_changed_between_pushes_takes_effect_at_the_next(db, collector, pki, tmp_path, change):
    """A TLS client built for one push may serve a later one: never one built
    from settings that differ in any byte of a file or in the host name."""
    trustme = pytest.importorskip("trustme")
    other = trustme.CA()
    files = {n: tmp_path / f"{n}.pem" for n in ("ca", "client_cert", "client_key")}
    for name, path in files.items():
        path.write_bytes(open(pki[name], "rb").read())
    tls = dict(ca_cert_pem_path=str(files["ca"]))
    if change == "host name":
        server = other.issue_cert("localhost")  # not valid for 127.0.0.1
        cert, key = tmp_path / "server.pem", tmp_path / "server.key"
        server.cert_chain_pems[0].write_to_path(str(cert))
        server.private_key_pem.write_to_path(str(key))
        other.cert_pem.write_to_path(str(files["ca"]))
        c = collector(tls_args=["--cert", str(cert), "--key", str(key)], scheme="https")
        good, bad = c.url.replace("127.0.0.1", "localhost"), c.url
        reason = "does not match the host name 127.0.0.1"

        def spoil():
            pass
    elif change == "CA file":
        c = collector(tls_args=["--cert", pki["cert"], "--key", pki["key"]], scheme="https")
        good = bad = c.url
        reason = "does not lead to a trusted root"

        def spoil():
            other.cert_pem.write_to_path(str(files["ca"]))
    else:
        c = collector(tls_args=["--cert", pki["cert"], "--key", pki["key"], "--client-ca", pki["client_ca"]],
                      scheme="https")
        good = bad = c.url
        tls.update(client_cert_pem_path=str(files["client_cert"]), client_key_pem_path=str(files["client_key"]))
        reason = "OTLP collector transport error"
        stranger = other.issue_cert("client@example.org")

        def spoil():
            stranger.cert_chain_pems[0].write_to_path(str(files["client_cert"]))
            stranger.private_key_pem.write_to_path(str(files["client_key"]))
    for _ in range(2):
        assert PUSH_PB(db, good, **tls)[0] == 200
    saved = {name: path.read_bytes() for name, path in files.items()}
    spoil()
    with pytest.raises(RuntimeError, match=reason):
        PUSH_PB(db, bad, **tls)
    for name, path in files.items():
        path.write_bytes(saved[name])
    assert PUSH_PB(db, good, **tls)[0] == 200



RAW_PEER = os.path.join(os.path.dirname(__file__), "peers", "raw_answer_peer.py")


@pytest.fixture(params=["http", "https", "https 20 ms away"])
def raw_peer(request, pki, relay):
    """Starts a peer answering fixed bytes (raw_answer_peer.py) and gives
    the URL and options that reach it, as `reach` does for the collector."""
    made = []

    def start(answer, flood=b"", hold=False, log=None):
        tls = request.param != "http"
        args = [sys.executable, RAW_PEER, answer.hex()]
        args += ["--flood", flood.hex()] if flood else []
        args += ["--hold"] if hold else []
        args += ["--log", str(log)] if log else []
        args += ["--cert", pki["cert"], "--key", pki["key"]] if tls else []
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        made.append(proc)
        port = int(proc.stdout.readline())
        if request.param == "https 20 ms away":
            port = relay(port, 20)
        scheme = "https" if tls else "http"
        return f"{scheme}://127.0.0.1:{port}/v1/metrics", ({"ca_cert_pem_path": pki["ca"]} if tls else {}), port
    yield start
    for proc in made:
        proc.kill()
        proc.wait()


STATUS_LINE = b"HTTP/1.1 200 OK\r\n"
CHUNKED = STATUS_LINE + b"transfer-encoding: chunked\r\n\r\n"
# An answer the peer sends whole before it closes, and the push's result.
ANSWERS_THEN_CLOSE = [
    (STATUS_LINE + b"content-length: 2\r\n\r\nok", (200, "ok")),
    (STATUS_LINE + b"\r\nok", (200, "ok")),  # no length: the body ends with the connection
    (CHUNKED + b"2\r\nok\r\n0\r\n\r\n", (200, "ok")),
    (STATUS_LINE + b"content-length: 2\r\nContent-Length: 2\r\n\r\nok", (200, "ok")),  # one length, twice
    (b"HTTP/1.1 100 Continue\r\n\r\n" + STATUS_LINE + b"content-length: 2\r\n\r\nok", (200, "ok")),
    # Every interim answer, header lines and all, comes before the result.
    (b"HTTP/1.1 102 Processing\r\n\r\n" + STATUS_LINE + b"content-length: 2\r\n\r\nok", (200, "ok")),
    (b"HTTP/1.1 100 Continue\r\nx-a: b\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n"
     b"HTTP/1.1 199 Odd\r\n\r\nHTTP/1.1 503 Busy\r\ncontent-length: 1\r\n\r\nx", (503, "x")),
    (CHUNKED + b"2;name=value\r\nok\r\n0\r\n\r\n", (200, "ok")),  # a chunk extension
]


@pytest.mark.parametrize("answer, expected", ANSWERS_THEN_CLOSE)
def test_an_answer_that_ends_with_the_connection_is_read_whole(db, raw_peer, scope, answer, expected):
    """The final answer is the result; a refusal counts as a failure in the
    breaker, an acceptance as a success."""
    url, tls, port = raw_peer(answer)
    breaker = dict(circuit_breaker_failure_threshold=1, circuit_breaker_open_ms=60000, circuit_breaker_scope_key=scope)
    if expected[0] >= 400:
        with pytest.raises(RuntimeError, match=f"rejected replication metrics: status {expected[0]}, "
                                               f"body: {expected[1]}$"):
            PUSH_JSON(db, url, timeout_ms=10000, **breaker, **tls)
        with pytest.raises(RuntimeError, match="OTLP circuit breaker open for endpoint"):
            PUSH_JSON(db, url, timeout_ms=10000, **breaker, **tls)
        return
    for push in (PUSH_JSON, PUSH_PB):  # a failure counted would open the breaker for the second
        assert push(db, url, timeout_ms=10000, **breaker, **tls) == expected


def chunks(data, size=7):
    return b"".join(b"%x\r\n%s\r\n" % (len(data[i:i + size]), data[i:i + size])
                    for i in range(0, len(data), size)) + b"0\r\n\r\n"


CODED_TEXT = b"the collector took the metrics"
# An answer with transfer codings the peer sends before it closes, and the
# push's result. The chunks end the body when chunked is
# the last coding, the connection's end otherwise; a length says nothing of
# such a body, and the Content-Encoding is taken off after the transfer codings.
CODED_ANSWERS = [
    (STATUS_LINE + b"transfer-encoding: gzip, chunked\r\n\r\n" + chunks(gzip.compress(CODED_TEXT)),
     (200, CODED_TEXT.decode())),
    (STATUS_LINE + b"Transfer-Encoding: x-gzip\r\nTransfer-Encoding: CHUNKED\r\ncontent-length: 3\r\n\r\n" +
     chunks(gzip.compress(CODED_TEXT)), (200, CODED_TEXT.decode())),
    (STATUS_LINE + b"transfer-encoding: gzip\r\n\r\n" + gzip.compress(CODED_TEXT), (200, CODED_TEXT.decode())),
    (STATUS_LINE + b"content-encoding: gzip\r\ntransfer-encoding: gzip, chunked\r\n\r\n" +
     chunks(gzip.compress(gzip.compress(CODED_TEXT))), (200, CODED_TEXT.decode())),
]


@pytest.mark.parametrize("answer, expected", CODED_ANSWERS,
                         ids=["gzip, chunked", "two fields", "gzip to the end", "content coding too"])
def test_transfer_codings_are_taken_off(db, raw_peer, answer, expected):
    """A body with transfer codings reads as the collector's text, whatever
    codings beneath the chunks."""
    url, tls, port = raw_peer(answer)
    assert PUSH_JSON(db, url, timeout_ms=10000, **tls) == expected


def raw_deflate(data):
    c = zlib.compressobj(wbits=-15)
    return c.compress(data) + c.flush()


ACCEPTED_HEAD = b"HTTP/1.1 202 Accepted\r\n"
GZIP_CHUNKED = STATUS_LINE + b"transfer-encoding: gzip, chunked\r\n\r\n"
# Answers whose head comes whole and whose body then goes wrong: (the bytes
# the peer sends, what it does then: close, hold the connection open, or
# flood it with more bytes, the push's result or the rejection's status,
# requests the peer sees with 3 attempts allowed).
AFTER_THE_VERDICT = {
    "deflate that is raw deflate": (STATUS_LINE + b"transfer-encoding: deflate\r\n\r\n" + raw_deflate(CODED_TEXT),
                                    "close", (200, ""), 1),
    "gzip with bytes after it": (STATUS_LINE + b"transfer-encoding: gzip\r\n\r\n" + gzip.compress(CODED_TEXT) +
                                 b"junk", "close", (200, ""), 1),
    "gzip cut short": (GZIP_CHUNKED + chunks(gzip.compress(CODED_TEXT)[:-4]), "close", (200, ""), 1),
    "gzip of nothing": (STATUS_LINE + b"transfer-encoding: gzip\r\n\r\n", "close", (200, ""), 1),
    "gzip past 10 MiB": (GZIP_CHUNKED + chunks(gzip.compress(bytes(10 * 1024 * 1024 + 1)), 4096), "close",
                         (200, ""), 1),
    "no gzip beneath": (GZIP_CHUNKED + chunks(b"<html>oops</html>"), "close", (200, ""), 1),
    "br": (STATUS_LINE + b"transfer-encoding: br, chunked\r\n\r\n" + chunks(b"x"), "close", (200, ""), 1),
    "chunked first": (STATUS_LINE + b"transfer-encoding: chunked, gzip\r\n\r\n" + gzip.compress(chunks(b"x")),
                      "close", (200, ""), 1),
    "shorter than its length": (STATUS_LINE + b"content-length: 100\r\n\r\nok", "close", (200, ""), 1),
    "a chunk cut short": (CHUNKED + b"2\r\nok\r\n10\r\nabc", "close", (200, ""), 1),
    "no last chunk": (CHUNKED + b"2\r\nok\r\n", "close", (200, ""), 1),
    "a chunk size no number": (CHUNKED + b"zz\r\nok\r\n0\r\n\r\n", "close", (200, ""), 1),
    "a chunk size too large": (CHUNKED + b"1" * 17 + b"\r\n", "close", (200, ""), 1),
    "chunk data past its size": (CHUNKED + b"2\r\nokXX\r\n0\r\n\r\n", "close", (200, ""), 1),
    "a content coding that does not decode": (STATUS_LINE + b"content-encoding: gzip\r\ncontent-length: 5\r\n\r\n"
                                              b"hello", "close", (200, ""), 1),
    "trailer fields": (CHUNKED + b"2\r\nok\r\n0\r\nx-sum: 1\r\n\r\n", "close", (200, ""), 1),
    "a chunk size without end": (CHUNKED, b"0", (200, ""), 1),
    "a body past the time-out": (STATUS_LINE + b"content-length: 100\r\n\r\nok", "hold", (200, ""), 1),
    "202 cut short": (ACCEPTED_HEAD + b"content-length: 100\r\n\r\nok", "close", (202, ""), 1),
    "302 cut short": (b"HTTP/1.1 302 Found\r\ncontent-length: 100\r\n\r\nok", "close", (302, ""), 1),
    "400 cut short": (b"HTTP/1.1 400 Bad\r\ncontent-length: 100\r\n\r\nok", "close", 400, 1),
    # A refusal that may pass is sent again, as any 503.
    "503 cut short": (b"HTTP/1.1 503 Busy\r\ntransfer-encoding: gzip\r\n\r\nnot gzip", "close", 503, 3),
}


@pytest.mark.parametrize("name", AFTER_THE_VERDICT)
def test_a_verdict_stands_whatever_befalls_the_body(db, raw_peer, tmp_path, scope, name):
    """The head of the collector's answer holds its verdict, given once it
    took the request: a body that does not come whole or does not decode
    changes nothing. An acceptance is the push's success, with the empty
    text for a body; the metrics are never sent again, and the breaker
    counts a success. A refusal is as its status says (retried only for 429
    and 5xx)."""
    answer, then, expected, requests = AFTER_THE_VERDICT[name]
    log = tmp_path / "requests"
    url, tls, port = raw_peer(answer, flood=then if isinstance(then, bytes) else b"", hold=then == "hold", log=log)
    state = tmp_path / "breaker.json"
    state.write_text(json.dumps({scope: {"consecutive_failures": 2, "open_until_ms": 0, "half_open_remaining_probes": 0,
                                         "half_open_in_flight": False, "ewma_error_score": 0.0}}))
    options = dict(timeout_ms=2000 if then == "hold" else 10000, retry_max_attempts=3, retry_backoff_ms=1,
                   retry_backoff_max_ms=2, circuit_breaker_failure_threshold=5, circuit_breaker_open_ms=60000,
                   circuit_breaker_scope_key=scope, circuit_breaker_state_path=str(state), **tls)
    if isinstance(expected, tuple):
        assert PUSH_JSON(db, url, **options) == expected
    else:
        with pytest.raises(RuntimeError) as e:
            PUSH_JSON(db, url, **options)
        assert str(e.value) == ("Failed to push replication metrics: Internal error: OTLP collector rejected "
                                f"replication metrics: status {expected}, body: ")
    assert len(log.read_text().splitlines()) == requests
    # A success clears the key's failures (and the key with them).
    failures = json.loads(state.read_text()).get(scope, {}).get("consecutive_failures", 0)
    assert failures == (0 if isinstance(expected, tuple) else 3)


STATUS_SHAPE = "its status line is not HTTP/1.0 or HTTP/1.1, a space and a three-digit status"
# (an answer the peer sends before it closes, what is wrong with it)
MALFORMED = [
    (b"HTTP/1.1 000 Zero\r\ncontent-length: 2\r\n\r\nok", "its status 000 is outside 100-599"),
    (b"HTTP/1.1 099 Low\r\ncontent-length: 2\r\n\r\nok", "its status 099 is outside 100-599"),
    (b"HTTP/1.1 600 High\r\ncontent-length: 2\r\n\r\nok", "its status 600 is outside 100-599"),
    (b"FOO BAR\r\n\r\n", STATUS_SHAPE),
    (b"HTTP/1.1 2000 OK\r\ncontent-length: 2\r\n\r\nok", STATUS_SHAPE),
    (b"HTTP/1.1 200 OK\ncontent-length: 2\n\nok", "a line ends in LF alone, not CR LF"),
    (STATUS_LINE + b"content-length: -1\r\n\r\nok", "its Content-Length is not a decimal number"),
    (STATUS_LINE + b"content-length: 99999999999999999999999\r\n\r\nok", "its Content-Length is too large to hold"),
    (STATUS_LINE + b"content-length: 2\r\ncontent-length: 3\r\n\r\nok", "it gives different Content-Length values"),
    (STATUS_LINE + b"no colon here\r\ncontent-length: 2\r\n\r\nok", "a header line is not a name, a colon and a value"),
    (b"HTTP/1.1 101 Switching Protocols\r\nupgrade: h2c\r\n\r\n" + STATUS_LINE + b"content-length: 2\r\n\r\nok",
     "its status 101 switches protocols, which the request did not ask for"),
    (b"HTTP/1.1 103 Early Hints\r\nno colon\r\n\r\n" + STATUS_LINE + b"content-length: 2\r\n\r\nok",
     "a header line is not a name, a colon and a value"),
]


@pytest.mark.parametrize("answer, problem", MALFORMED)
def test_a_malformed_answer_fails_the_attempt_and_says_so(db, raw_peer, scope, answer, problem):
    """An answer whose head no HTTP server sends is no answer, whatever
    status it shows: the attempt fails as a transport error naming the
    fault, and the breaker counts the push as failed."""
    url, tls, port = raw_peer(answer)
    breaker = dict(circuit_breaker_failure_threshold=1, circuit_breaker_open_ms=60000, circuit_breaker_scope_key=scope)
    with pytest.raises(RuntimeError) as e:
        PUSH_JSON(db, url, timeout_ms=10000, **breaker, **tls)
    assert str(e.value) == ("Failed to push replication metrics: IO error: OTLP collector transport error: "
                            f"the answer from 127.0.0.1:{port} is malformed: {problem}")
    with pytest.raises(RuntimeError, match="OTLP circuit breaker open for endpoint"):
        PUSH_JSON(db, url, timeout_ms=10000, **breaker, **tls)


class HeldOpenPeer:
    """A collector in a thread of the test process, on a raw socket: it
    answers each request with fixed bytes, then keeps the connection open
    until the client closes it, so that only the answer's own framing can
    end it."""

    def __init__(self, answer):
        self.answer = answer
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.requests = 0
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                data = b""
                while b"\r\n\r\n" not in data:
                    data += conn.recv(65536) or b"\r\n\r\n"
                head, _, body = data.partition(b"\r\n\r\n")
                length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
                while len(body) < length:
                    body += conn.recv(65536) or b"-" * length
                self.requests += 1
                conn.sendall(self.answer)
                while conn.recv(65536):  # until the client closes
                    pass


ACCEPTED = b"HTTP/1.1 202 Accepted\r\n"


@pytest.mark.parametrize("answer", [
    b"HTTP/1.1 103 Early Hints\r\nlink: </a>; rel=preload\r\n\r\n" + ACCEPTED + b"content-length: 2\r\n\r\nok",
    b"HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + ACCEPTED + b"content-length: 2\r\n\r\nok",
    ACCEPTED + b"transfer-encoding: gzip, chunked\r\n\r\n" + chunks(gzip.compress(b"ok"), 5),  # ends by its last chunk
], ids=["103", "102 and 100", "gzip, chunked"])
def test_the_final_answer_is_the_result_on_an_open_connection(db, relay, answer):
    """A collector that keeps the connection open after its final answer
    (after interim ones, or chunked over another coding): the push returns
    that answer as soon as it is complete, and the breaker counts a
    success."""
    peer = HeldOpenPeer(answer)
    try:
        url = f"http://127.0.0.1:{relay(peer.port, 20)}/v1/metrics"
        scope = f"held-open-{time.monotonic_ns()}"
        breaker = dict(circuit_breaker_failure_threshold=1, circuit_breaker_open_ms=60000,
                       circuit_breaker_scope_key=scope)
        for push in (PUSH_JSON, PUSH_PB):  # a failure counted would open the breaker for the second
            assert push(db, url, timeout_ms=30000, **breaker) == (202, "ok")
        assert peer.requests == 2
    finally:
        peer.listener.close()


# (what the peer sends first, what it then sends without end, what exceeds its bound)
ENDLESS = [
    (b"HTTP/1.1 200 OK", b"x", "head"),  # a status line that never ends
    (STATUS_LINE, b"x-filler: 1\r\n", "head"),  # header lines for ever
    (b"HTTP/1.1 102 Processing\r\n\r\n", b"HTTP/1.1 102 Processing\r\n\r\n", "head"),  # interim answers for ever
    (STATUS_LINE + b"x-long: ", b"a", "header"),  # one header that never ends: cut at the library's bound
]


@pytest.mark.parametrize("answer, flood, bound", ENDLESS)
def test_an_endless_head_fails_the_attempt_at_its_bound(db, raw_peer, answer, flood, bound):
    """Only so much of an answer's head, and of any line of it, is read: the
    attempt fails there, long before its time-out, rather than holding all
    the peer sends. (A line without end in the body comes after the verdict:
    see test_a_verdict_stands_whatever_befalls_the_body.)"""
    url, tls, port = raw_peer(answer, flood)
    with pytest.raises(RuntimeError) as e:
        PUSH_JSON(db, url, timeout_ms=30000, **tls)
    what, size = {"head": ("the head of", 65536), "header": ("a header line of", 8192)}[bound]
    assert str(e.value) == ("Failed to push replication metrics: IO error: OTLP collector transport error: "
                            f"{what} the answer from 127.0.0.1:{port} exceeds {size} bytes")


NEVER_ENDING_PUSHES = """
import json, sys, _morvid as m
db = m.open_database(sys.argv[1])
for url, kwargs in json.loads(sys.argv[2]):
    try:
        print(m.push_replication_metrics_otel_json(db, url, timeout_ms=1000, **kwargs))
    except RuntimeError as e:
        print(e)
"""
# What a peer sends after the head of a 200 without end, as fast as it is read.
NEVER_ENDING = [
    (CHUNKED, b"1;" + b"e" * 60000 + b"\r\nx\r\n"),  # 1-byte chunks behind 60 KB extensions
    (CHUNKED, b"1\r\nx\r\n"),  # 1-byte chunks
    (CHUNKED, b"1000\r\n" + b"x" * 4096 + b"\r\n"),  # 4 KiB chunks: the body soon passes its bound
    (STATUS_LINE + b"\r\n", b"x" * 4096),  # a body that ends with the connection, which never ends
]


def test_an_answer_that_never_ends_ends_by_the_time_out_or_the_body_bound(tmp_path, raw_peer, collector, pki):
    """timeout_ms bounds the exchange even when every read finds data at
    hand, and so does the most of a body that is read; the 200 came first,
    so each push is a success with the empty text for a body. A breaker
    state service answering so holds up no push: its exchanges end by the
    time-out too. The pushes run in a process of their own, under a hang
    limit."""
    pushes = []
    for answer, flood in NEVER_ENDING:
        url, tls, _ = raw_peer(answer, flood)
        pushes.append((url, tls))
    good = collector({"status": 200, "body": "ok"}, **(dict(tls_args=["--cert", pki["cert"], "--key", pki["key"]],
                                                            scheme="https") if tls else {}))
    state_url = pushes[0][0]
    pushes.append((good.url, dict(circuit_breaker_failure_threshold=1, circuit_breaker_open_ms=60000,
                                  circuit_breaker_state_url=state_url, **tls)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    try:
        run = subprocess.run([sys.executable, "-c", NEVER_ENDING_PUSHES, str(tmp_path / "db.morvid"),
                              json.dumps(pushes)], env=env, capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("a push to a peer that never stops answering did not end")
    *ended, state_push = run.stdout.splitlines()
    assert ended == ["(200, '')"] * len(NEVER_ENDING), run.stderr
    assert state_push == "(200, 'ok')"


def test_a_redirect_is_the_collectors_answer_not_followed(db, collector, scope):
    """A status below 400 is a success: a redirect is returned as it came,
    never followed, and the breaker counts it as one."""
    elsewhere = collector({"status": 200})
    c = collector({"status": 302, "body": "moved", "headers": {"location": elsewhere.url}})
    breaker = dict(circuit_breaker_failure_threshold=1, circuit_breaker_open_ms=60000, circuit_breaker_scope_key=scope)
    for _ in range(2):
        assert PUSH_JSON(db, c.url, retry_max_attempts=3, **breaker) == (302, "moved")
    assert len(c.requests()) == 2 and elsewhere.requests() == []


def test_a_refused_connection_names_the_endpoint_and_the_cause(db, collector):
    c = collector()
    url, port = c.url, c.port
    c.close()
    with pytest.raises(RuntimeError) as e:
        PUSH_JSON(db, url)
    assert str(e.value) == ("Failed to push replication metrics: IO error: OTLP collector transport error: "
                            f"connecting to 127.0.0.1:{port} failed: Connection refused")


GRPC_PEER = os.path.join(os.path.dirname(__file__), "peers", "otlp_grpc_collector.py")
INTERRUPTED_PUSH = """
import json, os, signal, sys, threading, _morvid as m
db = m.open_database(sys.argv[1])
push = getattr(m, sys.argv[2])
slow, good, state, tls = sys.argv[3], sys.argv[4], sys.argv[5], json.loads(sys.argv[6])
# A breaker whose open window is over: the next push is its half-open probe.
with open(state, "w") as f:
    json.dump({"k": {"consecutive_failures": 0, "open_until_ms": 1, "half_open_remaining_probes": 1,
                     "half_open_in_flight": False, "ewma_error_score": 0.0}}, f)
breaker = dict(circuit_breaker_failure_threshold=1, circuit_breaker_open_ms=600000, circuit_breaker_scope_key="k",
               circuit_breaker_state_path=state, **tls)
threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    print(push(db, slow, timeout_ms=600000, **breaker))
except KeyboardInterrupt:
    print("interrupted")
# Neither a failure recorded nor the probe kept: the next push is admitted.
print(push(db, good, **breaker))
"""


@pytest.mark.parametrize("transport", ["http", "https 20 ms away", "grpc"])
def test_ctrl_c_ends_a_push_at_once_and_leaves_the_breaker_as_it_was(tmp_path, collector, pki, relay, transport):
    """The collector answers after an hour and the push allows ten minutes:
    SIGINT one second in must end the push well before either, in a process
    of its own under a time limit."""
    tls = {}
    if transport == "grpc":
        procs = [subprocess.Popen([sys.executable, GRPC_PEER, str(tmp_path / f"calls-{i}.jsonl"), json.dumps([answer])],
                                  stdout=subprocess.PIPE, text=True) for i, answer in enumerate([{"delay": 3600}, {}])]
        slow, good = (f"http://127.0.0.1:{int(p.stdout.readline())}" for p in procs)
        push = "push_replication_metrics_otel_grpc"
    else:
        procs = []
        args = dict(tls_args=["--cert", pki["cert"], "--key", pki["key"]], scheme="https") if "https" in transport else {}
        s, g = collector({"status": 200, "delay": 3600}, **args), collector({"status": 200, "body": "ok"}, **args)
        slow, good = s.url, g.url
        if "https" in transport:
            slow = slow.replace(f":{s.port}/", f":{relay(s.port, 20)}/")
            tls = {"ca_cert_pem_path": pki["ca"]}
        push = "push_replication_metrics_otel_json"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    try:
        run = subprocess.run([sys.executable, "-c", INTERRUPTED_PUSH, str(tmp_path / "db.morvid"), push, slow, good,
                              str(tmp_path / "breaker.json"), json.dumps(tls)],
                             env=env, capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("Ctrl-C did not end the push")
    finally:
        for p in procs:
            p.kill()
            p.wait()
    assert run.stdout.splitlines() == ["interrupted", "(200, 'ok')" if transport != "grpc" else "(200, '')"], run.stderr
