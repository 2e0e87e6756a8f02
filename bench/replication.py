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
Last, a replica's first bootstrap from a primary of 100k keyed nodes and 1M
edges with a property each, against a bulk load of that graph: the time,
and the peak resident memory, each side measured in a process of its own,
for --rounds rounds (medians in the rows, every round in the notes); with
--builds base=DIR,branch=DIR each build does both sides, taking turns.

--only sidecar-sync times what keeping the sidecar's names on stable
storage costs a primary at sync full, per build (--builds base=DIR,branch=DIR,
each round in a fresh process per build, taking turns; medians in the rows):
one-node commits with 64 MiB segments (no new segment) and with 8 KiB
segments (a new segment file and a manifest rename about every 60 commits),
and a checkpoint after 50 commits and a promotion, in milliseconds.

And a promotion's cost (--only promotion, or after the others): for each
sync mode, a primary in a process of its own promotes --promotions times,
each right after one commit, and as many times back to back with nothing
in between, beside a thread ticking every millisecond (it needs the
interpreter lock for each tick); the promotion's time and the longest gap
between ticks during it, medians over the promotions, with --builds the
first build named as the baseline of the others, builds taking turns round
by round.

    python bench/replication.py [--quick] [--budget SECONDS] [--dir FOLDER] [--commits N]
                                [--only bootstrap|promotion|sidecar-sync] [--rounds 3]
                                [--builds base=DIR,branch=DIR] [--promotions 30]

