"""The node and edge counts a database reports (stats(), collect_metrics()
and their reprs: the reported_counts fixture) against count_nodes(),
count_edges() and a plain model of the acknowledged graph.

Rounds of threads committing random transactions: each thread creates,
deletes (twice, too), makes again (upsert_node_by_id on an id it deleted)
and links its own nodes, adds edges twice, removes edges that are not
there, deletes ids that hold no node (ids never drawn, ids drawn and rolled
back, its own dead ids) and rolls back; every thread also writes a property
of a few shared nodes, so that under MVCC commits meet conflicts (a refused
commit changes nothing). In some rounds another thread reads meanwhile:
statistics, metrics, in-edges and counts (the reads that make the commits
count a deleted node's edges, or that count them for the commits). Between
rounds, at rest: every figure equals the counts and the model; then a
checkpoint, a reopen, a vacuum that moves the snapshot or nothing, and
again.
"""
import random
import threading
import time

import pytest

import _morvid as m

P = m.PropValue
THREADS = 4
ROUNDS = 6
TXS = 60  # per thread and round
HOT = 3


class Writer:
    """One thread's nodes and edges, as acknowledged."""

    def __init__(self, seed, etype, hot):
        self.rng = random.Random(seed)
        self.etype = etype
        self.hot = hot
        self.nodes = set()
        self.dead = set()  # its own ids that held a node once
        self.rolled_back = []
        self.edges = set()

    def transaction(self, db, problems):
        rng, t = self.rng, self.etype
        nodes, dead, edges = set(self.nodes), set(self.dead), set(self.edges)
        db.begin()
        for _ in range(rng.randint(1, 6)):
            op = rng.random()
            live = sorted(nodes)
            if op < 0.25 or not live:
                nodes.add(db.create_node(None))
            elif op < 0.4:
                n = rng.choice(live)
                for _ in range(rng.choice([1, 1, 2])):
                    db.delete_node(n)
                nodes.discard(n)
                dead.add(n)
                edges = {e for e in edges if n not in (e[0], e[2])}
            elif op < 0.47 and dead:
                n = rng.choice(sorted(dead))
                db.upsert_node_by_id(n, [(1, P.int(1))])
                dead.discard(n)
                nodes.add(n)
            elif op < 0.67:
                e = (rng.choice(live), t, rng.choice(live))
                for _ in range(rng.choice([1, 2])):
                    db.add_edge(*e)
                edges.add(e)
            elif op < 0.77:
                e = (rng.choice(live), t, rng.choice(live))
                db.delete_edge(*e)
                edges.discard(e)
            elif op < 0.87:
                # Ids that hold no node: never drawn, drawn and rolled back,
                # or dead ones of this thread.
                pool = [10**12 + rng.randrange(5)] + self.rolled_back + sorted(dead)
                db.delete_node(rng.choice(pool))
            else:
                db.set_node_prop(rng.choice(self.hot), 2, P.int(rng.randrange(100)))
            # Lets the other threads in while this transaction is open.
            time.sleep(0)
        end = rng.random()
        if end < 0.1:
            db.rollback()
            return
        try:
            db.commit()
        except RuntimeError as e:
            if "conflict" not in str(e):
                problems.append(str(e))
            return
        self.nodes, self.dead, self.edges = nodes, dead, edges
        if end < 0.2:
            db.begin()
            self.rolled_back.append(db.create_node(None))
            db.rollback()

    def run(self, db, problems, start):
        start.wait()
        try:
            for _ in range(TXS):
                self.transaction(db, problems)
        except RuntimeError as e:
            problems.append(str(e))
            if db.has_transaction():
                db.rollback()


def read_meanwhile(db, hot, rng, problems, stop):
    """Reads while the writers commit; what it reads is checked at rest."""
    try:
        while not stop.is_set():
            op = rng.random()
            if op < 0.3:
                db.stats()
            elif op < 0.5:
                m.collect_metrics(db)
            elif op < 0.8:
                db.get_in_edges(rng.choice(hot))
            else:
                db.count_edges()
            time.sleep(0.002)
    except RuntimeError as e:
        problems.append(str(e))


@pytest.mark.parametrize("options", [dict(), dict(mvcc=True),
                                     dict(group_commit_enabled=True, sync_mode=m.SyncMode.normal())],
                         ids=["plain", "mvcc", "group commit"])
def test_reported_counts_equal_the_graph(tmp_path, options, reported_counts):
    path = str(tmp_path / "counts.morvid")
    db = m.open_database(path, m.OpenOptions(**options))
    etype = db.get_or_create_etype("t")
    db.begin()
    hot = [db.create_node(None) for _ in range(HOT)]
    db.commit()
    writers = [Writer(seed, etype, hot) for seed in range(THREADS)]

    def check(when):
        model = (HOT + sum(len(w.nodes) for w in writers), sum(len(w.edges) for w in writers))
        assert reported_counts(db) == model, when

    # (a reader beside the writers, the step after the round): each step
    # after rounds that delete nodes of a snapshot, with and without reads.
    plan = [(False, "checkpoint"), (True, "vacuum"), (False, "checkpoint"), (False, "vacuum"),
            (True, "reopen"), (True, "nothing")]
    assert len(plan) == ROUNDS
    for round_, (reads, step) in enumerate(plan):
        problems, start, stop = [], threading.Event(), threading.Event()
        threads = [threading.Thread(target=w.run, args=(db, problems, start)) for w in writers]
        reader = None
        if reads:
            reader = threading.Thread(target=read_meanwhile,
                                      args=(db, hot, random.Random(round_), problems, stop))
            reader.start()
        for t in threads:
            t.start()
        start.set()
        for t in threads:
            t.join()
        stop.set()
        if reader:
            reader.join()
        assert problems == []
        check(f"round {round_}")
        if step == "checkpoint":
            db.checkpoint()
        elif step == "reopen":
            db.close()
            db = m.open_database(path, m.OpenOptions(**options))
        elif step == "vacuum":
            db.vacuum(shrink_wal=False)
        check(f"round {round_} after {step}")
    db.close()
