"""A write that relies on a node (sets something on it, or adds an edge at
it) while another thread's transaction deletes that node and commits first.
Under MVCC the commit conflicts. Without MVCC the transaction reads the
committed graph as it stands, so its write found the node; its commit is
refused as a conflict naming the node, as under MVCC, instead of leaving an
edge of a node that does not exist (listed until a checkpoint dropped it) or
a vector that a node made later under the id inherits. Either way nothing of
the refused commit is kept, before or after a reopen or a checkpoint."""
import math
import random
import re
import sys
import threading
import time

import pytest

import _morvid as m
from actors import Actor

P = m.PropValue
VEC = [3.0, 4.0]

# (name, write relying on node 1). Committed before: nodes 1 ("ka"), 2, 3,
# edge 1 -[1]-> 2, a vector of node 3 under the key "v".
WRITES = [
    ("set_node_prop", lambda db, k, v, lb: db.set_node_prop(1, k, P.int(5))),
    ("set_node_prop vector", lambda db, k, v, lb: db.set_node_prop(1, v, P.vector(VEC))),
    ("set_node_prop_by_name", lambda db, k, v, lb: db.set_node_prop_by_name(1, "p2", P.int(5))),
    ("add_node_label", lambda db, k, v, lb: db.add_node_label(1, lb)),
    ("add_node_label_by_name", lambda db, k, v, lb: db.add_node_label_by_name(1, "L2")),
    ("set_node_vector", lambda db, k, v, lb: db.set_node_vector(1, v, VEC)),
    ("add_edge from", lambda db, k, v, lb: db.add_edge(1, 1, 3)),
    ("add_edge to", lambda db, k, v, lb: db.add_edge(3, 1, 1)),
    ("add_edge_by_name", lambda db, k, v, lb: db.add_edge_by_name(1, "E2", 3)),
    ("add_edges_batch", lambda db, k, v, lb: db.add_edges_batch([(3, 1, 2), (1, 1, 3)])),
    ("add_edges_with_props_batch", lambda db, k, v, lb: db.add_edges_with_props_batch([(1, 1, 3, [(k, P.int(5))])])),
    ("upsert_edge", lambda db, k, v, lb: db.upsert_edge(1, 1, 3, [(k, P.int(5))])),
    ("upsert_edge existing", lambda db, k, v, lb: db.upsert_edge(1, 1, 2, [(k, P.int(5))])),
    ("set_edge_prop", lambda db, k, v, lb: db.set_edge_prop(1, 1, 2, k, P.int(5))),
    ("upsert_node_by_id", lambda db, k, v, lb: db.upsert_node_by_id(1, [(v, P.vector(VEC))])),
    ("upsert_node", lambda db, k, v, lb: db.upsert_node("ka", [(k, P.int(5)), (v, P.vector(VEC))])),
]


def make_db(path, **options):
    db = m.open_database(str(path), m.OpenOptions(**options))
    db.begin()
    k, v = db.get_or_create_propkey("p"), db.get_or_create_propkey("v")
    lb = db.get_or_create_label("L")
    db.create_node("ka")
    db.create_nodes_batch([None, None])
    db.add_edge(1, 1, 2)
    db.set_node_vector(3, v, [1.0, 0.0])
    db.commit()
    return db, k, v, lb


def graph(db, k, v):
    """What reads show of the graph, node 1's id included."""
    nodes = db.list_nodes()
    return {
        "nodes": nodes,
        "edges": sorted((e.src, e.etype, e.dst) for e in db.list_edges()),
        "count": db.count_edges(),
        "exists": [db.edge_exists(s, t, d) for s in (1, 2, 3) for t in (1, 2) for d in (1, 2, 3)],
        "out": [sorted((e.etype, e.node_id) for e in db.get_out_edges(n)) for n in (1, 2, 3)],
        "in": [sorted((e.etype, e.node_id) for e in db.get_in_edges(n)) for n in (1, 2, 3)],
        "props": [db.get_node_props(n) is not None and sorted(p.key_id for p in db.get_node_props(n)) for n in (1, 2, 3)],
        "labels": [db.get_node_labels(n) for n in (1, 2, 3)],
        "vectors": [db.has_node_vector(n, v) for n in (1, 2, 3)],
        "edge props": db.get_edge_props(1, 1, 3),
        "check": db.check().errors,
    }


