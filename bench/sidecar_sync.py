"""Sidecar names on stable storage: what forcing the sidecar folder after each
manifest rename and each new segment costs a primary at sync full, per build.

Every build given with --builds runs the cases below in a process of its
own, the builds taking turns for --rounds rounds, so that drift in the
disk's speed hits all alike; a build's figure is the median of its rounds.
The ratio is branch / base for rates (above 1: the branch is faster) and
base / branch for milliseconds.

  commits, 64 MiB segments    one-node commits on a primary: no rotation
  commits, 8 KiB segments     the same, the log moving to a new segment
                              (a new file and a manifest rename) about every
                              60 commits
  checkpoint after 50 commits a checkpoint (the frames synced and the
                              manifest rewritten), in milliseconds
  promotion                   primary_promote_to_next_epoch(), in milliseconds

    python bench/sidecar_sync.py [--builds base=DIR,branch=DIR] [--rounds 5] [--commits 2000] [--dir FOLDER]

A build is a folder holding the `_morvid` module (`build` by default).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROWS = [
    ("commits, 64 MiB segments", "commits/s"),
    ("commits, 8 KiB segments", "commits/s"),
    ("checkpoint after 50 commits", "ms"),
    ("promotion", "ms"),
]


def child(folder, commits):
    """Runs every case with one build; prints {row: figure}."""
    import _morvid as m

    def primary(name, segment):
        return m.open_database(os.path.join(folder, name + ".morvid"), m.OpenOptions(
            replication_role="primary", sync_mode=m.SyncMode.full(), auto_checkpoint=False, wal_size=64 << 20,
            replication_segment_max_bytes=segment))

    def commit(db):
        db.begin()
        db.create_node()
        db.commit()

    out = {}
    for row, segment in (("commits, 64 MiB segments", 64 << 20), ("commits, 8 KiB segments", 8192)):
        db = primary(row.split()[1], segment)
        t0 = time.perf_counter()
        for _ in range(commits):
            commit(db)
        out[row] = commits / (time.perf_counter() - t0)
        db.close()

    db = primary("maintenance", 64 << 20)
    checkpoints, promotions = [], []
    for _ in range(10):
        for _ in range(50):
            commit(db)
        t0 = time.perf_counter()
        db.checkpoint()
        checkpoints.append((time.perf_counter() - t0) * 1000)
        t0 = time.perf_counter()
        db.primary_promote_to_next_epoch()
        promotions.append((time.perf_counter() - t0) * 1000)
    db.close()
    out["checkpoint after 50 commits"] = statistics.median(checkpoints)
    out["promotion"] = statistics.median(promotions)
    print(json.dumps(out))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]))
        return
    p = argparse.ArgumentParser(description="the cost of syncing the sidecar folder, per build")
    p.add_argument("--builds", default="branch=build", help="NAME=DIR,... (default branch=build)")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--commits", type=int, default=2000)
    p.add_argument("--dir", default=None)
    args = p.parse_args()
    builds = [tuple(b.split("=", 1)) for b in args.builds.split(",")]
    runs = {name: [] for name, _ in builds}
    for r in range(args.rounds):
        order = builds if r % 2 == 0 else builds[::-1]
        for name, build in order:
            with tempfile.TemporaryDirectory(prefix="morvid-sidecar-sync-", dir=args.dir) as folder:
                env = dict(os.environ, PYTHONPATH=os.path.abspath(build))
                run = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", folder, str(args.commits)],
                                     env=env, check=True, capture_output=True, text=True)
            figures = json.loads(run.stdout)
            runs[name].append(figures)
            print(f"round {r} {name}: " + ", ".join(f"{row} {figures[row]:.4g}" for row, _ in ROWS), flush=True)
    names = [name for name, _ in builds]
    print()
    print(f"{'row':30} {'unit':10} " + " ".join(f"{n:>12}" for n in names) +
          (f" {'ratio':>7}" if len(names) == 2 else ""))
    for row, unit in ROWS:
        medians = [statistics.median(run[row] for run in runs[n]) for n in names]
        line = f"{row:30} {unit:10} " + " ".join(f"{v:12.4g}" for v in medians)
        if len(names) == 2:
            ratio = medians[0] / medians[1] if unit == "ms" else medians[1] / medians[0]
            line += f" {ratio:7.2f}x"
        print(line)


if __name__ == "__main__":
    main()
