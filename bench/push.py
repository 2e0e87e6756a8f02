"""OTLP push latency against a loopback collector (a subprocess): plain HTTP
and TLS (a collector sending TLS 1.3 session tickets, and one sending none),
without and with a breaker whose state file holds 1,000 keys,
against Python's own http.client posting the same payload to the same
collector (a new connection per request, as each push attempt makes); and
the gRPC push, plain and TLS, against grpcio's client making the same Export
call on a new channel per call (as each gRPC push attempt opens one), over
TLS both with one credentials object for every call and with the CA file
read and the credentials made anew for each call (as each push does), and
both failing against a closed port.

    python bench/push.py [--quick]
"""
import http.client
import json
import os
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bl  # noqa: E402
from benchlib import morvid  # noqa: E402

PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python", "peers")
PEER = os.path.join(PEERS, "otlp_collector.py")
GRPC_PEER = os.path.join(PEERS, "otlp_grpc_collector.py")


# Runs a collector whose TLS sends no session tickets, as a TLS 1.2 server or
# a TLS 1.3 server without resumption does: the client then hears nothing
# from the server between the handshake and the response.
NO_TICKETS = """import runpy, ssl, sys
wrap = ssl.SSLContext.wrap_socket
def wrap_without_tickets(self, *args, **kwargs):
    self.num_tickets = 0
    return wrap(self, *args, **kwargs)
ssl.SSLContext.wrap_socket = wrap_without_tickets
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def start_collector(log, tls_args=(), peer=PEER, answers=({"status": 200},), tickets=True):
    runner = [] if tickets else ["-c", NO_TICKETS]
    proc = subprocess.Popen([sys.executable, *runner, peer, log, json.dumps(list(answers)), *tls_args],
                            stdout=subprocess.PIPE, text=True)
    return proc, int(proc.stdout.readline())


def grpc_rows(report, args, db, payload, log, procs, tls_paths):
    """The gRPC push against grpcio's client, a new channel per call."""
    grpc = bl.optional_import("grpc")
    if grpc is None:
        report.note("grpcio is not installed; the gRPC rows are left out")
        return
    from opentelemetry.proto.collector.metrics.v1 import metrics_service_pb2, metrics_service_pb2_grpc
    request = metrics_service_pb2.ExportMetricsServiceRequest.FromString(payload)
    runs = [("grpc", None)] + ([("grpc over TLS", tls_paths)] if tls_paths else [])
    for name, paths in runs:
        tls_args = ["--cert", paths["cert.pem"], "--key", paths["key.pem"]] if paths else []
        proc, port = start_collector(log, tls_args, GRPC_PEER, ({},))
        procs.append(proc)
        target = f"127.0.0.1:{port}"
        if paths:
            with open(paths["ca.pem"], "rb") as f:
                credentials = grpc.ssl_channel_credentials(root_certificates=f.read())
            url, options = f"https://{target}", dict(ca_cert_pem_path=paths["ca.pem"])
        else:
            credentials, url, options = None, f"http://{target}", {}

        def baseline(credentials=credentials):
            channel = grpc.secure_channel(target, credentials) if credentials else grpc.insecure_channel(target)
            metrics_service_pb2_grpc.MetricsServiceStub(channel).Export(request, timeout=5)
            channel.close()

        def baseline_fresh_credentials():
            # As a push does: the CA file read and the TLS settings built for
            # every call, none kept from the call before.
            with open(paths["ca.pem"], "rb") as f:
                baseline(grpc.ssl_channel_credentials(root_certificates=f.read()))
        fns = [lambda: morvid.push_replication_metrics_otel_grpc(db, url, **options), baseline]
        if paths:
            fns.append(baseline_fresh_credentials)
        ours, base, *fresh = paired_rates(fns, args.budget)
        p50 = alternated_medians(fns[:2], args.budget)
        report.row(f"push, {name}", "pushes/s", ours, "grpcio Export, channel per call", base,
                   extra={"ms_per_push": 1000 / ours, "p50_ms": p50[0], "baseline_p50_ms": p50[1]})
        report.note(f"push, {name}: {1000 / ours:.2f} ms per push, grpcio {1000 / base:.2f} ms per call; "
                    f"alternated call by call, p50 {p50[0]:.2f} ms against {p50[1]:.2f} ms "
                    f"(load average {os.getloadavg()[0]:.1f})")
        if fresh:
            report.row(f"push, {name}", "pushes/s", ours, "grpcio Export, channel and credentials per call",
                       fresh[0], extra={"ms_per_push": 1000 / ours})

    # A collector that is down: the connection is refused, and both clients
    # report the failure (gRPC's own client does not wait for a connection).
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        down = f"127.0.0.1:{s.getsockname()[1]}"

    def refused():
        try:
            morvid.push_replication_metrics_otel_grpc(db, f"http://{down}", timeout_ms=1000)
        except RuntimeError:
            return
        raise AssertionError("a push to a closed port went through")

    def baseline_refused():
        channel = grpc.insecure_channel(down)
        try:
            metrics_service_pb2_grpc.MetricsServiceStub(channel).Export(request, timeout=1)
        except grpc.RpcError:
            return
        finally:
            channel.close()
        raise AssertionError("a call to a closed port went through")
    ours, base = paired_rates([refused, baseline_refused], args.budget)
    report.row("push, grpc, connection refused", "pushes/s", ours, "grpcio Export, connection refused", base,
               extra={"ms_per_push": 1000 / ours})


