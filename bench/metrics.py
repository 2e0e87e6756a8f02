"""Metrics and health on a large delta: collect_metrics, the three
replication-metric renderings, health_check and stats, on a database holding
1M nodes and 4M edges in its in-memory delta (--scale 1.0), against
prometheus_client's own exposition of the same fifteen gauges and counters.

The figures are kept as counts, not recounted, so every call should cost
well under 10 ms whatever the size of the delta.

Then a scrape beside commits: 400,000 added edges laid into the delta by 40
commits (--scale 1.0), the scrape calls timed on it, and small commits timed
alone and beside a thread that makes one scrape call every 10 ms
(health_check, the Prometheus text, collect_metrics): a scrape must not hold
up the writers.

And the first scrape after a commit (--part after-commit): on the same
400,000 added edges, rounds of a one-edge commit followed by one scrape
call, both timed; the medians are compared (a scrape should cost no more
than twice the commit before it). With --builds base=DIR,branch=DIR each
build runs the part in a process of its own, the builds taking turns for
--rounds rounds.

    python bench/metrics.py [--quick] [--scale S] [--part all|calls|scrape|after-commit]
                            [--builds NAME=DIR,...] [--rounds 3]
"""
import json
import os
import random
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bl  # noqa: E402
from benchlib import morvid  # noqa: E402

PASSES = 5


def per_call(fn, arg, budget):
    """The best seconds per call over a few passes, each within its budget."""
    best = None
    for _ in range(PASSES):
        n, t0 = 0, time.perf_counter()
        while True:
            fn(arg)
            n += 1
            elapsed = time.perf_counter() - t0
            if elapsed > budget / PASSES:
                break
        best = elapsed / n if best is None else min(best, elapsed / n)
    return best


def prometheus_client_registry():
    """The fifteen metrics of the set, as prometheus_client keeps them."""
    prom = bl.optional_import("prometheus_client")
    if prom is None:
        return None, None
    registry = prom.CollectorRegistry()
    gauges = ["enabled", "auth_enabled", "primary_epoch", "primary_head_log_index", "primary_retained_floor",
              "primary_replica_count", "primary_stale_epoch_replica_count", "primary_max_replica_lag",
              "replica_applied_epoch", "replica_applied_log_index", "replica_needs_reseed",
              "replica_last_error_present"]
    for name in gauges:
        g = prom.Gauge("morvid_replication_" + name, "A replication figure.", registry=registry)
        g.set(7)
    for name in ("append_attempts", "append_failures", "append_successes"):
        c = prom.Counter("morvid_replication_primary_" + name, "A replication counter.", registry=registry)
        c.inc(7)
    return prom.generate_latest, registry


def main():
    args = bl.arguments(__doc__.split("\n")[0], "graph size factor: 1.0 is 1M nodes and 4M edges", extra=lambda p: (
        p.add_argument("--part", choices=["all", "calls", "scrape", "after-commit"], default="all",
                       help="the calls on a large delta, the scrape beside commits, the first scrape after a "
                            "commit, or all three (default)"),
        p.add_argument("--builds", default=None,
                       help="NAME=DIR,...: the after-commit part in a process per build, taking turns"),
        p.add_argument("--rounds", type=int, default=3, help="turns of the builds (with --builds)")))
    n = max(1000, int(1_000_000 * args.scale))
    m = 4 * n
    rng = random.Random(args.seed)
    with bl.Workdir(args.dir) as work:
        report = bl.Report("metrics", args, {"nodes": n, "edges": m})
        if args.part in ("all", "after-commit"):
            after_commit(report, work, args)
        if args.part in ("all", "scrape"):
            scrape_beside_commits(report, work, args, rng)
        if args.part in ("scrape", "after-commit"):
            report.finish()
            return
        db = morvid.open_database(work.file("metrics.morvid"), morvid.OpenOptions(
            wal_size=bl.wal_size_for(n * 40 + m * 48), sync_mode=morvid.SyncMode.normal(),
            auto_checkpoint=False, cache_enabled=True))
        report.progress(f"loading {n:,} nodes and {m:,} edges into the delta")
        db.begin_bulk()
        ids = db.create_nodes_batch([None] * n)
        etype = db.get_or_create_etype("e")
        edges = {(rng.choice(ids), rng.choice(ids)) for _ in range(m)}
        while len(edges) < m:
            edges.add((rng.choice(ids), rng.choice(ids)))
        db.add_edges_batch([(a, etype, b) for a, b in edges])
        db.commit()
        data = morvid.collect_metrics(db).data
        report.check("counts of the delta", (data.node_count, data.edge_count) == (n, m),
                     f"{data.node_count} nodes, {data.edge_count} edges")

        generate, registry = prometheus_client_registry()
        baseline_rate = 1.0 / per_call(generate, registry, args.budget) if generate else None
        if generate is None:
            report.note("prometheus_client is not installed; the baseline column is empty")
        goal = bl.Goal("< 10 ms", min_rate=100)
        calls = [("collect_metrics", morvid.collect_metrics),
                 ("Prometheus text", morvid.collect_replication_metrics_prometheus),
                 ("OTLP JSON", morvid.collect_replication_metrics_otel_json),
                 ("OTLP protobuf", morvid.collect_replication_metrics_otel_protobuf),
                 ("health_check", morvid.health_check),
                 ("stats", lambda d: d.stats())]
        for label, fn in calls:
            seconds = per_call(fn, db, args.budget)
            report.row(label, "calls/s", 1.0 / seconds, "prometheus_client exposition", baseline_rate, goal,
                       extra={"ms_per_call": seconds * 1000})
            report.progress(f"{label}: {seconds * 1e6:,.1f} us per call")
        db.close()
        report.finish()