@pytest.mark.parametrize("mvcc", [False, True], ids=["plain", "mvcc"])
@pytest.mark.parametrize("name,write", WRITES, ids=[w[0] for w in WRITES])
def test_a_write_racing_the_deletion_of_its_node_is_not_committed(tmp_path, name, write, mvcc):
    path = tmp_path / "r.morvid"
    db, k, v, lb = make_db(path, mvcc=mvcc)
    other = Actor()
    try:
        db.begin()
        write(db, k, v, lb)
        other.run(lambda: (db.begin(), db.delete_node(1), db.commit()))
        with pytest.raises(RuntimeError) as err:
            db.commit()
        if mvcc:
            assert re.fullmatch(r"Failed to commit: Transaction \d+ conflict on keys: \[.*\]", str(err.value))
        else:
            assert re.fullmatch(r'Failed to commit: Transaction \d+ conflict on keys: \["node:1"\]', str(err.value))
        assert not db.has_transaction()
        expected = {
            "nodes": [2, 3], "edges": [], "count": 0, "exists": [False] * 18,
            "out": [[], [], []], "in": [[], [], []], "props": [False, [], []], "labels": [[], [], []],
            "vectors": [False, False, True], "edge props": None, "check": [],
        }
        assert graph(db, k, v) == expected
        db.close()
        db = m.open_database(str(path), m.OpenOptions(mvcc=mvcc))  # the log replayed: nothing of it committed
        assert graph(db, k, v) == expected
        db.checkpoint()
        assert graph(db, k, v) == expected
        # A node made again under the id starts with nothing.
        db.begin()
        db.upsert_node_by_id(1, [])
        db.commit()
        assert (db.get_node_props(1), db.get_node_labels(1), db.has_node_vector(1, v), db.get_out_edges(1),
                db.get_in_edges(1)) == ([], [], False, [], [])
    finally:
        other.stop()
        db.close()


# (name, write on node 1), one of each kind a transaction can rely on a node
# for; the other end of an edge is node 2.
KINDS = [
    ("property", lambda db, k, v, lb: db.set_node_prop(1, k, P.int(5))),
    ("vector", lambda db, k, v, lb: db.set_node_vector(1, v, VEC)),
    ("label", lambda db, k, v, lb: db.add_node_label(1, lb)),
    ("edge", lambda db, k, v, lb: db.add_edge(2, 1, 1)),
    ("edge batch", lambda db, k, v, lb: db.add_edges_batch([(2, 1, 1), (1, 1, 2)])),
]


def remade(db, commits):
    """Deletes node 1 and makes it again under its id, in one commit or two."""
    db.begin()
    db.delete_node(1)
    if commits == 2:
        db.commit()
        db.begin()
    db.upsert_node_by_id(1, [])
    db.commit()


def fresh_node_1(db, v):
    return (db.get_node_props(1), db.get_node_labels(1), db.has_node_vector(1, v), db.get_out_edges(1),
            db.get_in_edges(1), db.check().errors)


@pytest.mark.parametrize("mode", ["own-writes", "group-commit"])
@pytest.mark.parametrize("commits", [1, 2], ids=["one-commit", "two-commits"])
@pytest.mark.parametrize("begin", ["begin", "begin_bulk"])
@pytest.mark.parametrize("name,write", KINDS, ids=[w[0] for w in KINDS])
def test_a_write_on_a_node_deleted_and_made_again_is_refused(tmp_path, name, write, begin, commits, mode):
    """Another thread deletes the node the transaction wrote on and makes it
    again under the same id before the transaction commits: the node the
    write relied on is gone, so the commit is refused, and the new node
    carries nothing of it, also after a reopen; a bulk transaction alike. A
    write made once the node is back relies on the new node and commits."""
    path = tmp_path / "r.morvid"
    options = dict(group_commit_enabled=True, sync_mode=m.SyncMode.normal()) if mode == "group-commit" else {}
    db, k, v, lb = make_db(path, **options)
    db.begin()
    db.delete_node(3)  # no vector left under "v" whose length would matter
    db.commit()
    other = Actor()
    try:
        other.run(lambda: (getattr(db, begin)(), write(db, k, v, lb)))
        remade(db, commits)
        with pytest.raises(RuntimeError) as err:
            other.run(db.commit)
        assert re.fullmatch(r'Failed to commit: Transaction \d+ conflict on keys: \["node:1"\]', str(err.value))
        assert not other.run(db.has_transaction)
        nothing = ([], [], False, [], [], [])
        assert fresh_node_1(db, v) == nothing
        db.close()
        db = m.open_database(str(path), m.OpenOptions(**options))
        assert fresh_node_1(db, v) == nothing

        other.run(getattr(db, begin))
        remade(db, commits)
        other.run(lambda: write(db, k, v, lb))
        other.run(db.commit)
        assert fresh_node_1(db, v) != nothing
    finally:
        other.stop()
        db.close()


