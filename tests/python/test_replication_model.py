"""A primary and a replica, each in a process of its own, killed at random
moments, against a plain Python model of the primary's acknowledged commits.

The primary's process writes random transactions (nodes with keys, labels and
properties, edges with properties, vectors, deletions of nodes and edges, and
node ids used again through upsert_node_by_id after their node was deleted,
which is where a replay over later state goes wrong) and logs each one before
its commit and again once the commit returned. The replica's process catches
up in batches of random sizes, checkpoints, bootstraps and reseeds. Both are
killed in random order; then the primary must hold every acknowledged commit
(and the one in flight at most), and the replica, brought up to date, must
show the primary's whole visible graph (names by id and vectors to the bit
included) while reporting itself healthy.

The primary runs at sync full: at sync normal and off a kill around a
checkpoint can still lose frames on the primary's side, which this test does
not cover."""
import json
import os
import random
import signal
import subprocess
import sys
import time

import pytest

import _morvid as m
from test_replication_replica import graph as graph_without_vectors

SEEDS = [1, 2, 3, 4]
ROUNDS = 4
NAMES = {"label": ("A", "B", "C"), "etype": ("E", "F"), "propkey": ("p", "q", "vec")}

PRIMARY = r"""
import json, random, sys
import _morvid as m
src, ops_path, seed, k = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
db = m.open_database(src, m.OpenOptions(replication_role="primary", sync_mode=m.SyncMode.full()))
rng = random.Random(seed)
labels = [db.get_or_create_label(n) for n in ("A", "B", "C")]
etypes = [db.get_or_create_etype(n) for n in ("E", "F")]
p, q, vec = (db.get_or_create_propkey(n) for n in ("p", "q", "vec"))
nodes = set(db.list_nodes())
edges = {(e.src, e.etype, e.dst) for e in db.list_edges()}
deleted = []
log = open(ops_path, "a", buffering=1)
while True:
    ops = []
    db.begin()
    for _ in range(rng.randint(1, 4)):
        kind = rng.choice(["create", "create", "edge", "edge", "unedge", "delete", "reuse", "prop", "unprop",
                           "label", "unlabel", "vector", "unvector"])
        live = sorted(nodes)
        if kind == "create" or not live:
            n = db.create_node(f"s{seed}-{k}-{len(ops)}")
            nodes.add(n)
            ops.append(["create", n, f"s{seed}-{k}-{len(ops)}"])
        elif kind == "edge":
            a, b, e = rng.choice(live), rng.choice(live), rng.choice(etypes)
            v = rng.randint(0, 99)
            db.add_edge(a, e, b)
            db.set_edge_prop(a, e, b, q, m.PropValue.int(v))
            edges.add((a, e, b))
            ops.append(["edge", a, e, b, q, v])
        elif kind == "unedge" and edges:
            a, e, b = rng.choice(sorted(edges))
            db.delete_edge(a, e, b)
            edges.discard((a, e, b))
            ops.append(["unedge", a, e, b])
        elif kind == "delete":
            n = rng.choice(live)
            db.delete_node(n)
            nodes.discard(n)
            edges = {x for x in edges if n not in (x[0], x[2])}
            deleted.append(n)
            ops.append(["delete", n])
        elif kind == "reuse" and deleted:
            n = deleted.pop(rng.randrange(len(deleted)))
            if n not in nodes:
                db.upsert_node_by_id(n, [])
                nodes.add(n)
                ops.append(["reuse", n])
        elif kind == "prop":
            n, v = rng.choice(live), rng.randint(0, 99)
            db.set_node_prop(n, p, m.PropValue.int(v))
            ops.append(["prop", n, p, v])
        elif kind == "unprop":
            n = rng.choice(live)
            db.delete_node_prop(n, p)
            ops.append(["unprop", n, p])
        elif kind == "label":
            n, l = rng.choice(live), rng.choice(labels)
            db.add_node_label(n, l)
            ops.append(["label", n, l])
        elif kind == "unlabel":
            n, l = rng.choice(live), rng.choice(labels)
            db.remove_node_label(n, l)
            ops.append(["unlabel", n, l])
        elif kind == "vector":
            n = rng.choice(live)
            db.set_node_vector(n, vec, [rng.uniform(-2, 2) for _ in range(8)])
            ops.append(["vector", n, vec])
        elif kind == "unvector":
            n = rng.choice(live)
            db.delete_node_vector(n, vec)
            ops.append(["unvector", n, vec])
    log.write(json.dumps({"k": k, "ops": ops}) + "\n")
    db.commit()
    log.write(json.dumps({"ack": k}) + "\n")
    k += 1
"""

REPLICA = r"""
import random, sys, time
import _morvid as m
dst, src, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
r = m.open_database(dst, m.OpenOptions(replication_role="replica", replication_source_db_path=src))
rng = random.Random(seed)
while True:
    try:
        if r.replica_replication_status()["needs_reseed"]:
            r.replica_reseed_from_snapshot()
        x = rng.random()
        if x < 0.03:
            r.replica_bootstrap_from_snapshot()
        elif x < 0.08:
            r.checkpoint()
        else:
            r.replica_catch_up_once(rng.choice([1, 3, 40, 10000]))
    except RuntimeError:
        pass
    time.sleep(rng.uniform(0, 0.005))
"""


def vector_keys(db):
    key = db.get_propkey_id("vec")
    return [] if key is None else [key]


def graph(db):
    """Everything a reader sees (test_replication_replica.graph) and the
    vectors' floats."""
    vkeys = vector_keys(db)
    nodes, edges, names = graph_without_vectors(db)
    for n, seen in nodes.items():
        vectors = {k: db.get_node_vector(n, k) for k in vkeys}
        nodes[n] = seen + ({k: list(v) for k, v in vectors.items() if v is not None},)
    return nodes, edges, names


