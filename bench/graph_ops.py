"""Graph operations: Morvid against SQLite, NetworkX, igraph and Kùzu on one
generated graph.

The graph: N nodes, each with a key and two properties (an int and a text),
and M directed edges of three types between distinct nodes, endpoints drawn
from power-law weights (a few hubs, a long tail); at most one edge per
ordered pair so that every system holds exactly the same edges. Ids are
1..N in every system.

    python bench/graph_ops.py [--quick] [--scale S] [--budget SECONDS]
    python bench/graph_ops.py --delta-reads [--scale S] [--rounds R] [--commits C]

--delta-reads times the same reads (out-neighbours, 2-hop, find_path_bfs
along out- and in-edges, edge point reads, paging walks and whole listings)
over two databases loaded alike, one with the data still in its in-memory
delta, one after a checkpoint, alternating
the two sides round by round; the ratio is the delta's rate over the
snapshot's. The edges are loaded in C commits, so the delta holds several
sealed runs as it would after many transactions.
"""
import itertools
import os
import sqlite3
import sys
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bl  # noqa: E402
from benchlib import NOT_BUILT, Goal, has, morvid  # noqa: E402

np = bl.optional_import("numpy")
nx = bl.optional_import("networkx")
ig = bl.optional_import("igraph")
kuzu = bl.optional_import("kuzu")

P = morvid.PropValue
PAGE = 1000  # items per page in the paging walks
CHECK = 25  # items per read cross-checked between systems


# ----------------------------------------------------------------- the data

