"""Transactions of two threads against one database: edge writes settled at
commit against the state of that moment (memory and log agree), a
transaction's view of its own writes, re-added edges, and a randomized run of
interleaved transactions compared with a plain model of the graph after every
commit, after reopening and after checkpoints, with and without MVCC."""
import random
import shutil

import pytest

import _morvid as m
from actors import Actor

P = m.PropValue
NODES = (1, 2, 3, 4)
ETYPES = (1, 2)
PROPKEYS = (1, 2)
EDGES = [(s, t, d) for s in NODES for t in ETYPES for d in NODES]


def open_db(path, mvcc):
    if not mvcc:
        return m.open_database(str(path))
    return m.open_database(str(path), m.OpenOptions(mvcc=True, mvcc_gc_interval_ms=60000))


def edge_props(db, s, t, d):
    props = db.get_edge_props(s, t, d)
    return None if props is None else {p.key_id: p.value.int_value for p in props}


def committed_reads(db):
    """Every read of the edges that a caller without a transaction can make."""
    return {
        "edges": sorted((e.src, e.etype, e.dst) for e in db.list_edges()),
        "count": db.count_edges(),
        "out": {n: sorted((e.etype, e.node_id) for e in db.get_out_edges(n)) for n in NODES},
        "in": {n: sorted((e.etype, e.node_id) for e in db.get_in_edges(n)) for n in NODES},
        "exists": {e: db.edge_exists(*e) for e in EDGES},
        "props": {e: edge_props(db, *e) for e in EDGES},
        "prop": {(e, k): db.get_edge_prop(*e, k) and db.get_edge_prop(*e, k).int_value for e in EDGES for k in PROPKEYS},
    }


class Graph:
    """The plain model: the edges and their properties. Applying a
    transaction's writes in order gives what it sees and, at commit, what
    everyone sees. Setting a property of an edge the writer cannot see is
    refused; a deletion of one waits in `pending` and changes nothing when
    the same transaction adds the edge."""

    def __init__(self, edges=None, props=None):
        self.edges = set(edges or ())
        self.props = {e: dict(p) for e, p in (props or {}).items()}
        self.pending = {}

    def copy(self):
        return Graph(self.edges, self.props)

    def apply(self, op, e, *rest):
        if op == "add":
            if e not in self.edges:
                self.edges.add(e)
                self.props[e] = {k: v for k, v in self.pending.pop(e, {}).items() if v is not None}
        elif op == "delete":
            self.edges.discard(e)
            self.props.pop(e, None)
            self.pending.pop(e, None)
        else:  # "set" or "unset"
            key, value = rest
            if e in self.edges:
                if value is None:
                    self.props[e].pop(key, None)
                else:
                    self.props[e][key] = value
            else:
                self.pending.setdefault(e, {})[key] = value

    def after(self, ops):
        g = self.copy()
        for op in ops:
            g.apply(*op)
        g.pending = {}
        return g

    def reads(self):
        edges = sorted(self.edges)
        return {
            "edges": edges,
            "count": len(edges),
            "out": {n: sorted((t, d) for s, t, d in edges if s == n) for n in NODES},
            "in": {n: sorted((t, s) for s, t, d in edges if d == n) for n in NODES},
            "exists": {e: e in self.edges for e in EDGES},
            "props": {e: (dict(self.props[e]) if e in self.edges else None) for e in EDGES},
            "prop": {(e, k): self.props[e].get(k) if e in self.edges else None for e in EDGES for k in PROPKEYS},
        }


def write(db, op, e, *rest):
    if op == "add":
        db.add_edge(*e)
    elif op == "delete":
        db.delete_edge(*e)
    elif op == "set":
        db.set_edge_prop(*e, rest[0], P.int(rest[1]))
    else:
        db.delete_edge_prop(*e, rest[0])


def own_view(db, e):
    return db.edge_exists(*e), edge_props(db, *e), [db.get_edge_prop(*e, k) and db.get_edge_prop(*e, k).int_value for k in PROPKEYS]


def model_view(g, e):
    present = e in g.edges
    props = dict(g.props[e]) if present else None
    return present, props, [props.get(k) if present else None for k in PROPKEYS]


