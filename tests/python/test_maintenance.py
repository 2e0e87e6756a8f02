"""Maintenance and statistics methods of Database: checkpoint,
background_checkpoint, should_checkpoint, optimize, vacuum, stats, check."""
import math
import os
import re
import subprocess
import sys
import threading

import pytest

import _morvid as m

P = m.PropValue


def opened(tmp_path, name="db.morvid", **options):
    return m.open_database(str(tmp_path / name), m.OpenOptions(**options))


def fill(db, count):
    db.begin()
    for i in range(count):
        node = db.create_node(f"node-{i}")
        db.set_node_prop(node, 1, P.string("x" * 200))
        db.add_node_label(node, 1)
    db.add_edge(1, 1, 2)
    db.commit()


def test_entries_and_signatures():
    entries = [
        ("checkpoint", "($self)"),
        ("background_checkpoint", "($self)"),
        ("should_checkpoint", "($self, threshold=0.5)"),
        ("optimize", "($self, options=None)"),
        ("vacuum", "($self, shrink_wal=True, min_wal_size=None)"),
        ("stats", "($self)"),
        ("check", "($self)"),
    ]
    names = list(vars(m.Database))
    assert [n for n in names if n in dict(entries)] == [n for n, _ in entries]
    assert names.index("get_node_labels") < names.index("checkpoint")
    for name, signature in entries:
        assert getattr(m.Database, name).__text_signature__ == signature
        assert (getattr(m.Database, name).__doc__ is None) == (name != "optimize")


def test_checkpoint_folds_the_log_into_the_snapshot(tmp_path):
    db = opened(tmp_path, auto_checkpoint=False)
    fill(db, 10)
    before = db.stats()
    assert (before.snapshot_gen, before.snapshot_nodes, before.delta_nodes_created) == (0, 0, 10)
    assert before.delta_edges_added == 1 and before.wal_bytes > 0
    assert db.should_checkpoint(0.0) and db.should_checkpoint(0.000001)
    db.checkpoint()
    after = db.stats()
    assert (after.snapshot_gen, after.snapshot_nodes, after.snapshot_edges, after.snapshot_max_node_id) == (1, 10, 1, 10)
    assert (after.delta_nodes_created, after.delta_edges_added, after.wal_bytes) == (0, 0, 0)
    assert after.wal_segment == 0 and after.mvcc_stats is None and not after.recommend_compact
    assert not db.should_checkpoint(0.000001)
    db.background_checkpoint()
    assert db.stats().snapshot_gen == 2
    assert db.get_node_prop_string(3, 1) == "x" * 200
    db.close()
    db = opened(tmp_path)
    assert db.stats().snapshot_gen == 2 and db.stats().wal_bytes == 0
    assert db.node_has_label(10, 1) and db.edge_exists(1, 1, 2)
    db.close()


@pytest.mark.parametrize("threshold, expected", [
    (None, False), (0, True), (-1.0, True), (1.5, False), (math.nan, False), (1, False), (True, False), (0.5, False),
])
def test_should_checkpoint_thresholds(db, threshold, expected):
    assert (db.should_checkpoint() if threshold is None else db.should_checkpoint(threshold)) is expected


def test_should_checkpoint_arguments(db):
    with pytest.raises(TypeError, match="threshold"):
        db.should_checkpoint(None)
    with pytest.raises(TypeError, match="limit"):
        db.should_checkpoint(limit=0.5)
    assert db.should_checkpoint(threshold=0.0)


def test_recommend_compact_from_eighty_percent(tmp_path):
    db = opened(tmp_path, wal_size=64 * 1024, auto_checkpoint=False)
    while not db.should_checkpoint(0.8):
        assert not db.stats().recommend_compact
        db.begin()
        db.set_node_prop(db.create_node(), 1, P.string("y" * 500))
        db.commit()
    assert db.stats().recommend_compact
    db.close()