class Graph:
    def __init__(self, n, m, seed):
        rng = np.random.default_rng(seed)
        weights = 1.0 / np.arange(1, n + 1) ** 0.7
        weights /= weights.sum()
        src_rank, dst_rank = rng.permutation(n), rng.permutation(n)
        seen = np.zeros(0, dtype=np.int64)
        while len(seen) < m:
            k = int((m - len(seen)) * 1.5) + 1000
            s = src_rank[rng.choice(n, size=k, p=weights)] + 1
            d = dst_rank[rng.choice(n, size=k, p=weights)] + 1
            pairs = (s * (n + 1) + d)[s != d]
            both = np.concatenate([seen, pairs])
            _, first = np.unique(both, return_index=True)
            seen = both[np.sort(first)]
        seen = seen[:m]
        self.n, self.m = n, m
        self.src = (seen // (n + 1)).tolist()
        self.dst = (seen % (n + 1)).tolist()
        self.etype = rng.integers(1, 4, size=m).tolist()
        self.keys = [f"node{i}" for i in range(1, n + 1)]
        self.ages = rng.integers(0, 100, size=n).tolist()
        self.names = [f"name-{i}" for i in range(1, n + 1)]
        self.rng = rng

    def node_rows(self):
        return zip(range(1, self.n + 1), self.keys, self.ages, self.names)

    def edge_rows(self):
        return zip(self.src, self.etype, self.dst)


# ---------------------------------------------------------------- the systems
# Each system offers the same operations; a missing one is None. Reads
# return a comparable value (a count, an id, a hop count) for the checks.

class MorvidSystem:
    name = "Morvid"

    def __init__(self, work, g, wal_size):
        self.work, self.g, self.wal_size = work, g, wal_size
        self.db = None
        self.extra = {}

    def open(self, name):
        return morvid.open_database(self.work.file(name), morvid.OpenOptions(
            wal_size=self.wal_size, sync_mode=morvid.SyncMode.normal(), auto_checkpoint=False))

    def ingest_call(self):
        g, db = self.g, self.open("percall")
        heap_before = bl.heap_in_use()
        t0 = bl.time.perf_counter()
        db.begin()
        age, name = db.get_or_create_propkey("age"), db.get_or_create_propkey("name")
        etypes = {t: db.get_or_create_etype(f"t{t}") for t in (1, 2, 3)}
        create, set_prop, pint, pstr = db.create_node, db.set_node_prop, P.int, P.string
        for _, key, a, nm in g.node_rows():
            node = create(key)
            set_prop(node, age, pint(a))
            set_prop(node, name, pstr(nm))
        t1 = bl.time.perf_counter()
        add = db.add_edge
        for s, t, d in g.edge_rows():
            add(s, etypes[t], d)
        t2 = bl.time.perf_counter()
        heap_uncommitted = bl.heap_in_use()
        t_commit = bl.time.perf_counter()
        db.commit()
        t3 = bl.time.perf_counter() - (t_commit - t2)  # the heap reading is not timed
        if heap_before is not None:
            self.extra["delta_memory"] = {"log_record_bytes": db.stats().wal_bytes,
                                          "heap_before_commit": heap_uncommitted - heap_before,
                                          "heap_after_commit": bl.heap_in_use() - heap_before}
        self.db, self.age = db, age
        return t1 - t0, t2 - t1, t3 - t0

    def ingest_batch(self):
        g, db = self.g, self.open("batch")
        age, name = db.get_or_create_propkey("age"), db.get_or_create_propkey("name")
        etypes = {t: db.get_or_create_etype(f"t{t}") for t in (1, 2, 3)}
        nodes = [(key, [(age, P.int(a)), (name, P.string(nm))]) for _, key, a, nm in g.node_rows()]
        edges = [(s, etypes[t], d) for s, t, d in g.edge_rows()]
        tn, ids = bl.timed(db.batch_create_nodes, nodes)
        assert ids[0] == 1 and ids[-1] == g.n, "batch ids are not 1..N"

        def load_edges():
            db.begin_bulk()
            db.add_edges_batch(edges)
            db.commit()
        te, _ = bl.timed(load_edges)
        db.close()
        # the keys-only fast path, in a database of its own
        db = self.open("keys")

        def keys_only():
            db.begin_bulk()
            db.create_nodes_batch(g.keys)
            db.commit()
        tk, _ = bl.timed(keys_only)
        db.close()
        return tn, te, tk

    def prepare_reads(self):
        if has(self.db, "checkpoint"):
            seconds, _ = bl.timed(self.db.checkpoint)
            self.extra["checkpoint_seconds"] = seconds
            return "reads after a checkpoint (snapshot)"
        return "reads from the in-memory delta (checkpoint not built yet)"

    def ops(self):
        db, age = self.db, self.age
        ops = {"exists": db.node_exists,
               "by_key": db.get_node_by_key if has(db, "get_node_by_key") else None,
               "prop": lambda i: db.get_node_prop_int(i, age)}
        if has(db, "traverse_out"):
            out = db.traverse_out
            ops["out"] = lambda i: len(out(i))
        if has(db, "traverse"):
            trav = db.traverse
            ops["two_hop"] = lambda i: len(trav(i, 2))
        if has(db, "find_path_bfs"):
            bfs = db.find_path_bfs

            def path(pair):
                r = bfs(pair[0], pair[1])
                return len(r.path) - 1 if r.found else -1
            ops["path"] = path
        if has(db, "find_path_dijkstra"):
            dij = db.find_path_dijkstra

            def dpath(pair):
                r = dij(pair[0], pair[1])
                return len(r.path) - 1 if r.found else -1
            ops["dijkstra"] = dpath
        if has(db, "get_nodes_page"):
            ops["walk_nodes"] = lambda: page_walk(db.get_nodes_page)
        if has(db, "get_edges_page"):
            ops["walk_edges"] = lambda: page_walk(db.get_edges_page)
        return ops

    def close(self):
        if self.db is not None:
            self.db.close()


def page_walk(get_page):
    cursor = None
    while True:
        page = get_page(morvid.PaginationOptions(limit=PAGE, cursor=cursor))
        yield len(page.items)
        if not page.has_more:
            return
        cursor = page.next_cursor


SQLITE_TWO_HOP = """
WITH RECURSIVE r(id, d) AS (
  SELECT ?1, 0
  UNION
  SELECT e.dst, r.d + 1 FROM r JOIN edges e ON e.src = r.id WHERE r.d < 2)
SELECT count(DISTINCT id) FROM r WHERE id <> ?1"""

# Depth-bounded BFS as a recursive query; bounded by the pair's true distance,
# the least depth at which it can answer (a bound it could not know itself).
SQLITE_PATH = """
WITH RECURSIVE r(id, d) AS (
  SELECT ?1, 0
  UNION
  SELECT e.dst, r.d + 1 FROM r JOIN edges e ON e.src = r.id WHERE r.d < ?3)
SELECT min(d) FROM r WHERE id = ?2"""


class SqliteSystem:
    name = "sqlite3"

    def __init__(self, work, g):
        self.work, self.g = work, g

    def open(self, name):
        conn = sqlite3.connect(self.work.file(name + ".sqlite"), isolation_level=None)
        conn.execute("PRAGMA journal_mode=WAL")
        conn.execute("PRAGMA synchronous=NORMAL")
        conn.execute("PRAGMA cache_size=-262144")
        conn.execute("CREATE TABLE nodes(id INTEGER PRIMARY KEY, key TEXT, age INTEGER, name TEXT)")
        conn.execute("CREATE UNIQUE INDEX nodes_key ON nodes(key)")
        conn.execute("CREATE TABLE edges(src INTEGER, etype INTEGER, dst INTEGER,"
                     " PRIMARY KEY(src, etype, dst)) WITHOUT ROWID")
        conn.execute("CREATE INDEX edges_in ON edges(dst, etype, src)")
        return conn

    def ingest_call(self):
        g, conn = self.g, self.open("percall")
        t0 = bl.time.perf_counter()
        conn.execute("BEGIN")
        ex = conn.execute
        for row in g.node_rows():
            ex("INSERT INTO nodes VALUES (?, ?, ?, ?)", row)
        t1 = bl.time.perf_counter()
        for row in g.edge_rows():
            ex("INSERT INTO edges VALUES (?, ?, ?)", row)
        t2 = bl.time.perf_counter()
        conn.execute("COMMIT")
        t3 = bl.time.perf_counter()
        self.conn = conn
        return t1 - t0, t2 - t1, t3 - t0

    def ingest_batch(self):
        g, conn = self.g, self.open("batch")
        nodes, edges = list(g.node_rows()), list(g.edge_rows())

        def load(sql, rows):
            conn.execute("BEGIN")
            conn.executemany(sql, rows)
            conn.execute("COMMIT")
        tn, _ = bl.timed(load, "INSERT INTO nodes VALUES (?, ?, ?, ?)", nodes)
        te, _ = bl.timed(load, "INSERT INTO edges VALUES (?, ?, ?)", edges)
        conn.close()
        return tn, te, None

    def prepare_reads(self):
        self.conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        self.conn.execute("ANALYZE")

    def ops(self):
        cur = self.conn.cursor()
        ex = cur.execute

        def exists(i):
            return ex("SELECT 1 FROM nodes WHERE id = ?", (i,)).fetchone() is not None

        def by_key(k):
            row = ex("SELECT id FROM nodes WHERE key = ?", (k,)).fetchone()
            return row[0] if row else None

        def prop(i):
            return ex("SELECT age FROM nodes WHERE id = ?", (i,)).fetchone()[0]

        def out(i):
            return len(ex("SELECT dst FROM edges WHERE src = ?", (i,)).fetchall())

        def two_hop(i):
            return ex(SQLITE_TWO_HOP, (i,)).fetchone()[0]

        def path(pair):
            s, t, depth = pair
            d = ex(SQLITE_PATH, (s, t, depth)).fetchone()[0]
            return -1 if d is None else d

        def walk(sql, width):
            def pages():
                last = (0,) * width
                while True:
                    rows = ex(sql, last + (PAGE,)).fetchall()
                    yield len(rows)
                    if len(rows) < PAGE:
                        return
                    last = tuple(rows[-1])
            return pages()
        return {"exists": exists, "by_key": by_key, "prop": prop, "out": out, "two_hop": two_hop,
                "path": path,
                "walk_nodes": lambda: walk("SELECT id FROM nodes WHERE id > ? ORDER BY id LIMIT ?", 1),
                "walk_edges": lambda: walk("SELECT src, etype, dst FROM edges WHERE (src, etype, dst) > (?, ?, ?)"
                                           " ORDER BY src, etype, dst LIMIT ?", 3)}

    def close(self):
        self.conn.close()


class NetworkxSystem:
    name = "NetworkX"

    def __init__(self, work, g):
        self.g = g

    def ingest_call(self):
        g, G, index = self.g, nx.DiGraph(), {}
        t0 = bl.time.perf_counter()
        add_node, add_edge = G.add_node, G.add_edge
        for i, key, a, nm in g.node_rows():
            add_node(i, key=key, age=a, name=nm)
            index[key] = i
        t1 = bl.time.perf_counter()
        for s, t, d in g.edge_rows():
            add_edge(s, d, etype=t)
        t2 = bl.time.perf_counter()
        self.G, self.index = G, index
        return t1 - t0, t2 - t1, t2 - t0

    def ingest_batch(self):
        g, G = self.g, nx.DiGraph()
        nodes = [(i, {"key": k, "age": a, "name": nm}) for i, k, a, nm in g.node_rows()]
        edges = [(s, d, {"etype": t}) for s, t, d in g.edge_rows()]

        def load_nodes():
            G.add_nodes_from(nodes)
            return {k: i for i, k in zip(range(1, g.n + 1), g.keys)}
        tn, _ = bl.timed(load_nodes)
        te, _ = bl.timed(G.add_edges_from, edges)
        return tn, te, None

    def prepare_reads(self):
        pass

    def ops(self):
        G, index, nodes = self.G, self.index, self.G.nodes

        def path(pair):
            try:
                return len(nx.shortest_path(G, pair[0], pair[1])) - 1
            except nx.NetworkXNoPath:
                return -1

        def dpath(pair):
            try:
                return len(nx.dijkstra_path(G, pair[0], pair[1])) - 1
            except nx.NetworkXNoPath:
                return -1

        def walk(view):
            def pages():
                it = iter(view)
                while True:
                    n = sum(1 for _ in itertools.islice(it, PAGE))
                    yield n
                    if n < PAGE:
                        return
            return pages()
        return {"exists": G.has_node, "by_key": index.get, "prop": lambda i: nodes[i]["age"],
                "out": lambda i: len(list(G.successors(i))),
                "two_hop": lambda i: len(nx.single_source_shortest_path_length(G, i, cutoff=2)) - 1,
                "path": path, "dijkstra": dpath,
                "walk_nodes": lambda: walk(G.nodes), "walk_edges": lambda: walk(G.edges(data="etype"))}

    def close(self):
        self.G = None


class IgraphSystem:
    name = "igraph"

    def __init__(self, work, g):
        self.g = g

    ingest_call = None  # igraph's add_vertex/add_edge copy the graph: no per-call API to speak of

    def ingest_batch(self):
        g = self.g

        def load_nodes():
            G = ig.Graph(n=g.n + 1, directed=True)  # vertex 0 unused: ids are 1..N
            G.vs["name"] = [""] + g.keys
            G.vs["age"] = [0] + g.ages
            G.vs["label"] = [""] + g.names
            return G
        tn, G = bl.timed(load_nodes)

        def load_edges():
            G.add_edges(list(zip(g.src, g.dst)))
            G.es["etype"] = g.etype
        te, _ = bl.timed(load_edges)
        self.G = G
        return tn, te, None

    def prepare_reads(self):
        self.G.vs.find(name=self.g.keys[0])  # builds igraph's name index

    def ops(self):
        G = self.G
        vs, find = G.vs, G.vs.find

        def by_key(k):
            try:
                return find(name=k).index
            except ValueError:
                return None

        def path(pair):
            p = G.get_shortest_path(pair[0], pair[1], mode="out")
            return len(p) - 1 if p else -1

        def walk_edges():
            def pages():
                total = len(G.get_edgelist())
                for start in range(0, total, PAGE):
                    yield min(PAGE, total - start)
            return pages()
        return {"by_key": by_key, "prop": lambda i: vs[i]["age"], "out": lambda i: len(G.successors(i)),
                "two_hop": lambda i: len(G.neighborhood(i, order=2, mode="out", mindist=1)),
                "path": path, "walk_edges": walk_edges}

    def distance(self, s, t):
        d = self.G.distances(s, t, mode="out")[0][0]
        return -1 if d == float("inf") else int(d)

    def close(self):
        self.G = None


class KuzuSystem:
    name = "Kuzu"
    SCHEMA = ["CREATE NODE TABLE Node(id INT64, key STRING, age INT64, name STRING, PRIMARY KEY(id))",
              "CREATE REL TABLE E(FROM Node TO Node, etype INT64)"]

    def __init__(self, work, g, budget):
        self.work, self.g, self.budget = work, g, budget

    def open(self, name):
        db = kuzu.Database(self.work.file(name + ".kuzu"), buffer_pool_size=2 << 30)
        conn = kuzu.Connection(db)
        for q in self.SCHEMA:
            conn.execute(q)
        return db, conn

    def ingest_call(self):
        """On a sample of the data, within the time budget: Kùzu's per-query
        cost makes the full load take too long."""
        g = self.g
        db, conn = self.open("percall")
        make = conn.prepare("CREATE (:Node {id: $id, key: $key, age: $age, name: $name})")
        link = conn.prepare("MATCH (a:Node {id: $s}), (b:Node {id: $d}) CREATE (a)-[:E {etype: $t}]->(b)")
        conn.execute("BEGIN TRANSACTION")
        n_done, tn = bl.run_items(lambda r: conn.execute(make, {"id": r[0], "key": r[1], "age": r[2], "name": r[3]}),
                                  list(itertools.islice(g.node_rows(), 20000)), self.budget)
        self.sample = n_done
        edges = [(s, t, d) for s, t, d in itertools.islice(g.edge_rows(), 200000) if s <= n_done and d <= n_done]
        m_done, te = bl.run_items(lambda r: conn.execute(link, {"s": r[0], "t": r[1], "d": r[2]}),
                                  edges, self.budget)
        tc, result = bl.timed(conn.execute, "COMMIT")
        result.close()  # a result must not outlive its database
        conn.close()
        db.close()
        # rates scaled to the whole data set, so that the table compares rates
        return tn * g.n / n_done, te * g.m / max(m_done, 1), (tn + te + tc) * (g.n + g.m) / (n_done + m_done)

    def ingest_batch(self):
        g = self.g
        nodes_csv, edges_csv = self.work.file("nodes.csv"), self.work.file("edges.csv")
        with open(nodes_csv, "w") as f:
            f.writelines(f"{i},{k},{a},{nm}\n" for i, k, a, nm in g.node_rows())
        with open(edges_csv, "w") as f:
            f.writelines(f"{s},{d},{t}\n" for s, t, d in g.edge_rows())
        self.db, self.conn = self.open("batch")
        tn, _ = bl.timed(self.conn.execute, f"COPY Node FROM '{nodes_csv}' (HEADER=false)")
        te, _ = bl.timed(self.conn.execute, f"COPY E FROM '{edges_csv}' (HEADER=false)")
        return tn, te, None

    def prepare_reads(self):
        pass

    def ops(self):
        conn = self.conn

        def one(q):
            stmt = conn.prepare(q)

            def run(params):
                r = conn.execute(stmt, params)
                return r.get_next()[0] if r.has_next() else None
            return run

        exists, by_key, prop = (one("MATCH (n:Node {id: $id}) RETURN count(*)"),
                                one("MATCH (n:Node) WHERE n.key = $k RETURN n.id"),
                                one("MATCH (n:Node {id: $id}) RETURN n.age"))
        out = one("MATCH (a:Node {id: $id})-[:E]->(b:Node) RETURN count(*)")
        two = one("MATCH (a:Node {id: $id})-[:E*1..2]->(b:Node) WHERE b.id <> $id RETURN count(DISTINCT b.id)")
        path = one("MATCH p = (a:Node {id: $s})-[:E* SHORTEST 1..30]->(b:Node {id: $t}) RETURN length(p)")
        nodes_page = conn.prepare("MATCH (n:Node) WHERE n.id > $c RETURN n.id ORDER BY n.id LIMIT " + str(PAGE))

        def walk_nodes():
            last = 0
            while True:
                rows = conn.execute(nodes_page, {"c": last}).get_all()
                yield len(rows)
                if len(rows) < PAGE:
                    return
                last = rows[-1][0]

        def hops(pair):
            d = path({"s": pair[0], "t": pair[1]})
            return -1 if d is None else d
        return {"exists": lambda i: exists({"id": i}) > 0, "by_key": lambda k: by_key({"k": k}),
                "prop": lambda i: prop({"id": i}), "out": lambda i: out({"id": i}),
                "two_hop": lambda i: two({"id": i}), "path": hops, "walk_nodes": walk_nodes}

    def close(self):
        self.conn.close()
        self.db.close()


# ------------------------------------------------------------------ the run

def walk_rate(make_pages, budget):
    """Items per second of a paging walk, stopped early when over budget;
    returns (rate, items walked, complete)."""
    t0, items = bl.time.perf_counter(), 0
    for n in make_pages():
        items += n
        if bl.time.perf_counter() - t0 > budget:
            return items / (bl.time.perf_counter() - t0), items, False
    return items / (bl.time.perf_counter() - t0), items, True


def repeated_walk_rate(make_pages, budget):
    """Items per second of whole walks, repeated until the budget is spent."""
    t0, items = bl.time.perf_counter(), 0
    while True:
        items += sum(make_pages())
        seconds = bl.time.perf_counter() - t0
        if seconds > budget:
            return items / seconds


def delta_reads(args):
    n, m = max(1000, int(100_000 * args.scale)), max(10_000, int(1_000_000 * args.scale))
    wal = bl.wal_size_for(n * 160 + m * 48)
    report = bl.Report("graph_ops_delta", args, {"nodes": n, "edges": m, "edge_types": 3, "wal_size": wal,
                                                 "commits": args.commits, "rounds": args.rounds, "page": PAGE,
                                                 "budget_s": args.budget})
    report.progress(f"generating {n:,} nodes and {m:,} edges")
    g = Graph(n, m, args.seed)
    with bl.Workdir(args.dir) as work:
        sides = {}
        for side in ("delta", "snapshot"):
            report.progress(f"loading the {side} side")
            db = morvid.open_database(work.file(side), morvid.OpenOptions(
                wal_size=wal, sync_mode=morvid.SyncMode.normal(), auto_checkpoint=False))
            age, name = db.get_or_create_propkey("age"), db.get_or_create_propkey("name")
            etypes = {t: db.get_or_create_etype(f"t{t}") for t in (1, 2, 3)}
            ids = db.batch_create_nodes([(key, [(age, P.int(a)), (name, P.string(nm))])
                                         for _, key, a, nm in g.node_rows()])
            assert ids[0] == 1 and ids[-1] == n, "batch ids are not 1..N"
            edges = [(s, etypes[t], d) for s, t, d in g.edge_rows()]
            step = -(-len(edges) // args.commits)
            for i in range(0, len(edges), step):
                db.begin()
                db.add_edges_batch(edges[i:i + step])
                db.commit()
            sides[side] = db
        seconds, _ = bl.timed(sides["snapshot"].checkpoint)
        report.note(f"checkpoint of the snapshot side: {seconds:.2f} s")

        rng = g.rng
        starts = rng.integers(1, n + 1, size=20_000).tolist()
        two_starts = starts[:3_000]
        snap = sides["snapshot"]
        pairs = []
        for s, t in zip(rng.integers(1, n + 1, size=4000).tolist(), rng.integers(1, n + 1, size=4000).tolist()):
            if s != t and snap.find_path_bfs(s, t).found:
                pairs.append((s, t))
            if len(pairs) == 300:
                break
        report.params["path_pairs"] = len(pairs)
        # The same searches along in-edges: from each target back to its source.
        in_pairs = [(t, s) for s, t in pairs]
        # Point reads of edges: half of them stored, half absent (drawn at
        # random), so that a read passes over sealed runs that cannot hold it.
        stored = [(s, etypes[t], d) for s, t, d in itertools.islice(g.edge_rows(), 0, m, max(1, m // 20_000))]
        probes = [e for pair in zip(stored, zip(rng.integers(1, n + 1, size=len(stored)).tolist(),
                                                 [etypes[t] for t in rng.integers(1, 4, size=len(stored)).tolist()],
                                                 rng.integers(1, n + 1, size=len(stored)).tolist()))
                  for e in pair]

        def reads(db):
            out, trav, bfs = db.traverse_out, db.traverse, db.find_path_bfs

            def path(pair, direction=None):
                r = bfs(pair[0], pair[1], direction=direction)
                return len(r.path) - 1 if r.found else -1
            return {"out": (lambda i: len(out(i)), starts),
                    "two_hop": (lambda i: len(trav(i, 2)), two_starts),
                    "path": (path, pairs),
                    "path_in": (lambda pair: path(pair, "in"), in_pairs),
                    "edge_exists": (lambda e: db.edge_exists(*e), probes),
                    "walk_nodes": (lambda: page_walk(db.get_nodes_page), None),
                    "walk_edges": (lambda: page_walk(db.get_edges_page), None),
                    "list_nodes": (lambda: iter([len(db.list_nodes())]), None),
                    "list_edges": (lambda: iter([len(db.list_edges())]), None)}
        ops = {side: reads(db) for side, db in sides.items()}
        labels = [("out", "out-neighbours", "nodes/s"), ("two_hop", "2-hop expansion", "starts/s"),
                  ("path", "shortest path (find_path_bfs)", "paths/s"),
                  ("path_in", "shortest path along in-edges", "paths/s"),
                  ("edge_exists", "edge_exists (half stored)", "reads/s"),
                  ("walk_nodes", "paging walk, all nodes", "items/s"),
                  ("walk_edges", "paging walk, all edges", "items/s"),
                  ("list_nodes", "list_nodes (whole listing)", "items/s"),
                  ("list_edges", "list_edges (whole listing)", "items/s")]
        goal = Goal(">=0.67x (within 1.5x)", min_ratio=1 / 1.5)
        snapshot_bfs = []
        for op, label, unit in labels:
            fns = {side: ops[side][op] for side in sides}
            if fns["delta"][1] is not None:
                got = {side: [fn(x) for x in items[:CHECK]] for side, (fn, items) in fns.items()}
            else:
                got = {side: sum(fn()) for side, (fn, _) in fns.items()}
            report.check(f"{label}: delta and snapshot agree", got["delta"] == got["snapshot"],
                         f"{str(got['delta'])[:60]} against {str(got['snapshot'])[:60]}")
            rates = {side: [] for side in sides}
            for r in range(args.rounds):
                report.progress(f"{label}: round {r + 1}")
                for side in (("delta", "snapshot") if r % 2 == 0 else ("snapshot", "delta")):
                    fn, items = fns[side]
                    if items is not None:
                        count, secs = bl.run_items(fn, items, args.budget)
                        rates[side].append(count / secs)
                    else:
                        rates[side].append(repeated_walk_rate(fn, args.budget))
            if op == "path":
                snapshot_bfs = rates["snapshot"]
            report.row(label, unit, max(rates["delta"]), "same reads over the snapshot", max(rates["snapshot"]),
                       goal, extra={"delta_rounds": rates["delta"], "snapshot_rounds": rates["snapshot"]})
            report.note(f"{label}: delta/snapshot by round " + ", ".join(
                f"{d / s:.2f}" for d, s in zip(rates["delta"], rates["snapshot"])) + " (best of each side: "
                f"{max(rates['delta']) / max(rates['snapshot']):.2f})")

        if ig is not None and "igraph" not in args.skip and pairs:
            G = ig.Graph(n=n + 1, directed=True)
            G.add_edges(list(zip(g.src, g.dst)))
            igraph_path = (lambda p: len(G.get_shortest_path(p[0], p[1], mode="out")) - 1)
            mine = [ops["snapshot"]["path"][0](p) for p in pairs[:CHECK]]
            report.check("find_path_bfs: snapshot and igraph agree on lengths",
                         mine == [igraph_path(p) for p in pairs[:CHECK]])
            rates = []
            for r in range(args.rounds):
                count, secs = bl.run_items(igraph_path, pairs, args.budget)
                rates.append(count / secs)
            report.row("shortest path over the snapshot", "paths/s", max(snapshot_bfs), "igraph", max(rates),
                       Goal(">=1x", min_ratio=1.0), extra={"igraph_rounds": rates})
        report.note("best round of each side; rounds alternate which side runs first; the machine may be shared")
        for db in sides.values():
            db.close()
    report.finish()


def main():
    def extra(parser):
        parser.add_argument("--delta-reads", action="store_true",
                            help="time reads over the delta against the same reads after a checkpoint")
        parser.add_argument("--rounds", type=int, default=3, help="alternated rounds per side (--delta-reads)")
        parser.add_argument("--commits", type=int, default=8, help="edge-loading commits (--delta-reads)")
    args = bl.arguments(__doc__.split("\n")[0], "graph size factor: 1.0 is 100k nodes and 1M edges", extra)
    if args.delta_reads:
        return delta_reads(args)
    if np is None:
        sys.exit("bench: numpy is needed to generate the data (make bench installs it)")
    n, m = max(1000, int(100_000 * args.scale)), max(10_000, int(1_000_000 * args.scale))
    wal = bl.wal_size_for(n * 160 + m * 48)
    report = bl.Report("graph_ops", args, {"nodes": n, "edges": m, "edge_types": 3, "wal_size": wal,
                                           "page": PAGE, "budget_s": args.budget})
    report.progress(f"generating {n:,} nodes and {m:,} edges")
    g = Graph(n, m, args.seed)

    with bl.Workdir(args.dir) as work:
        systems = [MorvidSystem(work, g, wal)]
        for name, module, cls in (("sqlite", sqlite3, SqliteSystem), ("networkx", nx, NetworkxSystem),
                                  ("igraph", ig, IgraphSystem), ("kuzu", kuzu, KuzuSystem)):
            if name in args.skip:
                continue
            if module is None:
                report.note(f"{cls.name} is not installed: its rows are left out")
                continue
            systems.append(cls(work, g, args.budget) if cls is KuzuSystem else cls(work, g))
        mv, baselines = systems[0], systems[1:]

        # ingest ------------------------------------------------------------
        call_times, batch_times = {}, {}
        for s in systems:
            if s.ingest_call is not None:
                report.progress(f"{s.name}: per-call ingest")
                call_times[s.name] = s.ingest_call()
            report.progress(f"{s.name}: batch ingest")
            batch_times[s.name] = s.ingest_batch()

        def ingest_rows(label, times, index, count, unit, goal=None, goal_on=None):
            mine = times["Morvid"][index]
            for b in baselines:
                if b.name in times and times[b.name][index]:
                    report.row(label, unit, count / mine, b.name, count / times[b.name][index],
                               goal if b.name == goal_on else None)
        ingest_rows("ingest per call, nodes (+2 props)", call_times, 0, n, "nodes/s")
        ingest_rows("ingest per call, edges", call_times, 1, m, "edges/s")
        ingest_rows("ingest per call, whole load, 1 tx", call_times, 2, n + m, "items/s",
                    Goal(">=2x", min_ratio=2.0), "sqlite3")
        ingest_rows("batch ingest, nodes (+2 props)", batch_times, 0, n, "nodes/s",
                    Goal(">=1M/s", min_rate=1e6), "sqlite3")
        ingest_rows("batch ingest, edges", batch_times, 1, m, "edges/s")
        tk = batch_times["Morvid"][2]
        report.row("batch ingest, nodes (keys only)", "nodes/s", n / tk, None, None, Goal(">=1M/s", min_rate=1e6),
                   extra={"method": "create_nodes_batch"})
        memory = mv.extra.get("delta_memory")
        if memory:
            report.params["delta_memory"] = memory
            log, mib = memory["log_record_bytes"], 1 << 20
            report.note("Morvid's delta after the per-call load: C heap in use grew by "
                        f"{memory['heap_before_commit'] / mib:,.1f} MiB before the commit (the transaction's own) and "
                        f"{memory['heap_after_commit'] / mib:,.1f} MiB after it (the shared delta), for "
                        f"{log / mib:,.1f} MiB of log records: "
                        f"{max(memory['heap_before_commit'], memory['heap_after_commit']) / max(log, 1):.2f}x "
                        "the log bytes at the higher of the two (goal: at most 1.5x)")
        report.note("per-call ingest: Kùzu is timed on a sample within the budget; igraph has no per-call path "
                    "(add_vertex copies the graph); batch rows exclude building the input lists (and Kùzu's CSV)")

        # reads -------------------------------------------------------------
        for s in systems:
            r = s.prepare_reads()
            if s is mv:
                report.note("Morvid " + r)
        ops = {s.name: s.ops() for s in systems}
        rng = g.rng
        ids = (rng.integers(1, n + 1, size=200_000)).tolist()
        keys = [g.keys[i - 1] for i in ids]
        starts = ids[:20_000]
        two_starts = ids[:3_000]
        reference = ig is not None and "igraph" not in args.skip and next(
            (s for s in baselines if s.name == "igraph"), None)
        pairs = []
        for s, t in zip(rng.integers(1, n + 1, size=4000).tolist(), rng.integers(1, n + 1, size=4000).tolist()):
            if s == t:
                continue
            d = reference.distance(s, t) if reference else -2
            if d > 0 or d == -2:
                pairs.append((s, t, d if d > 0 else 30))
            if len(pairs) == 400:
                break
        report.params["path_pairs"] = len(pairs)
        if pairs:
            report.params["path_mean_hops"] = sum(p[2] for p in pairs) / len(pairs)

        reads = [  # (op key, label, unit, items, goal vs sqlite, goal vs networkx)
            ("exists", "node exists", "reads/s", ids, Goal(">=5x", 5.0), Goal(">=1/3x", 1 / 3)),
            ("by_key", "node by key", "reads/s", keys, Goal(">=5x", 5.0), Goal(">=1/3x", 1 / 3)),
            ("prop", "node property (int)", "reads/s", ids, Goal(">=5x", 5.0), Goal(">=1/3x", 1 / 3)),
            ("out", "out-neighbours", "nodes/s", starts, None, None),
            ("two_hop", "2-hop expansion", "starts/s", two_starts, Goal(">=10x", 10.0), Goal(">1x", 1.0000001)),
            ("path", "shortest path (find_path_bfs)", "paths/s", pairs, Goal(">=10x", 10.0), Goal(">1x", 1.0000001)),
            ("dijkstra", "shortest path (find_path_dijkstra)", "paths/s", pairs, None, None),
        ]
        results = {}
        for op, label, unit, items, goal_sql, goal_nx in reads:
            rates = {}
            for s in systems:
                fn = ops[s.name].get(op)
                if fn is None:
                    continue
                arg = (lambda x: x[:2]) if op in ("path", "dijkstra") and s.name != "sqlite3" else (lambda x: x)
                call = (lambda f, a: lambda x: f(a(x)))(fn, arg)
                results[(op, s.name)] = [call(x) for x in items[:CHECK // 5 if op in ("path", "dijkstra") else CHECK]]
                report.progress(f"{s.name}: {label}")
                budget = args.budget
                if op in ("exists", "by_key", "prop"):
                    rates[s.name] = bl.best_rate(call, items, budget)
                else:
                    count, seconds = bl.run_items(call, items, budget)
                    rates[s.name] = count / seconds
            mine = rates.get("Morvid")
            for b in baselines:
                if b.name not in rates:
                    continue
                goal = goal_sql if b.name == "sqlite3" else goal_nx if b.name == "NetworkX" else None
                report.row(label, unit, mine, b.name, rates[b.name], goal, None if mine else NOT_BUILT)
            ref = results.get((op, "NetworkX")) or results.get((op, "igraph"))
            for s in systems:
                got = results.get((op, s.name))
                if got is not None and ref is not None:
                    report.check(f"{label}: {s.name}", got == ref,
                                 "" if got == ref else f"got {got[:8]} expected {ref[:8]}")

        for op, label in (("walk_nodes", "paging walk, all nodes"), ("walk_edges", "paging walk, all edges")):
            rates, extra = {}, {}
            for s in systems:
                fn = ops[s.name].get(op)
                if fn is None:
                    continue
                report.progress(f"{s.name}: {label}")
                rate, items, complete = walk_rate(fn, args.budget * 3)
                rates[s.name] = rate
                extra[s.name] = {"walked": items, "complete": complete}
            for b in baselines:
                if b.name in rates:
                    report.row(label, "items/s", rates.get("Morvid"), b.name, rates[b.name], None,
                               None if "Morvid" in rates else NOT_BUILT,
                               extra={"walked": extra.get("Morvid"), "baseline_walked": extra[b.name]})
        report.note(f"paging walks use pages of {PAGE}; SQLite and Kùzu page by key; NetworkX and igraph iterate "
                    "their in-memory listing; a walk over budget stops early and its rate is of the part walked")
        report.note("shortest paths: random reachable pairs (by igraph); SQLite's recursive query is bounded by "
                    "each pair's true distance, Morvid searches with its default bound of 100")
        for s in systems:
            s.close()
    report.finish()


if __name__ == "__main__":
    warnings.simplefilter("ignore", RuntimeWarning)
    warnings.simplefilter("ignore", DeprecationWarning)  # Kùzu frowns on prepare(); it is still the fast path
    main()