@pytest.fixture
def two_threads():
    made = [Actor(), Actor()]
    yield made
    for actor in made:
        actor.stop()


@pytest.mark.parametrize("mvcc", [False, True], ids=["plain", "mvcc"])
@pytest.mark.parametrize("seed", range(4))
def test_interleaved_transactions_match_the_model(tmp_path, two_threads, mvcc, seed):
    rng = random.Random(seed)
    path = tmp_path / "g.morvid"
    holder = {"db": open_db(path, mvcc)}
    db = holder["db"]
    db.begin()
    for n in NODES:
        assert db.create_node() == n
    db.commit()

    committed = Graph()
    # Per thread: None, or (the graph it reads over, its writes so far).
    txs = [None, None]

    def check_committed(when):
        assert committed_reads(holder["db"]) == committed.reads(), when

    for step in range(250):
        who = rng.randrange(2)
        actor = two_threads[who]
        run = lambda call: actor.run(lambda: call(holder["db"]))
        if txs[who] is None:
            roll = rng.random()
            if roll < 0.08 and txs[1 - who] is None:
                if rng.random() < 0.5:
                    holder["db"].checkpoint()
                else:
                    holder["db"].close()
                    holder["db"] = open_db(path, mvcc)
                check_committed(f"step {step}: after a checkpoint or reopen")
                continue
            run(lambda d: d.begin())
            # Under MVCC a transaction reads the graph of its start.
            txs[who] = (committed.copy() if mvcc else None, [])
            continue
        base, ops = txs[who]
        roll = rng.random()
        if roll < 0.12:
            try:
                run(lambda d: d.commit())
                committed = committed.after(ops)
            except RuntimeError as err:
                assert mvcc and "conflict" in str(err), err
            txs[who] = None
            check_committed(f"step {step}: after a commit")
        elif roll < 0.16:
            run(lambda d: d.rollback())
            txs[who] = None
            check_committed(f"step {step}: after a rollback")
        else:
            e = rng.choice(EDGES[:8]) if rng.random() < 0.7 else rng.choice(EDGES)
            kind = rng.choice(["add", "add", "delete", "set", "unset"])
            if kind in ("set", "unset"):
                key = rng.choice(PROPKEYS)
                op = (kind, e, key, rng.randrange(100) if kind == "set" else None)
            else:
                op = (kind, e)
            if kind == "set" and e not in (base or committed).after(ops).edges:
                # A property of an edge the writer does not see is refused.
                with pytest.raises(RuntimeError, match="Edge not found"):
                    run(lambda d: write(d, *op))
                continue
            run(lambda d: write(d, *op))
            ops.append(op)
            # The writer sees its own writes over the graph it reads.
            seen = (base or committed).after(ops)
            assert run(lambda d: own_view(d, e)) == model_view(seen, e), f"step {step}: {op}"
    for who in range(2):
        if txs[who] is not None:
            two_threads[who].run(lambda: holder["db"].rollback())
    holder["db"].checkpoint()
    check_committed("after the last checkpoint")
    holder["db"].close()
    holder["db"] = open_db(path, mvcc)
    check_committed("after the last reopen")
    holder["db"].close()


# ---- the faults one by one ----


def reopened_reads(db, path, mvcc):
    db.close()
    again = open_db(path, mvcc)
    try:
        return committed_reads(again)
    finally:
        again.close()


EDGE = (1, 2, 2)


def two_nodes(path, mvcc, with_edge):
    """A database holding nodes 1 and 2 and, if asked, EDGE between them."""
    db = open_db(path, mvcc)
    db.begin()
    db.create_node(), db.create_node()
    if with_edge:
        db.add_edge(*EDGE)
    db.commit()
    return db


