"""Checkpoint: the rate of a checkpoint against a sequential write of its bytes, per build.

Every build of the module given with --builds loads the same graph (N nodes
with a key and an int property, M edges of three types, through the batch
API) in a process of its own and checkpoints it twice: first with the whole
graph in the delta, then after a small transaction (1% of the nodes get a new
value, 1% more edges) over the snapshot. Each checkpoint's rate (the bytes
it added to the file over its time) is divided by the rate of a sequential
write of as many bytes to a new file in the same folder followed by fsync
(1 MiB writes, the better of two), timed in the same process right after it;
its memory is the growth of the resident high-water mark above the resident
size before it (the delta is resident before it), and that high-water mark
itself (peak): a process that keeps less freed memory resident between
checkpoints shows more growth for the same peak. The builds take turns for
--rounds rounds, so that drift in the machine's load hits all alike, and
every run is printed.

    python bench/checkpoint.py [--quick] [--scale S] [--builds base=DIR,branch=DIR] [--rounds 3] [--dir FOLDER]

A build is a folder holding the `_morvid` module (`build` by default).
Goals: ratio >= 0.3x, peak growth <= 128 MiB.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from procfs import MIB, reset_peak_rss, sequential_write, status_kib  # noqa: E402

RESULTS = os.path.join(HERE, "results")


def child(folder, scale, seed):
    """Loads, checkpoints twice; prints one JSON object per checkpoint."""
    import numpy as np
    import _morvid as morvid
    n, m = max(10_000, int(1_000_000 * scale)), max(40_000, int(4_000_000 * scale))
    rng = np.random.default_rng(seed)
    src = rng.integers(1, n + 1, size=m).tolist()
    dst = rng.integers(1, n + 1, size=m).tolist()
    ety = rng.integers(1, 4, size=m).tolist()
    path = os.path.join(folder, "ckpt.morvid")
    wal = max(4 << 20, ((n * 60 + m * 40) * 5 // 4 + 4095) // 4096 * 4096)
    options = morvid.OpenOptions(wal_size=wal, sync_mode=morvid.SyncMode.normal(), auto_checkpoint=False)
    db = morvid.open_database(path, options)
    key = db.get_or_create_propkey("rank")
    types = [db.get_or_create_etype(f"t{t}") for t in (1, 2, 3)]
    nodes = [(f"node{i}", [(key, morvid.PropValue.int(i))]) for i in range(1, n + 1)]
    db.batch_create_nodes(nodes)
    del nodes
    edges = [(s, types[t - 1], d) for s, t, d in zip(src, ety, dst)]
    db.begin_bulk()
    db.add_edges_batch(edges)
    db.commit()
    del edges, src, dst, ety
    out = []

    def timed_checkpoint(stage):
        size_before = os.path.getsize(path)
        reset_peak_rss()
        rss_before = status_kib("VmRSS")
        t0 = time.perf_counter()
        db.checkpoint()
        seconds = time.perf_counter() - t0
        peak = status_kib("VmHWM")
        written = os.path.getsize(path) - size_before
        if written <= 0:
            written = os.path.getsize(path)
        seq = min(sequential_write(os.path.join(folder, "seq.bin"), written) for _ in range(2))
        out.append({"stage": stage, "bytes": written, "seconds": seconds, "seq_seconds": seq,
                    "ratio": seq / seconds, "growth_mib": max(0, peak - rss_before) / 1024, "peak_mib": peak / 1024,
                    "rss_before_mib": rss_before / 1024})

    timed_checkpoint("first")
    few = max(1, n // 100)
    db.begin()
    for i in range(few):
        node = 1 + (i * 97) % n
        db.set_node_prop(node, key, morvid.PropValue.int(-node))
        db.add_edge(node, types[i % 3], 1 + (i * 31) % n)
    db.commit()
    timed_checkpoint("1% delta")
    db.close()
    os.remove(path)
    print(json.dumps(out))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], float(sys.argv[3]), int(sys.argv[4]))
        return
    p = argparse.ArgumentParser(description="checkpoint rate against a sequential write, per build")
    p.add_argument("--quick", action="store_true", help="a tenth of the data")
    p.add_argument("--scale", type=float, default=1.0, help="1.0 is 1M nodes and 4M edges")
    p.add_argument("--builds", default="branch=build", help="NAME=DIR,... (default branch=build)")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--dir", default=None)
    p.add_argument("--json", default=os.path.join(RESULTS, "checkpoint.json"))
    args = p.parse_args()
    scale = 0.1 if args.quick else args.scale
    builds = [tuple(b.split("=", 1)) for b in args.builds.split(",")]
    results = {name: [] for name, _ in builds}
    print(f"{'round':>5} {'build':8} {'stage':9} {'MiB':>7} {'ckpt s':>7} {'MB/s':>7} {'seq MB/s':>8} "
          f"{'ratio':>6} {'growth MiB':>10} {'rss before':>10} {'peak MiB':>8}", flush=True)
    for r in range(args.rounds):
        order = builds if r % 2 == 0 else builds[::-1]
        for name, build in order:
            with tempfile.TemporaryDirectory(prefix="morvid-ckpt-", dir=args.dir) as folder:
                env = dict(os.environ, PYTHONPATH=os.path.abspath(build))
                run = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", folder, str(scale),
                                      str(args.seed)], env=env, check=True, capture_output=True, text=True)
            for row in json.loads(run.stdout):
                results[name].append(dict(row, round=r))
                print(f"{r:>5} {name:8} {row['stage']:9} {row['bytes'] / MIB:7.1f} {row['seconds']:7.2f} "
                      f"{row['bytes'] / row['seconds'] / 1e6:7.1f} {row['bytes'] / row['seq_seconds'] / 1e6:8.1f} "
                      f"{row['ratio']:5.2f}x {row['growth_mib']:10.1f} {row['rss_before_mib']:10.1f} {row['peak_mib']:8.1f}", flush=True)
    os.makedirs(os.path.dirname(args.json), exist_ok=True)
    with open(args.json, "w") as f:
        json.dump({"builds": dict(builds), "scale": scale, "runs": results}, f, indent=1)


if __name__ == "__main__":
    main()
