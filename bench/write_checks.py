"""The cost of the existence checks of single writes and vector reads.

A write that sets something on a node first makes sure the node exists; a
vector read first makes sure its node does. Each row times a checked call
against a call of the same shape that checks nothing, in the same run, over
20,000 checkpointed nodes (each with a vector of 8 components), as a tight
loop over random ids, best of several passes:

- `set_node_prop` against `delete_node_prop`, both in one open transaction
  (goal 0.75x);
- `add_node_label` against `remove_node_label`, the same way;
- `has_node_vector` against `node_exists` (goal 0.75x);
- `get_node_vector` against `node_exists` (goal 0.55x).

    python bench/write_checks.py [--quick] [--scale S]
"""
import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bl  # noqa: E402
from benchlib import morvid  # noqa: E402

PASSES = 7
NODES = 20_000
DIM = 8


def loop1(f, ids):
    for i in ids:
        f(i)


def loop2(f, ids, a):
    for i in ids:
        f(i, a)


def loop3(f, ids, a, b):
    for i in ids:
        f(i, a, b)


def best_seconds(db, in_tx, fn, *a):
    best = float("inf")
    for _ in range(PASSES):
        if in_tx:
            db.begin()
        t0 = time.perf_counter()
        fn(*a)
        best = min(best, time.perf_counter() - t0)
        if in_tx:
            db.rollback()
            db.checkpoint()  # the log room the pass took
    return best


def main():
    args = bl.arguments(__doc__.split("\n")[0], "calls per pass factor: 1.0 is 200k")
    calls = max(10_000, int(200_000 * args.scale * (0.1 if args.quick else 1)))
    random.seed(args.seed)
    with bl.Workdir(args.dir) as work:
        # The log holds one write pass (a record of about 60 bytes a call).
        db = morvid.open_database(work.file("checks"), morvid.OpenOptions(
            wal_size=bl.wal_size_for(calls * 150), auto_checkpoint=False, sync_mode=morvid.SyncMode.normal()))
        db.begin()
        key = db.get_or_create_propkey("age")
        vkey = db.get_or_create_propkey("embedding")
        label = db.get_or_create_label("L")
        ids = db.create_nodes_batch([None] * NODES)
        for n in ids:
            db.set_node_prop(n, key, morvid.PropValue.int(n))
            db.set_node_vector(n, vkey, [random.random() for _ in range(DIM)])
        db.commit()
        db.checkpoint()
        picks = [random.choice(ids) for _ in range(calls)]
        value = morvid.PropValue.int(7)

        report = bl.Report("write_checks", args, {"calls_per_pass": calls, "passes": PASSES, "nodes": NODES,
                                                  "dimensions": DIM})
        cases = [
            ("set_node_prop(id, key, value)", True, (loop3, db.set_node_prop, picks, key, value),
             "delete_node_prop(id, key)", (loop2, db.delete_node_prop, picks, key), 0.75),
            ("add_node_label(id, label)", True, (loop2, db.add_node_label, picks, label),
             "remove_node_label(id, label)", (loop2, db.remove_node_label, picks, label), None),
            ("has_node_vector(id, key)", False, (loop2, db.has_node_vector, picks, vkey),
             "node_exists(id)", (loop1, db.node_exists, picks), 0.75),
            ("get_node_vector(id, key)", False, (loop2, db.get_node_vector, picks, vkey),
             "node_exists(id)", (loop1, db.node_exists, picks), 0.55),
        ]
        for label_, in_tx, mine, name, theirs, goal in cases:
            report.progress(label_)
            t_mine = best_seconds(db, in_tx, mine[0], *mine[1:])
            t_theirs = best_seconds(db, in_tx, theirs[0], *theirs[1:])
            report.row(label_, "calls/s", calls / t_mine, name, calls / t_theirs,
                       goal=bl.Goal(f">= {goal}x", min_ratio=goal) if goal else None)
        db.close()
    report.finish()


if __name__ == "__main__":
    main()
