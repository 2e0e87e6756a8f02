"""Open time: how long opening a database takes for what its log holds.

Each case builds one file, then every build of the module given with
--builds opens it again and again in a process of its own (the best of
--opens opens, each followed by a close that writes nothing), the builds
taking turns for --rounds rounds, so that drift in the machine's load hits
all alike. The cases:

  small-24M    40k commits of one node, one property and one edge each
               (sync off, `wal_size` 24 MiB): replay of many small commits
  small-256M   the same log in a 256 MiB log region: what the region's
               size adds
  large        one transaction of 100k nodes and 1M edges (`wal_size` 128 MiB)
  empty-new    a new file with a 256 MiB log region that holds nothing
  empty-ckpt   the small-256M file after a checkpoint: an empty log over a
               region full of the older log's records

The ratio is base time / branch time (above 1: the branch opens faster).

    python bench/open.py [--quick] [--builds base=DIR,branch=DIR] [--rounds 3] [--opens 5]
           [--cases small-24M,...] [--dir FOLDER]

A build is a folder holding the `_morvid` module (`build` by default).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "results")
MIB = 1 << 20

CASES = {
    # name: (wal_size, what builds it)
    "small-24M": (24 * MIB, "small"),
    "small-256M": (256 * MIB, "small"),
    "large": (128 * MIB, "large"),
    "empty-new": (256 * MIB, "empty"),
    "empty-ckpt": (256 * MIB, "small+checkpoint"),
}


def options(m, wal_size):
    return m.OpenOptions(sync_mode=m.SyncMode.off(), wal_size=wal_size, auto_checkpoint=False)


def child_build(path, wal_size, how, count):
    """Runs in a process of its own with one build's module."""
    import _morvid as m
    db = m.open_database(path, options(m, wal_size))
    if how.startswith("small"):
        etype = db.get_or_create_etype("next")
        key = db.get_or_create_propkey("n")
        prev = None
        for i in range(count):
            db.begin()
            node = db.create_node()
            db.set_node_prop(node, key, m.PropValue.int(i))
            db.add_edge(node, etype, prev if prev is not None else node)
            db.commit()
            prev = node
        if how.endswith("checkpoint"):
            db.checkpoint()
    elif how == "large":
        etype = db.get_or_create_etype("e")
        nodes = count // 10
        db.begin()
        ids = db.create_nodes_batch([None] * nodes)
        first = ids[0]
        db.add_edges_batch([(first + i % nodes, etype, first + (i * 7919 + 13) % nodes) for i in range(count)])
        db.commit()
    db.close()


def child_time(path, wal_size, opens, expect):
    import _morvid as m
    times = []
    for _ in range(opens):
        t0 = time.perf_counter()
        db = m.open_database(path, options(m, wal_size))
        t1 = time.perf_counter()
        if expect is not None:
            got = db.count_nodes()
            if got != expect:
                sys.exit(f"open.py: {path} holds {got} nodes after open, expected {expect}")
        db.close()
        times.append(t1 - t0)
    print(json.dumps(times))


def run_child(build, *args):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(build))
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", *map(str, args)],
                         env=env, check=True, capture_output=True, text=True)
    return out.stdout


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        what, path, wal_size, how_or_opens, n = sys.argv[2:7]
        if what == "build":
            child_build(path, int(wal_size), how_or_opens, int(n))
        else:
            child_time(path, int(wal_size), int(how_or_opens), None if n == "-" else int(n))
        return
    p = argparse.ArgumentParser(description="open time against what the log holds")
    p.add_argument("--quick", action="store_true", help="a tenth of the commits and edges")
    p.add_argument("--builds", default="branch=build", help="NAME=DIR,... (default branch=build)")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--opens", type=int, default=5, help="opens per process; the best counts")
    p.add_argument("--cases", default=",".join(CASES))
    p.add_argument("--dir", default=None)
    p.add_argument("--json", default=os.path.join(RESULTS, "open.json"))
    args = p.parse_args()
    builds = [tuple(b.split("=", 1)) for b in args.builds.split(",")]
    cases = [c for c in args.cases.split(",") if c]
    scale = 0.1 if args.quick else 1.0
    small, large = int(40_000 * scale), int(1_000_000 * scale)
    work = tempfile.mkdtemp(prefix="morvid-open-", dir=args.dir)
    results = {}
    try:
        for case in cases:
            wal_size, how = CASES[case]
            path = os.path.join(work, case + ".morvid")
            count = large if how == "large" else small
            run_child(builds[0][1], "build", path, wal_size, how, count)
            expect = {"small": small, "small+checkpoint": small, "large": large // 10, "empty": 0}[how]
            results[case] = {name: [] for name, _ in builds}
            for r in range(args.rounds):
                order = builds if r % 2 == 0 else builds[::-1]
                for name, build in order:
                    times = json.loads(run_child(build, "time", path, wal_size, args.opens, expect))
                    results[case][name].append(min(times) * 1000)
            os.remove(path)
            row = "  ".join(f"{name} " + " / ".join(f"{t:.1f}" for t in results[case][name]) for name, _ in builds)
            line = f"{case:11} ms (best of {args.opens} per round)  {row}"
            if len(builds) == 2:
                a, b = (results[case][n] for n, _ in builds)
                line += "  ratio " + " / ".join(f"{x / y:.2f}x" for x, y in zip(a, b))
            print(line, flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.dirname(args.json), exist_ok=True)
    with open(args.json, "w") as f:
        json.dump({"builds": dict(builds), "rounds": args.rounds, "opens": args.opens, "scale": scale,
                   "ms": results}, f, indent=1)


if __name__ == "__main__":
    main()