# What thread A's transaction does before it deletes node 1; then the
# other thread changes node 1 and commits first.
BEFORE_DELETE = [
    ("delete", lambda db, k: None),
    ("property then delete", lambda db, k: db.set_node_prop(1, k, P.int(5))),
    ("edge then delete", lambda db, k: db.add_edge(2, 1, 1)),
]


@pytest.mark.parametrize("mode", ["own-writes", "group-commit"])
@pytest.mark.parametrize("commits", [1, 2], ids=["one-commit", "two-commits"])
@pytest.mark.parametrize("begin", ["begin", "begin_bulk"])
@pytest.mark.parametrize("name,before", BEFORE_DELETE, ids=[b[0] for b in BEFORE_DELETE])
def test_a_delete_of_a_node_deleted_and_made_again_is_refused(tmp_path, name, before, begin, commits, mode):
    """A delete relies on the node it deletes as a write does: the other
    thread deletes node 1 and gives the id a node again, so A's commit is
    refused, and the other thread's acknowledged node stays, also after a
    reopen."""
    path = tmp_path / "d.morvid"
    options = dict(group_commit_enabled=True, sync_mode=m.SyncMode.normal()) if mode == "group-commit" else {}
    db, k, v, lb = make_db(path, **options)
    other = Actor()
    try:
        other.run(lambda: (getattr(db, begin)(), before(db, k), db.delete_node(1)))
        db.begin()
        db.delete_node(1)
        if commits == 2:
            db.commit()
            db.begin()
        db.upsert_node_by_id(1, [(k, P.int(7))])
        db.commit()
        with pytest.raises(RuntimeError) as err:
            other.run(db.commit)
        assert re.fullmatch(r'Failed to commit: Transaction \d+ conflict on keys: \["node:1"\]', str(err.value))
        assert not other.run(db.has_transaction)
        kept = (True, 7, [], [], [])
        assert (db.node_exists(1), db.get_node_prop(1, k).int_value, db.get_in_edges(1), db.get_out_edges(1),
                db.check().errors) == kept
        db.close()
        db = m.open_database(str(path), m.OpenOptions(**options))
        assert (db.node_exists(1), db.get_node_prop(1, k).int_value, db.get_in_edges(1), db.get_out_edges(1),
                db.check().errors) == kept
    finally:
        other.stop()
        db.close()


# A's delete of an id, and what the other thread commits at that id before
# A commits. The id held no node (9) or node 1 when A deleted it.
ID_CHANGED_UNDER_A_DELETE = [
    ("free id given a node", 9, lambda db, k: db.upsert_node_by_id(9, [(k, P.int(7))]), (True, 7)),
    ("node deleted", 1, lambda db, k: db.delete_node(1), (False, None)),
]


@pytest.mark.parametrize("mode", ["own-writes", "group-commit"])
@pytest.mark.parametrize("name,x,change,kept", ID_CHANGED_UNDER_A_DELETE, ids=[c[0] for c in ID_CHANGED_UNDER_A_DELETE])
def test_a_delete_is_refused_when_its_id_changed_since(tmp_path, name, x, change, kept, mode):
    """A delete holds its id to what it held when the delete was made: a
    node, or nothing. Another commit changing that first refuses the
    delete's commit, and what that commit made stays. Left alone, a delete
    of an id that holds no node commits and changes nothing."""
    path = tmp_path / "f.morvid"
    options = dict(group_commit_enabled=True, sync_mode=m.SyncMode.normal()) if mode == "group-commit" else {}
    db, k, v, lb = make_db(path, **options)
    other = Actor()
    try:
        other.run(lambda: (db.begin(), db.delete_node(x)))
        db.begin()
        change(db, k)
        db.commit()
        with pytest.raises(RuntimeError, match=r'conflict on keys: \["node:%d"\]' % x):
            other.run(db.commit)
        prop = db.get_node_prop(x, k)
        assert (db.node_exists(x), prop.int_value if prop else None) == kept
        other.run(lambda: (db.begin(), db.delete_node(12), db.commit()))
        assert db.list_nodes() == ([1, 2, 3, 9] if x == 9 else [2, 3])
    finally:
        other.stop()
        db.close()


