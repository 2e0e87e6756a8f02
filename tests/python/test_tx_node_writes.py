"""Writes that set something on a node (a property, a label, a vector) need
the node in the transaction's view: a mistyped, deleted or unseen id is
refused with the method's own message and nothing of the write is logged or
kept. Deletes of what is not there stay accepted."""
import pytest

import _morvid as m
from actors import Actor

P = m.PropValue

# (method, call, prefix of its message)
WRITES = [
    ("set_node_prop", lambda db, n, k, lb: db.set_node_prop(n, k, P.int(5)), "Failed to set property"),
    ("set_node_prop vector", lambda db, n, k, lb: db.set_node_prop(n, k, P.vector([1.0, 2.0])),
     "Failed to set property"),
    ("set_node_prop_by_name", lambda db, n, k, lb: db.set_node_prop_by_name(n, "p", P.int(5)),
     "Failed to set property"),
    ("add_node_label", lambda db, n, k, lb: db.add_node_label(n, lb), "Failed to add label"),
    ("add_node_label_by_name", lambda db, n, k, lb: db.add_node_label_by_name(n, "L2"), "Failed to add label"),
    ("set_node_vector", lambda db, n, k, lb: db.set_node_vector(n, k, [1.0, 2.0]), "Failed to set vector"),
]

# How the id comes to be missing: (name, setup(db) -> id). Setup runs inside
# the write's transaction.
MISSING = [
    ("never created", lambda db: 777),
    ("above the id limit", lambda db: 2**30 + 5),
    ("the largest id", lambda db: 2**63 - 1),
    ("deleted before", lambda db: 2),
    ("deleted in the transaction", lambda db: (db.delete_node(1), 1)[1]),
]


def state_of(db, n, k, lb):
    return (db.get_node_prop(n, k), db.get_node_props(n), db.get_node_labels(n), db.get_node_vector(n, k),
            db.has_node_vector(n, k))


def make_db(path, **options):
    db = m.open_database(str(path), m.OpenOptions(**options) if options else None)
    db.begin()
    k = db.get_or_create_propkey("e")
    lb = db.get_or_create_label("L")
    db.create_nodes_batch([None, None])  # ids 1 and 2
    db.commit()
    db.begin()
    db.delete_node(2)
    db.commit()
    return db, k, lb


@pytest.mark.parametrize("bulk", [False, True], ids=["tx", "bulk"])
@pytest.mark.parametrize("how,missing", MISSING, ids=[m_[0] for m_ in MISSING])
@pytest.mark.parametrize("name,write,prefix", WRITES, ids=[w[0] for w in WRITES])
def test_write_to_missing_node_is_refused(tmp_path, name, write, prefix, how, missing, bulk):
    db, k, lb = make_db(tmp_path / "n.morvid")
    db.begin_bulk() if bulk else db.begin()
    n = missing(db)
    wal = db.stats().wal_bytes
    with pytest.raises(RuntimeError) as err:
        write(db, n, k, lb)
    assert str(err.value) == f"{prefix}: Node not found: {n}"
    assert db.stats().wal_bytes == wal  # nothing logged
    assert db.get_propkey_id("p") is None and db.get_label_id("L2") is None  # no name made
    db.commit()
    empty = (None, None, [], None, False)
    assert state_of(db, n, k, lb) == empty
    db.close()
    db = m.open_database(str(tmp_path / "n.morvid"))
    assert state_of(db, n, k, lb) == empty
    # A node made later under that id starts with nothing.
    if 0 < n < 2**30:
        db.begin()
        if db.node_exists(n):
            db.delete_node(n)
        db.commit()
        db.begin()
        db.upsert_node_by_id(n, [])
        db.commit()
        assert state_of(db, n, k, lb)[2:] == ([], None, False)
    assert db.check().valid
    db.close()


