"""Other Python threads run while a call waits: a push on the network (a
collector served by a thread of this very process, reached through a relay
that adds latency), a wait for a commit token that another thread brings
about, and a thread waiting for the database's lock while a push holds it.
And close() gets in while many threads keep calling; a program whose
main thread ends while a daemon thread waits in a call exits as it means to.

Each wait is made to depend on another thread's progress, so a call that
kept the interpreter lock fails (an unanswered push, a token never
reached); no assertion is on elapsed time.
"""
import os
import subprocess
import sys
import textwrap
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
from google.protobuf import json_format
from opentelemetry.proto.collector.metrics.v1.metrics_service_pb2 import ExportMetricsServiceRequest

import _morvid as m

GIVE_UP_S = 20  # a safety net for a broken build, never reached when it works


class InProcessCollector:
    """An OTLP/HTTP collector on a thread of the test process. Each request
    is decoded with the published OTLP classes; the answer waits until
    `ready()` holds (another thread's progress), 503 if it never does."""

    def __init__(self, ready=lambda: True):
        self.received = []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers["content-length"]))
                request = ExportMetricsServiceRequest()
                if self.headers["content-type"] == "application/json":
                    json_format.Parse(body, request)
                else:
                    request.ParseFromString(body)
                outer.received.append(request)
                ok = outer.wait_for(ready)
                self.send_response(200 if ok else 503)
                self.send_header("content-length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @staticmethod
    def wait_for(ready):
        done = threading.Event()
        for _ in range(GIVE_UP_S * 100):
            if ready():
                return True
            done.wait(0.01)
        return False

    def url(self, port=None):
        return f"http://127.0.0.1:{port or self.port}/v1/metrics"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def in_process_collector():
    made = []

    def make(**kw):
        c = InProcessCollector(**kw)
        made.append(c)
        return c
    yield make
    for c in made:
        c.close()


class Ticker:
    """A thread counting its turns while it runs."""

    def __init__(self):
        self.ticks = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(0.005):
            self.ticks += 1

    def close(self):
        self.stop.set()
        self.thread.join()


@pytest.mark.parametrize("latency_ms", [0, 100])
def test_a_push_lets_a_collector_of_this_process_answer_while_another_thread_runs(
        db, in_process_collector, relay, latency_ms):
    ticker = Ticker()
    start = []
    # The collector answers only once the ticker has moved on since the push
    # began: the push must leave the interpreter lock to both threads.
    c = in_process_collector(ready=lambda: ticker.ticks >= start[0] + 3)
    port = relay(c.port, latency_ms) if latency_ms else c.port
    try:
        start.append(ticker.ticks)
        answer = m.push_replication_metrics_otel_protobuf(db, c.url(port), timeout_ms=GIVE_UP_S * 1000)
    finally:
        ticker.close()
    assert answer == (200, "{}")
    assert len(c.received) == 1 and c.received[0].resource_metrics


LOCK_WAIT = textwrap.dedent(r"""
    import sys, tempfile, threading
    sys.path.insert(0, sys.argv[1])
    import _morvid as m
    from test_waits import InProcessCollector

    db = m.open_database(tempfile.mkdtemp() + "/lock.morvid")
    closed = threading.Event()
    c = InProcessCollector(ready=closed.is_set)
    outcome = {}

    def push():
        try:
            outcome["answer"] = m.push_replication_metrics_otel_json(db, c.url(), timeout_ms=5000)
        except RuntimeError as e:
            outcome["answer"] = str(e)

    pusher = threading.Thread(target=push)
    pusher.start()
    while not c.received:  # the push has rendered its figures and waits on the network
        threading.Event().wait(0.005)
    db.close()
    closed.set()
    pusher.join()
    print(outcome["answer"], db.is_open)
""")


def test_a_close_does_not_wait_for_a_push_on_the_network():
    """A push lets go of the database's lock once its figures are rendered:
    close() from another thread returns while the push still waits for its
    collector, which answers only once close() has returned, and the push
    then gets its answer. Should the push hold the lock, close() would wait
    for the push to time out, which would then fail; should close() wait
    with the interpreter lock, the scene would hang: it runs in a process of
    its own under a time limit."""
    done = subprocess.run([sys.executable, "-c", LOCK_WAIT, os.path.dirname(__file__)], capture_output=True,
                          text=True, timeout=GIVE_UP_S * 3)
    assert done.stdout.strip() == "(200, '{}') False", done.stderr


def test_wait_for_token_lets_another_thread_catch_the_replica_up(tmp_path):
    p = m.open_database(str(tmp_path / "p.morvid"), m.OpenOptions(replication_role="primary"))
    p.begin()
    p.create_node("n")
    token = p.commit_with_token()
    r = m.open_database(str(tmp_path / "r.morvid"), m.OpenOptions(
        replication_role="replica", replication_source_db_path=str(tmp_path / "p.morvid")))
    assert r.wait_for_token(token, 0) is False
    waiting = threading.Event()

    def catch_up():
        waiting.wait()
        threading.Event().wait(0.05)  # most likely inside the wait by now
        while r.replica_catch_up_once(16):
            pass

    helper = threading.Thread(target=catch_up)
    helper.start()
    waiting.set()
    try:
        reached = r.wait_for_token(token, GIVE_UP_S * 1000)
    finally:
        helper.join()
    assert reached is True
    assert r.get_node_by_key("n") == 1
    r.close()
    p.close()


CLOSE_UNDER_LOAD = textwrap.dedent(r"""
    import sys, tempfile, threading, time
    import _morvid as m

    mvcc, wal_size, window, threads, hold = sys.argv[1:]
    options = dict(group_commit_enabled=True, sync_mode=m.SyncMode.normal(), mvcc=mvcc == "mvcc")
    if wal_size != "default":
        options["wal_size"] = int(wal_size)
    if window != "default":
        options["group_commit_window_ms"] = int(window)
    db = m.open_database(tempfile.mkdtemp() + "/load.morvid", m.OpenOptions(**options))
    failures, release = [], threading.Event()
    started = threading.Barrier(int(threads) + 1 + (hold == "hold"))

    def commit_in_a_loop():
        started.wait()
        try:
            while True:
                db.begin()
                db.create_node()
                db.commit()
        except RuntimeError as e:
            if "Database is closed" not in str(e):
                failures.append(str(e))

    def hold_a_transaction_open():
        db.begin()
        db.create_node()
        started.wait()
        release.wait()

    workers = [threading.Thread(target=commit_in_a_loop) for _ in range(int(threads))]
    if hold == "hold":
        workers.append(threading.Thread(target=hold_a_transaction_open))
    for w in workers:
        w.start()
    started.wait()
    time.sleep(1)
    db.close()
    print("closed", flush=True)
    release.set()
    for w in workers:
        w.join()
    print(failures)
""")


@pytest.mark.parametrize("mvcc, wal_size, window, threads, hold", [
    ("plain", "default", "default", 16, "none"),
    ("mvcc", "default", "default", 16, "none"),
    ("plain", "131072", "default", 8, "none"),
    ("mvcc", "131072", "default", 16, "none"),
    # Leaders wait in a ten-minute window for a transaction another thread
    # keeps open: only the close can end it.
    ("plain", "default", "600000", 4, "hold"),
    ("mvcc", "131072", "600000", 16, "hold"),
])
def test_close_gets_in_while_threads_commit_with_group_commit(mvcc, wal_size, window, threads, hold):
    """Threads commit one node per transaction in a loop with group commit,
    so that some call always holds the database's lock; close() from the
    main thread a second in must still get in, the calls under way finish,
    and every later call says the database is closed. A close that never
    gets in runs into the scene's time limit."""
    done = subprocess.run([sys.executable, "-c", CLOSE_UNDER_LOAD, mvcc, wal_size, window, str(threads), hold],
                          capture_output=True, text=True, timeout=GIVE_UP_S * 3)
    assert done.stdout.split("\n")[:2] == ["closed", "[]"], done.stderr


EXIT_WHILE_WAITING = textwrap.dedent(r"""
    import os, socket, sys, tempfile, threading, time
    import _morvid as m

    kind, here = sys.argv[1], tempfile.mkdtemp()
    db = m.open_database(here + "/d.morvid")
    silent = socket.create_server(("127.0.0.1", 0))  # connections queue, nothing answers
    port = silent.getsockname()[1]
    refusing = socket.create_server(("127.0.0.1", 0))
    refused_port = refusing.getsockname()[1]
    refusing.close()
    LONG = 600_000

    def busy_replica():
        # A bootstrap retries for seconds, holding the replica's lock, while
        # its primary keeps changing.
        p = m.open_database(here + "/p.morvid", m.OpenOptions(replication_role="primary"))
        def write():
            while True:
                p.begin(); p.create_node(); p.commit()
        r = m.open_database(here + "/r.morvid", m.OpenOptions(
            replication_role="replica", replication_source_db_path=here + "/p.morvid"))
        for body in (write, r.replica_bootstrap_from_snapshot):
            threading.Thread(target=body, daemon=True).start()
        time.sleep(0.3)
        return r

    def wait_in_a_call():
        if kind == "http push to a silent peer":
            m.push_replication_metrics_otel_json(db, f"http://127.0.0.1:{port}/v1/metrics", timeout_ms=LONG)
        elif kind == "grpc push to a silent peer":
            m.push_replication_metrics_otel_grpc(db, f"http://127.0.0.1:{port}", timeout_ms=LONG)
        elif kind == "retry back-off":
            m.push_replication_metrics_otel_json(db, f"http://127.0.0.1:{refused_port}/v1/metrics", timeout_ms=LONG,
                                                 retry_max_attempts=5, retry_backoff_ms=LONG,
                                                 retry_backoff_max_ms=LONG)
        elif kind == "fifo import without a writer":
            os.mkfifo(here + "/in")
            db.import_from_json(here + "/in")
        elif kind == "fifo export without a reader":
            os.mkfifo(here + "/out")
            db.export_to_json(here + "/out")
        elif kind == "close waiting for another call":
            busy_replica().close()
        elif kind == "wait_for_token":
            m.open_database(here + "/p.morvid", m.OpenOptions(replication_role="primary"))
            r = m.open_database(here + "/r.morvid", m.OpenOptions(
                replication_role="replica", replication_source_db_path=here + "/p.morvid"))
            r.wait_for_token("1:1000000", LONG)

    waiter = threading.Thread(target=wait_in_a_call, daemon=True)
    waiter.start()
    time.sleep(0.5)
    print("waiting" if waiter.is_alive() else "returned", flush=True)
    sys.exit(7)
""")


@pytest.mark.parametrize("kind", [
    "http push to a silent peer", "grpc push to a silent peer", "retry back-off", "fifo import without a writer",
    "fifo export without a reader", "close waiting for another call", "wait_for_token"])
def test_a_program_exits_with_its_own_status_while_a_daemon_thread_waits(kind):
    """The main thread ends (status 7) while a daemon thread waits in a call;
    the interpreter then ends such threads as they ask for it back, which
    must not abort the process. A few runs each, as the moment is racy."""
    runs = [subprocess.Popen([sys.executable, "-c", EXIT_WHILE_WAITING, kind], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True) for _ in range(5)]
    for run in runs:
        try:
            out, err = run.communicate(timeout=GIVE_UP_S * 3)
        finally:
            run.kill()
            run.wait()
        assert (out, run.returncode) == ("waiting\n", 7), err
        assert "terminate called" not in err