SCRAPES = [("health_check", morvid.health_check),
           ("Prometheus text", morvid.collect_replication_metrics_prometheus),
           ("collect_metrics", morvid.collect_metrics)]


def commit_rate(db, ids, etype, rng, seconds):
    """Small commits (a node and an edge to an older one) per second."""
    n, t0 = 0, time.perf_counter()
    while time.perf_counter() - t0 < seconds:
        db.begin()
        node = db.create_node()
        db.add_edge(node, etype, rng.choice(ids))
        db.commit()
        n += 1
    return n / (time.perf_counter() - t0)


def added_edges(scale):
    return max(4000, int(400_000 * scale))


def laid_edges_database(path, scale, budget, rng, report=None):
    """A database whose delta holds added_edges(scale) edges laid by 40
    commits over a quarter as many nodes; gives it, its nodes and the edge
    type."""
    edges = added_edges(scale)
    n = edges // 4
    # Room in the log for the small commits timed after: 18 timed spells
    # (three scrapes, alone and beside, three rounds) of ~120,000 commits a
    # second, ~128 record bytes each, with no checkpoint between; the log
    # stays below its 1 GiB limit, which longer budgets may then fill.
    commits_room = int(18 * budget * 120_000 * 128)
    wal_size = min(bl.wal_size_for(n * 40 + edges * 48 + commits_room), 960 << 20)
    db = morvid.open_database(path, morvid.OpenOptions(
        wal_size=wal_size, sync_mode=morvid.SyncMode.normal(),
        auto_checkpoint=False))
    if report:
        report.progress(f"laying {edges:,} added edges over {n:,} nodes into the delta in 40 commits")
    db.begin()
    ids = db.create_nodes_batch([None] * n)
    db.commit()
    etype = db.get_or_create_etype("e")
    pairs = set()
    while len(pairs) < edges:
        pairs.add((rng.choice(ids), rng.choice(ids)))
    pairs = list(pairs)
    for k in range(40):
        db.begin()
        db.add_edges_batch([(a, etype, b) for a, b in pairs[k::40]])
        db.commit()
    return db, ids, etype


AFTER_COMMIT = [("Prometheus text", morvid.collect_replication_metrics_prometheus),
                ("collect_metrics", morvid.collect_metrics),
                ("stats", lambda d: d.stats()),
                ("health_check", morvid.health_check)]
AFTER_COMMIT_ROUNDS = 200


def time_after_commits(db, ids, etype, rng, rounds):
    """Per scrape call: the median seconds of a one-edge commit and of the
    first call after it."""
    out = {}
    for label, fn in AFTER_COMMIT:
        commits, scrapes = [], []
        for _ in range(rounds):
            t0 = time.perf_counter()
            db.begin()
            db.add_edge(rng.choice(ids), etype, rng.choice(ids))
            db.commit()
            t1 = time.perf_counter()
            fn(db)
            t2 = time.perf_counter()
            commits.append(t1 - t0)
            scrapes.append(t2 - t1)
        out[label] = (statistics.median(commits), statistics.median(scrapes))
    return out