def test_refusals(tmp_path):
    db = opened(tmp_path)
    fill(db, 2)
    db.begin(read_only=True)
    for call, prefix in [(db.checkpoint, "Failed to checkpoint"),
                         (db.background_checkpoint, "Failed to background checkpoint"),
                         (db.optimize, "Failed to optimize"), (db.vacuum, "Failed to vacuum")]:
        with pytest.raises(RuntimeError, match=f"^{prefix}: Transaction already in progress$"):
            call()
    db.rollback()

    # A transaction open in another thread keeps its records.
    started, go = threading.Event(), threading.Event()

    def other():
        db.begin()
        db.create_node("other")
        started.set()
        go.wait()
        db.commit()

    thread = threading.Thread(target=other)
    thread.start()
    started.wait()
    # This thread has none: the refusal says whose transaction it waits for.
    with pytest.raises(RuntimeError) as e:
        db.checkpoint()
    assert str(e.value) == "Failed to checkpoint: Transaction already in progress: another thread's transaction is open"
    go.set()
    thread.join()
    db.close()
    db = opened(tmp_path)
    assert db.node_exists(3)
    db.close()

    db = opened(tmp_path, read_only=True)
    for call, prefix in [(db.checkpoint, "Failed to checkpoint"),
                         (db.background_checkpoint, "Failed to background checkpoint"),
                         (db.optimize, "Failed to optimize"), (db.vacuum, "Failed to vacuum")]:
        with pytest.raises(RuntimeError, match=f"^{prefix}: Database is read-only$"):
            call()
    db.close()
    for call in (db.checkpoint, db.background_checkpoint, db.should_checkpoint, db.optimize, db.vacuum, db.stats,
                 db.check):
        with pytest.raises(RuntimeError, match="^Database is closed$"):
            call()


def test_automatic_checkpoint_runs_while_another_thread_has_a_transaction(tmp_path, capfd):
    db = opened(tmp_path, checkpoint_threshold=0.0, background_checkpoint=False)
    fill(db, 2)
    assert db.stats().snapshot_gen == 1
    started, go = threading.Event(), threading.Event()

    def other():
        db.begin(read_only=True)
        started.set()
        go.wait()
        db.rollback()

    thread = threading.Thread(target=other)
    thread.start()
    try:
        started.wait()
        capfd.readouterr()
        db.begin()
        db.create_node()
        db.commit()
        assert capfd.readouterr().err == ""
        assert db.stats().snapshot_gen == 2
    finally:
        go.set()
        thread.join()
    db.close()


@pytest.mark.parametrize("compression", [
    None,
    m.SingleFileOptimizeOptions(),
    m.SingleFileOptimizeOptions(compression=m.CompressionOptions()),
    m.SingleFileOptimizeOptions(compression=m.CompressionOptions(enabled=True)),
    m.SingleFileOptimizeOptions(compression=m.CompressionOptions(enabled=True, compression_type="ZSTD", level=9)),
    m.SingleFileOptimizeOptions(compression=m.CompressionOptions(enabled=True, compression_type="gzip")),
    m.SingleFileOptimizeOptions(compression=m.CompressionOptions(enabled=True, compression_type="deflate")),
    m.SingleFileOptimizeOptions(compression=m.CompressionOptions(enabled=True, compression_type="none")),
])
def test_optimize_with_each_compression(tmp_path, compression):
    db = opened(tmp_path, auto_checkpoint=False)
    fill(db, 40)
    if compression is None:
        db.optimize()
    else:
        db.optimize(options=compression)
    stats = db.stats()
    assert (stats.snapshot_gen, stats.wal_bytes, stats.delta_nodes_created) == (1, 0, 0)
    db.close()
    db = opened(tmp_path)
    assert db.get_node_prop_string(40, 1) == "x" * 200 and db.edge_exists(1, 1, 2)
    db.checkpoint()
    db.close()


def test_optimize_argument_errors(db):
    with pytest.raises(RuntimeError, match="^Unknown compression_type: lz4$"):
        db.optimize(m.SingleFileOptimizeOptions(compression=m.CompressionOptions(compression_type="lz4")))
    assert db.stats().snapshot_gen == 0
    with pytest.raises(TypeError, match="options"):
        db.optimize(m.CompressionOptions())


