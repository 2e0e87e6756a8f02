"""Metrics and health on a large delta: collect_metrics, the three
replication-metric renderings, health_check and stats, on a database holding
1M nodes and 4M edges in its in-memory delta (--scale 1.0), against
prometheus_client's own exposition of the same fifteen gauges and counters.

The figures are kept as counts, not recounted, so every call should cost
well under 10 ms whatever the size of the delta.

    python bench/metrics.py [--quick] [--scale S]
"""
import os
import random
import sys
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
    args = bl.arguments(__doc__.split("\n")[0], "graph size factor: 1.0 is 1M nodes and 4M edges")
    n = max(1000, int(1_000_000 * args.scale))
    m = 4 * n
    rng = random.Random(args.seed)
    with bl.Workdir(args.dir) as work:
        report = bl.Report("metrics", args, {"nodes": n, "edges": m})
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


if __name__ == "__main__":
    main()
