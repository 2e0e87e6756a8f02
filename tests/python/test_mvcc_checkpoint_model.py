"""Transactions held across commits and checkpoints of every kind, against a
plain model of the graph: reader threads (read-only and write transactions)
read everything they can see (nodes, keys and key lookups, properties,
labels, edges, edge properties, adjacency, counts and page walks) and must
find the model's graph of their start, however many automatic checkpoints (blocking or
background) folded the commits made meanwhile. The explicit checkpoint,
background checkpoint, optimize and vacuum refuse while a transaction is
open and run once none is."""
import random

import pytest

import _morvid as m
from actors import Actor

P, PO = m.PropValue, m.PaginationOptions
ETYPES = ("A", "B")
LABELS = ("L", "M")
PROPS = ("p", "q")


class Graph:
    def __init__(self):
        self.nodes = {}  # id -> {"key": key, "props": {name: int}, "labels": {name}}
        self.edges = {}  # (src, etype, dst) -> {name: int}

    def copy(self):
        g = Graph()
        g.nodes = {n: {"key": r["key"], "props": dict(r["props"]), "labels": set(r["labels"])} for n, r in self.nodes.items()}
        g.edges = {e: dict(p) for e, p in self.edges.items()}
        return g

    def delete_node(self, n):
        del self.nodes[n]
        self.edges = {e: p for e, p in self.edges.items() if n not in (e[0], e[2])}


def read_view(db, ids, edges_seen, t, k, limit):
    """Everything one caller sees, in a form the model gives too."""
    out = {"nodes": db.list_nodes(), "count_nodes": db.count_nodes(), "count_edges": db.count_edges()}
    out["edges"] = sorted((e.src, e.etype, e.dst) for e in db.list_edges())
    out["keys"] = {f"k{i}": db.get_node_by_key(f"k{i}") for i in range(len(ids))}
    for n in ids:
        props = {db.get_propkey_name(p.key_id): p.value.int_value for p in db.get_node_props(n) or []}
        props.pop("pad", None)
        out[n] = (db.node_exists(n), db.get_node_key(n), props, sorted(db.get_label_name(l) for l in db.get_node_labels(n)),
                  sorted((e.etype, e.node_id) for e in db.get_out_edges(n)),
                  sorted((e.etype, e.node_id) for e in db.get_in_edges(n)),
                  [sorted(db.traverse_out(n, t[x])) for x in ETYPES], [sorted(db.traverse_in(n, t[x])) for x in ETYPES])
    for e in sorted(edges_seen):
        props = db.get_edge_props(*e)
        out[e] = (db.edge_exists(*e), None if props is None else
                  {db.get_propkey_name(p.key_id): p.value.int_value for p in props})
    nodes, cursor = [], None
    while True:
        page = db.get_nodes_page(PO(limit=limit, cursor=cursor))
        nodes += page.items
        if not page.has_more:
            break
        cursor = page.next_cursor
    edges, cursor = [], None
    while True:
        page = db.get_edges_page(PO(limit=limit, cursor=cursor))
        edges += [(e.src, e.etype, e.dst) for e in page.items]
        if not page.has_more:
            break
        cursor = page.next_cursor
    out["pages"] = (nodes, edges, page.total)
    return out


def model_view(g, ids, edges_seen, t):
    edges = sorted(g.edges)
    out = {"nodes": sorted(g.nodes), "count_nodes": len(g.nodes), "count_edges": len(edges), "edges": edges}
    out["keys"] = {f"k{i}": next((n for n, r in g.nodes.items() if r["key"] == f"k{i}"), None) for i in range(len(ids))}
    for n in ids:
        r = g.nodes.get(n)
        live = r is not None
        out[n] = (live, r["key"] if live else None, dict(r["props"]) if live else {}, sorted(r["labels"]) if live else [],
                  sorted((e[1], e[2]) for e in edges if e[0] == n), sorted((e[1], e[0]) for e in edges if e[2] == n),
                  [sorted(e[2] for e in edges if e[0] == n and e[1] == t[x]) for x in ETYPES],
                  [sorted(e[0] for e in edges if e[2] == n and e[1] == t[x]) for x in ETYPES])
    for e in sorted(edges_seen):
        out[e] = (e in g.edges, dict(g.edges[e]) if e in g.edges else None)
    out["pages"] = (sorted(g.nodes), edges, len(edges))
    return out