def test_vacuum_sizes_and_reopen(tmp_path):
    path = tmp_path / "db.morvid"
    db = opened(tmp_path)
    fill(db, 30)
    db.checkpoint()
    size = os.path.getsize(path)
    db.vacuum()  # the log keeps the size the database was opened with
    assert os.path.getsize(path) == size
    db.vacuum(min_wal_size=64 << 10)
    assert os.path.getsize(path) == size - (1024 - 16) * 4096  # the log shrank, the snapshot followed
    db.close()
    # An open that names no log size takes the file's, read-only ones too;
    # one that names another is refused and told what to pass.
    for options in ({}, {"read_only": True}, {"wal_size": 16 * 4096}):
        db = opened(tmp_path, **options)
        assert db.get_node_prop_string(30, 1) == "x" * 200
        db.close()
    wanted = ("Failed to open database: Invalid snapshot: WAL size mismatch: header has 16 pages, options require "
              "1024 pages (open it with wal_size=65536, or leave wal_size unset to take the file's)")
    with pytest.raises(RuntimeError, match="^" + re.escape(wanted) + "$"):
        opened(tmp_path, wal_size=4 << 20)
    db = opened(tmp_path, auto_checkpoint=False)
    db.vacuum(min_wal_size=4096)
    assert os.path.getsize(path) == size - 1023 * 4096  # one log page
    db.close()
    db = opened(tmp_path)
    assert db.get_node_prop_string(30, 1) == "x" * 200 and db.stats().snapshot_nodes == 30
    db.close()


def test_a_shrunk_log_grows_back_keeping_labels_and_vectors(tmp_path):
    db = opened(tmp_path)
    db.begin()
    label, vec = db.get_or_create_label("person"), db.get_or_create_propkey("embedding")
    for i in range(20):
        node = db.create_node(f"k{i}")
        db.add_node_label(node, label)
        db.set_node_vector(node, vec, [float(i), 1.0])
    db.commit()
    db.checkpoint()
    vectors = [db.get_node_vector(n, vec) for n in range(1, 21)]
    db.vacuum(min_wal_size=64 << 10)

    def big_transaction():
        db.begin()
        for i in range(3000):
            db.create_node(f"bulk-{i}")
        db.commit()

    with pytest.raises(RuntimeError, match="WAL buffer full"):
        big_transaction()
    db.rollback()
    db.checkpoint()
    db.vacuum(min_wal_size=4 << 20)
    big_transaction()
    db.close()
    db = opened(tmp_path)
    assert all(db.node_has_label(n, label) for n in range(1, 21))
    assert [db.get_node_vector(n, vec) for n in range(1, 21)] == vectors
    assert db.get_node_by_key("bulk-2999") is not None
    db.close()


def log_pages(path):
    """The log page count page 0 of the file records."""
    with open(path, "rb") as f:
        return int.from_bytes(f.read(80)[72:80], "little")


def leave_a_commit(db):
    db.begin()
    db.set_node_prop(db.create_node("kept"), 1, P.int(7))
    db.commit()


def leave_a_rollback(db):
    db.begin()
    db.create_node("gone")
    db.rollback()


def leave_a_refused_transaction(db):
    db.begin()
    with pytest.raises(RuntimeError, match="WAL buffer full"):
        for i in range(3000):
            db.create_node(f"bulk-{i}")
    db.rollback()


@pytest.mark.parametrize("leave", [leave_a_commit, leave_a_rollback, leave_a_refused_transaction])
@pytest.mark.parametrize("wanted", [64 << 20, 4 << 10])
def test_vacuum_resizes_a_log_that_holds_records(tmp_path, leave, wanted):
    """Records left in the log (committed, rolled back, or of a transaction
    the full log refused) do not make vacuum(min_wal_size=n) a silent no-op:
    it checkpoints first, and the log gets its size with nothing lost."""
    path = tmp_path / "db.morvid"
    db = opened(tmp_path, wal_size=64 << 10, auto_checkpoint=False)
    fill(db, 5)
    db.checkpoint()
    leave(db)
    assert db.stats().wal_bytes > 0
    db.vacuum(min_wal_size=wanted)
    assert log_pages(path) == wanted // 4096
    assert db.stats().wal_bytes == 0
    kept = db.get_node_by_key("kept")
    assert (kept is not None) == (leave is leave_a_commit)
    assert db.get_node_by_key("gone") is None and db.get_node_by_key("bulk-0") is None
    assert db.count_nodes() == 5 + (kept is not None)
    db.close()
    db = opened(tmp_path)
    assert db.count_nodes() == 5 + (kept is not None) and db.get_node_prop_string(5, 1) == "x" * 200
    if kept is not None:
        assert db.get_node_prop_int(kept, 1) == 7
    db.close()


