import os
import subprocess
import sys
import threading

import pytest

import _morvid


@pytest.fixture
def morvid():
    return _morvid


@pytest.fixture
def db(tmp_path):
    """A new database in a temporary directory, closed after the test."""
    database = _morvid.open_database(str(tmp_path / "test.morvid"))
    yield database
    database.close()


RELAY = os.path.join(os.path.dirname(__file__), "peers", "latency_relay.py")


@pytest.fixture
def relay():
    """A relay adding a one-way latency in front of a port."""
    made = []

    def make(port, delay_ms):
        proc = subprocess.Popen([sys.executable, RELAY, str(port), str(delay_ms)], stdout=subprocess.PIPE, text=True)
        made.append(proc)
        return int(proc.stdout.readline())
    yield make
    for p in made:
        p.kill()
        p.wait()


@pytest.fixture
def ticks_during():
    """Runs call() beside a thread that ticks every millisecond (running
    on_tick at each tick) under a switch interval of 60 s, so that the thread
    gets the interpreter lock only where the call lets go of it; gives the
    call's result and the ticks made during it."""
    def run(call, on_tick=lambda: None):
        ticks, stop = [], threading.Event()

        def tick():
            while not stop.wait(0.001):
                ticks.append(1)
                on_tick()

        ticker = threading.Thread(target=tick)
        interval = sys.getswitchinterval()
        sys.setswitchinterval(60)
        try:
            ticker.start()
            # Ticks the start let in are not the call's: the ticker gets on
            # again only where the call lets go of the lock.
            before = len(ticks)
            result = call()
            during = len(ticks) - before
        finally:
            sys.setswitchinterval(interval)
            stop.set()
            ticker.join()
        return result, during
    return run


@pytest.fixture
def reported_counts():
    """Gives (nodes, edges) as every figure of a database reports them:
    count_nodes() and count_edges(), stats() (its methods, its fields and
    its repr) and collect_metrics() (its figures and its repr), checking
    that all agree."""
    def counts(db):
        stats, metrics = db.stats(), _morvid.collect_metrics(db)
        text = lambda obj, name: int(repr(obj).split(name + "=")[1].split(",")[0])
        nodes = {
            "count_nodes": db.count_nodes(),
            "stats": stats.node_count(),
            "stats fields": stats.snapshot_nodes + stats.delta_nodes_created - stats.delta_nodes_deleted,
            "metrics": metrics.data.node_count,
            "metrics fields": stats.snapshot_nodes + metrics.data.delta_nodes_created - metrics.data.delta_nodes_deleted,
            "stats repr": text(stats, "nodes"),
            "metrics repr": text(metrics, "nodes"),
        }
        edges = {
            "count_edges": db.count_edges(),
            "stats": stats.edge_count(),
            "metrics": metrics.data.edge_count,
            "stats repr": text(stats, "edges"),
            "metrics repr": text(metrics, "edges"),
        }
        assert len(set(nodes.values())) == 1 and len(set(edges.values())) == 1, (nodes, edges)
        return db.count_nodes(), db.count_edges()
    return counts