def realistic_state(keys):
    """A state file as a fleet of collectors leaves it: endpoint URLs as keys,
    all five fields, some breakers open, scores with full precision."""
    now = int(time.time() * 1000)
    return {f"https://otel-collector-{i:04d}.metrics.example.internal:4318/v1/metrics": {
        "consecutive_failures": i % 5, "open_until_ms": now + 60_000 + i if i % 7 == 0 else 0,
        "half_open_remaining_probes": i % 3, "half_open_in_flight": i % 11 == 0,
        "ewma_error_score": (i * 0.6180339887498949) % 1} for i in range(keys)}


def paired_rates(fns, budget, batch=10):
    """Rates of several calls measured in alternating batches, so that a busy
    machine slows them alike; each gets `budget` seconds in all."""
    spent = [0.0] * len(fns)
    calls = [0] * len(fns)
    while min(spent) < budget:
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            for _ in range(batch):
                fn()
            spent[i] += time.perf_counter() - t0
            calls[i] += batch
    return [c / t for c, t in zip(calls, spent)]


def alternated_medians(fns, budget):
    """The median time of each call, in ms, the calls alternating one by one
    for `budget` seconds each."""
    times = [[] for _ in fns]
    end = time.perf_counter() + budget * len(fns)
    while time.perf_counter() < end:
        for t, fn in zip(times, fns):
            t0 = time.perf_counter()
            fn()
            t.append(time.perf_counter() - t0)
    return [statistics.median(t) * 1000 for t in times]


def main():
    args = bl.arguments(__doc__.split("\n")[0])
    trustme = bl.optional_import("trustme")
    with bl.Workdir(args.dir) as work:
        report = bl.Report("push", args, {})
        db = morvid.open_database(work.file("push.morvid"))
        payload = morvid.collect_replication_metrics_otel_protobuf(db)
        log = work.file("requests.jsonl")
        procs = []
        try:
            proc, port = start_collector(log)
            procs.append(proc)
            url = f"http://127.0.0.1:{port}/v1/metrics"

            def baseline_http():
                conn = http.client.HTTPConnection("127.0.0.1", port)
                conn.request("POST", "/v1/metrics", body=payload, headers={"content-type": "application/x-protobuf"})
                conn.getresponse().read()
                conn.close()

            state = work.file("breaker.json")
            with open(state, "w") as f:
                json.dump(realistic_state(1000), f)
            shared = dict(circuit_breaker_failure_threshold=5, circuit_breaker_open_ms=1000,
                          circuit_breaker_state_path=state, circuit_breaker_scope_key="bench")
            plain, with_state, base = paired_rates(
                [lambda: morvid.push_replication_metrics_otel_protobuf(db, url),
                 lambda: morvid.push_replication_metrics_otel_protobuf(db, url, **shared), baseline_http], args.budget)
            report.row("push, http", "pushes/s", plain, "http.client POST", base)
            report.row("push, http, state file of 1,000 keys", "pushes/s", with_state, "http.client POST", base,
                       extra={"breaker_ms_per_push": 1000 / with_state - 1000 / plain})
            report.note(f"breaker bookkeeping with the state file: {1000 / with_state - 1000 / plain:.3f} ms per push")
            paths = None
            if trustme is None:
                report.note("trustme is not installed; the TLS rows are left out")
            else:
                ca = trustme.CA()
                cert = ca.issue_cert("127.0.0.1")
                d = tempfile.mkdtemp(dir=work.path)
                paths = {n: os.path.join(d, n) for n in ("ca.pem", "cert.pem", "key.pem")}
                ca.cert_pem.write_to_path(paths["ca.pem"])
                cert.cert_chain_pems[0].write_to_path(paths["cert.pem"])
                cert.private_key_pem.write_to_path(paths["key.pem"])
                context = ssl.create_default_context(cafile=paths["ca.pem"])
                tls = dict(ca_cert_pem_path=paths["ca.pem"])
                for tickets, name in ((True, "push, https"), (False, "push, https, collector sending no tickets")):
                    proc, tport = start_collector(log, ["--cert", paths["cert.pem"], "--key", paths["key.pem"]],
                                                  tickets=tickets)
                    procs.append(proc)
                    turl = f"https://127.0.0.1:{tport}/v1/metrics"

                    def baseline_tls(port=tport):
                        conn = http.client.HTTPSConnection("127.0.0.1", port, context=context)
                        conn.request("POST", "/v1/metrics", body=payload,
                                     headers={"content-type": "application/x-protobuf"})
                        conn.getresponse().read()
                        conn.close()
                    pushes = [lambda url=turl: morvid.push_replication_metrics_otel_protobuf(db, url, **tls)]
                    if tickets:
                        pushes.append(lambda url=turl: morvid.push_replication_metrics_otel_protobuf(
                            db, url, **tls, **shared))
                    *ours, tbase = paired_rates(pushes + [baseline_tls], args.budget)
                    report.row(name, "pushes/s", ours[0], "http.client POST over TLS", tbase)
                    if tickets:
                        report.row("push, https, state file of 1,000 keys", "pushes/s", ours[1],
                                   "http.client POST over TLS", tbase)
            grpc_rows(report, args, db, payload, log, procs, paths)
        finally:
            for p in procs:
                p.kill()
                p.wait()
            db.close()
        report.finish()


if __name__ == "__main__":
    main()
