"""Multi-version concurrency control through the module: snapshot reads
across threads (each transaction belongs to its thread), first-committer-wins
conflicts with their message, and a close that does not wait for the
collector."""
import re
import time

import pytest

import _morvid as m
from actors import Actor, Main

P = m.PropValue


def int_or_none(value):
    return None if value is None else value.int_value


def prop_map(props):
    return None if props is None else {p.key_id: p.value.int_value for p in props}


# Operations of the table: name -> call on the database.
OPS = {
    "begin": lambda db: db.begin(),
    "begin_ro": lambda db: db.begin(read_only=True),
    "commit": lambda db: db.commit(),
    "rollback": lambda db: db.rollback(),
    "set": lambda db, node, key, v: db.set_node_prop(node, key, P.int(v)),
    "del_prop": lambda db, node, key: db.delete_node_prop(node, key),
    "create": lambda db: db.create_node(),
    "delete": lambda db, node: db.delete_node(node),
    "add_label": lambda db, node, label: db.add_node_label(node, label),
    "remove_label": lambda db, node, label: db.remove_node_label(node, label),
    "del_edge": lambda db, s, t, d: db.delete_edge(s, t, d),
    "set_edge": lambda db, s, t, d, k, v: db.set_edge_prop(s, t, d, k, P.int(v)),
    "prop": lambda db, node, key: int_or_none(db.get_node_prop(node, key)),
    "exists": lambda db, node: db.node_exists(node),
    "labels": lambda db, node: db.get_node_labels(node),
    "has_label": lambda db, node, label: db.node_has_label(node, label),
    "edge": lambda db, s, t, d: db.edge_exists(s, t, d),
    "edge_prop": lambda db, s, t, d, k: int_or_none(db.get_edge_prop(s, t, d, k)),
    # The graph queries.
    "nodes": lambda db: (db.list_nodes(), db.count_nodes()),
    "edges": lambda db: ([(e.src, e.etype, e.dst) for e in db.list_edges()], db.count_edges()),
    "out": lambda db, node: [(e.etype, e.node_id) for e in db.get_out_edges(node)],
    "in": lambda db, node: [(e.etype, e.node_id) for e in db.get_in_edges(node)],
    "props": lambda db, node: prop_map(db.get_node_props(node)),
    "edge_props": lambda db, s, t, d: prop_map(db.get_edge_props(s, t, d)),
    "by_key": lambda db, key: db.get_node_by_key(key),
    "key": lambda db, node: db.get_node_key(node),
}