# (name, A's removal of one item at id x, the other thread putting that item
# back at x). Node 2 is the other end of an edge; "k" keys the properties.
REMOVALS = [
    ("delete_node_prop", lambda db, x, k, v, lb: db.delete_node_prop(x, k),
     lambda db, x, k, v, lb: db.set_node_prop(x, k, P.int(7))),
    ("remove_node_label", lambda db, x, k, v, lb: db.remove_node_label(x, lb),
     lambda db, x, k, v, lb: db.add_node_label(x, lb)),
    ("delete_node_vector", lambda db, x, k, v, lb: db.delete_node_vector(x, v),
     lambda db, x, k, v, lb: db.set_node_vector(x, v, [0.6, 0.8])),
    ("delete_edge from", lambda db, x, k, v, lb: db.delete_edge(x, 1, 2),
     lambda db, x, k, v, lb: db.add_edge(x, 1, 2)),
    ("delete_edge to", lambda db, x, k, v, lb: db.delete_edge(2, 1, x),
     lambda db, x, k, v, lb: db.add_edge(2, 1, x)),
    ("delete_edge_prop", lambda db, x, k, v, lb: db.delete_edge_prop(x, 1, 2, k),
     lambda db, x, k, v, lb: db.upsert_edge(x, 1, 2, [(k, P.int(7))])),
]


def make_items_db(path, **options):
    """Node 1 carrying one item of each kind (property, label, vector, an
    edge each way, an edge property); node 2; id 50 free."""
    db = m.open_database(str(path), m.OpenOptions(**options))
    db.begin()
    k, v, lb = db.get_or_create_propkey("k"), db.get_or_create_propkey("v"), db.get_or_create_label("L")
    db.create_nodes_batch([None, None])
    db.set_node_prop(1, k, P.int(5))
    db.add_node_label(1, lb)
    db.set_node_vector(1, v, [1.0, 0.0])
    db.add_edge(2, 1, 1)
    db.upsert_edge(1, 1, 2, [(k, P.int(5))])
    db.commit()
    return db, k, v, lb


def items_at(db, x, k, v, lb):
    """What reads show of the items at id x."""
    prop, edge_prop = db.get_node_prop(x, k), db.get_edge_prop(x, 1, 2, k)
    vector = db.get_node_vector(x, v)
    return {
        "node": db.node_exists(x),
        "prop": prop.int_value if prop else None,
        "label": db.node_has_label(x, lb),
        "vector": [round(c, 5) for c in vector] if vector else None,
        "out": db.edge_exists(x, 1, 2),
        "in": db.edge_exists(2, 1, x),
        "edge prop": edge_prop.int_value if edge_prop else None,
        "check": db.check().errors,
    }


def put_back(db, x, item, k, v, lb, remade):
    """The other thread's commit: node x deleted and made again (or id x
    given a node), and the removed item put back on it."""
    db.begin()
    if remade:
        db.delete_node(x)
    db.upsert_node_by_id(x, [])
    item(db, x, k, v, lb)
    db.commit()


@pytest.mark.parametrize("mode", ["own-writes", "group-commit"])
@pytest.mark.parametrize("begin", ["begin", "begin_bulk"])
@pytest.mark.parametrize("scene", ["remade", "free id"])
@pytest.mark.parametrize("name,remove,item", REMOVALS, ids=[r[0] for r in REMOVALS])
def test_a_removal_on_a_node_made_again_or_on_a_free_id_is_refused(tmp_path, name, remove, item, scene, begin,
                                                                   mode):
    """A removal relies on what its node holds as a write does: A removes an
    item from node 1 (or from the free id 50), the other thread deletes the
    node and makes it again (or gives the id a node) with the same item and
    commits first. A's commit is refused naming the node, and the other
    thread's acknowledged item stays, also after a reopen."""
    path = tmp_path / "rm.morvid"
    options = dict(group_commit_enabled=True, sync_mode=m.SyncMode.normal()) if mode == "group-commit" else {}
    db, k, v, lb = make_items_db(path, **options)
    x = 1 if scene == "remade" else 50
    a = Actor()
    try:
        a.run(lambda: (getattr(db, begin)(), remove(db, x, k, v, lb)))
        put_back(db, x, item, k, v, lb, scene == "remade")
        acknowledged = items_at(db, x, k, v, lb)
        with pytest.raises(RuntimeError) as err:
            a.run(db.commit)
        assert re.fullmatch(r'Failed to commit: Transaction \d+ conflict on keys: \["node:%d"\]' % x, str(err.value))
        assert not a.run(db.has_transaction)
        assert items_at(db, x, k, v, lb) == acknowledged
        db.close()
        db = m.open_database(str(path), m.OpenOptions(**options))
        assert items_at(db, x, k, v, lb) == acknowledged

        # Left alone, the removal commits.
        a.run(lambda: (getattr(db, begin)(), remove(db, x, k, v, lb), db.commit()))
        assert items_at(db, x, k, v, lb) != acknowledged
    finally:
        a.stop()
        db.close()