def write_commit(db, g, rng, t, k, ids, edges_seen):
    """One write transaction of a few random changes, applied to the model."""
    db.begin()
    for _ in range(rng.randint(1, 3)):
        live = sorted(g.nodes)
        roll = rng.random()
        if roll < 0.2 or len(live) < 3:
            key = rng.choice([None, f"k{len(ids)}"])
            n = db.create_node(key)
            g.nodes[n] = {"key": key, "props": {}, "labels": set()}
            ids.append(n)
        elif roll < 0.3:
            n = rng.choice(live)
            db.delete_node(n)
            g.delete_node(n)
        elif roll < 0.55:
            s, d, x = rng.choice(live), rng.choice(live), rng.choice(ETYPES)
            e = (s, t[x], d)
            if e not in g.edges:
                db.add_edge(s, t[x], d)
                g.edges[e] = {}
                edges_seen.add(e)
        elif roll < 0.65 and g.edges:
            e = rng.choice(sorted(g.edges))
            db.delete_edge(*e)
            del g.edges[e]
        elif roll < 0.8 and g.edges:
            e, name = rng.choice(sorted(g.edges)), rng.choice(PROPS)
            if rng.random() < 0.7:
                v = rng.randrange(100)
                db.set_edge_prop(*e, k[name], P.int(v))
                g.edges[e][name] = v
            else:
                db.delete_edge_prop(*e, k[name])
                g.edges[e].pop(name, None)
        elif roll < 0.88:
            n, name = rng.choice(live), rng.choice(LABELS)
            if rng.random() < 0.6:
                db.add_node_label(n, k[name])
                g.nodes[n]["labels"].add(name)
            else:
                db.remove_node_label(n, k[name])
                g.nodes[n]["labels"].discard(name)
        else:
            n, name = rng.choice(live), rng.choice(PROPS)
            if rng.random() < 0.7:
                v = rng.randrange(100)
                db.set_node_prop(n, k[name], P.int(v))
                g.nodes[n]["props"][name] = v
            else:
                db.delete_node_prop(n, k[name])
                g.nodes[n]["props"].pop(name, None)
    if rng.random() < 0.6 and g.nodes:
        # Fills the log, so that the automatic checkpoint folds often.
        db.set_node_prop(rng.choice(sorted(g.nodes)), k["pad"], P.string("x" * rng.randrange(1000, 4000)))
    db.commit()


EXPLICIT = {
    "checkpoint": lambda db: db.checkpoint(),
    "background": lambda db: db.background_checkpoint(),
    "optimize": lambda db: db.optimize(),
    "vacuum": lambda db: db.vacuum(),
}


@pytest.mark.parametrize("background", [False, True], ids=["blocking", "background"])
@pytest.mark.parametrize("seed", range(6))
def test_transactions_keep_their_view_across_checkpoints(tmp_path, background, seed):
    rng = random.Random(seed)
    db = m.open_database(str(tmp_path / "m.morvid"), m.OpenOptions(
        mvcc=True, mvcc_gc_interval_ms=rng.choice([1, 60000]), mvcc_retention_ms=0, wal_size=64 << 10, checkpoint_threshold=0.3,
        background_checkpoint=background))
    db.begin()
    t = {x: db.get_or_create_etype(x) for x in ETYPES}
    k = {x: db.get_or_create_propkey(x) for x in PROPS + ("pad",)}
    k.update({x: db.get_or_create_label(x) for x in LABELS})
    db.commit()
    g, ids, edges_seen = Graph(), [], set()
    readers = [Actor() for _ in range(3)]
    held = [None] * len(readers)  # the model's graph at each open transaction's start
    began_gen = [0] * len(readers)
    reads_across_folds = 0
    try:
        for step in range(160):
            roll = rng.random()
            i = rng.randrange(len(readers))
            if roll < 0.45:
                write_commit(db, g, rng, t, k, ids, edges_seen)
            elif roll < 0.55:
                kind = rng.choice(sorted(EXPLICIT))
                if any(h is not None for h in held):
                    with pytest.raises(RuntimeError, match="Transaction already in progress"):
                        EXPLICIT[kind](db)
                else:
                    EXPLICIT[kind](db)
            elif held[i] is None:
                read_only = rng.random() < 0.6
                readers[i].run(lambda: db.begin(read_only=read_only))
                held[i] = g.copy()
                began_gen[i] = db.stats().snapshot_gen
            elif roll < 0.65:
                try:
                    readers[i].run(db.rollback if rng.random() < 0.5 else db.commit)
                except RuntimeError as err:
                    # A write transaction whose reads a newer commit changed.
                    assert "conflict on keys" in str(err), err
                held[i] = None
            else:
                limit = rng.randint(1, 4)
                got = readers[i].run(lambda: read_view(db, ids, edges_seen, t, k, limit))
                assert got == model_view(held[i], ids, edges_seen, t), f"step {step}: reader {i}"
                reads_across_folds += db.stats().snapshot_gen != began_gen[i]
            if rng.random() < 0.2:
                assert read_view(db, ids, edges_seen, t, k, 3) == model_view(g, ids, edges_seen, t), f"step {step}"
        assert reads_across_folds > 5
        for i, r in enumerate(readers):
            if held[i] is not None:
                assert r.run(lambda: read_view(db, ids, edges_seen, t, k, 2)) == model_view(held[i], ids, edges_seen, t)
                r.run(db.rollback)
        db.checkpoint()
        assert read_view(db, ids, edges_seen, t, k, 5) == model_view(g, ids, edges_seen, t)
    finally:
        for r in readers:
            r.stop()
        db.close()