def test_vacuum_arguments(db):
    with pytest.raises(TypeError, match="shrink_wal"):
        db.vacuum(None)
    with pytest.raises(OverflowError):
        db.vacuum(min_wal_size=-1)
    with pytest.raises(TypeError, match="min_wal_size"):
        db.vacuum(min_wal_size="big")
    # True is no size (it made a one-page log).
    with pytest.raises(TypeError) as e:
        db.vacuum(min_wal_size=True)
    assert str(e.value) == "argument 'min_wal_size': 'bool' object cannot be converted to 'int'"
    db.vacuum(shrink_wal=False, min_wal_size=None)
    with pytest.raises(RuntimeError, match="^Failed to vacuum: Invalid query: Must allocate at least 1 page$"):
        db.vacuum(True, 0)  # a log of no pages, refused as an open refuses wal_size=0


def test_check(tmp_path):
    db = opened(tmp_path)
    result = db.check()
    assert (result.valid, result.errors, result.warnings) == (True, [], ["No nodes in database"])
    fill(db, 3)
    db.checkpoint()
    db.begin()
    db.add_edge(2, 1, 3)  # also in the delta now
    db.commit()
    result = db.check()
    assert (result.valid, result.errors, result.warnings) == (True, [], [])
    db.begin()
    # An edge between ids no node holds is refused, so the check finds none
    # (the log of an older file may still hold one: the core tests cover it).
    with pytest.raises(RuntimeError, match="^Failed to add edge: Node not found: 7$"):
        db.add_edge(7, 2, 9)
    db.commit()
    assert db.check().valid
    db.close()


def test_check_reports_edges_a_salvaged_snapshot_lost_the_in_edges_of(tmp_path):
    """The snapshot keeps each edge twice, from its source and into its
    destination. With its in-edge sections zeroed, a salvage open (which
    skips the snapshot's checksum) finds no in-edges at all: the check
    reports every edge the in-edges miss, until a checkpoint rebuilds them
    from the out-edges."""
    import struct

    path = tmp_path / "db.morvid"
    db = opened(tmp_path)
    db.begin()
    e = db.get_or_create_etype("E")
    hub, x, y = db.create_node("hub"), db.create_node("x"), db.create_node("y")
    for src, dst in ((hub, x), (hub, y), (x, y)):
        db.add_edge(src, e, dst)
    db.commit()
    db.checkpoint()
    db.close()
    with open(path, "r+b") as f:
        snapshot = struct.unpack_from("<Q", f.read(4096), 48)[0] * 4096
        for section in (5, 6, 7, 8):  # in-edge offsets, sources, types, edge indexes
            f.seek(snapshot + 88 + 24 * section)
            offset, length = struct.unpack("<QQ", f.read(16))
            f.seek(snapshot + offset)
            f.write(bytes(length))

    db = m.open_database(str(path), m.OpenOptions(snapshot_parse_mode=m.SnapshotParseMode.salvage()))
    assert [db.get_in_edges(n) for n in (x, y)] == [[], []]
    result = db.check()
    assert not result.valid
    assert result.errors == [
        f"Edge inconsistency: edge {s} -[{e}]-> {d} listed but not found via in-edges"
        for s, d in ((hub, x), (hub, y), (x, y))
    ]
    db.checkpoint()
    assert db.check().errors == []
    assert len(db.get_in_edges(y)) == 2
    db.close()


