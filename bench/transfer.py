"""Export and import throughput, and offline backup, against Python's json and SQLite.

The data: N nodes (1M at scale 1) with a key and three properties (int,
float, string) and 3N edges with one int property. Morvid exports it with
export_to_json and imports that file into an empty database with
import_from_json; the baselines are json.dump and json.load
of the same document as a Python structure, and SQLite's iterdump (written to
a file) and executescript of that dump into an empty database, on the same
data in two tables. Each operation runs in a process of its own, so its peak
memory (resident set, high-water mark from the start of the operation) is its
own. Rates are items (nodes + edges) per second; MB/s counts the document or
dump file. The export is also timed against json.dumps of the whole
document followed by one write (json.dump, writing piece by piece, is much
slower), and the import against reading the file and json.loads. The
source's log is large enough for the ingest's bulk transactions, so no
automatic checkpoint runs during the ingest; the import runs into a
database with the default options (4 MiB log, sync full) and the default
import options (batches of 1000), which write its batches into the file
with one checkpoint at the end (its time includes that checkpoint; the
ingest's ends before its data is folded into a snapshot). The offline
backup of the database file is timed against a plain file copy
(shutil.copyfile) and against a copy followed by fsync.

    python bench/transfer.py [--quick] [--scale F] [--dir FOLDER]
"""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bl  # noqa: E402
from benchlib import Goal, morvid  # noqa: E402

P = morvid.PropValue
EDGES_PER_NODE = 3


def node_rows(n):
    for i in range(1, n + 1):
        yield i, f"n{i}", (i * 7919) % 100000, i / 7.0, f"name-{i % 1000}"


def edge_rows(n):
    for i in range(1, n + 1):
        for k in range(EDGES_PER_NODE):
            yield i, k, (i * 7 + k * 13 + 1) % n + 1, i + k


def reset_peak():
    """Starts a new resident-set high-water mark for this process."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def peak_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return None


def measure(fn):
    reset_peak()
    t0 = time.perf_counter()
    fn()
    return {"seconds": time.perf_counter() - t0, "peak_mb": peak_mb()}


# ---- workers: each runs in a process of its own and prints one JSON line ----

def source_options(n):
    """The log holds the bulk ingest's one transaction."""
    return morvid.OpenOptions(wal_size=bl.wal_size_for(n * 400))


def w_ingest(n, work):
    db = morvid.open_database(os.path.join(work, "src.morvid"), source_options(n))
    age, score, name, w = (db.get_or_create_propkey(k) for k in ("age", "score", "name", "w"))
    etypes = [db.get_or_create_etype(f"t{k}") for k in range(EDGES_PER_NODE)]
    nodes = [(key, [(age, P.int(a)), (score, P.float(s)), (name, P.string(nm))]) for _, key, a, s, nm in node_rows(n)]
    edges = [(s, etypes[k], d, [(w, P.int(v))]) for s, k, d, v in edge_rows(n)]

    def ingest():
        db.batch_create_nodes(nodes)
        db.begin_bulk()
        db.add_edges_with_props_batch(edges)
        db.commit()
    out = measure(ingest)
    db.checkpoint()
    db.close()
    return out


def w_export(n, work):
    db = morvid.open_database(os.path.join(work, "src.morvid"), source_options(n))
    path = os.path.join(work, "morvid.json")
    out = measure(lambda: db.export_to_json(path))
    db.close()
    out["bytes"] = os.path.getsize(path)
    return out


def w_import(n, work):
    """Into a database with the default options (a 4 MiB log, sync full)."""
    db = morvid.open_database(os.path.join(work, "imported.morvid"))
    path = os.path.join(work, "morvid.json")
    out = measure(lambda: db.import_from_json(path))
    out["counts"] = [len(db.list_nodes()), db.count_edges()]
    db.close()
    out["bytes"] = os.path.getsize(path)
    return out


