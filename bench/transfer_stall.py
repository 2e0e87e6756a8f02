"""Imports, exports, backups and the integrity check beside a ticking thread, per build.

Every build of the module given with --builds builds the same graph (N nodes
with a key and two properties, 5 N edges of three types, checkpointed) in a
process of its own, starts a thread that ticks every 5 ms (it needs the
interpreter lock for each tick), and runs, in turn: export_to_json,
export_to_jsonl, import_from_json of that export into a new database (its
batches folded into one snapshot) and into a new MVCC database (its batches
committed one by one), check(), create_backup (checkpointing the log a
commit of N / 10 nodes left), create_offline_backup of that backup, restore_backup, and 2,000
backup_info calls in a row. For each it prints the time, the ticks made
during it, the ticks its length allows (time / 5 ms), and their ratio (1.0:
the other thread ran as if the call were not there; 0: it stalled for the
whole call). The builds take turns for --rounds rounds, so that drift in the
machine's load hits all alike, and every run is printed.

    python bench/transfer_stall.py [--quick] [--scale S] [--builds base=DIR,branch=DIR] [--rounds 3] [--dir FOLDER]

A build is a folder holding the `_morvid` module (`build` by default).
Goal: the ratio is at least a third for every call.
"""
import json
import os
import time

from build_turns import scaled_runs
from ticker import Ticker

TICK_S = 0.005


def child(folder, scale):
    """Builds the graph, runs the calls beside a ticking thread; prints one
    JSON object per call."""
    import _morvid as morvid
    n = max(1_000, int(100_000 * scale))
    path = os.path.join(folder, "stall.morvid")
    db = morvid.open_database(path, morvid.OpenOptions(wal_size=64 << 20))
    name, rank = db.get_or_create_propkey("name"), db.get_or_create_propkey("rank")
    types = [db.get_or_create_etype(t) for t in ("knows", "likes", "follows")]
    ids = db.batch_create_nodes([(f"node{i}", [(name, morvid.PropValue.string(f"person {i}")),
                                               (rank, morvid.PropValue.int(i % 97))]) for i in range(n)])
    edges = [(ids[i], types[k % 3], ids[(i * 7919 + k * 104729 + 1) % n]) for i in range(n) for k in range(5)]
    for start in range(0, len(edges), 100_000):
        db.begin()
        db.add_edges_batch(edges[start:start + 100_000])
        db.commit()
    del edges
    db.checkpoint()
    def fresh(name, **options):
        return morvid.open_database(os.path.join(folder, name), morvid.OpenOptions(**options))

    def commit_some():
        db.begin()
        db.create_nodes_batch([f"more{i}" for i in range(n // 10)])
        db.commit()

    document = os.path.join(folder, "graph.json")
    backup = os.path.join(folder, "backup.morvid")
    calls = [
        ("export_to_json", None, lambda: db.export_to_json(document)),
        ("export_to_jsonl", None, lambda: db.export_to_jsonl(os.path.join(folder, "graph.jsonl"))),
        ("import (folded)", None, lambda: fresh("folded.morvid").import_from_json(document)),
        ("import (mvcc)", None, lambda: fresh("mvcc.morvid", mvcc=True).import_from_json(document)),
        ("check", None, db.check),
        ("create_backup", commit_some, lambda: morvid.create_backup(db, backup)),
        # The database itself is open for writing: the backup just made,
        # which no one holds open, is the offline copy's source.
        ("offline_backup", None, lambda: morvid.create_offline_backup(backup, os.path.join(folder, "copy.morvid"))),
        ("restore_backup", None, lambda: morvid.restore_backup(backup, os.path.join(folder, "restored"))),
        ("backup_info x2000", None, lambda: [morvid.backup_info(backup) for _ in range(2000)]),
    ]
    out = []
    with Ticker(TICK_S) as ticker:
        for label, prepare, call in calls:
            if prepare:
                prepare()
            time.sleep(0.2)
            t0 = time.perf_counter()
            call()
            t1 = time.perf_counter()
            time.sleep(0.05)
            made = len(ticker.inside(t0, t1))
            allowed = (t1 - t0) / TICK_S
            out.append({"call": label, "seconds": t1 - t0, "ticks": made, "allowed": allowed,
                        "ratio": made / allowed if allowed else 0.0})
    db.close()
    print(json.dumps(out))


def main():
    runs = scaled_runs(__file__, "transfer calls beside a ticking thread, per build",
                       "1.0 is 100,000 nodes and 500,000 edges", child, "morvid-stall-")
    header = False
    for r, name, rows in runs:
        if not header:
            print(f"{'round':>5} {'build':8} {'call':18} {'call s':>7} {'ticks':>6} {'allowed':>8} {'ratio':>6}", 
                  flush=True)
            header = True
        for row in rows:
            print(f"{r:>5} {name:8} {row['call']:18} {row['seconds']:7.2f} {row['ticks']:6d} "
                  f"{row['allowed']:8.0f} {row['ratio']:6.2f}", flush=True)


if __name__ == "__main__":
    main()
