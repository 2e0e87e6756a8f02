"""A transaction's edge writes against a plain model of the graph: edges
added, deleted and added again (over edges of the snapshot, of earlier
commits and of the transaction itself), added in batches with repeats,
endpoints deleted and created again under the same id, edge properties on
fresh and re-added edges; read inside the transaction after every few
writes, after each commit and rollback, after reopening and after
checkpoints. Under MVCC a reader that began before a commit keeps seeing the
graph as it was."""
import random

import pytest

import _morvid as m
from actors import Actor

P = m.PropValue
IDS = range(1, 41)  # the ids read; writes reuse the first eight
REUSED = range(1, 9)
ETYPES = 2


class Graph:
    def __init__(self):
        self.nodes = set()
        self.edges = {}  # (src, etype, dst) -> {propkey: int}

    def copy(self):
        g = Graph()
        g.nodes = set(self.nodes)
        g.edges = {e: dict(p) for e, p in self.edges.items()}
        return g

    def delete(self, n):
        self.nodes.discard(n)
        self.edges = {e: p for e, p in self.edges.items() if n not in (e[0], e[2])}


def reads(db, etypes, propkey):
    nodes = [n for n in IDS if db.node_exists(n)]
    out = {"nodes": nodes}
    for n in nodes:
        out[n] = (sorted((e.etype, e.node_id) for e in db.get_out_edges(n)),
                  sorted((e.etype, e.node_id) for e in db.get_in_edges(n)))
    out["edges"] = sorted((e.src, e.etype, e.dst) for e in db.list_edges())
    out["count"] = db.count_edges()
    out["exists"] = sorted((s, t, d) for s in nodes for t in etypes for d in nodes if db.edge_exists(s, t, d))
    out["props"] = {e: (db.get_edge_prop(*e, propkey) or P.int(-1)).int_value for e in out["edges"]}
    return out


def model_reads(g, etypes, propkey):
    nodes = sorted(g.nodes)
    out = {"nodes": nodes}
    for n in nodes:
        out[n] = (sorted((t, d) for s, t, d in g.edges if s == n), sorted((t, s) for s, t, d in g.edges if d == n))
    out["edges"] = sorted(g.edges)
    out["count"] = len(g.edges)
    out["exists"] = sorted(g.edges)
    out["props"] = {e: p.get(propkey, -1) for e, p in g.edges.items()}
    return out


def one_write(db, rng, g, gone, etypes, propkey, bulk):
    """One random edge-centred write, made in the database and in the model.
    `gone` remembers deleted edges so that they are often added again; the
    ids of deleted nodes come back."""
    nodes = sorted(g.nodes)
    kind = rng.choice(["add", "add", "batch", "props_batch", "readd", "delete", "delete", "delete_absent",
                       "prop", "delete_node", "recreate"])
    if bulk and kind in ("delete", "delete_absent", "prop", "delete_node"):
        kind = "add"
    pick_edge = lambda: (rng.choice(nodes), rng.choice(etypes), rng.choice(nodes))
    if kind == "recreate" or not nodes:
        free = [n for n in REUSED if n not in g.nodes]
        if free:
            n = rng.choice(free)
            db.upsert_node_by_id(n, [])
            g.nodes.add(n)
        return
    if kind == "readd":
        candidates = [e for e in gone if e[0] in g.nodes and e[2] in g.nodes]
        kind = "add"
        if candidates:
            e = rng.choice(candidates)
            db.add_edge(*e)
            g.edges.setdefault(e, {})
            return
    if kind == "add":
        e = pick_edge()
        db.add_edge(*e)
        g.edges.setdefault(e, {})
    elif kind == "batch":
        edges = [pick_edge() for _ in range(rng.randrange(1, 5))]
        edges += rng.sample(edges, rng.randrange(len(edges) + 1))  # repeats in one batch
        db.add_edges_batch(edges)
        for e in edges:
            g.edges.setdefault(e, {})
    elif kind == "props_batch":
        e, value = pick_edge(), rng.randrange(100)
        db.add_edges_with_props_batch([(*e, [(propkey, P.int(value))])])
        g.edges.setdefault(e, {})[propkey] = value
    elif kind == "delete":
        if g.edges:
            e = rng.choice(sorted(g.edges))
            db.delete_edge(*e)
            del g.edges[e]
            gone.append(e)
    elif kind == "delete_absent":
        e = pick_edge()
        if e not in g.edges:
            db.delete_edge(*e)
            gone.append(e)
    elif kind == "prop":
        if g.edges:
            e, value = rng.choice(sorted(g.edges)), rng.randrange(100)
            db.set_edge_prop(*e, propkey, P.int(value))
            g.edges[e][propkey] = value
    elif kind == "delete_node":
        n = rng.choice(nodes)
        db.delete_node(n)
        g.delete(n)