def python_document(n):
    return {
        "version": 1, "exported_at": "0",
        "schema": {"labels": {}, "etypes": {str(k + 1): f"t{k}" for k in range(EDGES_PER_NODE)},
                   "prop_keys": {"1": "age", "2": "score", "3": "name", "4": "w"}},
        "nodes": [{"id": i, "key": key, "props": {"age": {"type": "int", "value": a},
                                                  "score": {"type": "float", "value": s},
                                                  "name": {"type": "string", "value": nm}}}
                  for i, key, a, s, nm in node_rows(n)],
        "edges": [{"src": s, "dst": d, "etype": k + 1, "etype_name": f"t{k}", "props": {"w": {"type": "int", "value": v}}}
                  for s, k, d, v in edge_rows(n)],
        "stats": {"node_count": n, "edge_count": n * EDGES_PER_NODE},
    }


def w_json_dump(n, work):
    doc = python_document(n)
    path = os.path.join(work, "python.json")

    def dump():
        with open(path, "w") as f:
            json.dump(doc, f)
    out = measure(dump)
    out["bytes"] = os.path.getsize(path)
    return out


def w_json_load(n, work):
    path = os.path.join(work, "morvid.json")

    def load():
        with open(path) as f:
            json.load(f)
    out = measure(load)
    out["bytes"] = os.path.getsize(path)
    return out


def w_json_dumps(n, work):
    """The document as one string, written at once: json.dump writes it piece by piece."""
    doc = python_document(n)
    path = os.path.join(work, "python-dumps.json")

    def dump():
        text = json.dumps(doc)
        with open(path, "w") as f:
            f.write(text)
    out = measure(dump)
    out["bytes"] = os.path.getsize(path)
    return out


def w_json_loads(n, work):
    path = os.path.join(work, "morvid.json")

    def load():
        with open(path) as f:
            json.loads(f.read())
    out = measure(load)
    out["bytes"] = os.path.getsize(path)
    return out


def sqlite_fill(con, n):
    con.execute("CREATE TABLE nodes (id INTEGER PRIMARY KEY, key TEXT, age INTEGER, score REAL, name TEXT)")
    con.execute("CREATE TABLE edges (src INTEGER, etype INTEGER, dst INTEGER, w INTEGER)")
    con.executemany("INSERT INTO nodes VALUES (?,?,?,?,?)", node_rows(n))
    con.executemany("INSERT INTO edges VALUES (?,?,?,?)", edge_rows(n))
    con.commit()


def w_sqlite_dump(n, work):
    con = sqlite3.connect(os.path.join(work, "src.sqlite"))
    sqlite_fill(con, n)
    path = os.path.join(work, "dump.sql")

    def dump():
        with open(path, "w") as f:
            for line in con.iterdump():
                f.write(line)
                f.write("\n")
    out = measure(dump)
    con.close()
    out["bytes"] = os.path.getsize(path)
    return out


def w_sqlite_load(n, work):
    path = os.path.join(work, "dump.sql")
    con = sqlite3.connect(os.path.join(work, "loaded.sqlite"))

    def load():
        with open(path) as f:
            con.executescript(f.read())
    out = measure(load)
    con.close()
    out["bytes"] = os.path.getsize(path)
    return out