@pytest.mark.parametrize("scene", ["same node", "remade", "free id"])
@pytest.mark.parametrize("name,remove,item", REMOVALS, ids=[r[0] for r in REMOVALS])
def test_under_mvcc_a_removal_conflicts_with_the_item_written_meanwhile(tmp_path, name, remove, item, scene):
    """Under MVCC A removes an item while the other thread writes the same
    item (on the same node, on the node made again, or on the id given a
    node) and commits first: A's commit conflicts and the other thread's
    item stays, a vector as any other item."""
    path = tmp_path / "mv.morvid"
    db, k, v, lb = make_items_db(path, mvcc=True)
    x = 50 if scene == "free id" else 1
    a = Actor()
    try:
        a.run(lambda: (db.begin(), remove(db, x, k, v, lb)))
        if scene == "same node":
            db.begin()
            item(db, x, k, v, lb)
            db.commit()
        else:
            put_back(db, x, item, k, v, lb, scene == "remade")
        acknowledged = items_at(db, x, k, v, lb)
        with pytest.raises(RuntimeError, match=r"^Failed to commit: Transaction \d+ conflict on keys: \[.+\]$"):
            a.run(db.commit)
        assert items_at(db, x, k, v, lb) == acknowledged
        db.close()
        db = m.open_database(str(path), m.OpenOptions(mvcc=True))
        assert items_at(db, x, k, v, lb) == acknowledged
    finally:
        a.stop()
        db.close()


def test_under_mvcc_vector_writes_conflict_on_their_key(tmp_path):
    """Vector writes of two transactions on one node and key conflict, named
    by the vector's key, whether made by set_node_vector, delete_node_vector
    or a vector-valued property; on another key or node they do not."""
    db, k, v, lb = make_items_db(tmp_path / "vk.morvid", mvcc=True)
    w = db.get_or_create_propkey("w")
    writes = [
        lambda: db.set_node_vector(1, v, [0.0, 1.0]),
        lambda: db.delete_node_vector(1, v),
        lambda: db.set_node_prop(1, v, P.vector([0.0, 1.0])),
    ]
    a = Actor()
    try:
        for first in writes:
            for second in writes:
                a.run(lambda: (db.begin(), second()))
                db.begin()
                first()
                db.commit()
                with pytest.raises(RuntimeError, match=r'"nodevector:1:%d"' % v):
                    a.run(db.commit)
                db.begin()
                db.set_node_vector(1, v, [1.0, 0.0])
                db.commit()
        a.run(lambda: (db.begin(), db.set_node_vector(1, w, [0.0, 1.0]), db.set_node_vector(2, v, [0.0, 1.0])))
        db.begin()
        db.delete_node_vector(1, v)
        db.commit()
        a.run(db.commit)
        assert (db.get_node_vector(1, v), db.get_node_vector(1, w), db.get_node_vector(2, v)) == (None, [0.0, 1.0],
                                                                                                  [0.0, 1.0])
    finally:
        a.stop()
        db.close()


# Every write of a node property under a key decides what becomes of the
# node's vector there (a non-vector value or a removal takes it away).
PROP_WRITES = {
    "delete_node_prop": lambda db, v: db.delete_node_prop(1, v),
    "set_node_prop": lambda db, v: db.set_node_prop(1, v, P.int(7)),
    "upsert removing": lambda db, v: db.upsert_node_by_id(1, [(v, None)]),
    "upsert setting": lambda db, v: db.upsert_node_by_id(1, [(v, P.string("s"))]),
}
VECTOR_WRITES = {
    "set_node_vector": lambda db, v: db.set_node_vector(1, v, [0.0, 1.0]),
    "vector property": lambda db, v: db.set_node_prop(1, v, P.vector([0.0, 1.0])),
}


