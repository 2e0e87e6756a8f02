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
  snapshot     2M nodes and 4M edges in a snapshot (checkpoint_compression
               as by default), an empty log: the snapshot's checks
  snapshot-ids 5M nodes without edges in a snapshot: the most a check of
               the node ids against their map costs beside the checksum
  snapshot-ids-stored
               the same with checkpoint_compression off: ids and map stored
               as they are, read by the checksum pass
  killed-24M   the small-24M file as a process killed inside a background
               checkpoint leaves it (page 0 flagged, the log redirected, the
               last tenth of the records in the secondary area): the open
               moves the records back first. Each open gets a fresh copy
               (the open repairs the file). Its row also gives its time over
               small-24M's per build: the goal is at most 2x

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
import zlib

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
    "snapshot": (512 * MIB, "snapshot"),
    "snapshot-ids": (512 * MIB, "snapshot-ids"),
    "snapshot-ids-stored": (512 * MIB, "snapshot-ids-stored"),
    "killed-24M": (24 * MIB, "small+killed"),
}


def options(m, wal_size):
    return m.OpenOptions(sync_mode=m.SyncMode.off(), wal_size=wal_size, auto_checkpoint=False)


def child_build(path, wal_size, how, count):
    """Runs in a process of its own with one build's module."""
    import _morvid as m
    opts = options(m, wal_size)
    if how.endswith("stored"):
        opts.checkpoint_compression = m.CompressionOptions(enabled=False)
    db = m.open_database(path, opts)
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
    elif how.startswith("snapshot"):
        etype = db.get_or_create_etype("e")
        for start in range(0, count, 500_000):
            db.begin_bulk()
            ids = db.create_nodes_batch([None] * min(500_000, count - start))
            if how == "snapshot":
                first, n = ids[0], len(ids)
                db.add_edges_batch([(first + i % n, etype, first + (i * 7919 + 13) % n) for i in range(2 * n)])
            db.commit()
        db.checkpoint()
    db.close()


def child_time(path, wal_size, opens, expect):
    import _morvid as m
    times = []
    pristine = path + ".killed"
    for _ in range(opens):
        if os.path.exists(pristine):
            # On disk before the open, as a killed process's file would be:
            # the repair's sync must not pay for the copy.
            shutil.copyfile(pristine, path)
            with open(path, "rb+") as f:
                os.fsync(f.fileno())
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


def u64(page, at):
    return int.from_bytes(page[at:at + 8], "little")


def mark_killed_in_background_checkpoint(path):
    """Rewrites the closed file as a kill inside a background checkpoint
    leaves it: the records past nine tenths of the log move to the secondary
    area, whose head page 0 then names, with both flags set."""
    with open(path, "r+b") as f:
        page_size = int.from_bytes(f.read(20)[16:20], "little")
        f.seek(0)
        page = bytearray(f.read(page_size))
        log_at = u64(page, 64) * page_size
        wal_size = u64(page, 72) * page_size
        head = u64(page, 80)
        secondary_start = wal_size * 3 // 4
        f.seek(log_at)
        log = f.read(head)
        pos, cut = 0, 0
        while pos < head:  # the last record boundary below nine tenths
            if pos <= head * 9 // 10:
                cut = pos
            pos += (int.from_bytes(log[pos:pos + 4], "little") + 7) & ~7
        moved = log[cut:]
        if len(moved) > wal_size - secondary_start:
            sys.exit("open.py: the log's last tenth does not fit the secondary area")
        f.seek(log_at + secondary_start)
        f.write(moved)
        f.seek(log_at + cut)
        f.write(bytes(len(moved)))
        for at, value in ((80, secondary_start + len(moved)), (144, cut), (152, secondary_start + len(moved)),
                          (136, cut)):
            page[at:at + 8] = value.to_bytes(8, "little")
        page[160] = 1
        page[161] = 1
        page[176:180] = zlib.crc32(bytes(page[:176])).to_bytes(4, "little")
        page[page_size - 4:] = zlib.crc32(bytes(page[:page_size - 4])).to_bytes(4, "little")
        f.seek(0)
        f.write(page)
    shutil.copyfile(path, path + ".killed")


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
    nodes = {"snapshot": int(2_000_000 * scale), "snapshot-ids": int(5_000_000 * scale),
             "snapshot-ids-stored": int(5_000_000 * scale)}
    work = tempfile.mkdtemp(prefix="morvid-open-", dir=args.dir)
    results = {}
    try:
        for case in cases:
            wal_size, how = CASES[case]
            path = os.path.join(work, case + ".morvid")
            count = large if how == "large" else nodes.get(how, small)
            run_child(builds[0][1], "build", path, wal_size, how.replace("+killed", ""), count)
            if how.endswith("killed"):
                mark_killed_in_background_checkpoint(path)
            expect = {"small": small, "small+checkpoint": small, "small+killed": small, "large": large // 10,
                      "empty": 0, **nodes}[how]
            results[case] = {name: [] for name, _ in builds}
            for r in range(args.rounds):
                order = builds if r % 2 == 0 else builds[::-1]
                for name, build in order:
                    times = json.loads(run_child(build, "time", path, wal_size, args.opens, expect))
                    results[case][name].append(min(times) * 1000)
            os.remove(path)
            if os.path.exists(path + ".killed"):
                os.remove(path + ".killed")
            row = "  ".join(f"{name} " + " / ".join(f"{t:.1f}" for t in results[case][name]) for name, _ in builds)
            line = f"{case:11} ms (best of {args.opens} per round)  {row}"
            if len(builds) == 2:
                a, b = (results[case][n] for n, _ in builds)
                line += "  ratio " + " / ".join(f"{x / y:.2f}x" for x, y in zip(a, b))
            if how.endswith("killed") and "small-24M" in results:
                line += "  over small-24M " + "  ".join(
                    f"{name} " + " / ".join(f"{x / y:.2f}x" for x, y in zip(results[case][name], results["small-24M"][name]))
                    for name, _ in builds)
            print(line, flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.dirname(args.json), exist_ok=True)
    with open(args.json, "w") as f:
        json.dump({"builds": dict(builds), "rounds": args.rounds, "opens": args.opens, "scale": scale,
                   "ms": results}, f, indent=1)


if __name__ == "__main__":
    main()
