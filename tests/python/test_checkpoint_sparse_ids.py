"""Checkpoints and optimize of graphs whose node ids are sparse and reach the
largest id: memory and the file stay bounded (the node-id map grows with the
largest id, not with the graph), and reads never change across checkpoints,
optimize and reopens."""
import json
import os
import random
import subprocess
import sys
import threading

import pytest

import _morvid as m

LARGEST_ID = 1_073_741_822  # the largest node id a database accepts
KNOWS = 1
NAME = 1

# Runs in a child process so that its memory limit and peak are its own.
CHILD = r"""
import json, os, resource, sys
import _morvid as m

path, high, compressed, address_space = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1", int(sys.argv[4])
if address_space:
    resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
compression = m.CompressionOptions(enabled=compressed)
open_db = lambda: m.open_database(path, m.OpenOptions(auto_checkpoint=False, checkpoint_compression=compression))
db = open_db()
db.begin()
for n in range(1, 1001):
    db.upsert_node_by_id(n, [])
db.upsert_node_by_id(high, [])
db.set_node_prop(high, 1, m.PropValue.string("far"))
db.add_edge(1, 1, high)
db.add_edge(high, 1, 1000)
db.commit()

def reads(db):
    edges = lambda es: [(e.etype, e.node_id) for e in es]
    return {
        "exists": [db.node_exists(n) for n in (0, 1, 1000, 1001, high - 1, high, high + 1)],
        "prop": db.get_node_prop(high, 1).value(),
        "out": [edges(db.get_out_edges(n)) for n in (1, high)],
        "in": [edges(db.get_in_edges(n)) for n in (1000, high)],
        "path": db.find_path_bfs(1, 1000, None, 3).path,
        "count": db.count_nodes(),
    }

def anon_kb():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("RssAnon:"))

before = reads(db)
anon_before_kb = anon_kb()
after = []
# Each of these reads the snapshot the one before wrote.
for step in (db.checkpoint, db.optimize, db.checkpoint):
    step()
    after.append(reads(db))
db.close()
db = open_db()
reopened = reads(db)
db.close()
print(json.dumps({"before": before, "after": after, "reopened": reopened,
                  "anon_before_kb": anon_before_kb, "file_mb": os.path.getsize(path) / 1e6}))
"""

GIB = 1 << 30

# (largest id, compressed, address-space limit, most the peak may grow in MB).
# Compressed, even the largest id keeps the file small, so a limit on the
# whole address space holds the checkpoints, optimize, the reads and the
# reopen to a fraction of the 4 GiB that the map would take decompressed.
# Stored as it is, the map lies in the file (and its mapping) until optimize
# compresses it: the peak of anonymous memory then shows that the 200 MB map
# was never built in memory. Pages of the mapped file are left out of the
# figure on purpose: how many of them stay resident depends on the machine's
# page cache, not on the code.
CASES = [
    (LARGEST_ID, True, 3 * GIB // 2, None),
    (50_000_000, False, 0, 120),
]


@pytest.mark.parametrize("high, compressed, address_space, most_growth_mb", CASES,
                         ids=["largest-id-compressed", "high-id-uncompressed"])
def test_checkpoint_memory_does_not_grow_with_the_largest_id(tmp_path, high, compressed, address_space,
                                                             most_growth_mb):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, str(tmp_path / "g.morvid"), str(high), "1" if compressed else "0",
         str(address_space)],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # The child holds the interpreter lock through the checkpoint, so its
    # anonymous memory is sampled from here.
    peak = PeakAnonymousMemory(child.pid)
    try:
        stdout, stderr = child.communicate(timeout=300)
    finally:
        child.kill()
        peak.stop()
    assert child.returncode == 0, stderr[-2000:]
    got = json.loads(stdout)
    assert got["before"]["exists"] == [False, True, True, False, False, True, False]
    assert got["before"]["out"] == [[[KNOWS, high]], [[KNOWS, 1000]]]
    assert got["before"]["path"] == [1, high, 1000]
    assert got["after"] == [got["before"]] * 3
    assert got["reopened"] == got["before"]
    if most_growth_mb is not None:
        grown_mb = (peak.kb - got["anon_before_kb"]) / 1024
        assert grown_mb < most_growth_mb, (grown_mb, got)


# The two optimize() calls that store sections as they are, then one that
# compresses them with another codec than the checkpoint's.
OPTIMIZE_OPTIONS = [
    None,
    m.SingleFileOptimizeOptions(compression=m.CompressionOptions(enabled=False)),
    m.SingleFileOptimizeOptions(compression=m.CompressionOptions(enabled=True, compression_type="gzip")),
]