# The committed graph every case starts from: node 1 ("a") with property 1 =
# 10 and label 5, node 2, and the edge 1 -7-> 2 with property 1 = 100.
# Steps: (actor, op, args..., expected); actors A, B and C are threads, M is
# the test's thread without a transaction; ... means "not checked". A write
# transaction that read a key another one changed after its start cannot
# commit, so the readers here end read-only or roll back.
VISIBILITY_CASES = {
    "a change committed after the reader began stays invisible to it": [
        ("A", "begin_ro", ...), ("B", "begin", ...), ("B", "set", 1, 1, 20, ...),
        ("A", "prop", 1, 1, 10), ("B", "prop", 1, 1, 20), ("M", "prop", 1, 1, 10),
        ("B", "commit", ...),
        ("A", "prop", 1, 1, 10), ("M", "prop", 1, 1, 20),
        ("C", "begin_ro", ...), ("C", "prop", 1, 1, 20),
        ("A", "commit", ...), ("A", "begin", ...), ("A", "prop", 1, 1, 20),
    ],
    "a change committed before the reader began is visible": [
        ("B", "begin", ...), ("B", "set", 1, 1, 20, ...), ("B", "commit", ...),
        ("A", "begin", ...), ("A", "prop", 1, 1, 20),
    ],
    "a rolled-back change is never seen": [
        ("A", "begin_ro", ...), ("B", "begin", ...), ("B", "set", 1, 1, 20, ...), ("B", "delete", 2, ...),
        ("B", "rollback", ...),
        ("A", "prop", 1, 1, 10), ("A", "exists", 2, True), ("M", "prop", 1, 1, 10), ("M", "exists", 2, True),
    ],
    "three readers see three states": [
        ("A", "begin", ...), ("B", "begin", ...), ("B", "set", 1, 1, 20, ...), ("B", "commit", ...),
        ("C", "begin", ...), ("B", "begin", ...), ("B", "set", 1, 1, 30, ...), ("B", "commit", ...),
        ("A", "prop", 1, 1, 10), ("C", "prop", 1, 1, 20), ("M", "prop", 1, 1, 30),
        ("A", "props", 1, {1: 10}), ("C", "props", 1, {1: 20}), ("M", "props", 1, {1: 30}),
    ],
    "a node deleted after the reader began stays whole for it": [
        ("A", "begin", ...), ("B", "begin", ...), ("B", "delete", 1, ...), ("B", "commit", ...),
        ("A", "exists", 1, True), ("A", "prop", 1, 1, 10), ("A", "labels", 1, [5]), ("A", "has_label", 1, 5, True),
        ("A", "edge", 1, 7, 2, True), ("A", "edge_prop", 1, 7, 2, 1, 100),
        ("M", "exists", 1, False), ("M", "prop", 1, 1, None), ("M", "labels", 1, []), ("M", "edge", 1, 7, 2, False),
        ("C", "begin", ...), ("C", "exists", 1, False), ("C", "edge_prop", 1, 7, 2, 1, None),
        ("A", "nodes", ([1, 2], 2)), ("A", "edges", ([(1, 7, 2)], 1)), ("A", "out", 1, [(7, 2)]),
        ("A", "in", 2, [(7, 1)]), ("A", "props", 1, {1: 10}), ("A", "edge_props", 1, 7, 2, {1: 100}),
        ("A", "by_key", "a", 1), ("A", "key", 1, "a"),
        ("M", "nodes", ([2], 1)), ("M", "edges", ([], 0)), ("M", "in", 2, []), ("M", "props", 1, None),
        ("M", "by_key", "a", None), ("M", "key", 1, None), ("C", "out", 1, []),
    ],
    "a node created after the reader began does not exist for it": [
        ("A", "begin", ...), ("B", "begin", ...), ("B", "create", 3), ("B", "set", 3, 1, 1, ...),
        ("B", "add_label", 3, 9, ...), ("B", "commit", ...),
        ("A", "exists", 3, False), ("A", "prop", 3, 1, None), ("A", "labels", 3, []),
        ("M", "exists", 3, True), ("M", "prop", 3, 1, 1), ("M", "labels", 3, [9]),
        ("A", "nodes", ([1, 2], 2)), ("A", "props", 3, None), ("M", "nodes", ([1, 2, 3], 3)),
        ("M", "props", 3, {1: 1}),
    ],
    "label changes": [
        ("A", "begin_ro", ...), ("B", "begin", ...), ("B", "add_label", 1, 6, ...), ("B", "remove_label", 1, 5, ...),
        ("B", "commit", ...),
        ("A", "labels", 1, [5]), ("A", "has_label", 1, 6, False), ("A", "has_label", 1, 5, True),
        ("M", "labels", 1, [6]), ("M", "has_label", 1, 5, False),
    ],
    "a deleted property": [
        ("A", "begin", ...), ("B", "begin", ...), ("B", "del_prop", 1, 1, ...), ("B", "commit", ...),
        ("A", "prop", 1, 1, 10), ("M", "prop", 1, 1, None),
    ],
    "a deleted edge and a changed edge property": [
        ("A", "begin", ...), ("C", "begin", ...), ("C", "set_edge", 1, 7, 2, 1, 200, ...), ("C", "commit", ...),
        ("B", "begin", ...), ("B", "del_edge", 1, 7, 2, ...), ("B", "commit", ...),
        ("A", "edge", 1, 7, 2, True), ("A", "edge_prop", 1, 7, 2, 1, 100),
        ("M", "edge", 1, 7, 2, False), ("M", "edge_prop", 1, 7, 2, 1, None),
        ("A", "edges", ([(1, 7, 2)], 1)), ("A", "out", 1, [(7, 2)]), ("A", "edge_props", 1, 7, 2, {1: 100}),
        ("M", "edges", ([], 0)), ("M", "out", 1, []), ("M", "edge_props", 1, 7, 2, None),
    ],
    "a chain stays current while nobody else is active": [
        ("A", "begin", ...), ("B", "begin", ...), ("B", "set", 1, 1, 20, ...), ("B", "commit", ...),
        ("A", "commit", ...),
        ("B", "begin", ...), ("B", "set", 1, 1, 30, ...), ("B", "commit", ...),
        ("C", "begin", ...), ("C", "prop", 1, 1, 30), ("M", "prop", 1, 1, 30),
    ],
    "the reader sees its own writes over its snapshot": [
        ("A", "begin", ...), ("B", "begin", ...), ("B", "set", 1, 2, 5, ...), ("B", "commit", ...),
        ("A", "set", 1, 1, 11, ...), ("A", "prop", 1, 1, 11), ("A", "prop", 1, 2, None),
        ("A", "delete", 2, ...), ("A", "exists", 2, False), ("A", "edge", 1, 7, 2, False),
        ("A", "rollback", ...), ("M", "prop", 1, 1, 10), ("M", "prop", 1, 2, 5), ("M", "exists", 2, True),
    ],
}


