"""Maintenance beside a ticking thread: how long other Python threads stall, per build.

Every build of the module given with --builds loads the same graph (N nodes
with a key, N edges, through the batch API, left in the log) in a process of
its own, starts a thread that ticks every 5 ms (it needs the interpreter
lock for each tick), and runs, in turn, checkpoint() (the whole graph in the
delta), optimize(), and vacuum(min_wal_size=4 MiB) (the log shrinks and the
snapshot moves after it). For each call it prints the call's time, the
longest gap between two ticks during it, and that gap over the call's time
(1.0: the other thread stalled for the whole call). The builds take turns
for --rounds rounds, so that drift in the machine's load hits all alike, and
every run is printed.

    python bench/maintenance_stall.py [--quick] [--scale S] [--builds base=DIR,branch=DIR] [--rounds 3] [--dir FOLDER]

A build is a folder holding the `_morvid` module (`build` by default).
Goal: the longest gap stays near the tick period, not the call's length.
"""
import json
import os
import time

from build_turns import scaled_runs
from ticker import Ticker

TICK_S = 0.005


def child(folder, scale):
    """Loads, runs the three calls beside a ticking thread; prints one JSON
    object per call."""
    import _morvid as morvid
    n = max(10_000, int(1_000_000 * scale))
    path = os.path.join(folder, "stall.morvid")
    options = morvid.OpenOptions(wal_size=(n * 100 + 4095) // 4096 * 4096 + (4 << 20),
                                 sync_mode=morvid.SyncMode.normal(), auto_checkpoint=False)
    db = morvid.open_database(path, options)
    db.begin_bulk()
    ids = db.create_nodes_batch([f"node{i}" for i in range(n)])
    db.add_edges_batch([(ids[i], 1, ids[(i * 7919 + 1) % n]) for i in range(n)])
    db.commit()
    del ids
    out = []
    with Ticker(TICK_S) as ticker:
        for name, call in [("checkpoint", db.checkpoint), ("optimize", db.optimize),
                           ("vacuum", lambda: db.vacuum(min_wal_size=4 << 20))]:
            time.sleep(0.2)
            t0 = time.perf_counter()
            call()
            t1 = time.perf_counter()
            time.sleep(0.05)
            gap = ticker.longest_gap(t0, t1)
            out.append({"call": name, "seconds": t1 - t0, "longest_gap": gap,
                        "stalled": min(1.0, gap / (t1 - t0))})
    db.close()
    print(json.dumps(out))


def main():
    runs = scaled_runs(__file__, "maintenance calls beside a ticking thread, per build",
                       "1.0 is 1M nodes and 1M edges", child, "morvid-stall-")
    header = False
    for r, name, rows in runs:
        if not header:
            print(f"{'round':>5} {'build':8} {'call':10} {'call s':>7} {'longest gap ms':>14} {'gap / call':>10}", 
                  flush=True)
            header = True
        for row in rows:
            print(f"{r:>5} {name:8} {row['call']:10} {row['seconds']:7.2f} {row['longest_gap'] * 1000:14.1f} "
                  f"{row['stalled']:10.2f}", flush=True)


if __name__ == "__main__":
    main()