@pytest.mark.parametrize("options", OPTIMIZE_OPTIONS[:2], ids=["no-options", "compression-off"])
def test_optimize_writes_no_larger_file_than_the_checkpoint_for_sparse_ids(tmp_path, options):
    """One graph in two files, each checkpointed once: then the one is
    checkpointed again, the other optimized (the new snapshot goes to the
    same place in both, past the live one)."""
    high = 10_000_000
    probe = [0, 1, 2, 3, 4, high - 1, high, high + 1]
    opened = lambda path: m.open_database(str(path), m.OpenOptions(auto_checkpoint=False))

    def reads(db):
        return (db_reads(db, probe), db.count_nodes(), db.get_node_prop(high, NAME).value(),
                db.find_path_bfs(1, 3, None, 3).path)

    dbs = {}
    for name in ("checkpointed", "optimized"):
        db = dbs[name] = opened(tmp_path / f"{name}.morvid")
        db.begin()
        for n in (1, 2, 3, high):
            db.upsert_node_by_id(n, [])
        db.set_node_prop(high, NAME, m.PropValue.string("far"))
        db.add_edge(1, KNOWS, high)
        db.add_edge(high, KNOWS, 3)
        db.commit()
        db.checkpoint()
    expected = reads(dbs["optimized"])
    assert expected[0][high] == ([(NAME, "far")], [(KNOWS, 3)], [(KNOWS, 1)])
    dbs["checkpointed"].checkpoint()
    dbs["optimized"].optimize(options)
    sizes = {name: os.path.getsize(tmp_path / f"{name}.morvid") for name in dbs}
    assert sizes["optimized"] <= sizes["checkpointed"], sizes
    db = dbs["optimized"]
    assert reads(db) == expected
    db.close()
    dbs["checkpointed"].close()
    db = opened(tmp_path / "optimized.morvid")
    assert reads(db) == expected
    assert db.check().valid
    db.close()


class PeakAnonymousMemory:
    """Samples a process's resident anonymous memory (RssAnon) until it ends
    or stop() is called; kb holds the largest figure seen. A sample can miss
    a short peak but never counts pages of mapped files."""

    def __init__(self, pid):
        self.kb = 0
        self._pid = pid
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._done.is_set():
            try:
                with open(f"/proc/{self._pid}/status") as f:
                    for line in f:
                        if line.startswith("RssAnon:"):
                            self.kb = max(self.kb, int(line.split()[1]))
            except (OSError, ValueError):
                return
            self._done.wait(0.001)

    def stop(self):
        self._done.set()
        self._thread.join()


class Graph:
    """The plain model: nodes with one property map each, and edges."""

    def __init__(self):
        self.nodes = {}  # id -> {key: int}
        self.edges = set()  # (src, etype, dst)

    def reads(self, ids):
        out = {}
        for n in ids:
            if n not in self.nodes:
                out[n] = None
                continue
            out[n] = (
                sorted(self.nodes[n].items()),
                sorted((t, d) for s, t, d in self.edges if s == n),
                sorted((t, s) for s, t, d in self.edges if d == n),
            )
        return out


def db_reads(db, ids):
    out = {}
    for n in ids:
        if not db.node_exists(n):
            out[n] = None
            continue
        out[n] = (
            sorted((p.key_id, p.value.value()) for p in db.get_node_props(n)),
            sorted((e.etype, e.node_id) for e in db.get_out_edges(n)),
            sorted((e.etype, e.node_id) for e in db.get_in_edges(n)),
        )
    return out


@pytest.mark.parametrize("seed", range(2))
def test_sparse_high_ids_against_a_model(tmp_path, seed):
    rng = random.Random(seed)
    # A few small ids and a few far apart up to the largest, so that the
    # snapshots' id maps are large and mostly empty.
    ids = list(range(1, 9)) + sorted(rng.sample(range(1 << 20, LARGEST_ID), 5)) + [LARGEST_ID]
    path = tmp_path / "g.morvid"
    options = m.OpenOptions(auto_checkpoint=False)
    db = m.open_database(str(path), options)
    model = Graph()
    probe = ids + [0, LARGEST_ID - 1, ids[9] + 1]

    def check(when):
        assert db_reads(db, probe) == model.reads(probe), when

    for step in range(120):
        roll = rng.random()
        if roll < 0.04:
            db.checkpoint()
            check(f"step {step}: after a checkpoint")
            continue
        if roll < 0.06:
            db.optimize(rng.choice(OPTIMIZE_OPTIONS))
            check(f"step {step}: after optimize")
            continue
        if roll < 0.09:
            db.close()
            db = m.open_database(str(path), options)
            check(f"step {step}: after a reopen")
            continue
        db.begin()
        pending = Graph()
        pending.nodes = {n: dict(p) for n, p in model.nodes.items()}
        pending.edges = set(model.edges)
        for _ in range(rng.randrange(1, 5)):
            kind = rng.choice(["node", "node", "delete", "prop", "edge", "edge", "unedge"])
            a, b = rng.choice(ids), rng.choice(ids)
            if kind == "node":
                db.upsert_node_by_id(a, [])
                pending.nodes.setdefault(a, {})
            elif kind == "delete" and a in pending.nodes:
                db.delete_node(a)
                del pending.nodes[a]
                pending.edges = {e for e in pending.edges if a not in (e[0], e[2])}
            elif kind == "prop" and a in pending.nodes:
                value = rng.randrange(1000)
                db.set_node_prop(a, NAME, m.PropValue.int(value))
                pending.nodes[a][NAME] = value
            elif kind == "edge" and a in pending.nodes and b in pending.nodes:
                if (a, KNOWS, b) not in pending.edges:
                    db.add_edge(a, KNOWS, b)
                    pending.edges.add((a, KNOWS, b))
            elif kind == "unedge" and (a, KNOWS, b) in pending.edges:
                db.delete_edge(a, KNOWS, b)
                pending.edges.discard((a, KNOWS, b))
        if rng.random() < 0.2:
            db.rollback()
            check(f"step {step}: after a rollback")
        else:
            db.commit()
            model = pending
            check(f"step {step}: after a commit")
    db.checkpoint()
    check("after the last checkpoint")
    db.close()
    db = m.open_database(str(path), options)
    check("after the last reopen")
    db.close()