@pytest.mark.parametrize("first", ["vector", "property"], ids=["vector first", "property first"])
@pytest.mark.parametrize("vector_write", VECTOR_WRITES)
@pytest.mark.parametrize("prop_write", PROP_WRITES)
def test_under_mvcc_a_property_write_conflicts_with_a_vector_its_transaction_did_not_see(
        tmp_path, prop_write, vector_write, first):
    """Node 1 holds no vector under v. Under MVCC one transaction writes the
    property v, another writes a vector under v, both begun before either
    commits: whichever commits second is refused, as delete_node_vector is,
    on the property's key (a vector write counts as a write of it), and the
    first one's outcome stays (before, the property's transaction saw no
    vector to remove and both committed, the vector staying beside the
    property)."""
    path = tmp_path / "pv.morvid"
    db, k, v, lb = make_items_db(path, mvcc=True)
    db.begin()
    db.delete_node_vector(1, v)
    db.delete_node_prop(1, v)
    db.commit()
    writes = {"property": lambda: PROP_WRITES[prop_write](db, v),
              "vector": lambda: VECTOR_WRITES[vector_write](db, v)}
    second = "property" if first == "vector" else "vector"

    def held():
        prop = db.get_node_prop(1, v)
        return (prop.prop_type, prop.value()) if prop else None, db.get_node_vector(1, v)

    a = Actor()
    try:
        a.run(lambda: (db.begin(), writes[second]()))
        db.begin()
        writes[first]()
        db.commit()
        acknowledged = held()
        with pytest.raises(RuntimeError) as err:
            a.run(db.commit)
        assert re.fullmatch(r'Failed to commit: Transaction \d+ conflict on keys: \["nodeprop:1:%d"\]' % v,
                            str(err.value))
        assert not a.run(db.has_transaction)
        assert held() == acknowledged
        db.close()
        db = m.open_database(str(path), m.OpenOptions(mvcc=True))
        assert held() == acknowledged
    finally:
        a.stop()
        db.close()


def test_an_automatic_checkpoint_keeps_what_an_open_transaction_relied_on(tmp_path):
    """The deletion of a node an open transaction relied on is still known
    once the automatic checkpoint has carried that transaction over to the
    emptied log: its commit is refused after the node was made again."""
    path = tmp_path / "c.morvid"
    db, k, v, lb = make_db(path, wal_size=32 * 4096)
    other = Actor()
    try:
        other.run(lambda: (db.begin(), db.set_node_prop(1, k, P.int(5))))
        remade(db, 2)
        generation = db.stats().snapshot_gen
        i = 0
        while db.stats().snapshot_gen == generation:
            db.begin()
            db.create_node("filler %d" % i + "x" * 200)
            db.commit()
            i += 1
        assert other.run(db.has_transaction)
        with pytest.raises(RuntimeError, match=r'conflict on keys: \["node:1"\]'):
            other.run(db.commit)
        assert db.get_node_props(1) == []
    finally:
        other.stop()
        db.close()


class Model:
    """The committed graph: nodes, edges, node properties, labels, vectors."""

    def __init__(self):
        self.nodes, self.edges = set(), set()
        self.props, self.labels, self.vectors = {}, {}, {}
        self.deletions, self.deleted_at = 0, {}  # node -> the count of deletions when it was last deleted

    def create(self, n):
        self.nodes.add(n)
        self.props[n], self.labels[n] = {}, set()

    def delete(self, n):
        if n not in self.nodes:
            return  # a delete of an id that holds no node changes nothing
        self.deletions += 1
        self.deleted_at[n] = self.deletions
        self.nodes.discard(n)
        self.edges = {e for e in self.edges if n not in (e[0], e[2])}
        self.props.pop(n, None)
        self.labels.pop(n, None)
        self.vectors.pop(n, None)


def reads(db, k, v, lb):
    nodes = db.list_nodes()
    return {
        "nodes": nodes,
        "edges": sorted((e.src, e.etype, e.dst) for e in db.list_edges()),
        "count": db.count_edges(),
        "props": {n: (db.get_node_prop(n, k) or P.int(-1)).int_value for n in nodes},
        "labels": {n: db.node_has_label(n, lb) for n in nodes},
        "vectors": {n: [round(x, 5) for x in db.get_node_vector(n, v)] for n in range(1, 40)
                    if db.has_node_vector(n, v)},
        "check": db.check().errors,
    }


def model_reads(g):
    nodes = sorted(g.nodes)
    return {
        "nodes": nodes,
        "edges": sorted(g.edges),
        "count": len(g.edges),
        "props": {n: g.props[n].get("k", -1) for n in nodes},
        "labels": {n: "L" in g.labels[n] for n in nodes},
        "vectors": dict(sorted(g.vectors.items())),
        "check": [],
    }