def open_mvcc(path, **settings):
    settings.setdefault("mvcc_gc_interval_ms", 60000)
    return m.open_database(str(path), m.OpenOptions(mvcc=True, **settings))


@pytest.fixture
def mvcc_db(tmp_path):
    db = open_mvcc(tmp_path / "mvcc.morvid")
    db.begin()
    assert db.create_node("a") == 1 and db.create_node() == 2
    db.set_node_prop(1, 1, P.int(10))
    db.add_node_label(1, 5)
    db.add_edge(1, 7, 2)
    db.set_edge_prop(1, 7, 2, 1, P.int(100))
    db.commit()
    yield db
    db.close()


@pytest.fixture
def actors():
    made = {"A": Actor(), "B": Actor(), "C": Actor(), "M": Main()}
    yield made
    for actor in made.values():
        if isinstance(actor, Actor):
            actor.stop()


@pytest.mark.parametrize("steps", VISIBILITY_CASES.values(), ids=VISIBILITY_CASES.keys())
def test_visibility(mvcc_db, actors, steps):
    for number, (who, op, *args) in enumerate(steps):
        *args, expected = args
        got = actors[who].run(lambda: OPS[op](mvcc_db, *args))
        if expected is not ...:
            assert got == expected, f"step {number}: {who} {op}{tuple(args)}"
    for who in "ABC":  # nothing left open
        if actors[who].run(mvcc_db.has_transaction):
            actors[who].run(mvcc_db.rollback)