@pytest.mark.parametrize("mvcc", [False, True])
@pytest.mark.parametrize("seed", range(3))
def test_a_transactions_edge_writes_read_like_the_model(tmp_path, seed, mvcc):
    rng = random.Random(seed)
    path = tmp_path / "g.morvid"
    options = m.OpenOptions(auto_checkpoint=False, mvcc=mvcc, mvcc_gc_interval_ms=60000) if mvcc else \
        m.OpenOptions(auto_checkpoint=False)
    db = m.open_database(str(path), options)
    etypes = [db.get_or_create_etype(f"T{i}") for i in range(ETYPES)]
    propkey = db.get_or_create_propkey("w")
    g = Graph()
    reader = Actor() if mvcc else None

    def check(when, model=None, on=None):
        got = (on or (lambda call: call()))(lambda: reads(db, etypes, propkey))
        want = model_reads(model or g, etypes, propkey)
        assert got == want, when

    try:
        for step in range(120):
            roll = rng.random()
            if roll < 0.05:
                db.checkpoint()
                check(f"step {step}: after a checkpoint")
                continue
            if roll < 0.1:
                db.close()
                db = m.open_database(str(path), options)
                check(f"step {step}: after a reopen")
                continue
            bulk = not mvcc and rng.random() < 0.1  # bulk loads run without MVCC
            db.begin_bulk() if bulk else db.begin()
            pending, gone = g.copy(), []
            for i in range(rng.randrange(1, 25)):
                one_write(db, rng, pending, gone, etypes, propkey, bulk)
                if not bulk and rng.random() < 0.3:
                    check(f"step {step}, write {i}: inside the transaction", pending)
            if not bulk and rng.random() < 0.2:
                db.rollback()
                check(f"step {step}: after a rollback")
                continue
            if reader:
                reader.run(lambda: db.begin(read_only=True))
            db.commit()
            if reader:
                check(f"step {step}: a reader from before the commit", g, reader.run)
                reader.run(db.commit)
            g = pending
            check(f"step {step}: after a commit")
        db.close()
        db = m.open_database(str(path), options)
        check("after the last reopen")
        db.checkpoint()
        check("after the last checkpoint")
    finally:
        if reader:
            reader.stop()
        db.close()


def test_a_batch_after_cancelled_edge_writes_keeps_every_later_edge(tmp_path):
    # Every edge write so far cancelled by deleting a node it touches: the
    # batch is loaded as the transaction's first edges, and the edges
    # written after it must all stay.
    path = tmp_path / "c.morvid"
    db = m.open_database(str(path), m.OpenOptions(auto_checkpoint=False))
    t1, t2 = db.get_or_create_etype("T1"), db.get_or_create_etype("T2")
    db.begin()
    db.upsert_node_by_id(1, [])
    db.upsert_node_by_id(5, [])
    db.add_edge(5, t1, 5)
    db.delete_node(5)
    db.add_edges_batch([(1, t2, 1), (1, t2, 1)])
    db.add_edge(1, t1, 1)
    want = [(1, t1, 1), (1, t2, 1)]
    assert sorted((e.src, e.etype, e.dst) for e in db.list_edges()) == want
    assert db.count_edges() == 2 and db.edge_exists(1, t1, 1)
    db.commit()
    assert sorted((e.src, e.etype, e.dst) for e in db.list_edges()) == want
    db.close()
    db = m.open_database(str(path), m.OpenOptions(auto_checkpoint=False))
    assert sorted((e.src, e.etype, e.dst) for e in db.list_edges()) == want
    db.close()


def test_a_reader_sees_no_edges_of_a_nodes_earlier_life(tmp_path):
    db = m.open_database(str(tmp_path / "g.morvid"), m.OpenOptions(auto_checkpoint=False, mvcc=True))
    t = db.get_or_create_etype("T")
    for writes in ([(db.upsert_node_by_id, 5, []), (db.upsert_node_by_id, 8, []), (db.add_edge, 5, t, 8)],
                   [(db.checkpoint,)], [(db.delete_node, 5)], [(db.upsert_node_by_id, 5, [])]):
        if writes[0][0] == db.checkpoint:
            db.checkpoint()
            continue
        db.begin()
        for call, *args in writes:
            call(*args)
        db.commit()
    reader = Actor()
    try:
        reader.run(lambda: db.begin(read_only=True))
        db.begin()
        db.delete_node(5)
        db.commit()
        seen = reader.run(lambda: (db.node_exists(5), db.edge_exists(5, t, 8), list(db.get_out_edges(5))))
        reader.run(db.commit)
    finally:
        reader.stop()
        db.close()
    assert seen == (True, False, [])


