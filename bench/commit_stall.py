"""Commits that run automatic checkpoints beside a ticking thread: how many
of its ticks the other Python thread makes, per build.

Every build of the module given with --builds loads the same graph (N nodes
with a key and 5N edges, through the batch API) in a process of its own,
checkpoints it and shrinks the log to 1 MiB, then commits small
transactions (50 nodes with a 200-byte property each) with automatic
checkpoints on until 60 commits have run one, while a thread ticks every
5 ms (it needs the interpreter lock for each tick). For the commits that
ran a checkpoint it prints their count and time, the ticks made during them
over the ticks a free thread would have made (1.0: the ticker went on as if
nothing ran; 0.0: it stood still), and the longest gap between two ticks.
The builds take turns for --rounds rounds, so that drift in the machine's
load hits all alike, and every run is printed.

    python bench/commit_stall.py [--quick] [--scale S] [--builds base=DIR,branch=DIR] [--rounds 3] [--dir FOLDER]

A build is a folder holding the `_morvid` module (`build` by default).
Goal: the ticker makes at least a third of its ticks during those commits.
"""
import json
import os
import time

from build_turns import scaled_runs
from ticker import Ticker

TICK_S = 0.005
CHECKPOINTS = 60


def child(folder, scale):
    """Loads, then commits beside a ticking thread; prints one JSON object."""
    import _morvid as morvid
    n = max(5_000, int(200_000 * scale))
    path = os.path.join(folder, "stall.morvid")
    db = morvid.open_database(path, morvid.OpenOptions(wal_size=(n * 150 + 4095) // 4096 * 4096 + (8 << 20),
                                                       sync_mode=morvid.SyncMode.normal(), auto_checkpoint=False))
    db.begin_bulk()
    ids = db.create_nodes_batch([f"node{i}" for i in range(n)])
    db.add_edges_batch([(ids[i], 1 + j, ids[(i * 7919 + 1 + j * 104729) % n]) for j in range(5) for i in range(n)])
    db.commit()
    del ids
    db.checkpoint()
    db.vacuum(shrink_wal=True, min_wal_size=1 << 20)
    db.close()
    db = morvid.open_database(path, morvid.OpenOptions(sync_mode=morvid.SyncMode.normal()))
    key = db.get_or_create_propkey("text")
    text = morvid.PropValue.string("x" * 200)

    spans, commits = [], 0
    with Ticker(TICK_S) as ticker:
        while len(spans) < CHECKPOINTS:
            db.begin()
            for _ in range(50):
                db.set_node_prop(db.create_node(), key, text)
            t0 = time.perf_counter()
            db.commit()
            t1 = time.perf_counter()
            commits += 1
            # Each commit logs some 15 KB: only a checkpoint leaves the log empty.
            if not db.should_checkpoint(0.001):
                spans.append((t0, t1))
        time.sleep(0.05)
    db.close()
    seconds = sum(t1 - t0 for t0, t1 in spans)
    made = sum(len(ticker.inside(t0, t1)) for t0, t1 in spans)
    gap = max(ticker.longest_gap(t0, t1) for t0, t1 in spans)
    print(json.dumps({"commits": commits, "checkpoints": len(spans), "seconds": seconds,
                      "longest_ms": max(t1 - t0 for t0, t1 in spans) * 1000,
                      "ticks": made / (seconds / TICK_S), "longest_gap": gap}))


def main():
    runs = scaled_runs(__file__, "commits running automatic checkpoints beside a ticking thread, per build",
                       "1.0 is 200,000 nodes and 1,000,000 edges", child, "morvid-commit-stall-")
    header = False
    for r, name, row in runs:
        if not header:
            print(f"{'round':>5} {'build':8} {'commits':>7} {'checkpoints':>11} {'their s':>7} {'longest ms':>10} "
                  f"{'ticks made':>10} {'longest gap ms':>14}", flush=True)
            header = True
        print(f"{r:>5} {name:8} {row['commits']:7} {row['checkpoints']:11} {row['seconds']:7.2f} "
              f"{row['longest_ms']:10.1f} {row['ticks']:10.2f} {row['longest_gap'] * 1000:14.1f}", flush=True)


if __name__ == "__main__":
    main()