def test_salvage_drops_a_vector_store_it_cannot_decode_and_checkpoints_again(tmp_path, capfd):
    """A store whose first bytes are zeroed fails the snapshot's checksum:
    strict refuses the file. Salvage skips the checksum; it drops the store
    it cannot decode, saying so, instead of keeping it to fail every later
    checkpoint and optimize, and keeps the store that still decodes."""
    import struct

    path = tmp_path / "db.morvid"
    db = opened(tmp_path)
    db.begin()
    nodes = [db.create_node() for _ in range(3)]
    for n in nodes:
        db.set_node_vector(n, 1, [1.0, float(n)])
        db.set_node_vector(n, 2, [float(n), 1.0, 0.5])
    db.commit()
    db.checkpoint()
    kept = [db.get_node_vector(n, 2) for n in nodes]
    db.close()
    with open(path, "r+b") as f:
        snapshot = struct.unpack_from("<Q", f.read(4096), 48)[0] * 4096
        f.seek(snapshot + 88 + 24 * 27)  # the vector store index: which entry is key 1's
        offset, length = struct.unpack("<QQ", f.read(16))
        f.seek(snapshot + offset)
        index = f.read(length)
        entries = {struct.unpack_from("<I", index, 4 + 20 * i)[0]: struct.unpack_from("<Q", index, 8 + 20 * i)[0]
                   for i in range(struct.unpack_from("<I", index)[0])}
        f.seek(snapshot + 88 + 24 * 28)
        blob = struct.unpack("<Q", f.read(8))[0]
        f.seek(snapshot + blob + entries[1])
        f.write(bytes(4))
    with pytest.raises(RuntimeError, match="CRC mismatch"):
        m.open_database(str(path))
    capfd.readouterr()

    salvage = m.OpenOptions(snapshot_parse_mode=m.SnapshotParseMode.salvage())
    db = m.open_database(str(path), salvage)
    assert "Warning: Invalid snapshot: Failed to deserialize vector store for prop key 1: Invalid magic" in (
        capfd.readouterr().err)
    reads = lambda db: ([db.get_node_vector(n, 1) for n in nodes], [db.get_node_vector(n, 2) for n in nodes])
    assert reads(db) == ([None] * 3, kept)
    assert db.check().valid
    db.checkpoint()
    db.optimize()
    db.begin()
    db.set_node_vector(nodes[0], 1, [0.0, 1.0])
    db.commit()
    db.checkpoint()
    after = reads(db)
    assert after == ([[0.0, 1.0], None, None], kept)
    db.close()
    db = m.open_database(str(path))
    assert reads(db) == after
    db.close()


@pytest.mark.parametrize("mvcc", [False, True])
def test_check_finds_a_sound_graph_sound_across_every_layer(tmp_path, mvcc):
    """A random graph whose nodes and edges are created, deleted and
    re-created across commits, rollbacks, checkpoints and reopens, with edges
    in the snapshot, the shared delta and an open transaction at once: the
    check agrees with a plain model at every step and finds nothing wrong
    (in-edges and out-edges included). A check of another thread, running
    while the transaction writes (it lets the interpreter lock go), sees the
    committed graph; vacuums set the log to random sizes on the way."""
    import random

    rng = random.Random(65 + mvcc)
    path = str(tmp_path / "model.morvid")
    options = m.OpenOptions(mvcc=mvcc)
    db = m.open_database(path, m.OpenOptions(mvcc=mvcc, wal_size=256 << 10))
    db.begin()
    etypes = [db.get_or_create_etype(name) for name in ("A", "B")]
    db.commit()
    nodes, edges = set(), set()

    def sound(pending_nodes, pending_edges):
        result = db.check()
        assert result.errors == []
        assert result.warnings == ([] if pending_nodes else ["No nodes in database"])
        assert {(e.src, e.etype, e.dst) for e in db.list_edges()} == pending_edges

    for step in range(120):
        db.begin()
        tx_nodes, tx_edges = set(nodes), set(edges)
        beside = []
        other = threading.Thread(target=lambda: beside.append(
            (db.check(), {(e.src, e.etype, e.dst) for e in db.list_edges()})))
        other.start()
        for _ in range(rng.randint(1, 6)):
            roll = rng.random()
            if roll < 0.3 or len(tx_nodes) < 2:
                tx_nodes.add(db.create_node(None))
            elif roll < 0.4:
                gone = rng.choice(sorted(tx_nodes))
                db.delete_node(gone)
                tx_nodes.discard(gone)
                tx_edges = {e for e in tx_edges if gone not in (e[0], e[2])}
            elif roll < 0.8:
                edge = (rng.choice(sorted(tx_nodes)), rng.choice(etypes), rng.choice(sorted(tx_nodes)))
                db.add_edge(*edge)
                tx_edges.add(edge)
            elif tx_edges:
                edge = rng.choice(sorted(tx_edges))
                db.delete_edge(*edge)
                tx_edges.discard(edge)
        other.join()
        result, listed = beside[0]
        assert result.errors == [] and listed == edges
        sound(tx_nodes, tx_edges)  # the open transaction's own changes count
        if rng.random() < 0.2:
            db.rollback()
        else:
            db.commit()
            nodes, edges = tx_nodes, tx_edges
        sound(nodes, edges)
        if step % 25 == 24:
            db.checkpoint()
            sound(nodes, edges)
        if step % 10 == 7:
            db.vacuum(shrink_wal=rng.random() < 0.7,
                      min_wal_size=rng.choice([None, 4097, 64 << 10, 256 << 10, 1 << 20]))
            sound(nodes, edges)
        if step % 40 == 39:
            db.close()
            db = m.open_database(path, options)  # with the file's log size
            sound(nodes, edges)
    db.close()