@pytest.mark.parametrize("gone_by", ["node deletion", "edge deletion"])
def test_a_reader_sees_no_property_of_an_edges_earlier_life(tmp_path, gone_by):
    db = m.open_database(str(tmp_path / "g.morvid"), m.OpenOptions(auto_checkpoint=False, mvcc=True))
    t, k = db.get_or_create_etype("T"), db.get_or_create_propkey("w")
    db.begin()
    db.upsert_node_by_id(1, [])
    db.upsert_node_by_id(2, [])
    db.add_edge(1, t, 2)
    db.set_edge_prop(1, t, 2, k, P.int(84))
    db.commit()
    db.checkpoint()
    db.begin()
    db.delete_edge(1, t, 2)
    db.add_edge(1, t, 2)  # a fresh edge, without the property
    db.commit()
    reader = Actor()
    try:
        reader.run(lambda: db.begin(read_only=True))
        db.begin()
        db.delete_node(2) if gone_by == "node deletion" else db.delete_edge(1, t, 2)
        db.commit()
        seen = reader.run(lambda: (db.edge_exists(1, t, 2), db.get_edge_prop(1, t, 2, k)))
        reader.run(db.commit)
    finally:
        reader.stop()
        db.close()
    assert seen == (True, None)


# A reader from before a commit against an item's earlier and later lives:
# (setup: transactions, "checkpoint", or "hold" to begin a reader kept open
# across the rest; the commit the reader begins before; what it reads; what
# it must see; what a read after the commit must see). Nodes 1 and 2 with an
# edge 1 -T-> 2 carrying w = 84, node 1 with label L and property w = 1 are
# in the snapshot first.
LIVES = {
    "node properties and labels of an earlier life": (
        [["delete_node 1"], ["node 1"]], ["delete_node 1"],
        lambda db, ids: (db.node_exists(1), db.get_node_prop(1, ids["w"]), db.get_node_labels(1)),
        (True, None, []), (False, None, [])),
    "an edge added again at an end node created again, by the same commit": (
        [], ["delete_node 2", "node 2", "add_edge 1 2"],
        lambda db, ids: (db.edge_exists(1, ids["T"], 2), int_of(db.get_edge_prop(1, ids["T"], 2, ids["w"]))),
        (True, 84), (True, None)),
    "an edge added again with the value the old one had": (
        [["set_edge_w 90"]], ["delete_edge 1 2", "add_edge 1 2", "set_edge_w 90"],
        lambda db, ids: int_of(db.get_edge_prop(1, ids["T"], 2, ids["w"])),
        90, 90),
    "an edge added again while an older reader keeps its chain": (
        ["hold", ["delete_edge 1 2"], ["add_edge 1 2"]], ["delete_edge 1 2"],
        lambda db, ids: (db.edge_exists(1, ids["T"], 2), int_of(db.get_edge_prop(1, ids["T"], 2, ids["w"]))),
        (True, None), (False, None)),
}


def int_of(value):
    return None if value is None else value.int_value


def apply_write(db, ids, write):
    op, *args = write.split()
    args = [int(a) for a in args]
    if op == "node":
        db.upsert_node_by_id(args[0], [])
    elif op == "delete_node":
        db.delete_node(args[0])
    elif op == "add_edge":
        db.add_edge(args[0], ids["T"], args[1])
    elif op == "delete_edge":
        db.delete_edge(args[0], ids["T"], args[1])
    elif op == "set_edge_w":
        db.set_edge_prop(1, ids["T"], 2, ids["w"], P.int(args[0]))


@pytest.mark.parametrize("case", LIVES)
def test_a_reader_sees_the_life_it_began_in(tmp_path, case):
    setup, change, read, before, after = LIVES[case]
    db = m.open_database(str(tmp_path / "g.morvid"), m.OpenOptions(auto_checkpoint=False, mvcc=True))
    ids = {"T": db.get_or_create_etype("T"), "w": db.get_or_create_propkey("w"), "L": db.get_or_create_label("L")}
    db.begin()
    db.upsert_node_by_id(1, [(ids["w"], P.int(1))])
    db.add_node_label(1, ids["L"])
    db.upsert_node_by_id(2, [])
    db.add_edge(1, ids["T"], 2)
    db.set_edge_prop(1, ids["T"], 2, ids["w"], P.int(84))
    db.commit()
    db.checkpoint()
    holder, reader, held = Actor(), Actor(), False
    try:
        for step in setup:
            if step == "hold":
                holder.run(lambda: db.begin(read_only=True))
                held = True
                continue
            db.begin()
            for write in step:
                apply_write(db, ids, write)
            db.commit()
        reader.run(lambda: db.begin(read_only=True))
        db.begin()
        for write in change:
            apply_write(db, ids, write)
        db.commit()
        seen = reader.run(lambda: read(db, ids))
        reader.run(db.commit)
        if held:
            holder.run(db.commit)
        assert seen == before
        assert read(db, ids) == after
    finally:
        holder.stop()
        reader.stop()
        db.close()


