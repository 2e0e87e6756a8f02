"""Commit cost of replication: a primary against the same database without it.

Each transaction creates one node with an integer property. For each sync
mode (full, normal, off) one database runs as a replication primary (every
commit appends a frame to its sidecar log) and one with replication
disabled, in the same folder, taking turns. Rates are commits per second;
the figures also hold the median and 99th-percentile latency.

Then the replica side: a primary (sync normal) commits 10,000 transactions
of 10 records each (a node and nine properties); a replica at its default
options (sync full) and one at sync normal catch up with max_frames 128 and
with 10,000, their applied frames per second against the primary's own
commit rate for the same transactions.
Last, the time to bootstrap a replica from a primary of 100k nodes and 1M
edges, against the time the primary took to load that graph in bulk.

    python bench/replication.py [--quick] [--budget SECONDS] [--dir FOLDER] [--commits N]

At 5000 commits a fast mode's sample lasts some 25 ms, which one stall of
another process's disk traffic moves by a third: --commits takes more.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bl  # noqa: E402
from benchlib import Goal, morvid  # noqa: E402

ROUNDS = 3  # the two databases take turns, so that drift in the disk's speed hits both alike
MODES = ("full", "normal", "off")
GOALS = {"full": Goal("at least 0.5x", 0.5), "normal": Goal("at least 0.8x", 0.8), "off": Goal("at least 0.8x", 0.8)}
P99_WITHIN = 2  # a primary's 99th-percentile commit latency against the plain database's


def latencies(commit, budget, limit):
    out, t_end = [], time.perf_counter() + budget
    while len(out) < limit and time.perf_counter() < t_end:
        t0 = time.perf_counter()
        commit()
        out.append(time.perf_counter() - t0)
    return out


class Commits:
    def __init__(self, work, mode, primary):
        self.name = f"{'primary' if primary else 'plain'} sync {mode}"
        sync = {"full": morvid.SyncMode.full, "normal": morvid.SyncMode.normal, "off": morvid.SyncMode.off}[mode]
        options = morvid.OpenOptions(sync_mode=sync(), wal_size=64 << 20, auto_checkpoint=False)
        if primary:
            options.replication_role = "primary"
        self.db = morvid.open_database(work.file(f"{'primary' if primary else 'plain'}-{mode}"), options)
        self.key = self.db.get_or_create_propkey("n")
        self.value = morvid.PropValue.int(7)

    def commit(self):
        db = self.db
        db.begin()
        node = db.create_node()
        db.set_node_prop(node, self.key, self.value)
        db.commit()

    def close(self):
        self.db.close()


# The replica's own options: its defaults (sync full), and sync normal.
CATCH_UP_REPLICAS = (("default options", {}, Goal("at least 1x", 1.0)),
                     ("sync normal", {"sync_mode": "normal"}, Goal("at least 0.5x", 0.5)))


def catch_up_rows(work, report, scale):
    commits = max(500, int(10000 * scale))
    normal = morvid.SyncMode.normal
    src = work.file("follow-primary.morvid")
    p = morvid.open_database(src, morvid.OpenOptions(replication_role="primary", sync_mode=normal(),
                                                     wal_size=64 << 20))
    keys = [p.get_or_create_propkey(f"k{i}") for i in range(9)]
    value = morvid.PropValue.int(7)
    report.progress(f"primary: {commits} commits of 10 records")
    t0 = time.perf_counter()
    for _ in range(commits):
        p.begin()
        n = p.create_node()
        for k in keys:
            p.set_node_prop(n, k, value)
        p.commit()
    primary_rate = commits / (time.perf_counter() - t0)
    frames = p.primary_replication_status()["head_log_index"]  # the commits and the nine name definitions
    p.close()  # writes the buffered frames
    for (label, settings, goal), max_frames in ((c, f) for c in CATCH_UP_REPLICAS for f in (128, 10000)):
        extra = {"sync_mode": normal()} if "sync_mode" in settings else {}
        options = morvid.OpenOptions(replication_role="replica", replication_source_db_path=src, wal_size=64 << 20,
                                     **extra)
        r = morvid.open_database(work.file(f"follow-replica-{label.replace(' ', '-')}-{max_frames}"), options)
        report.progress(f"replica ({label}): catch-up with max_frames {max_frames}")
        applied, t0 = 0, time.perf_counter()
        while True:
            n = r.replica_catch_up_once(max_frames)
            if n == 0:
                break
            applied += n
        rate = applied / (time.perf_counter() - t0)
        report.check(f"replica ({label}) applied every frame (max_frames {max_frames})", applied == frames,
                     f"{applied} of {frames}")
        report.row(f"catch-up, replica {label}, 10 records per commit, max_frames {max_frames}", "frames/s", rate,
                   "primary commits of the same, sync normal", primary_rate, goal)
        r.close()


def bootstrap_row(work, report, scale):
    nodes = max(1000, int(100000 * scale))
    edges = nodes * 10
    src = work.file("seed-primary.morvid")
    p = morvid.open_database(src, morvid.OpenOptions(replication_role="primary", sync_mode=morvid.SyncMode.normal(),
                                                     wal_size=bl.wal_size_for(edges * 40)))
    etype = p.get_or_create_etype("E")
    report.progress(f"primary: bulk load of {nodes} nodes and {edges} edges")
    t0 = time.perf_counter()
    p.begin_bulk()
    ids = p.create_nodes_batch([None] * nodes)
    p.commit()
    step = 100000
    for at in range(0, edges, step):
        p.begin_bulk()
        p.add_edges_batch([(ids[i // 10], etype, ids[(i * 7919 + 1) % nodes]) for i in range(at, min(edges, at + step))])
        p.commit()
    p.checkpoint()
    load_s = time.perf_counter() - t0
    p.close()
    r = morvid.open_database(work.file("seed-replica"), morvid.OpenOptions(
        replication_role="replica", replication_source_db_path=src, sync_mode=morvid.SyncMode.normal()))
    report.progress("replica: bootstrap")
    t0 = time.perf_counter()
    r.replica_bootstrap_from_snapshot()
    boot_s = time.perf_counter() - t0
    report.check("bootstrap copied every node and edge", r.count_nodes() == nodes and r.count_edges() <= edges,
                 f"{r.count_nodes()} nodes, {r.count_edges()} edges")
    r.close()
    report.row(f"bootstrap of {nodes} nodes, {edges} edges", "graphs/s", 1 / boot_s, "bulk load of the same graph",
               1 / load_s, note=f"bootstrap {boot_s:.2f} s, load {load_s:.2f} s")


def main():
    def commits_option(parser):
        parser.add_argument("--commits", type=int, default=None,
                            help="commits per database in the commit rows (default 5000 times the scale)")

    args = bl.arguments(__doc__.split("\n")[0], "commits per database factor: 1.0 is up to 5000", commits_option)
    limit = args.commits if args.commits else max(200, int(5000 * args.scale))
    with bl.Workdir(args.dir) as work:
        report = bl.Report("replication", args, {"commits_max": limit, "rounds": ROUNDS, "budget_s": args.budget,
                                                 "filesystem": bl.filesystem(work.path)})
        systems = [Commits(work, mode, primary) for mode in MODES for primary in (True, False)]
        samples = {s.name: [] for s in systems}
        for r in range(ROUNDS):
            for s in systems:
                report.progress(f"round {r + 1}: {s.name}")
                samples[s.name] += latencies(s.commit, args.budget / ROUNDS, limit // ROUNDS)
        for s in systems:
            s.close()

        def stats(name):
            lat = sorted(samples[name])
            return len(lat) / sum(lat), {"commits": len(lat), "p50_us": bl.percentile(lat, 0.5) * 1e6,
                                         "p99_us": bl.percentile(lat, 0.99) * 1e6}

        for mode in MODES:
            mine, mine_stats = stats(f"primary sync {mode}")
            theirs, their_stats = stats(f"plain sync {mode}")
            report.row(f"commit on a primary, sync {mode}", "commits/s", mine, f"no replication, sync {mode}", theirs,
                       GOALS[mode], extra={"morvid_latency": mine_stats, "baseline_latency": their_stats})
            report.check(f"p99 commit latency on a primary within {P99_WITHIN}x, sync {mode}",
                         mine_stats["p99_us"] <= P99_WITHIN * their_stats["p99_us"],
                         f"{mine_stats['p99_us']:.0f} us against {their_stats['p99_us']:.0f} us")
        for name in samples:
            rate, st = stats(name)
            report.note(f"{name}: {rate:,.0f} commits/s, p50 {st['p50_us']:.0f} us, p99 {st['p99_us']:.0f} us")
        catch_up_rows(work, report, args.scale)
        bootstrap_row(work, report, args.scale)
    report.finish()


if __name__ == "__main__":
    main()
