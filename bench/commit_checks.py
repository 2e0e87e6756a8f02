"""Commit checks: what the commit's check of the node ids a transaction
touched costs, per build.

Every build of the module given with --builds runs the cases below in a
process of its own (sync_mode off, so that the commits are CPU-bound, and
automatic checkpoints off, so that the delta keeps what the case built), the
builds taking turns for --rounds rounds, so that drift in the machine's load
hits all alike. Each case is timed --passes times in its process and the
best pass kept; a build's figure is the median of its rounds. The ratio is
branch rate / base rate (above 1: the branch is faster).

  node commits, small db      commits of one new node each, over 1,000 nodes
  node commits, 400k edges    the same beside a delta of 400,000 edges
  edge commits, 400k edges    commits of one new edge each, beside that delta
  removal commits, 400k edges commits of one removal each (in turn a property,
                              a label, an edge, an edge property, a vector)
                              from the 1,000 nodes, beside that delta
  10-removal commits          the same with ten removals on ten nodes each
  batch_create_nodes          one call loading 200,000 nodes with a property
  add_edges_batch, bulk       1,000,000 edges in a bulk transaction (begin_bulk,
                              add_edges_batch, commit) over 100,000 nodes
  10k-node commit             the commit of a transaction that made 10,000
                              nodes, in milliseconds, alone and while another
                              thread's transaction holds an upsert_node_by_id
                              begun after it (the commit then looks at every
                              id it drew)

    python bench/commit_checks.py [--quick] [--builds base=DIR,branch=DIR] [--rounds 5] [--passes 3] [--dir FOLDER]

A build is a folder holding the `_morvid` module (`build` by default). Goal:
the branch at 0.95x the base or better in every row.
"""
import json
import os
import statistics
import threading
import time

from build_turns import compare_builds

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "results")

# (row, unit): rates are higher-better, milliseconds lower-better.
ROWS = [
    ("node commits, small db", "commits/s"),
    ("node commits, 400k edges", "commits/s"),
    ("edge commits, 400k edges", "commits/s"),
    ("removal commits, 400k edges", "commits/s"),
    ("10-removal commits", "commits/s"),
    ("batch_create_nodes", "nodes/s"),
    ("add_edges_batch, bulk", "edges/s"),
    ("10k-node commit", "ms"),
    ("10k-node commit, upsert open", "ms"),
]


def child(folder, quick, passes):
    """Runs every case with one build; prints {row: best figure}."""
    import _morvid as m

    scale = 0.1 if quick else 1.0
    commits = max(2_000, int(20_000 * scale))
    out = {}

    def fresh(name):
        path = os.path.join(folder, name + ".morvid")
        for suffix in ("", ".wal"):
            if os.path.exists(path + suffix):
                os.remove(path + suffix)
        return m.open_database(path, m.OpenOptions(sync_mode=m.SyncMode.off(), auto_checkpoint=False,
                                                   wal_size=512 << 20))

    def keep(row, value, lower_better=False):
        if row not in out:
            out[row] = value
        else:
            out[row] = min(out[row], value) if lower_better else max(out[row], value)

    def node_commits(db):
        t0 = time.perf_counter()
        for _ in range(commits):
            db.begin()
            db.create_node()
            db.commit()
        return commits / (time.perf_counter() - t0)

    def edge_commits(db, etype, nodes):
        t0 = time.perf_counter()
        for i in range(commits):
            db.begin()
            db.add_edge(1 + i % nodes, etype, 1 + (i * 7919) % nodes)
            db.commit()
        return commits / (time.perf_counter() - t0)

    def removal_commits(db, etype, nodes, per_commit):
        k, vk, lb = db.get_or_create_propkey("k"), db.get_or_create_propkey("vk"), db.get_or_create_label("L")
        db.begin()
        for n in range(1, nodes + 1):
            db.set_node_prop(n, k, m.PropValue.int(n))
            db.add_node_label(n, lb)
        db.commit()
        count = commits // per_commit * 2
        removals = (
            lambda n, d: db.delete_node_prop(n, k),
            lambda n, d: db.remove_node_label(n, lb),
            lambda n, d: db.delete_edge(n, etype, d),
            lambda n, d: db.delete_edge_prop(n, etype, d, k),
            lambda n, d: db.delete_node_vector(n, vk),
        )
        i = 0
        t0 = time.perf_counter()
        for _ in range(count):
            db.begin()
            for _ in range(per_commit):
                n = 1 + (i * 31) % nodes
                removals[i % len(removals)](n, 1 + ((n - 1) * 7919 + 13) % nodes)
                i += 1
            db.commit()
        return count / (time.perf_counter() - t0)

    def base_graph(db, nodes, edges):
        etype = db.get_or_create_etype("e")
        db.begin_bulk()
        first = db.create_nodes_batch([None] * nodes)[0]
        db.commit()
        if edges:
            db.begin()
            db.add_edges_batch([(first + i % nodes, etype, first + (i * 7919 + 13) % nodes) for i in range(edges)])
            db.commit()
        return etype

    for _ in range(passes):
        db = fresh("small")
        base_graph(db, 1_000, 0)
        keep("node commits, small db", node_commits(db))
        db.close()

        db = fresh("edges")
        etype = base_graph(db, 1_000, int(400_000 * scale))
        keep("node commits, 400k edges", node_commits(db))
        keep("edge commits, 400k edges", edge_commits(db, etype, 1_000))
        keep("removal commits, 400k edges", removal_commits(db, etype, 1_000, 1))
        keep("10-removal commits", removal_commits(db, etype, 1_000, 10))
        db.close()

        db = fresh("load")
        key = db.get_or_create_propkey("p")
        nodes = [("", [(key, m.PropValue.int(i))]) for i in range(int(200_000 * scale))]
        t0 = time.perf_counter()
        db.batch_create_nodes(nodes)
        keep("batch_create_nodes", len(nodes) / (time.perf_counter() - t0))
        db.close()

        db = fresh("bulk edges")
        n = int(100_000 * scale)
        etype = base_graph(db, n, 0)
        edges = [(1 + i % n, etype, 1 + (i * 7919 + 13) % n) for i in range(int(1_000_000 * scale))]
        t0 = time.perf_counter()
        db.begin_bulk()
        db.add_edges_batch(edges)
        db.commit()
        keep("add_edges_batch, bulk", len(edges) / (time.perf_counter() - t0))
        db.close()

        db = fresh("big commit")
        base_graph(db, 1_000, 0)
        for row, upsert in (("10k-node commit", False), ("10k-node commit, upsert open", True)):
            times = []
            for _ in range(5):
                db.begin()
                db.create_nodes_batch([None] * 10_000)
                other = None
                if upsert:
                    began = threading.Event()
                    end = threading.Event()

                    def upserter():
                        db.begin()
                        db.upsert_node_by_id(1, [])
                        began.set()
                        end.wait()
                        db.rollback()

                    other = threading.Thread(target=upserter)
                    other.start()
                    began.wait()
                t0 = time.perf_counter()
                db.commit()
                times.append((time.perf_counter() - t0) * 1000)
                if other:
                    end.set()
                    other.join()
            keep(row, statistics.median(times), lower_better=True)
        db.close()
    print(json.dumps(out))


def main():
    compare_builds(__file__, "the cost of the commit's id check, per build", ROWS,
                   os.path.join(RESULTS, "commit_checks.json"), "morvid-commit-checks-", child)


if __name__ == "__main__":
    main()