class Model:
    """The primary's graph after its acknowledged commits: vectors as present
    or not (the store may scale them)."""

    def __init__(self):
        self.nodes, self.edges = {}, {}

    def copy(self):
        c = Model()
        c.nodes = {n: {"key": v["key"], "labels": set(v["labels"]), "props": dict(v["props"]), "vectors": set(v["vectors"])}
                   for n, v in self.nodes.items()}
        c.edges = {e: dict(p) for e, p in self.edges.items()}
        return c

    def apply(self, ops):
        for op in ops:
            kind, args = op[0], op[1:]
            if kind in ("create", "reuse"):
                self.nodes[args[0]] = {"key": args[1] if kind == "create" else None, "labels": set(), "props": {},
                                       "vectors": set()}
            elif kind == "edge":
                a, e, b, key, v = args
                self.edges.setdefault((a, e, b), {})[key] = repr(m.PropValue.int(v))
            elif kind == "unedge":
                self.edges.pop(tuple(args), None)
            elif kind == "delete":
                n = args[0]
                self.nodes.pop(n, None)
                self.edges = {x: p for x, p in self.edges.items() if n not in (x[0], x[2])}
            elif kind == "prop":
                self.nodes[args[0]]["props"][args[1]] = repr(m.PropValue.int(args[2]))
            elif kind == "unprop":
                self.nodes[args[0]]["props"].pop(args[1], None)
            elif kind == "label":
                self.nodes[args[0]]["labels"].add(args[1])
            elif kind == "unlabel":
                self.nodes[args[0]]["labels"].discard(args[1])
            elif kind == "vector":
                self.nodes[args[0]]["vectors"].add(args[1])
            elif kind == "unvector":
                self.nodes[args[0]]["vectors"].discard(args[1])

    def view(self):
        nodes = {n: (v["key"], sorted(v["labels"]), v["props"], sorted(v["vectors"])) for n, v in self.nodes.items()}
        return nodes, self.edges


def model_view_of(g):
    nodes, edges, _ = g
    return {n: (key, labels, props, sorted(vectors)) for n, (key, labels, props, vectors) in nodes.items()}, edges


def read_log(path, since):
    """The transactions from index `since` on: (k, ops, acknowledged). A
    line the kill cut short is removed, so that the next round's lines start
    on a line of their own."""
    entries, acked = {}, set()
    if os.path.exists(path):
        with open(path, "rb+") as f:
            data = f.read()
            f.truncate(data.rfind(b"\n") + 1)
        for line in data[:data.rfind(b"\n") + 1].decode().splitlines():
            if line:
                rec = json.loads(line)
                if "ack" in rec:
                    acked.add(rec["ack"])
                elif rec["k"] >= since:
                    entries[rec["k"]] = rec["ops"]
    return [(k, entries[k], k in acked) for k in sorted(entries)]


def settle_primary(src, ops_path, model, k):
    """Reopens the killed primary and checks it against the model; returns
    the next transaction index. Every acknowledged commit must be there; the
    one in flight at the kill may be."""
    entries = read_log(ops_path, k)
    p = m.open_database(src, m.OpenOptions(replication_role="primary", sync_mode=m.SyncMode.full()))
    seen = model_view_of(graph(p))
    p.close()
    for i, (idx, ops, acked) in enumerate(entries):
        assert idx == k, (idx, k)
        if not acked:
            assert i == len(entries) - 1, "a commit after one that never returned"
            with_it = model.copy()
            with_it.apply(ops)
            if seen == with_it.view():
                model.apply(ops)
                k += 1
            break
        model.apply(ops)
        k += 1
    assert seen == model.view(), "the primary lost or changed an acknowledged commit"
    return k


def converge(dst, src):
    r = m.open_database(dst, m.OpenOptions(replication_role="replica", replication_source_db_path=src))
    for _ in range(50):
        try:
            if r.replica_catch_up_once(10000) == 0:
                break
        except RuntimeError as e:
            assert "needs reseed" in str(e), str(e)
            r.replica_reseed_from_snapshot()
    return r


@pytest.mark.parametrize("seed", SEEDS)
def test_killed_primary_and_replica_converge_to_the_model(tmp_path, seed):
    rng = random.Random(seed)
    src, dst, ops = str(tmp_path / "p.morvid"), str(tmp_path / "r.morvid"), str(tmp_path / "ops.jsonl")
    m.open_database(src, m.OpenOptions(replication_role="primary", sync_mode=m.SyncMode.full())).close()
    model, k = Model(), 0
    for round_ in range(ROUNDS):
        writer = subprocess.Popen([sys.executable, "-c", PRIMARY, src, ops, str(seed * 100 + round_), str(k)])
        follower = subprocess.Popen([sys.executable, "-c", REPLICA, dst, src, str(seed * 100 + round_)])
        time.sleep(rng.uniform(0.5, 1.0))
        first, second = (writer, follower) if rng.random() < 0.5 else (follower, writer)
        first.send_signal(signal.SIGKILL)
        time.sleep(rng.uniform(0.0, 0.15))
        second.send_signal(signal.SIGKILL)
        writer.wait()
        follower.wait()
        k = settle_primary(src, ops, model, k)
        r = converge(dst, src)
        p = m.open_database(src, m.OpenOptions(read_only=True))
        status = r.replica_replication_status()
        assert (status["last_error"], status["needs_reseed"]) == (None, False), status
        assert graph(r) == graph(p), f"round {round_}: the replica differs from its primary"
        p.close()
        r.close()
    assert k > 0
