"""Commit latency: one small transaction after another, at each sync mode.

Morvid commits one node per transaction with sync full, normal and off;
the baselines are the physical floor (one 4 KiB page written with pwrite
into a file written in full beforehand, then fdatasync, in a loop) and SQLite in WAL mode
with synchronous FULL, NORMAL and OFF, one row inserted per transaction.
All files are on the same disk, in the same folder. Rates are commits per
second; the figures also hold the median and 99th-percentile latency.

Group commit: 16 threads commit small transactions at sync normal, with
group commit on against the same run with it off; once sleeping 0.5 ms
inside each transaction, once doing 0.5 ms of Python work there, once
raising a counter (one per thread). Those run on a 64 MiB log without
automatic checkpoints; the counter runs again with automatic checkpoints on
1 MiB and 4 MiB logs, where the commits take turns with the checkpoints.

    python bench/durability.py [--quick] [--budget SECONDS] [--dir FOLDER] [--group-only]
"""
import os
import sqlite3
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bl  # noqa: E402
from benchlib import Goal, morvid  # noqa: E402

ROUNDS = 3  # the systems take turns, so that drift in the disk's speed hits all alike
PAGE = 4096


def latencies(commit, budget, limit):
    out, t_end = [], time.perf_counter() + budget
    while len(out) < limit and time.perf_counter() < t_end:
        t0 = time.perf_counter()
        commit()
        out.append(time.perf_counter() - t0)
    return out


class MorvidCommits:
    def __init__(self, work, mode):
        self.name = f"Morvid sync {mode}"
        sync = {"full": morvid.SyncMode.full, "normal": morvid.SyncMode.normal, "off": morvid.SyncMode.off}[mode]
        self.db = morvid.open_database(work.file(f"commits-{mode}"), morvid.OpenOptions(
            sync_mode=sync(), wal_size=64 << 20, auto_checkpoint=False))
        self.key = self.db.get_or_create_propkey("n")

    def commit(self):
        db = self.db
        db.begin()
        db.create_node()
        db.commit()

    def close(self):
        self.db.close()


class RawFloor:
    name = "write+fdatasync"

    def __init__(self, work):
        self.fd = os.open(work.file("floor.bin"), os.O_RDWR | os.O_CREAT, 0o644)
        self.size = 16 << 20
        zeros = b"\0" * (1 << 20)
        for _ in range(self.size >> 20):  # written blocks: no holes or unwritten extents to convert
            os.write(self.fd, zeros)
        os.fsync(self.fd)
        self.page, self.offset = b"\x5a" * PAGE, 0

    def commit(self):
        os.pwrite(self.fd, self.page, self.offset)
        os.fdatasync(self.fd)
        self.offset = (self.offset + PAGE) % self.size

    def close(self):
        os.close(self.fd)


class SqliteCommits:
    def __init__(self, work, mode):
        self.name = f"sqlite3 synchronous={mode.upper()}"
        self.conn = sqlite3.connect(work.file(f"commits-{mode}.sqlite"), isolation_level=None)
        self.conn.execute("PRAGMA journal_mode=WAL")
        self.conn.execute(f"PRAGMA synchronous={mode.upper()}")
        self.conn.execute("CREATE TABLE nodes(id INTEGER PRIMARY KEY, key TEXT)")
        self.insert = "INSERT INTO nodes(key) VALUES (NULL)"

    def commit(self):
        ex = self.conn.execute
        ex("BEGIN")
        ex(self.insert)
        ex("COMMIT")

    def close(self):
        self.conn.close()


THREADS = 16
WORK_S = 0.0005  # the work each transaction does between its write and its commit