@pytest.mark.parametrize("group", [False, True], ids=["own-writes", "group-commit"])
def test_writers_wait_their_turn_while_optimize_and_vacuum_run(tmp_path, group):
    """optimize() and vacuum() hold the database to themselves; the calls of
    other threads that arrive meanwhile (begin, has_transaction, rollback,
    writes, commit) wait behind them rather than fail. They refuse only
    while another thread's transaction is open."""
    options = dict(group_commit_enabled=True, sync_mode=m.SyncMode.normal()) if group else {}
    db = opened(tmp_path, **options)
    fill(db, 200)
    stop = threading.Event()
    errors, made = [], []

    def writer(w):
        i = 0
        while not stop.is_set():
            try:
                assert not db.has_transaction()
                db.begin()
                node = db.create_node(f"w{w}-{i}")
                db.commit()
                made.append(node)
                i += 1
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))
                if db.has_transaction():
                    db.rollback()

    threads = [threading.Thread(target=writer, args=(w,)) for w in range(4)]
    for t in threads:
        t.start()
    try:
        for i in range(40):
            try:
                if i % 2:
                    db.vacuum(shrink_wal=False)
                else:
                    db.optimize()
            except RuntimeError as e:
                assert "another thread's transaction is open" in str(e), str(e)
    finally:
        stop.set()
        for t in threads:
            t.join(60)
    assert errors == []
    assert db.count_nodes() == 200 + len(made)
    assert db.check().errors == []
    db.close()


def big_graph(tmp_path, **options):
    """A database whose log holds a graph large enough that folding it takes
    a while (closed without a checkpoint, so the log still holds it)."""
    db = opened(tmp_path, wal_size=64 << 20, auto_checkpoint=False)
    count = 40000
    db.begin()
    ids = db.create_nodes_batch([f"n{i}" for i in range(count)])
    db.add_edges_batch([(ids[i], 1, ids[(i * 7919 + 1) % count]) for i in range(count)])
    db.commit()
    db.close()
    return opened(tmp_path, **options), count


@pytest.mark.parametrize("options, call", [
    ({}, lambda db: db.checkpoint()),
    ({}, lambda db: db.background_checkpoint()),
    ({}, lambda db: db.optimize()),
    ({}, lambda db: db.vacuum(min_wal_size=32 << 20)),
    ({}, lambda db: db.close_with_checkpoint_if_wal_over(0.0)),
], ids=["checkpoint", "background_checkpoint", "optimize", "vacuum", "close_with_checkpoint"])
def test_other_threads_run_while_the_log_is_folded(tmp_path, ticks_during, options, call):
    """Folding a large log into the snapshot (and vacuum's move of it) runs
    with the interpreter lock let go: a thread that needs it gets on."""
    db, count = big_graph(tmp_path, **options)
    _, during = ticks_during(lambda: call(db))
    assert during > 0
    if db.is_open:
        db.close()
    db = opened(tmp_path)
    assert db.stats().snapshot_gen == 1 and db.count_nodes() >= count and db.count_edges() == count
    db.close()


