"""Cursor pages under MVCC: a whole walk through the nodes and the edges in
pages of 100, with MVCC on, against the same walk of the same graph without
MVCC (the baseline), at 20k, 50k and 100k edges (a tenth of the nodes, ten
out-edges each; committed and checkpointed, so the snapshot holds them).

Every page reports `total`, the number of items the reader sees. Reported
per size: the time per page with MVCC on, outside a transaction and inside
a read transaction, and without MVCC; the rates are pages per second, so
the ratio is the MVCC walk's rate over the plain walk's. A walk whose cost
per page does not depend on the graph's size keeps its rate from one size
to the next.

    python bench/paging.py [--quick] [--sizes 20000,50000,100000] [--page 100]
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bl  # noqa: E402
from benchlib import Goal, morvid  # noqa: E402


def extra(parser):
    parser.add_argument("--sizes", default="20000,50000,100000", help="comma-separated edge counts")
    parser.add_argument("--page", type=int, default=100, help="items per page")


def build(path, edges, mvcc):
    db = morvid.open_database(path, morvid.OpenOptions(mvcc=mvcc, wal_size=64 << 20,
                                                       sync_mode=morvid.SyncMode.normal()))
    nodes = max(1, edges // 10)
    db.begin()
    ids = db.create_nodes_batch([None] * nodes)
    etype = db.get_or_create_etype("E")
    db.get_or_create_propkey("run")
    db.add_edges_batch([(ids[i], etype, ids[(i * 7 + j + 1) % nodes]) for i in range(nodes) for j in range(10)])
    db.commit()
    db.checkpoint()
    return db


def walk(get_page, page):
    """Seconds per page of one whole walk, and the pages and the totals seen."""
    cursor, pages, totals = None, 0, set()
    t0 = time.perf_counter()
    while True:
        p = get_page(morvid.PaginationOptions(limit=page, cursor=cursor))
        pages += 1
        totals.add(p.total)
        if not p.has_more:
            break
        cursor = p.next_cursor
    return (time.perf_counter() - t0) / pages, pages, totals


def best_walk(db, method, page, budget, in_transaction=False):
    """The fastest of the walks that fit in the budget (at least two). Each
    walk starts after a commit of its own (a property of node 1), so that it
    pays for whatever a reader computes once, as a walk after a write does;
    `in_transaction`: each walk in a read transaction of its own."""
    best, runs, t0 = None, 0, time.perf_counter()
    key = db.get_propkey_id("run")
    while runs < 2 or time.perf_counter() - t0 < budget:
        db.begin()
        db.set_node_prop(1, key, morvid.PropValue.int(runs))
        db.commit()
        if in_transaction:
            db.begin(read_only=True)
        seconds, pages, totals = walk(getattr(db, method), page)
        if in_transaction:
            db.rollback()
        best = seconds if best is None else min(best, seconds)
        runs += 1
    return best, pages, totals


def main():
    args = bl.arguments(__doc__.split("\n")[0], "edge count factor", extra)
    sizes = [max(1000, int(int(s) * args.scale)) for s in args.sizes.split(",") if s]
    report = bl.Report("paging", args, {"sizes": sizes, "page": args.page})
    with bl.Workdir(args.dir, "morvid-paging") as work:
        for edges in sizes:
            plain = build(work.file(f"plain-{edges}.morvid"), edges, False)
            mvcc = build(work.file(f"mvcc-{edges}.morvid"), edges, True)
            for kind, method in (("nodes", "get_nodes_page"), ("edges", "get_edges_page")):
                report.progress(f"{kind} at {edges} edges")
                base, pages, base_totals = best_walk(plain, method, args.page, args.budget)
                outside, _, outside_totals = best_walk(mvcc, method, args.page, args.budget)
                inside, _, inside_totals = best_walk(mvcc, method, args.page, args.budget, in_transaction=True)
                report.check(f"{kind} at {edges} edges: the same total on every page",
                             len(base_totals) == 1 and base_totals == outside_totals == inside_totals,
                             f"{base_totals} {outside_totals} {inside_totals}")
                label = f"walk of {kind}, {edges:,} edges ({pages} pages)"
                extra_row = {"ms_per_page": None}
                for name, seconds in (("MVCC", outside), ("MVCC in a read transaction", inside)):
                    row = report.row(f"{label}: {name}", "pages/s", 1 / seconds, "the same walk without MVCC",
                                     1 / base, Goal("at least 0.5x", 0.5), extra=dict(extra_row))
                    row["ms_per_page"] = round(seconds * 1e3, 4)
                    row["baseline_ms_per_page"] = round(base * 1e3, 4)
                    print(f"  {label}, {name}: {seconds * 1e3:.3f} ms per page (without MVCC {base * 1e3:.3f} ms)",
                          flush=True)
            plain.close()
            mvcc.close()
    report.note(f"pages of {args.page}; the fastest of the walks run within {args.budget:g} s per setting")
    report.finish()


if __name__ == "__main__":
    main()