At 5000 commits a fast mode's sample lasts some 25 ms, which one stall of
another process's disk traffic moves by a third: --commits takes more.
"""
import json
import os
import subprocess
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


# The two sides of the bootstrap row, each in a process of its own so that
# its peak resident memory is its own: they print seconds and peak RSS (KiB).
LOAD_GRAPH = """
import resource, sys, time
sys.path.insert(0, sys.argv[4])
from benchlib import morvid
src, nodes, edges = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
# The options the README recommends (a 64 MiB log), as a primary.
options = morvid.recommended_balanced_profile().open_options
options.replication_role = "primary"
p = morvid.open_database(src, options)
etype, weight = p.get_or_create_etype("E"), p.get_or_create_propkey("w")
t0 = time.perf_counter()
p.begin_bulk()
ids = p.create_nodes_batch([f"n{i}" for i in range(nodes)])
p.commit()
step = 100000
for at in range(0, edges, step):
    p.begin_bulk()
    p.add_edges_with_props_batch([(ids[i // 10], etype, ids[(i * 7919 + 1) % nodes], [(weight, morvid.PropValue.int(i))])
                                  for i in range(at, min(edges, at + step))])
    p.commit()
p.checkpoint()
seconds = time.perf_counter() - t0
p.close()
print(seconds, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""

BOOTSTRAP = """
import resource, sys, time
sys.path.insert(0, sys.argv[3])
from benchlib import morvid
r = morvid.open_database(sys.argv[2], morvid.OpenOptions(replication_role="replica", replication_source_db_path=sys.argv[1],
                                                         sync_mode=morvid.SyncMode.normal()))
t0 = time.perf_counter()
r.replica_bootstrap_from_snapshot()
seconds = time.perf_counter() - t0
counts = r.count_nodes(), r.count_edges()
r.close()
print(seconds, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, *counts)
"""

# A first bootstrap's peak resident memory against the bulk load's.
BOOTSTRAP_MEMORY_WITHIN = 1.25


def child(script, build, *argv):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(build)) if build else None
    done = subprocess.run([sys.executable, "-c", script, *map(str, argv)], capture_output=True, text=True, check=False,
                          env=env)
    if done.returncode != 0:
        raise RuntimeError(f"child failed ({done.returncode}): {done.stderr.strip()[-2000:]}")
    return done.stdout.split()


def median(values):
    values = sorted(values)
    return values[len(values) // 2] if len(values) % 2 else (values[len(values) // 2 - 1] + values[len(values) // 2]) / 2


def turns(builds, rounds):
    """(round, name, build): each round every build in turn, the order
    flipping round by round, so that drift in the machine's load hits all
    alike."""
    for r in range(rounds):
        for name, build in (builds if r % 2 == 0 else builds[::-1]):
            yield r, name, build


def bootstrap_row(work, report, scale, rounds=3, builds=(("branch", None),)):
    """Each round and build: a bulk load into a new primary and a first
    bootstrap from it, each in a fresh process of its own, the builds taking
    turns round by round. Peak RSS is each process's own high-water mark
    (ru_maxrss, as /proc/self/status VmHWM: the file pages it maps count)."""
    nodes = max(1000, int(100000 * scale))
    edges = nodes * 10
    here = os.path.dirname(os.path.abspath(__file__))
    runs = {name: [] for name, _ in builds}
    report.note(f"load average before the bootstrap rows: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    for r, name, build in turns(builds, rounds):
        src = work.file(f"seed-primary-{name}-{r}.morvid")
        report.progress(f"round {r + 1}, {name}: bulk load of {nodes} keyed nodes and {edges} edges with a property "
                        "each, then a first bootstrap from it")
        load_s, load_kib = map(float, child(LOAD_GRAPH, build, src, nodes, edges, here))
        out = child(BOOTSTRAP, build, src, work.file(f"seed-replica-{name}-{r}"), here)
        boot_s, boot_kib = float(out[0]), float(out[1])
        copied_nodes, copied_edges = int(out[2]), int(out[3])
        report.check(f"bootstrap copied every node and edge ({name}, round {r + 1})",
                     copied_nodes == nodes and copied_edges <= edges, f"{copied_nodes} nodes, {copied_edges} edges")
        runs[name].append((load_s, load_kib, boot_s, boot_kib))
        report.note(f"round {r + 1}, {name}: peak RSS bootstrap {boot_kib / 1024:.0f} MiB, bulk load "
                    f"{load_kib / 1024:.0f} MiB ({boot_kib / load_kib:.2f}x); time bootstrap {boot_s:.2f} s, bulk "
                    f"load {load_s:.2f} s; load average {os.getloadavg()[0]:.1f}")
    for name, _ in builds:
        load_s, load_kib, boot_s, boot_kib = (median([run[i] for run in runs[name]]) for i in range(4))
        ratios = [run[3] / run[1] for run in runs[name]]
        label = "" if len(builds) == 1 else f" ({name})"
        report.row(f"bootstrap of {nodes} nodes, {edges} edges{label}", "graphs/s", 1 / boot_s,
                   "bulk load of the same graph", 1 / load_s, Goal("at least 0.5x", 0.5),
                   note=f"bootstrap {boot_s:.2f} s, load {load_s:.2f} s (medians of {len(runs[name])})")
        # Memory as a rate (bytes per byte of peak) so that the ratio reads like the others: higher is leaner.
        report.row(f"bootstrap of {nodes} nodes, {edges} edges: peak RSS{label}", "1/GiB", (1 << 20) / boot_kib,
                   "bulk load of the same graph", (1 << 20) / load_kib,
                   Goal(f"at least {1 / BOOTSTRAP_MEMORY_WITHIN:.1f}x", 1 / BOOTSTRAP_MEMORY_WITHIN),
                   note=f"bootstrap {boot_kib / 1024:.0f} MiB, load {load_kib / 1024:.0f} MiB (medians)")
        report.check(f"every round's bootstrap peak within {BOOTSTRAP_MEMORY_WITHIN}x the load's{label}",
                     max(ratios) <= BOOTSTRAP_MEMORY_WITHIN, " ".join(f"{x:.2f}x" for x in ratios))


SIDECAR_SYNC = r"""
import json, os, statistics, sys, time
import _morvid as m
folder, commits = sys.argv[1], int(sys.argv[2])

def primary(name, segment):
    return m.open_database(os.path.join(folder, name), m.OpenOptions(
        replication_role="primary", sync_mode=m.SyncMode.full(), auto_checkpoint=False, wal_size=64 << 20,
        replication_segment_max_bytes=segment))

def commit(db):
    db.begin()
    db.create_node()
    db.commit()

out = {}
for row, segment in (("64 MiB segments", 64 << 20), ("8 KiB segments", 8192)):
    db = primary(row.replace(" ", "-"), segment)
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
    checkpoints.append(time.perf_counter() - t0)
    t0 = time.perf_counter()
    db.primary_promote_to_next_epoch()
    promotions.append(time.perf_counter() - t0)
db.close()
out["checkpoint"] = statistics.median(checkpoints)
out["promotion"] = statistics.median(promotions)
print(json.dumps(out))
"""


# One build's promotions, in a process of its own: one JSON list per line of
# (sync mode, after a commit or not, seconds, longest tick gap) per promotion.
PROMOTIONS = """
import json, sys, threading, time
sys.path.insert(0, sys.argv[3])
from benchlib import morvid
folder, count = sys.argv[1], int(sys.argv[2])
ticks, stop = [], threading.Event()

def tick():
    while not stop.wait(0.001):
        ticks.append(time.perf_counter())

ticker = threading.Thread(target=tick)
ticker.start()
out = []
for mode in ("full", "normal", "off"):
    sync = {"full": morvid.SyncMode.full, "normal": morvid.SyncMode.normal, "off": morvid.SyncMode.off}[mode]
    db = morvid.open_database(f"{folder}/promote-{mode}.morvid", morvid.OpenOptions(
        replication_role="primary", sync_mode=sync()))
    for after_commit in (True, False):
        for _ in range(count):
            if after_commit:
                db.begin()
                db.create_node()
                db.commit()
            time.sleep(0.01)
            t0 = time.perf_counter()
            db.primary_promote_to_next_epoch()
            t1 = time.perf_counter()
            time.sleep(0.005)
            marks = [t0] + [t for t in ticks if t0 < t < t1] + [next((t for t in ticks if t >= t1), t1)]
            out.append((mode, after_commit, t1 - t0, max(b - a for a, b in zip(marks, marks[1:]))))
    db.close()
stop.set()
ticker.join()
print(json.dumps(out))
"""


def sidecar_sync_rows(work, report, commits, rounds, builds):
    """Each round and build, in a fresh process: commits at sync full on a
    primary without and with new segments, checkpoints and promotions. With
    two builds, the second's rates against the first's."""
    runs = {name: [] for name, _ in builds}
    report.note(f"load average before the sidecar sync rows: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    for r, name, build in turns(builds, rounds):
        folder = work.file(f"sidecar-sync-{name}-{r}")
        os.makedirs(folder)
        report.progress(f"round {r + 1}, {name}: {commits} commits per segment size, checkpoints, promotions")
        figures = json.loads(" ".join(child(SIDECAR_SYNC, build, folder, commits)))
        runs[name].append(figures)
        report.note(f"round {r + 1}, {name}: " + ", ".join(
            f"{k} {v:,.0f} commits/s" if "segments" in k else f"{k} {v * 1000:.2f} ms" for k, v in figures.items()) +
            f"; load average {os.getloadavg()[0]:.1f}")
    rows = (("commits at sync full on a primary, 64 MiB segments", "64 MiB segments", "commits/s"),
            ("commits at sync full on a primary, 8 KiB segments", "8 KiB segments", "commits/s"),
            ("checkpoint after 50 commits at sync full", "checkpoint", "1/s"),
            ("promotion at sync full", "promotion", "1/s"))
    (base, _), (branch, _) = builds[0], builds[-1]
    for op, key, unit in rows:
        rates = {name: median([(run[key] if unit == "commits/s" else 1 / run[key]) for run in runs[name]])
                 for name, _ in builds}
        label = "" if len(builds) == 1 else f" ({branch})"
        report.row(op + label, unit, rates[branch], f"the same ({base})", rates[base], Goal("at least 0.9x", 0.9))


def promotion_rows(work, report, count, rounds, builds):
    """Each round, each build in turn (the order flips every round): a
    process of its own runs the promotions (PROMOTIONS); rows per sync mode
    and case, medians over every promotion of every round."""
    here = os.path.dirname(os.path.abspath(__file__))
    runs = {name: [] for name, _ in builds}
    report.note(f"load average before the promotion rows: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    for r, name, build in turns(builds, rounds):
        folder = work.file(f"promotions-{name}-{r}")
        os.makedirs(folder)
        report.progress(f"round {r + 1}, {name}: {count} promotions after a commit and {count} back to back, "
                        "per sync mode")
        runs[name] += json.loads(" ".join(child(PROMOTIONS, build, folder, count, here)))
        report.note(f"round {r + 1}, {name}: load average {os.getloadavg()[0]:.1f}")
    base_name = builds[0][0]
    for mode in MODES:
        for after_commit in (True, False):
            case = f"promotion, sync {mode}, {'right after a commit' if after_commit else 'nothing since the last'}"

            def figures(name):
                picked = [(s, g) for m, a, s, g in runs[name] if m == mode and a == after_commit]
                return median([s for s, _ in picked]), median([g for _, g in picked]), max(s for s, _ in picked)

            base_s, base_gap, base_max = figures(base_name)
            for name, _ in builds:
                secs, gap, most = figures(name)
                label = case if len(builds) == 1 else f"{case} ({name})"
                report.row(label, "promotions/s", 1 / secs, f"{base_name} build", 1 / base_s,
                           note=f"{secs * 1e3:.2f} ms (slowest {most * 1e3:.2f} ms) against {base_s * 1e3:.2f} ms "
                                f"(slowest {base_max * 1e3:.2f} ms); longest tick gap {gap * 1e3:.2f} ms "
                                f"({min(1.0, gap / secs):.2f} of the promotion) against {base_gap * 1e3:.2f} ms "
                                f"({min(1.0, base_gap / base_s):.2f})")
                report.note(f"{label}: {secs * 1e3:.2f} ms, longest tick gap {gap * 1e3:.2f} ms; "
                            f"{base_name}: {base_s * 1e3:.2f} ms, {base_gap * 1e3:.2f} ms")


def main():
    def commits_option(parser):
        parser.add_argument("--commits", type=int, default=None,
                            help="commits per database in the commit rows (default 5000 times the scale)")
        parser.add_argument("--only", choices=["bootstrap", "promotion", "sidecar-sync"], default=None,
                            help="run the bootstrap, the promotion or the sidecar sync rows alone")
        parser.add_argument("--promotions", type=int, default=30,
                            help="promotions per sync mode and case in each round (default 30)")
        parser.add_argument("--rounds", type=int, default=3, help="rounds of the bootstrap rows (default 3)")
        parser.add_argument("--builds", default=None,
                            help="NAME=DIR,...: the bootstrap rows for each build, taking turns (default: this one)")

    args = bl.arguments(__doc__.split("\n")[0], "commits per database factor: 1.0 is up to 5000", commits_option)
    limit = args.commits if args.commits else max(200, int(5000 * args.scale))
    with bl.Workdir(args.dir) as work:
        report = bl.Report("replication", args, {"commits_max": limit, "rounds": ROUNDS, "budget_s": args.budget,
                                                 "filesystem": bl.filesystem(work.path)})
        builds = tuple(tuple(b.split("=", 1)) for b in args.builds.split(",")) if args.builds else (("branch", None),)
        if args.only == "bootstrap":
            bootstrap_row(work, report, args.scale, args.rounds, builds)
            report.finish()
            return
        if args.only == "sidecar-sync":
            sidecar_sync_rows(work, report, limit, args.rounds, builds)
            report.finish()
            return
        if args.only == "promotion":
            promotion_rows(work, report, args.promotions, args.rounds, builds)
            report.finish()
            return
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
        bootstrap_row(work, report, args.scale, args.rounds, builds)
        promotion_rows(work, report, args.promotions, args.rounds, builds)
    report.finish()


if __name__ == "__main__":
    main()