@pytest.mark.parametrize("add", [
    lambda db, s, d: db.add_edge(s, 1, d),
    lambda db, s, d: db.add_edge_by_name(s, "E", d),
    lambda db, s, d: db.upsert_edge(s, 1, d, [(1, P.int(7))]),
    lambda db, s, d: db.add_edges_batch([(1, 1, 2), (s, 1, d)]),
    lambda db, s, d: db.add_edges_with_props_batch([(1, 1, 2, []), (s, 1, d, [(1, P.int(7))])]),
], ids=["add_edge", "add_edge_by_name", "upsert_edge", "add_edges_batch", "add_edges_with_props_batch"])
@pytest.mark.parametrize("ends, missing", [
    ((1, 99), 99),   # an id no node ever had
    ((99, 2), 99),
    ((1, 3), 3),     # a node this transaction deleted
    ((4, 2), 4),     # a node an earlier commit deleted
    ((5, 3), 3),     # 5 made by this transaction, 3 deleted by it
    ((5, 99), 99),
    ((99, 3), 99),   # the first missing id is named, not the one decided first
], ids=["dst-never", "src-never", "dst-deleted-here", "src-deleted-before", "made-and-deleted-here",
        "made-here-and-never", "never-and-deleted-here"])
@pytest.mark.parametrize("bulk", [False, True], ids=["tx", "bulk"])
def test_an_edge_whose_endpoint_is_not_a_node_is_refused(tmp_path, add, ends, missing, bulk):
    """Accepted, such an edge was listed until a checkpoint, which keeps edges
    between live nodes only, dropped it: reads changed at the checkpoint (and
    differed between a primary and its replica). Now the whole call is
    refused and reads agree before and after a checkpoint and a reopen."""
    path = str(tmp_path / "e.morvid")
    db = m.open_database(path)
    db.begin()
    for _ in range(4):
        db.create_node()
    db.commit()
    db.begin()
    db.delete_node(4)
    db.commit()
    db.begin_bulk() if bulk else db.begin()
    db.delete_node(3)
    assert db.create_node() == 5
    with pytest.raises(RuntimeError, match=f"Node not found: {missing}$"):
        add(db, *ends)
    db.add_edge(1, 1, 2)
    db.commit()

    def edges(d):
        return sorted((e.src, e.etype, e.dst) for e in d.list_edges()), d.count_edges(), d.get_edge_props(1, 1, 2)

    expected = ([(1, 1, 2)], 1, [])
    assert edges(db) == expected
    db.checkpoint()
    assert edges(db) == expected
    db.close()
    db = m.open_database(path)
    assert edges(db) == expected
    db.close()


@pytest.mark.parametrize("missing", [0, 3, 41, 64, 2**40, 2**63 - 1],
                         ids=["zero", "deleted", "never", "word-edge", "far", "largest"])
@pytest.mark.parametrize("where", ["first", "middle", "last"])
def test_a_large_batch_names_its_first_missing_endpoint(tmp_path, missing, where):
    """A batch's check remembers the nodes it found, so each is looked up
    once however often the batch names it: a missing id must still be found
    wherever it stands, after or among ids found many times over."""
    db = m.open_database(str(tmp_path / "b.morvid"))
    db.begin()
    for _ in range(40):
        db.create_node()
    db.commit()
    db.begin()
    db.delete_node(3)
    db.commit()
    rnd = random.Random(missing)
    live = [n for n in range(1, 41) if n != 3]
    edges = [(rnd.choice(live), 1, rnd.choice(live)) for _ in range(300)]
    at = {"first": 0, "middle": 150, "last": 299}[where]
    edges[at] = (edges[at][0], 1, missing)
    for method in (db.add_edges_batch, lambda es: db.add_edges_with_props_batch([(*e, []) for e in es])):
        db.begin()
        with pytest.raises(RuntimeError, match=f"Node not found: {missing}$"):
            method(edges)
        db.commit()
    assert db.count_edges() == 0
    db.begin()
    db.add_edges_batch([e for e in edges if e[2] != missing])
    db.commit()
    assert db.count_edges() == len({e for e in edges if e[2] != missing})
    db.close()