@pytest.mark.parametrize("mvcc", [False, True], ids=["plain", "mvcc"])
@pytest.mark.parametrize(
    "start, a_write, b_write, a_sees, final",
    [
        # A adds an edge that exists; B deletes it and commits first.
        (True, "add", "delete", (True, False), True),
        # A deletes an absent edge; B adds it and commits first.
        (False, "delete", "add", (False, True), False),
    ],
    ids=["add-over-delete", "delete-over-add"],
)
def test_an_edge_write_is_settled_at_commit(tmp_path, two_threads, mvcc, start, a_write, b_write, a_sees, final):
    path = tmp_path / "e.morvid"
    db = two_nodes(path, mvcc, start)
    a, b = two_threads
    a.run(db.begin)
    a.run(lambda: write(db, a_write, EDGE))
    b.run(db.begin)
    b.run(lambda: write(db, b_write, EDGE))
    b.run(db.commit)
    # A sees its own write, before and after B's commit.
    assert (a.run(lambda: db.edge_exists(*EDGE)), db.edge_exists(*EDGE)) == a_sees
    if mvcc:  # A wrote the edge B committed after A began: first committer wins
        with pytest.raises(RuntimeError, match="conflict"):
            a.run(db.commit)
        final = not start
    else:
        a.run(db.commit)
    live = committed_reads(db)
    assert live["exists"][EDGE] is final
    assert reopened_reads(db, path, mvcc) == live


@pytest.mark.parametrize("mvcc", [False, True], ids=["plain", "mvcc"])
@pytest.mark.parametrize("checkpoint_between", [False, True], ids=["delta", "snapshot"])
def test_a_deleted_and_readded_edge_has_no_old_properties(tmp_path, mvcc, checkpoint_between):
    path = tmp_path / "r.morvid"
    db = open_db(path, mvcc)
    db.begin()
    db.create_node(), db.create_node()
    db.add_edge(*EDGE)
    db.set_edge_prop(*EDGE, 1, P.int(5))
    db.commit()
    if checkpoint_between:
        db.checkpoint()
    # Deleted and added again in one transaction, and in two.
    db.begin()
    db.delete_edge(*EDGE)
    db.add_edge(*EDGE)
    assert edge_props(db, *EDGE) == {} and db.get_edge_prop(*EDGE, 1) is None
    db.set_edge_prop(*EDGE, 2, P.int(6))
    db.commit()
    assert edge_props(db, *EDGE) == {2: 6}
    db.begin()
    db.delete_edge(*EDGE)
    db.commit()
    db.begin()
    db.add_edge(*EDGE)
    db.commit()
    live = committed_reads(db)
    assert live["props"][EDGE] == {}
    db.checkpoint()
    assert committed_reads(db) == live
    assert reopened_reads(db, path, mvcc) == live


@pytest.mark.parametrize("mvcc", [False, True], ids=["plain", "mvcc"])
def test_a_transaction_reads_no_property_of_an_edge_it_deleted(tmp_path, mvcc):
    db = open_db(tmp_path / "d.morvid", mvcc)
    db.begin()
    db.create_node(), db.create_node()
    db.add_edge(*EDGE)
    db.set_edge_prop(*EDGE, 1, P.int(5))
    db.commit()
    for prepare in (lambda: None, lambda: db.set_edge_prop(*EDGE, 1, P.int(6))):
        db.begin()
        prepare()
        db.delete_edge(*EDGE)
        assert (db.edge_exists(*EDGE), db.get_edge_prop(*EDGE, 1), db.get_edge_props(*EDGE)) == (False, None, None)
        db.rollback()
    db.close()


@pytest.mark.parametrize("start, write_op", [(False, "add"), (True, "delete")])
def test_an_mvcc_transaction_sees_its_own_edge_write_over_a_newer_commit(tmp_path, two_threads, start, write_op):
    db = two_nodes(tmp_path / "o.morvid", True, start)
    a, b = two_threads
    a.run(db.begin)
    b.run(db.begin)
    b.run(lambda: write(db, write_op, EDGE))
    b.run(db.commit)
    assert a.run(lambda: db.edge_exists(*EDGE)) is start  # A's snapshot
    a.run(lambda: write(db, write_op, EDGE))
    assert a.run(lambda: db.edge_exists(*EDGE)) is (not start)
    assert a.run(lambda: edge_props(db, *EDGE)) == (None if start else {})
    a.run(db.rollback)
    db.close()