def half_full_log(tmp_path, **options):
    """A database whose log is more than half used by a graph (written with
    automatic checkpoints off and closed), reopened with `options`: with
    automatic checkpoints on at threshold 0.5, the next write commit folds
    the whole graph."""
    db = opened(tmp_path, wal_size=8 << 20, auto_checkpoint=False)
    count = 0
    while not db.should_checkpoint(0.5):
        db.begin()
        ids = db.create_nodes_batch([f"n{count + i}" for i in range(10000)])
        db.add_edges_batch([(ids[i], 1, ids[(i * 7919 + 1) % len(ids)]) for i in range(len(ids))])
        db.commit()
        count += len(ids)
    db.close()
    return opened(tmp_path, checkpoint_threshold=0.5, **options), count


@pytest.mark.parametrize("background", [False, True], ids=["blocking", "background"])
@pytest.mark.parametrize("beside", ["reads", "writes"])
def test_other_threads_run_while_a_commit_checkpoints(tmp_path, ticks_during, capfd, background, beside):
    """The automatic checkpoint a commit starts runs with the interpreter
    lock let go: a thread that needs it gets on and reads. A thread writing
    meanwhile, in a transaction it opened before the checkpoint began and in
    the ones after, waits for the checkpoint, which carries the open
    transaction over instead of refusing, and every commit of its is kept."""
    db, count = half_full_log(tmp_path, background_checkpoint=background)
    key = db.get_or_create_propkey("w")
    committed, pending, problems, written = [], [], [], threading.Event()

    def write():
        try:
            if not db.has_transaction():
                db.begin()
            node = db.create_node()
            db.set_node_prop(node, key, P.int(node))
            pending.append(node)
            if len(pending) == 3:
                db.commit()
                committed.extend(pending)
                pending.clear()
            else:
                written.set()  # a transaction open, with records in the log
        except RuntimeError as e:
            problems.append(str(e))

    def read():
        if not db.node_exists(1):
            problems.append("node 1 missing")

    def commit_one():
        if beside == "writes":
            written.wait()
        db.begin()
        db.create_node("last")
        db.commit()

    capfd.readouterr()
    _, during = ticks_during(commit_one, write if beside == "writes" else read)
    assert during > 0
    assert problems == []
    assert "Auto-checkpoint failed" not in capfd.readouterr().err
    stats = db.stats()
    assert stats.snapshot_gen == 1 and stats.snapshot_nodes >= count
    db.close()
    db = opened(tmp_path)
    assert db.count_nodes() == count + 1 + len(committed) and db.count_edges() == count
    assert all(db.get_node_prop(n, key).int_value == n for n in committed)
    db.close()


CTRL_C_SCENE = """
import os, signal, sys, threading
import _morvid as m

sys.setswitchinterval(60)  # the other thread runs only where a call lets it
db = m.open_database(os.path.join(sys.argv[1], "db.morvid"), m.OpenOptions(wal_size=64 << 20, auto_checkpoint=False))
count = 20000
calls = [("checkpoint", lambda: db.checkpoint()), ("optimize", lambda: db.optimize()),
         ("vacuum", lambda: db.vacuum(min_wal_size=32 << 20))]
for name, call in calls:
    db.begin()
    ids = db.create_nodes_batch([f"{name}{i}" for i in range(count)])
    db.add_edges_batch([(ids[i], 1, ids[(i * 7919 + 1) % count]) for i in range(count)])
    db.commit()
    generation = db.stats().snapshot_gen
    calling = threading.Event()
    sender = threading.Thread(target=lambda: (calling.wait(), os.kill(os.getpid(), signal.SIGINT)))
    sender.start()
    try:
        calling.set()
        call()
        print(name, "returned")
    except KeyboardInterrupt:
        print(name, "interrupted", db.stats().snapshot_gen - generation, db.stats().wal_bytes)
    sender.join()
db.close()
db = m.open_database(os.path.join(sys.argv[1], "db.morvid"))
print("nodes", db.count_nodes(), db.count_edges())
"""