@pytest.mark.parametrize("seed", range(6))
def test_racing_writes_and_deletions_follow_the_model(tmp_path, seed):
    """Thread 1 writes on nodes it finds, removes properties, labels, vectors
    and edges (also at ids that hold no node), deletes nodes and ids that
    hold none, and makes nodes; between its writes thread 2 deletes nodes, makes
    them again under their ids, and sets properties, each in a commit of its
    own. Thread 1's commit goes through, as if after thread 2's commits, when
    every id it touched holds what it held when thread 1 first touched it (a
    node no merge deleted since, or none), whatever thread 1 itself did there
    since; otherwise it is refused naming them, and nothing of it is kept.
    Reads agree with the model after every commit, after reopening and after
    a checkpoint."""
    rng = random.Random(seed)
    path = str(tmp_path / "m.morvid")
    db = m.open_database(path)
    db.begin()
    k, v, lb = db.get_or_create_propkey("k"), db.get_or_create_propkey("v"), db.get_or_create_label("L")
    db.commit()
    g = Model()
    other = Actor()

    def step_of_other():
        n = rng.randrange(1, 9)
        if n in g.nodes and rng.random() < 0.6:
            other.run(lambda: (db.begin(), db.delete_node(n), db.commit()))
            g.delete(n)
        elif n not in g.nodes:
            other.run(lambda: (db.begin(), db.upsert_node_by_id(n, []), db.commit()))
            g.create(n)
        else:
            value = rng.randrange(100)
            other.run(lambda: (db.begin(), db.set_node_prop(n, k, P.int(value)), db.commit()))
            g.props[n]["k"] = value

    try:
        for n in range(1, 9):  # the counter of new ids passes 8
            other.run(lambda: (db.begin(), db.upsert_node_by_id(n, []), db.commit()))
            g.create(n)
        for n in (7, 8):
            other.run(lambda: (db.begin(), db.delete_node(n), db.commit()))
            g.delete(n)
        for _ in range(30):
            db.begin()
            # touched: id -> (deletion count, whether it held a node) at the
            # first touch; named: the ids the transaction's own changes name.
            ops, touched, made, gone, named = [], {}, set(), set(), set()

            def touch(n):
                if n not in named:
                    touched.setdefault(n, (g.deletions, n in g.nodes))

            for _ in range(rng.randrange(1, 6)):
                if rng.random() < 0.5:
                    step_of_other()
                view = sorted(((g.nodes - gone) | made))
                kind = rng.choice(["prop", "label", "vector", "edge", "edge", "delete", "delete free", "make",
                                   "unprop", "unlabel", "unvector", "unedge"])
                if kind.startswith("un"):
                    # Removals are accepted wherever: at nodes, at ids that
                    # hold none, of edges that are not there.
                    def anywhere():
                        return rng.choice(view) if view and rng.random() < 0.7 else rng.randrange(1, 9)

                    if kind == "unedge":
                        if g.edges and rng.random() < 0.7:
                            s, _, d = rng.choice(sorted(g.edges))
                        else:
                            s, d = anywhere(), anywhere()
                        touch(s)
                        touch(d)
                        db.delete_edge(s, 1, d)
                        ops.append(("unedge", s, d))
                        continue
                    n = anywhere()
                    touch(n)
                    remove = {"unprop": lambda: db.delete_node_prop(n, k),
                              "unlabel": lambda: db.remove_node_label(n, lb),
                              "unvector": lambda: db.delete_node_vector(n, v)}
                    remove[kind]()
                    ops.append((kind, n))
                    continue
                if kind == "delete free":
                    free = [n for n in range(1, 9) if n not in view and n not in named]
                    if free:
                        n = rng.choice(free)
                        touch(n)
                        db.delete_node(n)
                        ops.append(("gone", n))
                        named.add(n)
                        gone.add(n)
                        continue
                    kind = "make"
                if kind == "make" or not view:
                    n = db.create_node()
                    ops.append(("made", n))
                    made.add(n)
                    named.add(n)
                    continue
                n = rng.choice(view)
                touch(n)
                if kind == "prop":
                    value = rng.randrange(100)
                    db.set_node_prop(n, k, P.int(value))
                    ops.append(("prop", n, value))
                elif kind == "label":
                    db.add_node_label(n, lb)
                    ops.append(("label", n))
                elif kind == "vector":
                    x = float(rng.randrange(1, 9))
                    db.set_node_vector(n, v, [x, 1.0])
                    ops.append(("vector", n, [round(c / math.hypot(x, 1.0), 5) for c in (x, 1.0)]))
                elif kind == "edge":
                    d = rng.choice(view)
                    touch(d)
                    db.add_edge(n, 1, d)
                    ops.append(("edge", n, d))
                else:
                    db.delete_node(n)
                    ops.append(("gone", n))
                    if n in made:  # a node made and deleted here: its own changes name it no more
                        made.discard(n)
                        named.discard(n)
                    else:
                        named.add(n)
                        gone.add(n)
            missing = sorted(n for n, (since, held) in touched.items()
                             if (n in g.nodes) != held or g.deleted_at.get(n, 0) > since)
            if missing:
                with pytest.raises(RuntimeError, match=r"conflict on keys: \[%s\]" %
                                   ", ".join('"node:%d"' % n for n in missing)):
                    db.commit()
            else:
                db.commit()
                for op in ops:
                    if op[0] == "made":
                        g.create(op[1])
                    elif op[0] == "gone":
                        g.delete(op[1])
                    elif op[0] == "prop":
                        g.props[op[1]]["k"] = op[2]
                    elif op[0] == "label":
                        g.labels[op[1]].add("L")
                    elif op[0] == "vector":
                        g.vectors[op[1]] = op[2]
                    elif op[0] == "unprop":
                        g.props.get(op[1], {}).pop("k", None)
                    elif op[0] == "unlabel":
                        g.labels.get(op[1], set()).discard("L")
                    elif op[0] == "unvector":
                        g.vectors.pop(op[1], None)
                    elif op[0] == "unedge":
                        g.edges.discard((op[1], 1, op[2]))
                    else:
                        g.edges.add((op[1], 1, op[2]))
            assert reads(db, k, v, lb) == model_reads(g)
        db.close()
        db = m.open_database(path)
        assert reads(db, k, v, lb) == model_reads(g)
        db.checkpoint()
        assert reads(db, k, v, lb) == model_reads(g)
    finally:
        other.stop()
        db.close()