@pytest.mark.parametrize("other_open", [False, True], ids=["alone", "other-open"])
def test_a_property_written_to_an_edge_its_transaction_deleted_stays_gone(tmp_path, two_threads, other_open):
    # With another transaction open, the commit records versions for it: a
    # value written after the deletion (refused now) must not become one that
    # a later life of the edge shows.
    path = tmp_path / "v.morvid"
    db = two_nodes(path, True, True)
    a, b = two_threads
    b.run(db.begin)
    b.run(lambda: db.delete_edge(*EDGE))
    if other_open:
        a.run(db.begin)
    with pytest.raises(RuntimeError, match="Edge not found"):
        b.run(lambda: db.set_edge_prop(*EDGE, 1, P.int(8)))
    b.run(db.commit)
    if other_open:
        a.run(db.commit)
    a.run(db.begin)
    a.run(lambda: db.add_edge(*EDGE))
    a.run(db.commit)
    live = committed_reads(db)
    assert live["props"][EDGE] == {}
    assert reopened_reads(db, path, True) == live


def test_an_mvcc_transaction_adding_an_edge_it_still_sees_keeps_its_properties(tmp_path, two_threads):
    # B deleted the edge since A began: A still sees it, so A's addition
    # changes nothing A reads; the commit then conflicts with B's deletion.
    db = two_nodes(tmp_path / "k.morvid", True, True)
    db.begin()
    db.set_edge_prop(*EDGE, 1, P.int(11))
    db.commit()
    a, b = two_threads
    a.run(db.begin)
    b.run(db.begin)
    b.run(lambda: db.delete_edge(*EDGE))
    b.run(db.commit)
    a.run(lambda: db.add_edge(*EDGE))
    assert a.run(lambda: own_view(db, EDGE)) == (True, {1: 11}, [11, None])
    with pytest.raises(RuntimeError, match="conflict"):
        a.run(db.commit)
    assert committed_reads(db)["exists"][EDGE] is False
    db.close()


def test_a_rollback_with_a_full_log_ends_the_transaction(tmp_path, two_threads):
    path = tmp_path / "full.morvid"
    options = m.OpenOptions(wal_size=1 << 20, auto_checkpoint=False)
    db = m.open_database(str(path), options)
    db.begin()
    db.create_node()
    # Fill the log to the last few bytes: ever smaller records, then the
    # Begin record of another thread's transaction (the smallest of all).
    size = 1 << 16
    while size:
        try:
            db.set_node_prop(1, 1, P.string("x" * size))
        except RuntimeError:
            size //= 2
    with pytest.raises(RuntimeError, match="WAL buffer full"):
        while True:
            db.delete_node(2)
    try:
        two_threads[0].run(db.begin)
    except RuntimeError:
        pass
    with pytest.raises(RuntimeError) as full:
        db.delete_node(2)
    # Without automatic checkpoints, only checkpoint() empties the log.
    assert str(full.value) == (
        "Failed to delete node: WAL buffer full: checkpoint required before continuing writes (roll back the "
        "transaction and call checkpoint(), as automatic checkpoints are off; commit in smaller transactions if "
        "one alone does not fit)")
    db.rollback()
    assert not db.has_transaction()
    db.checkpoint()
    db.begin()
    db.delete_node(2)
    db.rollback()
    db.close()
    db = m.open_database(str(path), options)
    assert db.list_nodes() == []
    db.close()