def test_first_committer_wins(mvcc_db, actors):
    a, b = actors["A"], actors["B"]
    a.run(mvcc_db.begin)
    loser = b.run(mvcc_db.begin)
    a.run(lambda: mvcc_db.set_node_prop(1, 1, P.int(20)))
    b.run(lambda: mvcc_db.set_node_prop(1, 1, P.int(30)))
    a.run(mvcc_db.commit)
    message = f'^Failed to commit: Transaction {loser} conflict on keys: \\["nodeprop:1:1"\\]$'
    with pytest.raises(RuntimeError, match=message):
        b.run(mvcc_db.commit)
    assert not b.run(mvcc_db.has_transaction)
    assert mvcc_db.get_node_prop(1, 1).int_value == 20

    # Several keys, each listed once, in no defined order; a key only read
    # conflicts as well.
    a.run(mvcc_db.begin)
    loser = b.run(mvcc_db.begin)
    assert b.run(lambda: mvcc_db.get_node_prop(1, 2)) is None
    b.run(lambda: mvcc_db.set_node_prop(1, 1, P.int(1)))
    b.run(lambda: mvcc_db.add_node_label(1, 8))
    a.run(lambda: mvcc_db.set_node_prop(1, 1, P.int(2)))
    a.run(lambda: mvcc_db.set_node_prop(1, 2, P.int(2)))
    a.run(lambda: mvcc_db.add_node_label(1, 8))
    a.run(mvcc_db.commit)
    with pytest.raises(RuntimeError) as failed:
        b.run(mvcc_db.commit)
    found = re.fullmatch(rf"Failed to commit: Transaction {loser} conflict on keys: \[(.*)\]", str(failed.value))
    assert found, str(failed.value)
    keys = found.group(1).split(", ")
    assert sorted(keys) == sorted(['"nodeprop:1:1"', '"nodeprop:1:2"', '"node:1"', '"nodelabels:1"',
                                   '"nodelabel:1:8"'])

    # A read-only transaction never conflicts; a transaction begun after the
    # commit writes the same key freely.
    a.run(lambda: mvcc_db.begin(read_only=True))
    assert a.run(lambda: mvcc_db.get_node_prop(1, 1)).int_value == 2
    mvcc_db.begin()
    mvcc_db.set_node_prop(1, 1, P.int(3))
    mvcc_db.commit()
    assert a.run(mvcc_db.commit) is None
    b.run(mvcc_db.begin)
    b.run(lambda: mvcc_db.set_node_prop(1, 1, P.int(4)))
    assert b.run(mvcc_db.commit) is None


@pytest.mark.parametrize("interval", [0, 3_600_000])
def test_close_does_not_wait_for_the_collector(tmp_path, interval):
    db = open_mvcc(tmp_path / "x.morvid", mvcc_gc_interval_ms=interval)
    db.begin()
    db.create_node()
    db.commit()
    time.sleep(0.05)
    started = time.monotonic()
    db.close()
    # Far below the hour's interval, so that a busy machine cannot reach it
    # without the close waiting the interval out.
    assert time.monotonic() - started < 60
    again = open_mvcc(tmp_path / "x.morvid")
    assert again.node_exists(1)
    with pytest.raises(RuntimeError, match="^Failed to begin bulk transaction: Invalid query: bulk load "
                                           "requires MVCC disabled$"):
        again.begin_bulk()
    again.close()


def test_stats_report_the_mvcc_figures(mvcc_db, actors, tmp_path):
    first = mvcc_db.stats().mvcc_stats
    assert first is not mvcc_db.stats().mvcc_stats  # a new object per read
    assert (first.active_transactions, first.gc_runs) == (0, 1)  # the first pass ran during open
    assert first.last_gc_time > 1_600_000_000_000 and first.versions_pruned == 0
    assert repr(first).startswith("MvccStats(active_tx=0, gc_runs=1, ")
    # Node 1, node 2, the key "a", and the keys the setup's writes touched.
    assert first.committed_writes_size > 0 and first.committed_writes_pruned == 0

    start = first.min_active_ts
    actors["A"].run(mvcc_db.begin)
    mvcc_db.begin()
    mvcc_db.set_node_prop(1, 1, P.int(5))
    mvcc_db.commit()
    seen = mvcc_db.stats().mvcc_stats
    assert (seen.active_transactions, seen.min_active_ts) == (1, start)
    actors["A"].run(mvcc_db.rollback)
    assert mvcc_db.stats().mvcc_stats.min_active_ts == start + 1  # the clock, with nobody active

    plain = m.open_database(str(tmp_path / "plain.morvid"))
    assert plain.stats().mvcc_stats is None
    plain.close()


