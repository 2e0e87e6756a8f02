"""Shared pieces of the benchmarks: command line, timing loops, the result
table and its JSON copy.

Every script times Morvid and its baselines in the same run on the same data
and reports rates (operations per second, higher is better). The ratio column
is Morvid's rate divided by the baseline's, so 2.0x means Morvid is twice as
fast and 0.5x half as fast.
"""
import argparse
import ctypes
import datetime
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "results")
NOT_BUILT = "n/a (not built yet)"

try:
    import _morvid as morvid
except ImportError:  # pragma: no cover - told once, clearly
    sys.exit("bench: cannot import _morvid; run `make build` and set PYTHONPATH=build (or use `make bench`)")


def has(obj, *names):
    """True when every named method exists (parts of the API land over time)."""
    return all(hasattr(obj, n) for n in names)


def optional_import(name):
    try:
        return __import__(name)
    except Exception:  # a broken wheel is as good as none here
        return None


def arguments(description, scale_help="data size factor", extra=None):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--scale", type=float, default=1.0, help=scale_help + " (default 1.0)")
    parser.add_argument("--quick", action="store_true", help="a tenth of the data and shorter time budgets")
    parser.add_argument("--budget", type=float, default=None,
                        help="seconds each timed operation may run before it stops early (default 3, quick 1)")
    parser.add_argument("--dir", default=None, help="folder for the database files (default: a temporary folder)")
    parser.add_argument("--seed", type=int, default=11)
    parser.add_argument("--json", default=None, help="where to write the figures (default bench/results/NAME.json)")
    parser.add_argument("--skip", default="", help="comma-separated baselines to leave out (sqlite,networkx,igraph,kuzu)")
    if extra:
        extra(parser)
    args = parser.parse_args()
    if args.quick:
        args.scale *= 0.1
    if args.budget is None:
        args.budget = 1.0 if args.quick else 3.0
    args.skip = {s.strip() for s in args.skip.split(",") if s.strip()}
    return args


class Workdir:
    """A folder for database files on the disk being measured, removed at exit."""

    def __init__(self, where=None, name="morvid-bench"):
        self.path = tempfile.mkdtemp(prefix=name + "-", dir=where)

    def file(self, name):
        return os.path.join(self.path, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


def _mallinfo2():
    try:
        fn = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):  # not glibc, or older than 2.33
        return None
    fn.restype = _Mallinfo2
    return fn


_MALLINFO2 = _mallinfo2()


def heap_in_use():
    """Bytes the C heap has handed out and not taken back (glibc's mallinfo2:
    small blocks plus mmapped ones), or None where it cannot be read. Python's
    own small objects live in arenas of their own and are not counted."""
    if _MALLINFO2 is None:
        return None
    info = _MALLINFO2()
    return info.uordblks + info.hblkhd


def timed(fn, *args):
    """Runs fn once; returns (seconds, result)."""
    t0 = time.perf_counter()
    result = fn(*args)
    return time.perf_counter() - t0, result


def run_items(fn, items, budget):
    """Calls fn(item) for the items in order until all are done or the time
    budget is spent (checked between chunks); returns (count, seconds)."""
    done, n, chunk = 0, len(items), 16
    t0 = time.perf_counter()
    while done < n:
        end = min(n, done + chunk)
        for x in items[done:end]:
            fn(x)
        done = end
        if time.perf_counter() - t0 > budget:
            break
        chunk = min(chunk * 2, 1 << 16)
    return done, time.perf_counter() - t0


def best_rate(fn, items, budget, repeats=3):
    """The best rate of a few budgeted passes (for the cheap per-item calls,
    where one pass is noisy)."""
    best = 0.0
    for _ in range(repeats):
        count, seconds = run_items(fn, items, budget / repeats)
        best = max(best, count / seconds if seconds > 0 else 0.0)
    return best


def percentile(sorted_values, q):
    if not sorted_values:
        return None
    i = min(len(sorted_values) - 1, max(0, round(q * (len(sorted_values) - 1))))
    return sorted_values[i]


def machine():
    info = {"python": platform.python_version(), "platform": platform.platform(), "cores": os.cpu_count()}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    info["cpu"] = line.split(":", 1)[1].strip()
                    break
        with open("/proc/meminfo") as f:
            info["memory_gib"] = round(int(f.readline().split()[1]) / (1 << 20), 1)
    except OSError:
        pass
    try:
        info["morvid_commit"] = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=HERE,
                                               capture_output=True, text=True).stdout.strip()
    except OSError:
        pass
    info["morvid_version"] = morvid.version()
    return info


class Goal:
    """A target on the ratio (Morvid / baseline) or on Morvid's own rate."""

    def __init__(self, text, min_ratio=None, min_rate=None):
        self.text, self.min_ratio, self.min_rate = text, min_ratio, min_rate

    def judge(self, rate, ratio):
        if self.min_rate is not None:
            return None if rate is None else rate >= self.min_rate
        return None if ratio is None else ratio >= self.min_ratio