def test_ctrl_c_during_maintenance_lets_the_work_finish(tmp_path):
    """Ctrl-C during the work of checkpoint(), optimize() or vacuum() (which
    cannot stop midway) lets it finish: KeyboardInterrupt is raised as the
    call returns, with the call's work done."""
    proc = subprocess.run([sys.executable, "-c", CTRL_C_SCENE, str(tmp_path)], capture_output=True, text=True,
                          timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.splitlines() == ["checkpoint interrupted 1 0", "optimize interrupted 1 0",
                                        "vacuum interrupted 1 0", "nodes 60000 60000"]


def test_check_lets_other_threads_run(tmp_path, ticks_during):
    """check() reads the whole graph with the interpreter lock let go."""
    db, count = big_graph(tmp_path)
    report, during = ticks_during(db.check)
    assert report.valid and report.errors == [] and during > 0
    db.close()


@pytest.mark.parametrize("kwargs, pages", [
    (dict(min_wal_size=1), 1),
    (dict(min_wal_size=100), 1),
    (dict(min_wal_size=4096), 1),
    (dict(min_wal_size=4097), 2),
    (dict(min_wal_size=64 << 20), 16384),
    (dict(shrink_wal=False, min_wal_size=64 << 20), 16384),
    (dict(shrink_wal=False, min_wal_size=64 << 10), 1024),
    (dict(shrink_wal=False), 1024),
])
def test_vacuum_leaves_the_log_at_the_size_asked_for(tmp_path, kwargs, pages):
    """min_wal_size is rounded up to whole pages as an open's wal_size is
    (anything up to one page gives one); a larger log is always made, a
    smaller one only with shrink_wal. So on an empty log and on one holding
    a commit (folded into the snapshot first) alike: the file's log then
    has the asked size, which an open naming that wal_size accepts."""
    for committed in (False, True):
        path = tmp_path / f"{'committed' if committed else 'empty'}.morvid"
        db = m.open_database(str(path))
        if committed:
            db.begin()
            db.create_node("kept")
            db.commit()
        db.vacuum(**kwargs)
        db.close()
        db = m.open_database(str(path), m.OpenOptions(wal_size=pages * 4096))
        assert (db.get_node_by_key("kept") is not None) == committed
        db.close()


@pytest.mark.parametrize("shrink_wal", [True, False])
def test_vacuum_refuses_a_log_of_no_pages(tmp_path, shrink_wal):
    """min_wal_size=0 is refused as an open refuses wal_size=0, before
    anything is done: the log keeps its commit and its size."""
    path = tmp_path / "db.morvid"
    db = m.open_database(str(path))
    db.begin()
    db.create_node("kept")
    db.commit()
    before, wal = path.read_bytes(), db.stats().wal_bytes
    with pytest.raises(RuntimeError) as e:
        db.vacuum(shrink_wal=shrink_wal, min_wal_size=0)
    assert str(e.value) == "Failed to vacuum: Invalid query: Must allocate at least 1 page"
    assert db.stats().wal_bytes == wal and path.read_bytes() == before
    db.close()
    with pytest.raises(RuntimeError) as e:
        m.open_database(str(tmp_path / "new.morvid"), m.OpenOptions(wal_size=0))
    assert str(e.value) == "Failed to open database: Invalid query: Must allocate at least 1 page"
    db = m.open_database(str(path), m.OpenOptions(wal_size=4 << 20))
    assert db.get_node_by_key("kept") is not None
    db.close()


def test_optimize_says_what_it_does():
    doc = m.Database.optimize.__doc__
    assert m.Database.optimize.__text_signature__ == "($self, options=None)"
    assert doc.startswith("Rewrite the snapshot from the whole graph, as checkpoint() does")
    assert "uncompressed" in doc and 'CompressionOptions(\n        enabled=True, compression_type="zstd")' in doc
