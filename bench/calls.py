"""The cost of a call into the module: a trivial method against plain Python.

`node_exists` (one integer argument, a bool back) against a plain Python
function doing the same dict test, the dict test written inline, and a
bound C method of a dict (`dict.__contains__`, the interpreter's own floor
for a call into C). Also the no-argument `has_transaction` and the typed
read `get_node_prop_int` against their plain Python counterparts. Each is
timed as a tight loop over the same ids, best of several passes; the table
gives calls per second, the figures also nanoseconds per call with the cost
of the bare loop subtracted.

    python bench/calls.py [--quick] [--scale S]
"""
import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bl  # noqa: E402
from benchlib import morvid  # noqa: E402

PASSES = 7
NODES = 1000


def loop_call(f, ids):
    for i in ids:
        f(i)


def loop_call2(f, ids, k):
    for i in ids:
        f(i, k)


def loop_call0(f, ids):
    for _ in ids:
        f()


def loop_in(d, ids):
    for i in ids:
        i in d  # noqa: B015 - the lookup is the work


def loop_empty(ids):
    for _ in ids:
        pass


def best_seconds(fn, *a):
    best = float("inf")
    for _ in range(PASSES):
        t0 = time.perf_counter()
        fn(*a)
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    args = bl.arguments(__doc__.split("\n")[0], "calls per pass factor: 1.0 is 1M")
    calls = max(10_000, int(1_000_000 * args.scale))
    random.seed(args.seed)
    with bl.Workdir(args.dir) as work:
        db = morvid.open_database(work.file("calls"))
        db.begin()
        key = db.get_or_create_propkey("age")
        for i in range(NODES):
            node = db.create_node(f"n{i}")
            db.set_node_prop(node, key, morvid.PropValue.int(i))
        db.commit()
        if hasattr(db, "checkpoint"):
            db.checkpoint()
        ids = [random.randint(1, NODES) for _ in range(calls)]
        nodes = {i: {"age": i - 1} for i in range(1, NODES + 1)}

        def exists(i):
            return i in nodes

        def prop_int(i, k):
            return nodes[i][k]

        def in_transaction():
            return False

        report = bl.Report("calls", args, {"calls_per_pass": calls, "passes": PASSES, "nodes": NODES})
        empty = best_seconds(loop_empty, ids)
        cases = [
            ("node_exists(id)", (loop_call, db.node_exists, ids), [
                ("Python function", (loop_call, exists, ids)),
                ("dict lookup inline", (loop_in, nodes, ids)),
                ("dict.__contains__ (C method)", (loop_call, nodes.__contains__, ids))]),
            ("has_transaction()", (loop_call0, db.has_transaction, ids), [
                ("Python function", (loop_call0, in_transaction, ids))]),
            ("get_node_prop_int(id, key)", (loop_call2, db.get_node_prop_int, ids, key), [
                ("Python function", (loop_call2, prop_int, ids, "age"))]),
        ]
        for label, mine, baselines in cases:
            report.progress(label)
            t_mine = best_seconds(mine[0], *mine[1:])
            for name, theirs in baselines:
                t_theirs = best_seconds(theirs[0], *theirs[1:])
                report.row(label, "calls/s", calls / t_mine, name, calls / t_theirs,
                           extra={"morvid_ns": (t_mine - empty) / calls * 1e9,
                                  "baseline_ns": (t_theirs - empty) / calls * 1e9})
                report.note(f"{label}: {(t_mine - empty) / calls * 1e9:.0f} ns against {name} "
                            f"{(t_theirs - empty) / calls * 1e9:.0f} ns (bare loop subtracted)")
        report.params["bare_loop_ns"] = empty / calls * 1e9
        db.close()
    report.finish()


if __name__ == "__main__":
    main()