def test_writes_to_live_nodes_and_deletes_of_missing_ones_are_accepted(tmp_path):
    db, k, lb = make_db(tmp_path / "n.morvid")
    db.begin()
    fresh = db.create_node()
    for n in (1, fresh):  # committed, and made in this transaction
        for name, write, _ in WRITES:
            write(db, n, k, lb)
    for n in (2, 777, 2**30 + 5):
        db.delete_node_prop(n, k)
        db.remove_node_label(n, lb)
        db.delete_node_vector(n, k)
        db.delete_edge(n, 1, 1)
        db.delete_edge_prop(n, 1, 1, k)
        db.delete_node(n)
    db.commit()
    assert db.get_node_labels(1) == [lb, db.get_label_id("L2")]
    assert db.get_node_vector(fresh, k) is not None
    db.close()


def test_mvcc_view_decides(tmp_path):
    """Under MVCC the transaction's view decides: a node another transaction
    created after this one began is not there; one it deleted after is, and
    the write then conflicts at commit."""
    db, k, lb = make_db(tmp_path / "n.morvid", mvcc=True)
    other = Actor()
    try:
        db.begin()
        db.get_node_prop(1, k)  # the view starts here
        other.run(lambda: (db.begin(), db.create_node(), db.delete_node(1), db.commit()))
        created = db.count_nodes() + 2  # id 3, unseen here
        with pytest.raises(RuntimeError, match=f"Failed to set property: Node not found: {created}"):
            db.set_node_prop(created, k, P.int(1))
        db.set_node_prop(1, k, P.int(1))  # still node 1 in this view
        with pytest.raises(RuntimeError, match="conflict"):
            db.commit()
        assert db.get_node_props(1) is None and db.get_node_props(created) == []
    finally:
        other.stop()
        db.close()


def test_the_check_of_an_older_view_takes_newer_vectors_for_what_they_are(tmp_path):
    """The vector stores keep no versions: a node another transaction made,
    with its vector, after this one began is no vector without its node."""
    db, k, lb = make_db(tmp_path / "n.morvid", mvcc=True)
    other = Actor()
    try:
        db.begin()
        db.get_node_prop(1, k)  # the view starts here
        other.run(lambda: (db.begin(), db.set_node_vector(db.create_node(), k, [1.0, 0.0]), db.commit()))
        assert db.check().errors == []
        db.rollback()
    finally:
        other.stop()
        db.close()


EDGE_PROP_WRITES = [
    ("set_edge_prop", lambda db, n, k, lb: db.set_edge_prop(1, 1, n, k, P.int(5)), "Failed to set edge property"),
    ("set_edge_prop_by_name", lambda db, n, k, lb: db.set_edge_prop_by_name(1, 1, n, "p", P.int(5)),
     "Failed to set edge property"),
]


@pytest.mark.parametrize("name,write,prefix", WRITES + EDGE_PROP_WRITES,
                         ids=[w[0] for w in WRITES + EDGE_PROP_WRITES])
def test_mvcc_a_refused_write_makes_no_conflict(tmp_path, name, write, prefix):
    """Under MVCC a node (or edge) another transaction made after this one
    began is not there for it; the refused write changed nothing, so the
    commit of the rest must not conflict over what its look read."""
    db, k, lb = make_db(tmp_path / "n.morvid", mvcc=True)
    other = Actor()
    try:
        db.begin()
        db.get_node_prop(1, k)  # the view starts here
        made = other.run(lambda: (db.begin(), n := db.create_node(), db.add_edge(1, 1, n), db.commit())[1])
        with pytest.raises(RuntimeError, match=f"^{prefix}: "):
            write(db, made, k, lb)
        db.set_node_prop(1, k, P.int(9))
        db.commit()
        assert db.get_node_prop(1, k).int_value == 9
        assert state_of(db, made, k, lb) == (None, [], [], None, False)
        assert db.get_edge_props(1, 1, made) == []
    finally:
        other.stop()
        db.close()
