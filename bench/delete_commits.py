"""Delete commits: what a commit that deletes a node of the snapshot costs,
per build, with the node and edge counts kept through it.

Every build of the module given with --builds runs the cases below in a
process of its own, the builds taking turns for --rounds rounds, so that
drift in the machine's load hits all alike. Each case is timed --passes
times in its process and the best pass kept; a build's figure is the median
of its rounds. A ratio is a build's rate / the first build's rate, or the
first build's ms / its ms (above 1: faster than the first). Automatic checkpoints are off, so that the
delta keeps the deletions the case made.

  deletes, N in delta, sync S   one node deleted per commit (begin,
                                delete_node, commit), 5,000 commits timed
                                once N deletions are in the delta; 50,000
                                nodes with 400,000 edges in the snapshot,
                                deleted in a shuffled order; sync_mode S
  ..., adjacency read           the same with stats() called right after
                                the checkpoint, which reads the snapshot's
                                adjacency (so the commits find it at hand)
  first delete after checkpoint one delete commit (begin, delete_node,
  (E edges)                     commit) right after a checkpoint(), in
                                milliseconds (the median
                                of 5), over a snapshot of E edges (400,000
                                over 50,000 nodes, 2,000,000 over 250,000)

    python bench/delete_commits.py [--quick] [--builds base=DIR,branch=DIR,...] [--rounds 5] [--passes 3] [--dir FOLDER]

A build is a folder holding the `_morvid` module (`build` by default); the
ratios are against the first build given. Goal:
the branch at 0.9x the base or better in the delete rows, and the first
delete after a checkpoint within 2x of the base.
"""
import json
import os
import random
import statistics
import time

from build_turns import compare_builds

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "results")

TIMED = 5_000
IN_DELTA = (5_000, 20_000, 40_000)
SYNCS = ("off", "normal")
# (row, unit): rates are higher-better, milliseconds lower-better.
READS = (False, True)


def delete_row(n, sync, read):
    return f"deletes, {n // 1000}k in delta, sync {sync}" + (", adjacency read" if read else "")


ROWS = [(delete_row(n, s, r), "commits/s") for s in SYNCS for r in READS for n in IN_DELTA] + [
    ("first delete after checkpoint (400k edges)", "ms"),
    ("first delete after checkpoint (2M edges)", "ms"),
]


def child(folder, quick, passes):
    """Runs every case with one build; prints {row: best figure}."""
    import _morvid as m

    # The build asked for, not another one on the path.
    assert os.path.dirname(os.path.abspath(m.__file__)) == os.path.abspath(os.environ["PYTHONPATH"]), m.__file__
    scale = 0.1 if quick else 1.0
    out = {}

    def fresh(name, sync):
        path = os.path.join(folder, name + ".morvid")
        for suffix in ("", ".wal"):
            if os.path.exists(path + suffix):
                os.remove(path + suffix)
        mode = m.SyncMode.off() if sync == "off" else m.SyncMode.normal()
        return m.open_database(path, m.OpenOptions(sync_mode=mode, auto_checkpoint=False, wal_size=512 << 20))

    def keep(row, value, lower_better=False):
        if row not in out:
            out[row] = value
        else:
            out[row] = min(out[row], value) if lower_better else max(out[row], value)

    def snapshot_graph(db, nodes, edges):
        """nodes nodes and edges edges (self-loops and parallel types
        included) in the snapshot; returns the node ids."""
        rnd = random.Random(7)
        types = [db.get_or_create_etype(f"e{i}") for i in range(3)]
        db.begin_bulk()
        ids = db.create_nodes_batch([None] * nodes)
        db.commit()
        batch = 200_000
        for at in range(0, edges, batch):
            db.begin_bulk()
            db.add_edges_batch([(ids[rnd.randrange(nodes)], types[rnd.randrange(3)], ids[rnd.randrange(nodes)])
                                for _ in range(min(batch, edges - at))])
            db.commit()
        db.checkpoint()
        return ids

    nodes = int(50_000 * scale)
    timed = int(TIMED * scale)
    for _ in range(passes):
        for sync, read in ((s, r) for s in SYNCS for r in READS):
            db = fresh("deletes", sync)
            ids = snapshot_graph(db, nodes, int(400_000 * scale))
            if read:
                db.stats()
            order = ids[:]
            random.Random(11).shuffle(order)
            done = 0
            for n in IN_DELTA:
                n = int(n * scale)
                for node in order[done:n]:
                    db.begin()
                    db.delete_node(node)
                    db.commit()
                t0 = time.perf_counter()
                for node in order[n:n + timed]:
                    db.begin()
                    db.delete_node(node)
                    db.commit()
                keep(delete_row(int(n / scale), sync, read), timed / (time.perf_counter() - t0))
                done = n + timed
            db.close()

    for label, n, e in (("400k", 50_000, 400_000), ("2M", 250_000, 2_000_000)):
        db = fresh("first delete", "off")
        ids = snapshot_graph(db, int(n * scale), int(e * scale))
        times = []
        for i in range(5):
            db.checkpoint()
            t0 = time.perf_counter()
            db.begin()
            db.delete_node(ids[i * 97])
            db.commit()
            times.append((time.perf_counter() - t0) * 1000)
        keep(f"first delete after checkpoint ({label} edges)", statistics.median(times), lower_better=True)
        db.close()
    print(json.dumps(out))


def main():
    compare_builds(__file__, "the cost of a commit that deletes a snapshot node, per build", ROWS,
                   os.path.join(RESULTS, "delete_commits.json"), "morvid-delete-commits-", child, 58)


if __name__ == "__main__":
    main()
