"""Batches and upserts through the module."""
import pytest

import _morvid as m

P = m.PropValue


def test_batch_create_nodes(db):
    ids = db.batch_create_nodes([("a", [(1, P.int(1)), (2, P.string("x"))]), ("b", [])])
    assert ids == [1, 2]
    assert not db.has_transaction()  # its own bulk transaction, committed
    assert db.get_node_prop_int(1, 1) == 1 and db.get_node_prop_string(1, 2) == "x"
    assert db.batch_create_nodes([]) == []


def test_batch_create_nodes_refuses_an_open_transaction(db):
    db.begin()
    with pytest.raises(RuntimeError, match="^Failed to begin bulk: Transaction already in progress$"):
        db.batch_create_nodes([("a", [])])
    node = db.create_node("still usable")
    db.commit()
    assert db.node_exists(node)


def test_batch_create_nodes_on_a_read_only_database(tmp_path):
    path = str(tmp_path / "x")
    m.open_database(path).close()
    with m.open_database(path, m.OpenOptions(read_only=True)) as db:
        with pytest.raises(RuntimeError, match="^Failed to begin bulk: Database is read-only$"):
            db.batch_create_nodes([("a", [])])


def test_bulk_transaction_writes_reach_the_database(db, tmp_path):
    db.begin_bulk()
    node = db.create_node("bulk")
    db.set_node_prop(node, 1, P.int(5))
    db.add_edges_batch([(node, 1, node)])
    db.commit()
    assert db.get_node_prop_int(node, 1) == 5 and db.edge_exists(node, 1, node)


def test_upsert_node_by_id(db):
    db.begin()
    assert db.upsert_node_by_id(50, [(3, P.int(7)), (4, P.int(8))]) == 50
    assert db.create_node() == 51  # the counter moved past the chosen id
    assert db.upsert_node_by_id(50, [(3, P.int(1)), (3, None), (4, P.null())]) == 50
    assert db.get_node_prop(50, 3) is None
    assert db.get_node_prop(50, 4).prop_type == "null"
    db.commit()
    assert db.upsert_node_by_id(50, []) == 50  # exists, nothing to write: no transaction needed


@pytest.mark.parametrize("node_id, error, text", [
    (2**30 - 1, RuntimeError, "^Failed to create node: "),
    (2**63 - 1, RuntimeError, "^Failed to create node: "),
    (-1, OverflowError, "^argument 'node_id': can't convert negative int to unsigned$"),
    (-(2**63), OverflowError, "^argument 'node_id': can't convert negative int to unsigned$"),
])
def test_upsert_node_by_id_refuses_ids_beyond_the_format(db, node_id, error, text):
    db.begin()
    with pytest.raises(error, match=text):
        db.upsert_node_by_id(node_id, [])
    assert db.create_node() == 1
    db.commit()


def test_upsert_edge(db):
    db.begin()
    db.create_nodes_batch([None] * 3)
    assert db.upsert_edge(1, 2, 3, []) is True
    assert db.upsert_edge(1, 2, 3, [(1, P.string("x"))]) is False
    assert db.get_edge_prop(1, 2, 3, 1).string_value == "x"
    assert db.upsert_edge(1, 2, 3, [(1, None)]) is False
    assert db.get_edge_prop(1, 2, 3, 1) is None
    db.commit()
    assert db.upsert_edge(1, 2, 3, []) is False  # no transaction needed to find it


def test_upsert_failures_name_their_step(db):
    db.begin()
    db.upsert_node_by_id(5, [])
    db.commit()
    with pytest.raises(RuntimeError, match="^Failed to set prop: No active transaction$"):
        db.upsert_node_by_id(5, [(1, P.int(1))])
    with pytest.raises(RuntimeError, match="^Failed to delete prop: No active transaction$"):
        db.upsert_node_by_id(5, [(1, None)])


# A log too small for what is asked, and the advice each call gives: a
# transaction still open is to be rolled back; one that the failure ended,
# or that was the call's own, is not (rollback() would find none).
ROLL_BACK = ("roll back the transaction, then commit in smaller transactions or create the database with a larger "
             "wal_size")
GROW = "grow the log with checkpoint() and vacuum(min_wal_size=...)"
OFF = "call checkpoint(), as automatic checkpoints are off, and "


def _write_in_a_transaction(db):
    db.begin()
    for i in range(20000):
        db.create_node(f"node {i}")


def _bulk_commit(db):
    db.begin_bulk()
    for i in range(20000):
        db.create_node(f"node {i}")
    db.commit()