@pytest.mark.parametrize("background", [False, True], ids=["blocking", "background"])
@pytest.mark.parametrize("bulk", [False, True], ids=["tx", "bulk"])
def test_a_large_transaction_makes_room_in_a_log_holding_commits(tmp_path, background, bulk):
    """245 KB of committed records in a 1 MiB log (below the automatic
    checkpoint's threshold), then a 600 KB transaction: a write (or a bulk
    commit) that finds no room runs the checkpoint, which carries the open
    transaction over, and goes on. One that alone does not fit still fails,
    and after its rollback the 600 KB one fits again."""
    path = str(tmp_path / "room.morvid")
    options = m.OpenOptions(wal_size=1 << 20, background_checkpoint=background)
    db = m.open_database(path, options)
    db.begin()
    nodes = [db.create_node() for _ in range(800)]
    db.commit()
    db.checkpoint()
    for node in nodes[:245]:
        db.begin()
        db.set_node_prop(node, 1, P.string("c" * 1000))
        db.commit()
    assert 240_000 < db.stats().wal_bytes < 300_000

    def write(count, text):
        db.begin_bulk() if bulk else db.begin()
        for node in nodes[:count]:
            db.set_node_prop(node, 1, P.string(text * 1000))
        db.commit()

    write(600, "a")
    with pytest.raises(RuntimeError, match="WAL buffer full"):
        write(800, "b")
    if db.has_transaction():  # a failed bulk commit has ended it already
        db.rollback()
    write(600, "d")
    expected = {n: "d" if i < 600 else None for i, n in enumerate(nodes)}

    def values(d):
        out = {}
        for n in nodes:
            v = d.get_node_prop(n, 1)
            out[n] = None if v is None else v.string_value[0]
        return out

    assert values(db) == expected
    db.close()
    db = m.open_database(path, options)
    assert values(db) == expected
    db.close()


def test_check_inside_an_mvcc_transaction_reads_its_snapshot(tmp_path, two_threads):
    db = two_nodes(tmp_path / "c.morvid", True, True)
    a, b = two_threads
    a.run(db.begin)
    b.run(db.begin)
    b.run(db.create_node)
    b.run(lambda: db.add_edge(1, 2, 3))
    b.run(db.commit)
    result = a.run(db.check)
    assert (result.valid, result.errors, result.warnings) == (True, [], [])
    # What the check read joins the read set: B's change to node 1's
    # neighbourhood, committed after A began, is a conflict.
    a.run(lambda: db.set_node_prop(2, 1, P.int(1)))
    with pytest.raises(RuntimeError, match="conflict"):
        a.run(db.commit)
    result = db.check()
    assert (result.valid, result.errors, result.warnings) == (True, [], [])
    db.close()


@pytest.mark.parametrize("mvcc", [False, True], ids=["plain", "mvcc"])
def test_open_transactions_do_not_starve_the_automatic_checkpoint(tmp_path, capfd, mvcc):
    """Four threads, each always holding a transaction open while the others
    commit, on a small log: the automatic checkpoints carry the open
    transactions over, so no write finds the log full and nothing is lost."""
    path = tmp_path / "load.morvid"
    options = m.OpenOptions(wal_size=128 << 10, mvcc=mvcc)
    db = m.open_database(str(path), options)
    db.begin()
    for _ in range(4):
        db.create_node()
    db.commit()
    actors = [Actor() for _ in range(4)]
    expected = {}
    pending = [{} for _ in actors]
    try:
        for a in actors:
            a.run(db.begin)
        for step in range(1200):
            who = step % 4
            node = who + 1
            value = step
            actors[who].run(lambda: db.set_node_prop(node, 1, P.string(f"{value:08d}" * 8)))
            pending[who][node] = value
            if step % 12 >= 8:  # each thread commits now and then; the others stay open
                actors[who].run(db.commit)
                expected.update(pending[who])
                pending[who] = {}
                actors[who].run(db.begin)
        # The last open writes commit after the last checkpoints carried them.
        for who, a in enumerate(actors):
            a.run(db.commit)
            expected.update(pending[who])
    finally:
        for a in actors:
            a.stop()
    assert "Warning" not in capfd.readouterr().err

    def values(d):
        return {n: int(d.get_node_prop(n, 1).string_value[:8]) for n in expected}

    assert values(db) == expected
    db.close()
    db = m.open_database(str(path), options)
    assert values(db) == expected
    db.close()