def threaded_commits(work, name, group, workload, budget, wal_size=64 << 20, auto_checkpoint=False):
    """THREADS threads committing one small transaction after another for
    `budget` seconds, sync normal, group commit on or off; returns commits/s.
    Workloads: "sleep" creates a node, then sleeps WORK_S inside the
    transaction; "python" creates a node, then computes for WORK_S there
    (holding the interpreter lock); "counter" raises a counter property, one
    node per thread."""
    db = morvid.open_database(work.file(f"{name}.morvid"), morvid.OpenOptions(
        sync_mode=morvid.SyncMode.normal(), group_commit_enabled=group, wal_size=wal_size,
        auto_checkpoint=auto_checkpoint))
    key = db.get_or_create_propkey("count")
    db.begin()
    counters = [db.create_node(f"counter-{i}") for i in range(THREADS)]
    for c in counters:
        db.set_node_prop(c, key, morvid.PropValue.int(0))
    db.commit()
    done = [0] * THREADS
    stop = time.perf_counter() + budget

    def sleep(i):
        while time.perf_counter() < stop:
            db.begin()
            db.create_node()
            time.sleep(WORK_S)
            db.commit()
            done[i] += 1

    def python(i):
        while time.perf_counter() < stop:
            db.begin()
            db.create_node()
            until = time.perf_counter() + WORK_S
            while time.perf_counter() < until:
                pass
            db.commit()
            done[i] += 1

    def count(i):
        c = counters[i]
        while time.perf_counter() < stop:
            db.begin()
            db.set_node_prop(c, key, morvid.PropValue.int(db.get_node_prop_int(c, key) + 1))
            db.commit()
            done[i] += 1

    body = {"sleep": sleep, "python": python, "counter": count}[workload]
    t0 = time.perf_counter()
    threads = [threading.Thread(target=body, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    rate = sum(done) / (time.perf_counter() - t0)
    if workload == "counter":
        assert sum(db.get_node_prop_int(c, key) for c in counters) == sum(done)
    db.close()
    return rate


def group_commit_rows(work, report, budget):
    for workload, label in (("sleep", f"{WORK_S * 1000:g} ms of sleep in each"),
                            ("python", f"{WORK_S * 1000:g} ms of Python work in each"),
                            ("counter", "a counter per thread")):
        rates = {True: [], False: []}
        for r in range(ROUNDS):
            for group in (False, True):
                report.progress(f"round {r + 1}: {THREADS} threads, {workload}, group commit {'on' if group else 'off'}")
                rates[group].append(threaded_commits(work, f"group-{workload}-{group}-{r}", group, workload,
                                                     budget / ROUNDS))
        on, off = sum(rates[True]) / ROUNDS, sum(rates[False]) / ROUNDS
        report.row(f"commit, sync normal, {THREADS} threads, {label}, group commit on", "commits/s", on,
                   "group commit off", off, Goal("at least as fast", 1.0))
    for wal_mib in (1, 4):
        rates = {True: [], False: []}
        for r in range(ROUNDS):
            for group in (False, True):
                report.progress(f"round {r + 1}: {THREADS} threads, counter, automatic checkpoints, "
                                f"{wal_mib} MiB log, group commit {'on' if group else 'off'}")
                rates[group].append(threaded_commits(work, f"group-auto-{wal_mib}-{group}-{r}", group, "counter",
                                                     budget / ROUNDS, wal_size=wal_mib << 20,
                                                     auto_checkpoint=True))
        on, off = sum(rates[True]) / ROUNDS, sum(rates[False]) / ROUNDS
        report.row(f"commit, sync normal, {THREADS} threads, a counter per thread, automatic checkpoints, "
                   f"{wal_mib} MiB log, group commit on", "commits/s", on, "group commit off", off,
                   Goal("at least 0.95x", 0.95), extra={"on": rates[True], "off": rates[False]})


def main():
    args = bl.arguments(__doc__.split("\n")[0], "commits per system factor: 1.0 is up to 5000", extra=lambda p: (
        p.add_argument("--group-only", action="store_true", help="only the rows of many threads committing")))
    limit = max(200, int(5000 * args.scale))
    with bl.Workdir(args.dir) as work:
        report = bl.Report("durability", args, {"commits_max": limit, "rounds": ROUNDS, "budget_s": args.budget,
                                                "filesystem": bl.filesystem(work.path)})
        if args.group_only:
            group_commit_rows(work, report, args.budget)
            report.finish()
            return
        systems = [RawFloor(work)]
        for mode in ("full", "normal", "off"):
            systems.append(MorvidCommits(work, mode))
            if "sqlite" not in args.skip:
                systems.append(SqliteCommits(work, mode))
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

        floor, floor_stats = stats("write+fdatasync")
        for mode in ("full", "normal", "off"):
            mine, mine_stats = stats(f"Morvid sync {mode}")
            if mode == "full":
                report.row("commit, sync full", "commits/s", mine, "write+fdatasync", floor,
                           Goal("within 1.5x", 1 / 1.5), extra={"morvid_latency": mine_stats,
                                                                "baseline_latency": floor_stats})
            name = f"sqlite3 synchronous={mode.upper()}"
            if name in samples:
                theirs, their_stats = stats(name)
                report.row(f"commit, sync {mode}", "commits/s", mine, name.replace("synchronous=", "sync="), theirs,
                           extra={"morvid_latency": mine_stats, "baseline_latency": their_stats})
            elif mode != "full":
                report.row(f"commit, sync {mode}", "commits/s", mine, None, None,
                           extra={"morvid_latency": mine_stats})
        for name in samples:
            rate, st = stats(name)
            report.note(f"{name}: {rate:,.0f} commits/s, p50 {st['p50_us']:.0f} us, p99 {st['p99_us']:.0f} us")
        group_commit_rows(work, report, args.budget)
    report.finish()


if __name__ == "__main__":
    main()