def _batch_create_nodes(db):
    db.batch_create_nodes([(f"node {i}", [(1, P.int(i))]) for i in range(20000)])


@pytest.mark.parametrize("call, auto_checkpoint, prefix, advice", [
    (_write_in_a_transaction, True, "Failed to create node: ", ROLL_BACK),
    (_write_in_a_transaction, False, "Failed to create node: ",
     "roll back the transaction and call checkpoint(), as automatic checkpoints are off; commit in smaller "
     "transactions if one alone does not fit"),
    (_bulk_commit, True, "Failed to commit: ",
     "the transaction is rolled back; commit in smaller transactions, or " + GROW),
    (_bulk_commit, False, "Failed to commit: ",
     "the transaction is rolled back; " + OFF + "commit in smaller transactions if one alone does not fit"),
    (_batch_create_nodes, True, "Failed to batch create nodes: ",
     "the call ran in a transaction of its own, which is rolled back; pass fewer items per call, or " + GROW),
    (_batch_create_nodes, False, "Failed to batch create nodes: ",
     "the call ran in a transaction of its own, which is rolled back; " + OFF +
     "pass fewer items per call if one alone does not fit"),
], ids=["write", "write without auto", "bulk commit", "bulk commit without auto", "batch", "batch without auto"])
def test_a_full_log_advises_what_the_caller_can_do(tmp_path, call, auto_checkpoint, prefix, advice):
    db = m.open_database(str(tmp_path / "full.morvid"),
                         m.OpenOptions(wal_size=256 << 10, auto_checkpoint=auto_checkpoint))
    db.begin()
    db.get_or_create_propkey("n")
    db.commit()
    with pytest.raises(RuntimeError) as full:
        call(db)
    assert str(full.value) == (prefix + "WAL buffer full: checkpoint required before continuing writes (" +
                               advice + ")")
    assert db.has_transaction() == advice.startswith("roll back")
    if db.has_transaction():
        db.rollback()
    else:
        with pytest.raises(RuntimeError, match="No active transaction"):
            db.rollback()
    # What the advice names works: a checkpoint, a larger log, a smaller call.
    db.checkpoint()
    db.vacuum(min_wal_size=4 << 20)
    call(db)
    if db.has_transaction():
        db.commit()
    assert db.count_nodes() == 20000
    db.close()


FULL = "WAL buffer full: checkpoint required before continuing writes ("


def _names_until_the_log_is_full(db, prefix):
    """Defines names until the log (automatic checkpoints off) takes no more;
    the failure's message."""
    with pytest.raises(RuntimeError) as full:
        for i in range(100_000):
            db.get_or_create_label(f"{prefix}-{i:06d}")
    return str(full.value)


@pytest.mark.parametrize("where", ["begin", "a name in a transaction", "a name outside"])
def test_a_log_full_of_names_advises_what_the_caller_can_do(tmp_path, where):
    """With automatic checkpoints off, names fill the log: a begin() that
    finds no room for its record has begun nothing, and a name refused
    inside a transaction leaves it open (checkpoint() is refused until it
    ends). The advice says so, and following it works."""
    db = m.open_database(str(tmp_path / "full.morvid"), m.OpenOptions(wal_size=64 << 10, auto_checkpoint=False))
    if where == "a name in a transaction":
        db.begin()
    refused = _names_until_the_log_is_full(db, "label")
    if where == "begin":
        # The room a name's group needs is more than a begin's record: begins
        # (and rollbacks, whose record the log may drop) fill the rest.
        with pytest.raises(RuntimeError) as full:
            for _ in range(10_000):
                db.begin()
                db.rollback()
        refused = str(full.value)
    advice = {
        "begin": "Failed to begin transaction: " + FULL + "the transaction is not begun; call checkpoint(), as "
                 "automatic checkpoints are off)",
        "a name in a transaction": FULL + "the name is not defined; roll back the transaction and call "
                                   "checkpoint(), as automatic checkpoints are off)",
        "a name outside": FULL + "the name is not defined; call checkpoint(), as automatic checkpoints are off)",
    }[where]
    assert refused == advice
    if where == "a name in a transaction":
        with pytest.raises(RuntimeError, match="^Failed to checkpoint: Transaction already in progress$"):
            db.checkpoint()
        db.rollback()
    assert not db.has_transaction()
    db.checkpoint()
    db.begin()
    assert db.get_or_create_label("after") is not None
    db.commit()
    db.close()