@pytest.mark.parametrize("first, later", [(41, 3), (2**40, 3), (41, 0), (3, 2**40)],
                         ids=["never-then-deleted", "far-then-deleted", "never-then-zero", "deleted-then-far"])
def test_a_large_batch_names_the_first_missing_endpoint_not_the_lowest(tmp_path, first, later):
    """A large batch's endpoints are looked up in ascending id order: with two
    missing, the one the batch names first is still the one reported."""
    db = m.open_database(str(tmp_path / "b.morvid"))
    db.begin()
    for _ in range(40):
        db.create_node()
    db.delete_node(3)
    db.commit()
    rnd = random.Random(7)
    live = [n for n in range(1, 41) if n != 3]
    edges = [(rnd.choice(live), 1, rnd.choice(live)) for _ in range(300)]
    edges[100] = (first, 1, edges[100][2])
    edges[200] = (edges[200][0], 1, later)
    db.begin()
    with pytest.raises(RuntimeError, match=f"Node not found: {first}$"):
        db.add_edges_batch(edges)
    db.commit()
    assert db.count_edges() == 0
    db.close()


SET_EDGE_PROP = [
    lambda db, e, k: db.set_edge_prop(*e, k, P.int(5)),
    lambda db, e, k: db.set_edge_prop_by_name(*e, "q", P.int(5)),
]


# How the edge comes to be missing: (setup inside the write's transaction ->
# the edge written). Committed before: 1 -> 2 and 2 -> 3 (type 1); 3 -> 1 was
# added and deleted again.
MISSING_EDGES = [
    ("reversed", lambda db: (2, 1, 1)),
    ("source never made", lambda db: (777, 1, 2)),
    ("destination never made", lambda db: (1, 1, 777)),
    ("unknown type", lambda db: (1, 99, 2)),
    ("deleted before", lambda db: (3, 1, 1)),
    ("deleted here", lambda db: (db.delete_edge(1, 1, 2), (1, 1, 2))[1]),
    ("node deleted here", lambda db: (db.delete_node(3), (2, 1, 3))[1]),
]


@pytest.mark.parametrize("bulk", [False, True], ids=["tx", "bulk"])
@pytest.mark.parametrize("how,missing", MISSING_EDGES, ids=[c[0] for c in MISSING_EDGES])
@pytest.mark.parametrize("write", SET_EDGE_PROP, ids=["set_edge_prop", "set_edge_prop_by_name"])
def test_a_property_of_an_edge_that_is_not_there_is_refused(tmp_path, write, how, missing, bulk):
    """Accepted, such a write was dropped in silence (the edge, added later,
    had no such property): easy to miss when writing the wrong direction.
    Refused before anything is logged, and the by-name form makes no name."""
    path = str(tmp_path / "e.morvid")
    db = m.open_database(path)
    db.begin()
    k = db.get_or_create_propkey("p")
    for _ in range(3):
        db.create_node()
    db.add_edges_batch([(1, 1, 2), (2, 1, 3), (3, 1, 1)])
    db.commit()
    db.begin()
    db.delete_edge(3, 1, 1)
    db.commit()
    db.begin_bulk() if bulk else db.begin()
    e = missing(db)
    wal = db.stats().wal_bytes
    with pytest.raises(RuntimeError) as err:
        write(db, e, k)
    assert str(err.value) == "Failed to set edge property: Invalid query: Edge not found: %d -[%d]-> %d" % e
    assert db.stats().wal_bytes == wal
    assert db.get_propkey_id("q") is None
    db.commit()
    assert db.get_edge_props(*e) is None
    db.close()
    db = m.open_database(path)
    assert db.get_edge_props(*e) is None
    if max(e[0], e[2]) <= 3 and db.node_exists(e[0]) and db.node_exists(e[2]):
        db.begin()
        db.add_edge(*e)
        db.commit()
        assert db.get_edge_props(*e) == []  # nothing comes back with the edge
    # Deletes of what is not there stay accepted; so does an upsert, which
    # makes the edge.
    db.begin()
    db.delete_edge_prop(2, 1, 1, k)
    db.delete_edge(2, 1, 1)
    assert db.upsert_edge(2, 1, 1, [(k, P.int(3))]) is True
    db.set_edge_prop(2, 1, 1, k, P.int(4))  # the edge this transaction made
    db.commit()
    assert db.get_edge_prop(2, 1, 1, k).int_value == 4
    assert db.check().valid
    db.close()
