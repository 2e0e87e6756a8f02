"""Commit cost of replication: a primary against the same database without it.

Each transaction creates one node with an integer property. For each sync
mode (full, normal, off) one database runs as a replication primary (every
commit appends a frame to its sidecar log) and one with replication
disabled, in the same folder, taking turns. Rates are commits per second;
the figures also hold the median and 99th-percentile latency.

    python bench/replication.py [--quick] [--budget SECONDS] [--dir FOLDER]
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bl  # noqa: E402
from benchlib import Goal, morvid  # noqa: E402

ROUNDS = 3  # the two databases take turns, so that drift in the disk's speed hits both alike
MODES = ("full", "normal", "off")
GOALS = {"full": Goal("within 2x", 1 / 2), "normal": Goal("within 1.3x", 1 / 1.3), "off": Goal("within 1.3x", 1 / 1.3)}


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


def main():
    args = bl.arguments(__doc__.split("\n")[0], "commits per database factor: 1.0 is up to 5000")
    limit = max(200, int(5000 * args.scale))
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
        for name in samples:
            rate, st = stats(name)
            report.note(f"{name}: {rate:,.0f} commits/s, p50 {st['p50_us']:.0f} us, p99 {st['p99_us']:.0f} us")
    report.finish()


if __name__ == "__main__":
    main()