def snapshot_reads(db, k, v):
    nodes = db.list_nodes()
    return (nodes, sorted((e.src, e.etype, e.dst) for e in db.list_edges()), db.count_edges(),
            {n: db.get_node_props(n) and sorted((p.key_id, p.value.int_value) for p in db.get_node_props(n))
             for n in nodes},
            {n: db.has_node_vector(n, v) for n in range(1, 20)})


@pytest.mark.parametrize("group", [False, True], ids=["own-writes", "group-commit"])
def test_free_running_writers_and_deleters_leave_nothing_dangling(tmp_path, group):
    """Two threads at once: one writes edges, vectors and properties on nodes
    it finds, the other deletes and makes them again. Whatever the timing
    (group commit lets a commit wait between its log write and its merge),
    no edge or vector outlives its node, and memory and the log agree."""
    path = str(tmp_path / "s.morvid")
    options = dict(group_commit_enabled=True, sync_mode=m.SyncMode.normal()) if group else {}
    db = m.open_database(path, m.OpenOptions(**options))
    db.begin()
    k, v = db.get_or_create_propkey("k"), db.get_or_create_propkey("v")
    for n in range(1, 13):
        db.upsert_node_by_id(n, [])
    db.commit()
    errors = []

    def writer(seed):
        rng = random.Random(seed)
        for _ in range(300):
            db.begin()
            try:
                for _ in range(rng.randrange(1, 4)):
                    n, d = rng.randrange(1, 13), rng.randrange(1, 13)
                    kind = rng.randrange(3)
                    if kind == 0:
                        db.add_edge(n, 1, d)
                    elif kind == 1:
                        db.set_node_vector(n, v, [float(rng.randrange(1, 9)), 1.0])
                    else:
                        db.set_node_prop(n, k, P.int(rng.randrange(100)))
            except RuntimeError as e:
                if "Node not found" not in str(e):
                    errors.append(e)
            time.sleep(0)  # lets the other thread in before the commit
            try:
                db.commit()
            except RuntimeError as e:
                if "conflict on keys" not in str(e):
                    errors.append(e)
            errors.extend(db.check().errors)  # the committed graph at this moment

    def deleter(seed):
        rng = random.Random(seed)
        for _ in range(300):
            n = rng.randrange(1, 13)
            try:
                db.begin()
                if db.node_exists(n):
                    db.delete_node(n)
                else:
                    db.upsert_node_by_id(n, [])
                db.commit()
            except RuntimeError as e:
                errors.append(e)

    threads = [threading.Thread(target=writer, args=(1,)), threading.Thread(target=deleter, args=(2,))]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # the threads take turns often, also between the calls of a transaction
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    finally:
        sys.setswitchinterval(interval)
    assert errors == []
    assert db.check().errors == []
    seen = snapshot_reads(db, k, v)
    nodes, edges = seen[0], seen[1]
    assert all(s in nodes and d in nodes for s, _, d in edges)
    assert all(n in nodes for n, has in seen[4].items() if has)
    db.close()
    db = m.open_database(path, m.OpenOptions(**options))
    assert snapshot_reads(db, k, v) == seen
    db.checkpoint()
    assert snapshot_reads(db, k, v) == seen
    assert db.check().errors == []
    db.close()
