"""Names and commits: what defining a new name costs now that its define group
is written as a commit of the same sync mode is, and what commits cost
beside it, per build.

Every build of the module given with --builds runs the cases below in a
process of its own, the builds taking turns for --rounds rounds, so that
drift in the machine's load hits all alike. Each case is timed --passes
times in its process and the best pass kept; a build's figure is the median
of its rounds. The ratio is branch rate / base rate (above 1: the branch is
faster).

  new names, <sync>          get_or_create_label of names not defined yet
  known names, normal+group  get_or_create_label of names already defined
  by-name commits, ...       a transaction setting a property by a known
                             name on a new node, committed, one thread
  node commits, ...          commits of one new node each: one thread, and
                             four threads sharing group writes

    python bench/names.py [--quick] [--builds base=DIR,branch=DIR] [--rounds 5] [--passes 3] [--dir FOLDER]

A build is a folder holding the `_morvid` module (`build` by default).
"""
import json
import os
import threading
import time

from build_turns import compare_builds

RESULTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results")

ROWS = [(row, "calls/s") for row in (
    "new names, sync off",
    "new names, sync normal",
    "new names, normal+group",
    "known names, normal+group",
    "by-name commits, normal+group",
    "node commits, sync normal",
    "node commits, normal+group",
    "node commits, 4 threads, normal+group",
)]


def child(folder, quick, passes):
    """Runs every case with one build; prints {row: best rate}."""
    import _morvid as m

    count = 500 if quick else 5_000
    out = {}
    opened = [0]

    def fresh(sync, group=False):
        opened[0] += 1
        path = os.path.join(folder, f"db{opened[0]}.morvid")
        return m.open_database(path, m.OpenOptions(sync_mode=sync, group_commit_enabled=group,
                                                   auto_checkpoint=False, wal_size=64 << 20))

    def keep(row, rate):
        out[row] = max(out.get(row, 0.0), rate)

    def timed(row, n, run):
        t0 = time.perf_counter()
        run()
        keep(row, n / (time.perf_counter() - t0))

    def new_names(db):
        for i in range(count):
            db.get_or_create_label(f"name-{i}")

    def commits(db, n):
        for _ in range(n):
            db.begin()
            db.create_node(None)
            db.commit()

    for _ in range(passes):
        for row, sync, group in (("new names, sync off", m.SyncMode.off(), False),
                                 ("new names, sync normal", m.SyncMode.normal(), False),
                                 ("new names, normal+group", m.SyncMode.normal(), True)):
            db = fresh(sync, group)
            timed(row, count, lambda: new_names(db))
            if group:
                timed("known names, normal+group", count * 10, lambda: [new_names(db) for _ in range(10)])
            db.close()

        db = fresh(m.SyncMode.normal(), True)
        db.get_or_create_propkey("p")

        def by_name():
            for i in range(count):
                db.begin()
                db.set_node_prop_by_name(db.create_node(None), "p", m.PropValue.int(i))
                db.commit()
        timed("by-name commits, normal+group", count, by_name)
        timed("node commits, normal+group", count, lambda: commits(db, count))

        def threads():
            workers = [threading.Thread(target=commits, args=(db, count // 4)) for _ in range(4)]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
        timed("node commits, 4 threads, normal+group", count // 4 * 4, threads)
        db.close()

        db = fresh(m.SyncMode.normal())
        timed("node commits, sync normal", count, lambda: commits(db, count))
        db.close()
    print(json.dumps(out))


def main():
    compare_builds(__file__, "the cost of new names and of commits, per build", ROWS,
                   os.path.join(RESULTS, "names.json"), "morvid-names-", child, width=40)


if __name__ == "__main__":
    main()