@pytest.mark.parametrize("background", [False, True], ids=["blocking", "background"])
@pytest.mark.parametrize("end", ["commit", "rollback"])
@pytest.mark.parametrize("mvcc", [False, True], ids=["plain", "mvcc"])
def test_a_large_open_transaction_is_carried_over_from_the_file(tmp_path, mvcc, end, background):
    """One thread's transaction logs more than the log keeps cached, so its
    records reach the file before its commit, while another thread's commits
    fill the log and the automatic checkpoints carry it over twice (its records
    read back from the file). A copy of the file taken meanwhile (a crash)
    holds none of it; its commit keeps every edge, its rollback none, also
    after reopening."""
    path = tmp_path / "big.morvid"
    options = m.OpenOptions(wal_size=32 << 20, sync_mode=m.SyncMode.normal(), checkpoint_threshold=0.3,
                            background_checkpoint=background, mvcc=mvcc, mvcc_gc_interval_ms=60000)
    db = m.open_database(str(path), options)
    n = 400
    db.begin()
    for _ in range(n):
        db.create_node()
    db.commit()
    rng = random.Random(7)
    edges = [(c // (3 * n) + 1, c // n % 3 + 1, c % n + 1) for c in rng.sample(range(n * 3 * n), 180_000)]
    halves = edges[:90_000], edges[90_000:]
    values = {}

    def fill_until_checkpoint(round_):
        before = db.stats().wal_bytes
        for i in range(2000):
            node = i % n + 1
            db.begin()
            db.set_node_prop(node, 1, P.string(f"{round_}:{i}:" + "x" * 32768))
            db.commit()
            values[node] = f"{round_}:{i}:"
            after = db.stats().wal_bytes
            if after <= before:  # emptied, the open transaction carried over
                return
            before = after
        pytest.fail("no automatic checkpoint ran")

    writer = Actor()
    try:
        writer.run(db.begin)
        for round_, half in enumerate(halves):
            writer.run(lambda: [db.add_edge(*e) for e in half])
            if round_ == 0:
                shutil.copyfile(path, tmp_path / "crash.morvid")
            fill_until_checkpoint(round_)
        writer.run(db.commit if end == "commit" else db.rollback)
    finally:
        writer.stop()
    expected = sorted(edges) if end == "commit" else []

    def check(d):
        assert d.count_edges() == len(expected)
        assert sorted((e.src, e.etype, e.dst) for e in d.list_edges()) == expected
        assert {k: d.get_node_prop(k, 1).string_value.split("x")[0] for k in values} == values

    check(db)
    db.close()
    db = m.open_database(str(path), options)
    check(db)
    db.close()
    crashed = m.open_database(str(tmp_path / "crash.morvid"), options)
    assert crashed.count_edges() == 0 and crashed.node_exists(n)
    crashed.close()


# ---- keys ----


@pytest.mark.parametrize("create", [
    lambda db: db.create_node(""),
    lambda db: db.create_nodes_batch([""])[0],
], ids=["create_node", "create_nodes_batch"])
def test_the_empty_key_is_no_key(tmp_path, create):
    path = tmp_path / "k.morvid"
    db = m.open_database(str(path))
    db.begin()
    n = create(db)
    db.commit()
    for when in ("live", "checkpoint", "reopen"):
        if when == "checkpoint":
            db.checkpoint()
        elif when == "reopen":
            db.close()
            db = m.open_database(str(path))
        assert (db.get_node_key(n), db.get_node_by_key("")) == (None, None), when
    db.close()


@pytest.mark.parametrize("checkpoints", [(), (1,), (2,), (3,), (1, 2), (1, 2, 3)])
def test_a_shared_key_finds_the_lowest_live_holder(tmp_path, checkpoints):
    """Nodes 1 and 2 both take key "k": the key finds node 1, wherever the
    checkpoints fall, and node 2 once node 1 is deleted."""
    path = tmp_path / "k.morvid"
    db = m.open_database(str(path))
    steps = [lambda: db.create_node("k"), lambda: db.create_node("k"), lambda: db.delete_node(1)]
    expected = [1, 1, 2]
    for number, (step, want) in enumerate(zip(steps, expected), start=1):
        db.begin()
        step()
        assert db.get_node_by_key("k") == want  # the writer's own view
        db.commit()
        assert db.get_node_by_key("k") == want
        if number in checkpoints:
            db.checkpoint()
            assert db.get_node_by_key("k") == want
    db.close()
    db = m.open_database(str(path))
    assert db.get_node_by_key("k") == 2
    db.checkpoint()
    assert db.get_node_by_key("k") == 2
    db.close()