def fmt_rate(rate):
    if rate is None:
        return "-"
    if rate >= 100:
        return f"{rate:,.0f}"
    if rate >= 1:
        return f"{rate:,.1f}"
    return f"{rate:.3g}"


class Report:
    """Rows of (operation, unit, Morvid rate, baseline, baseline rate, ratio,
    goal); printed as one table and written as JSON."""

    def __init__(self, name, args, params):
        self.name, self.args, self.params = name, args, params
        self.rows, self.notes, self.checks = [], [], []
        self.started = time.time()

    def row(self, op, unit, morvid_rate, baseline, baseline_rate, goal=None, note=None, extra=None):
        """morvid_rate or baseline_rate None means not measured; a str note
        such as NOT_BUILT says why."""
        ratio = None
        if morvid_rate and baseline_rate:
            ratio = morvid_rate / baseline_rate
        verdict = goal.judge(morvid_rate, ratio) if goal else None
        self.rows.append({"operation": op, "unit": unit, "morvid": morvid_rate, "baseline": baseline,
                          "baseline_rate": baseline_rate, "ratio": ratio,
                          "goal": goal.text if goal else None,
                          "goal_met": verdict, "note": note, **(extra or {})})
        return self.rows[-1]

    def note(self, text):
        self.notes.append(text)
        print("note:", text, flush=True)

    def check(self, what, ok, detail=""):
        """Records a cross-check of results between systems."""
        self.checks.append({"what": what, "ok": ok, "detail": detail})
        if not ok:
            print(f"CHECK FAILED: {what}: {detail}", flush=True)

    def progress(self, text):
        print(f"[{time.time() - self.started:6.1f}s] {text}", flush=True)

    def table(self):
        head = ("operation", "unit", "Morvid", "baseline", "baseline rate", "ratio", "goal")
        lines = []
        for r in self.rows:
            morvid_cell = fmt_rate(r["morvid"]) if r["morvid"] is not None else (r["note"] or "-")
            ratio = f"{r['ratio']:.2f}x" if r["ratio"] is not None else "-"
            goal = ""
            if r["goal"]:
                mark = {True: "met", False: "MISSED", None: "open"}[r["goal_met"]]
                goal = f"{r['goal']} {mark}"
            lines.append((r["operation"], r["unit"], morvid_cell, r["baseline"] or "-",
                          fmt_rate(r["baseline_rate"]), ratio, goal))
        widths = [max(len(str(x)) for x in col) for col in zip(head, *lines)]
        out = []
        for i, line in enumerate([head] + lines):
            cells = [str(c).ljust(w) if j in (0, 1, 3, 6) else str(c).rjust(w)
                     for j, (c, w) in enumerate(zip(line, widths))]
            out.append("  ".join(cells).rstrip())
            if i == 0:
                out.append("  ".join("-" * w for w in widths))
        return "\n".join(out)

    def finish(self):
        print()
        print(f"== {self.name}: rates are per second, ratio = Morvid / baseline (higher is better for Morvid)")
        print(self.table())
        for n in self.notes:
            print("note:", n)
        failed = [c for c in self.checks if not c["ok"]]
        if failed:
            print(f"{len(failed)} cross-check(s) FAILED: " + "; ".join(c["what"] for c in failed))
        path = self.args.json or os.path.join(RESULTS, self.name + ".json")
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        doc = {"benchmark": self.name, "when": datetime.datetime.now().isoformat(timespec="seconds"),
               "seconds": round(time.time() - self.started, 1), "machine": machine(),
               "args": {k: (sorted(v) if isinstance(v, set) else v) for k, v in vars(self.args).items()},
               "params": self.params, "rows": self.rows, "checks": self.checks, "notes": self.notes}
        with open(path, "w") as f:
            json.dump(doc, f, indent=2)
            f.write("\n")
        print(f"figures written to {os.path.relpath(path)}")


def wal_size_for(nbytes, page=4096, floor=4 << 20):
    """A log large enough for nbytes of records in one transaction: the
    active primary area is three quarters of the region; doubled for the
    record framing we do not model; a whole number of MiB, below 4 GiB."""
    need = max(floor, int(nbytes * 2 / 0.75))
    mib = 1 << 20
    return min(((need + mib - 1) // mib) * mib, (1 << 32) - page)


def filesystem(path):
    """The mount holding path: (mount point, file system type, device)."""
    best = ("", "?", "?")
    path = os.path.realpath(path)
    try:
        with open("/proc/self/mounts") as f:
            for line in f:
                dev, mnt, fstype = line.split()[:3]
                if (path == mnt or path.startswith(mnt.rstrip("/") + "/")) and len(mnt) >= len(best[0]):
                    best = (mnt, fstype, dev)
    except OSError:
        pass
    return {"mount": best[0], "fstype": best[1], "device": best[2]}