@pytest.mark.parametrize("read, write, key", [
    (lambda db: db.get_out_edges(1), lambda db: db.add_edge(1, 8, 2), "neighbors_out:1:*"),
    (lambda db: db.get_node_props(1), lambda db: db.set_node_prop(1, 1, P.int(0)), "nodeprop:1:1"),
    (lambda db: db.get_node_by_key("zed"), lambda db: db.create_node("zed"), "key:zed"),
    (lambda db: db.list_edges(7), lambda db: db.delete_edge(1, 7, 2), "neighbors_out:1:7"),
])
def test_query_reads_join_the_read_set(mvcc_db, actors, read, write, key):
    a, b = actors["A"], actors["B"]
    loser = a.run(mvcc_db.begin)
    a.run(lambda: read(mvcc_db))
    b.run(mvcc_db.begin)
    b.run(lambda: write(mvcc_db))
    b.run(mvcc_db.commit)
    a.run(lambda: mvcc_db.set_node_prop(2, 9, P.int(1)))
    with pytest.raises(RuntimeError) as failed:
        a.run(mvcc_db.commit)
    assert str(failed.value).startswith(f"Failed to commit: Transaction {loser} conflict on keys: [")
    assert f'"{key}"' in str(failed.value)


def _sight(db, hub, x, y, e, k, label):
    return (sorted(db.traverse_out(hub, e)), db.edge_exists(hub, e, x), db.node_exists(x), db.get_node_key(x),
            db.count_edges(), sorted((g.etype, g.node_id) for g in db.get_out_edges(x)),
            prop_map(db.get_node_props(x)), db.get_node_labels(x), prop_map(db.get_edge_props(hub, e, y)),
            sorted((g.src, g.etype, g.dst) for g in db.list_edges()))


# What another thread deletes after a reader began, all of it already in the
# snapshot: the reader keeps seeing it once an automatic checkpoint folds the
# deletion into the snapshot.
FOLDED_DELETIONS = {
    "a node with its edges": lambda db, hub, x, y, e, k, label: db.delete_node(x),
    "an edge with its properties": lambda db, hub, x, y, e, k, label: db.delete_edge(hub, e, y),
}


@pytest.mark.parametrize("background", [False, True], ids=["blocking", "background"])
@pytest.mark.parametrize("read_only", [True, False], ids=["read_only", "write"])
@pytest.mark.parametrize("delete", FOLDED_DELETIONS.values(), ids=FOLDED_DELETIONS.keys())
def test_a_transaction_keeps_its_view_when_a_checkpoint_folds_a_deletion(tmp_path, background, read_only, delete):
    db = m.open_database(str(tmp_path / "f.morvid"), m.OpenOptions(
        mvcc=True, wal_size=64 << 10, background_checkpoint=background, mvcc_gc_interval_ms=1, mvcc_retention_ms=0))
    db.begin()
    e, k, gone = db.get_or_create_etype("E"), db.get_or_create_propkey("k"), db.get_or_create_propkey("gone")
    label, pad = db.get_or_create_label("L"), db.get_or_create_propkey("pad")
    hub, x, y = db.create_node("hub"), db.create_node("x"), db.create_node("y")
    for s, d in ((hub, x), (hub, y), (x, y)):
        db.add_edge(s, e, d)
    db.set_edge_prop(hub, e, y, k, P.int(7))
    db.set_edge_prop(hub, e, y, gone, P.int(8))
    db.set_node_prop(x, k, P.int(5))
    db.set_node_prop(x, gone, P.int(6))
    db.add_node_label(x, label)
    db.commit()
    db.checkpoint()
    # Removed before the reader begins, while the snapshot still holds them.
    db.begin()
    db.delete_node_prop(x, gone)
    db.delete_edge_prop(hub, e, y, gone)
    db.commit()
    reader = Actor()
    try:
        reader.run(lambda: db.begin(read_only=read_only))
        before = reader.run(lambda: _sight(db, hub, x, y, e, k, label))
        assert before[6] == {k: 5} and before[8] == {k: 7}
        db.begin()
        delete(db, hub, x, y, e, k, label)
        db.commit()
        gen = db.stats().snapshot_gen
        while db.stats().snapshot_gen == gen:
            db.begin()
            db.set_node_prop(y, pad, P.string("p" * 1000))
            db.commit()
        time.sleep(0.05)  # lets the collector prune what it may
        assert reader.run(lambda: _sight(db, hub, x, y, e, k, label)) == before
        reader.run(db.rollback)
    finally:
        reader.stop()
        db.close()
