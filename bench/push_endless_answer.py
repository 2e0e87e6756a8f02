"""A push against a peer whose answer never ends where it should: an endless
status line, header lines for ever, one endless header, a chunk size that
never ends. For each, the push's time against its timeout_ms and the
process's peak resident growth, beside Python's http.client posting the same
payload to the same peer (which bounds a line and the header count of its
own). The peer is a subprocess on loopback.

    python bench/push_endless_answer.py [--timeout-ms N]
"""
import argparse
import http.client
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import procfs  # noqa: E402

import _morvid as morvid  # noqa: E402

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python", "peers",
                    "raw_answer_peer.py")
STATUS = b"HTTP/1.1 200 OK\r\n"
CASES = [
    ("endless status line", b"HTTP/1.1 200 OK", b"x"),
    ("header lines for ever", STATUS, b"x-filler: 1\r\n"),
    ("one endless header", STATUS + b"x-long: ", b"a"),
    ("endless chunk size", STATUS + b"transfer-encoding: chunked\r\n\r\n", b"0"),
]


def peak_growth_mib(fn):
    procfs.reset_peak_rss()
    before = procfs.status_kib("VmRSS") or 0
    t0 = time.perf_counter()
    outcome = fn()
    elapsed = time.perf_counter() - t0
    peak = procfs.status_kib("VmHWM") or 0
    return elapsed, max(0, peak - before) / 1024, outcome


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--timeout-ms", type=int, default=2000)
    args = parser.parse_args()
    db = morvid.open_database(os.path.join(tempfile.mkdtemp(), "bench.morvid"))
    payload = morvid.collect_replication_metrics_otel_json(db)
    print(f"timeout_ms={args.timeout_ms}; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    print(f"{'case':24} {'client':12} {'time ms':>8} {'of timeout':>10} {'peak MiB':>9}  outcome")
    for name, answer, flood in CASES:
        peer = subprocess.Popen([sys.executable, PEER, answer.hex(), "--flood", flood.hex()],
                                stdout=subprocess.PIPE, text=True)
        port = int(peer.stdout.readline())

        def push():
            try:
                return morvid.push_replication_metrics_otel_json(
                    db, f"http://127.0.0.1:{port}/v1/metrics", timeout_ms=args.timeout_ms)
            except RuntimeError as e:
                return str(e).rsplit(": ", 1)[-1][:50]

        def baseline():
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=args.timeout_ms / 1000)
            try:
                conn.request("POST", "/v1/metrics", payload, {"content-type": "application/json"})
                r = conn.getresponse()
                return (r.status, r.read()[:20])
            except Exception as e:  # the baseline's own refusal of the answer
                return f"{type(e).__name__}"[:50]
            finally:
                conn.close()

        try:
            for client, fn in (("morvid", push), ("http.client", baseline)):
                elapsed, growth, outcome = peak_growth_mib(fn)
                share = elapsed * 1000 / args.timeout_ms
                print(f"{name:24} {client:12} {elapsed * 1000:8.0f} {share:10.2f} {growth:9.1f}  {outcome}")
        finally:
            peer.kill()
            peer.wait()


if __name__ == "__main__":
    main()