def after_commit_child():
    """--after-commit-child PATH SCALE SEED ROUNDS: one build's run, as JSON."""
    path, scale, seed, rounds = sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    rng = random.Random(seed)
    db, ids, etype = laid_edges_database(path, scale, 1.0, rng)
    print(json.dumps(time_after_commits(db, ids, etype, rng, rounds)))
    db.close()


def after_commit(report, work, args):
    edges = added_edges(args.scale)
    goal = bl.Goal("scrape <= 2x the commit (>= 0.5x)", min_ratio=0.5)
    builds = [tuple(b.split("=", 1)) for b in args.builds.split(",")] if args.builds else [("this", None)]
    runs = {name: [] for name, _ in builds}
    for r in range(args.rounds if args.builds else 1):
        for name, build in (builds if r % 2 == 0 else builds[::-1]):
            path = work.file(f"after-commit-{name}-{r}.morvid")
            if build is None:
                rng = random.Random(args.seed)
                db, ids, etype = laid_edges_database(path, args.scale, args.budget, rng, report)
                runs[name].append(time_after_commits(db, ids, etype, rng, AFTER_COMMIT_ROUNDS))
                db.close()
            else:
                env = dict(os.environ, PYTHONPATH=os.path.abspath(build))
                out = subprocess.run([sys.executable, os.path.abspath(__file__), "--after-commit-child", path,
                                      str(args.scale), str(args.seed), str(AFTER_COMMIT_ROUNDS)],
                                     env=env, check=True, capture_output=True, text=True)
                runs[name].append(json.loads(out.stdout))
            os.remove(path)
            for label, (commit, scrape) in runs[name][-1].items():
                report.progress(f"{name} round {r}: one-edge commit {commit * 1e3:.3f} ms, "
                                f"first {label} after it {scrape * 1e3:.3f} ms")
    for name, _ in builds:
        for label, _ in AFTER_COMMIT:
            commit = statistics.median(run[label][0] for run in runs[name])
            scrape = statistics.median(run[label][1] for run in runs[name])
            prefix = f"{name}: " if args.builds else ""
            report.row(f"{prefix}first {label} after a one-edge commit, {edges:,} added edges", "calls/s",
                       1.0 / scrape, "the one-edge commit before it", 1.0 / commit,
                       goal if label in ("Prometheus text", "collect_metrics") else None,
                       extra={"ms_per_call": scrape * 1000, "ms_per_commit": commit * 1000,
                              "rounds": [run[label] for run in runs[name]]})


def scrape_beside_commits(report, work, args, rng):
    edges = added_edges(args.scale)
    db, ids, etype = laid_edges_database(work.file("scrape.morvid"), args.scale, args.budget, rng, report)
    added = morvid.collect_metrics(db).data.delta_edges_added
    report.check("added edges in the delta", added == edges, f"{added:,}")

    goal = bl.Goal(">= 10x the scrape before (< 3.4 ms)", min_rate=290)
    for label, fn in SCRAPES:
        seconds = per_call(fn, db, args.budget)
        report.row(f"{label}, {edges:,} added edges", "calls/s", 1.0 / seconds, None, None, goal,
                   extra={"ms_per_call": seconds * 1000})
        report.progress(f"{label}: {seconds * 1e3:,.3f} ms per call")

    # Each scrape call on its own thread beside the commits: a call that
    # recounts after every commit shows in its own row.
    for label, fn in SCRAPES:
        stop = threading.Event()

        def scrape():
            while not stop.is_set():
                fn(db)
                stop.wait(0.01)

        alone, beside = 0.0, 0.0
        for _ in range(3):  # alternated, best of each: the machine's load moves
            alone = max(alone, commit_rate(db, ids, etype, rng, args.budget))
            stop.clear()
            scraper = threading.Thread(target=scrape)
            scraper.start()
            try:
                beside = max(beside, commit_rate(db, ids, etype, rng, args.budget))
            finally:
                stop.set()
                scraper.join()
        report.row(f"commits beside a thread calling {label} every 10 ms", "commits/s", beside, "commits alone",
                   alone, bl.Goal(">= 0.9x", min_ratio=0.9))
        report.progress(f"commits: {alone:,.0f}/s alone, {beside:,.0f}/s beside {label}")
    db.close()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--after-commit-child":
        after_commit_child()
    else:
        main()