def w_backup(n, work):
    src = os.path.join(work, "src.morvid")
    rounds = {"morvid": [], "copy": [], "copy_fsync": []}

    def copy_fsync(dst):
        shutil.copyfile(src, dst)
        fd = os.open(dst, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
    for r in range(3):  # taking turns, so that drift in the disk hits all alike
        for name, fn in (("morvid", lambda d: morvid.create_offline_backup(src, d)),
                         ("copy", lambda d: shutil.copyfile(src, d)), ("copy_fsync", copy_fsync)):
            dst = os.path.join(work, f"backup-{name}-{r}")
            t0 = time.perf_counter()
            fn(dst)
            rounds[name].append(time.perf_counter() - t0)
            os.remove(dst)
    return {name: min(times) for name, times in rounds.items()} | {"bytes": os.path.getsize(src)}


WORKERS = {f.__name__[2:]: f for f in (w_ingest, w_export, w_import, w_json_dump, w_json_dumps, w_json_load,
                                       w_json_loads, w_sqlite_dump, w_sqlite_load, w_backup)}


def run_worker(name, n, work):
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", name, str(n), work],
                          capture_output=True, text=True, env=os.environ)
    if proc.returncode != 0:
        raise RuntimeError(f"worker {name} failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    args = bl.arguments(__doc__.split("\n")[0], "graph size factor: 1.0 is 1M nodes and 3M edges")
    n = max(1000, int(1_000_000 * args.scale))
    items = n * (1 + EDGES_PER_NODE)
    with bl.Workdir(args.dir) as work:
        report = bl.Report("transfer", args, {"nodes": n, "edges": n * EDGES_PER_NODE, "import": "default options",
                                              "filesystem": bl.filesystem(work.path)})
        results = {}
        for name in WORKERS:
            report.progress(f"{name} ...")
            results[name] = run_worker(name, n, work.path)
        r = results
        rate = lambda res: items / res["seconds"]
        mbps = lambda res: res["bytes"] / res["seconds"] / 1e6
        report.check("import count", r["import"]["counts"] == [n, n * EDGES_PER_NODE], str(r["import"]["counts"]))
        mem = {k: round(v["peak_mb"]) for k, v in r.items() if isinstance(v, dict) and v.get("peak_mb")}
        report.row("export (items)", "items/s", rate(r["export"]), "json.dump", rate(r["json_dump"]),
                   Goal("faster than json.dump", 1.0), extra={"peak_mb": mem.get("export"),
                                                             "baseline_peak_mb": mem.get("json_dump")})
        report.row("export (bytes)", "MB/s", mbps(r["export"]), "json.dump", mbps(r["json_dump"]))
        report.row("export (items)", "items/s", rate(r["export"]), "json.dumps + write", rate(r["json_dumps"]),
                   extra={"baseline_peak_mb": mem.get("json_dumps")})
        report.row("export (bytes)", "MB/s", mbps(r["export"]), "json.dumps + write", mbps(r["json_dumps"]))
        report.row("export (items)", "items/s", rate(r["export"]), "sqlite3 iterdump", rate(r["sqlite_dump"]),
                   extra={"baseline_peak_mb": mem.get("sqlite_dump")})
        report.row("import (items)", "items/s", rate(r["import"]), "json.load", rate(r["json_load"]),
                   extra={"peak_mb": mem.get("import"), "baseline_peak_mb": mem.get("json_load")})
        report.row("import (bytes)", "MB/s", mbps(r["import"]), "json.load", mbps(r["json_load"]))
        report.row("import (items)", "items/s", rate(r["import"]), "read + json.loads", rate(r["json_loads"]),
                   extra={"baseline_peak_mb": mem.get("json_loads")})
        report.row("import (bytes)", "MB/s", mbps(r["import"]), "read + json.loads", mbps(r["json_loads"]))
        report.row("import (items)", "items/s", rate(r["import"]), "sqlite3 executescript", rate(r["sqlite_load"]),
                   extra={"baseline_peak_mb": mem.get("sqlite_load")})
        report.row("import, default options (items)", "items/s", rate(r["import"]), "Morvid batch ingest",
                   rate(r["ingest"]), Goal(">= 0.5x", 0.5))
        b = r["backup"]
        report.row("offline backup", "MB/s", b["bytes"] / b["morvid"] / 1e6, "shutil.copyfile",
                   b["bytes"] / b["copy"] / 1e6, Goal("within 1.5x", 1 / 1.5))
        report.row("offline backup", "MB/s", b["bytes"] / b["morvid"] / 1e6, "copyfile + fsync",
                   b["bytes"] / b["copy_fsync"] / 1e6)
        report.note("peak resident memory of each operation (MB): " +
                    ", ".join(f"{k} {v}" for k, v in mem.items()))
        report.note(f"document {r['export']['bytes'] / 1e6:.0f} MB, SQL dump {r['sqlite_dump']['bytes'] / 1e6:.0f} MB, "
                    f"database file {b['bytes'] / 1e6:.0f} MB; the backup flushes its copy to stable storage, "
                    "shutil.copyfile does not")
        report.finish()


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--worker":
        print(json.dumps(WORKERS[sys.argv[2]](int(sys.argv[3]), sys.argv[4])))
    else:
        main()
