"""A database opened as a replication replica: following a primary's log in
steps, its cursor and its progress in the primary's sidecar, idempotent
replay, holes and retention ending in a reseed, bootstrap, the transport
exports of the primary, and a replica following a primary that another
process writes while both are killed at random moments."""
import base64
import json
import os
import random
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time
import zlib

import pytest

import _morvid as m


def primary(path, **settings):
    return m.open_database(str(path), m.OpenOptions(replication_role="primary", **settings))


def replica(path, source, **settings):
    return m.open_database(str(path), m.OpenOptions(replication_role="replica",
                                                     replication_source_db_path=str(source), **settings))


def graph(db):
    """Everything a reader sees, names included."""
    nodes = {}
    for n in db.list_nodes():
        props = {p.key_id: repr(p.value) for p in db.get_node_props(n) or []} if hasattr(db, "get_node_props") else {}
        nodes[n] = (db.get_node_key(n), sorted(db.get_node_labels(n)), props)
    edges = {}
    for e in db.list_edges():
        key = (e.src, e.etype, e.dst)
        edges[key] = {p.key_id: repr(p.value) for p in db.get_edge_props(*key) or []}
    names = {}
    for kind, get in (("label", db.get_label_name), ("etype", db.get_etype_name), ("propkey", db.get_propkey_name)):
        names[kind] = {i: get(i) for i in range(1, 20) if get(i) is not None}
    return nodes, edges, names


def commit_step(db, i):
    """One commit of the primary: names, a node, a label, properties, an edge."""
    person = db.get_or_create_label("Person" if i % 2 else "Robot")
    knows = db.get_or_create_etype("KNOWS")
    age = db.get_or_create_propkey("age")
    db.begin()
    n = db.create_node(f"n{i}")
    db.add_node_label(n, person)
    db.set_node_prop(n, age, m.PropValue.int(i))
    if n > 1:
        db.add_edge(n - 1, knows, n)
        db.set_edge_prop(n - 1, knows, n, age, m.PropValue.string(f"e{i}"))
    return db.commit_with_token()


def test_follows_ten_commits_in_steps(tmp_path):
    p = primary(tmp_path / "p.morvid")
    tokens = [commit_step(p, i) for i in range(10)]
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid")
    assert r.replica_replication_status() == {
        "role": "replica", "source_db_path": str(tmp_path / "p.morvid"),
        "source_sidecar_path": str(tmp_path / "p.morvid.replication"), "applied_epoch": 0,
        "applied_log_index": 0, "last_error": None, "needs_reseed": False}
    applied = []
    while True:
        n = r.replica_catch_up_once(4)
        if n == 0:
            break
        applied.append(n)
    head = p.primary_replication_status()["head_log_index"]
    assert sum(applied) == head and applied[0] == 4
    assert r.wait_for_token(tokens[-1], 0)
    assert graph(r) == graph(p)

    sidecar = tmp_path / "r.morvid.replication"
    replica_id = os.path.realpath(sidecar)
    assert (tmp_path / "p.morvid.replication" / "replica-progress.json").read_text() == (
        '{"version":1,"replicas":{"%s":{"epoch":1,"applied_log_index":%d}}}' % (replica_id, head))
    assert r.replica_replication_status()["applied_log_index"] == head
    assert p.primary_replication_status()["replica_lags"] == []  # read at open; reported on disk

    # The commits carry the position; the close writes it to the cursor file.
    r.close()
    assert (sidecar / "replica-cursor.json").read_text() == (
        '{"applied_epoch":1,"applied_log_index":%d,"last_error":null,"needs_reseed":false,'
        '"transient_missing_attempts":0,"transient_missing_epoch":0,"transient_missing_log_index":0}' % head)
    # Losing the cursor file loses no position: the database holds it.
    (sidecar / "replica-cursor.json").unlink()
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid")
    assert r.replica_replication_status()["applied_log_index"] == head
    assert r.replica_catch_up_once(1000) == 0
    assert graph(r) == graph(p)
    r.close()
    # And the graph survives a reopen.
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid")
    assert graph(r) == graph(p)
    assert r.primary_replication_status() is None


@pytest.mark.parametrize("sync", ["full", "normal"])
def test_empty_commits_reach_the_log_whole(tmp_path, sync):
    # A commit with no records still takes a frame; its checksum covers the
    # payload's header, so the primary reopens and a replica follows past it.
    p = primary(tmp_path / "p.morvid", sync_mode=getattr(m.SyncMode, sync)())
    for i in range(4):
        p.begin_bulk() if i % 2 else p.begin()
        p.commit()
    tokens = [commit_step(p, i) for i in range(2)]
    head = p.primary_replication_status()["head_log_index"]
    p.close()
    p = primary(tmp_path / "p.morvid")
    assert p.primary_replication_status()["head_log_index"] == head
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid")
    while r.replica_catch_up_once(3):
        pass
    assert r.wait_for_token(tokens[-1], 0)
    assert graph(r) == graph(p)
    r.close()
    p.close()


def test_role_errors_and_arguments(tmp_path):
    plain = m.open_database(str(tmp_path / "x.morvid"))
    for call, prefix in ((lambda: plain.replica_catch_up_once(1), "Failed replica catch-up: "),
                         (plain.replica_bootstrap_from_snapshot, "Failed to bootstrap replica: "),
                         (plain.replica_reseed_from_snapshot, "Failed to reseed replica: ")):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == prefix + "Invalid replication state: database is not opened in replica role"
    for call, prefix in ((plain.export_replication_log_transport_json, "Failed to export replication log: "),
                         (plain.export_replication_snapshot_transport_json, "Failed to export replication snapshot: "),
                         (lambda: m.collect_replication_log_transport_json(plain), "Failed to export replication log: ")):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == prefix + "Invalid replication state: database is not opened in primary role"
    assert plain.replica_replication_status() is None
    with pytest.raises(RuntimeError, match="^max_frames must be non-negative$"):
        plain.replica_catch_up_once(-1)
    with pytest.raises(TypeError):
        plain.replica_catch_up_once("1")
    with pytest.raises(OverflowError):
        plain.replica_catch_up_once(2**63)
    with pytest.raises(RuntimeError, match="^max_frames must be positive$"):
        plain.export_replication_log_transport_json(max_frames=0)
    with pytest.raises(RuntimeError, match="^max_bytes must be positive$"):
        m.collect_replication_log_transport_json(plain, max_bytes=0)
    with pytest.raises(TypeError):
        m.collect_replication_snapshot_transport_json("not a db")

    with pytest.raises(RuntimeError, match="replica source db path does not exist: "):
        replica(tmp_path / "r.morvid", tmp_path / "missing.morvid")
    with pytest.raises(RuntimeError, match="replica source db path must differ from replica db path"):
        replica(tmp_path / "x.morvid", tmp_path / "." / "x.morvid")
    plain.close()
    with pytest.raises(RuntimeError, match="^Database is closed$"):
        plain.replica_replication_status()


def test_hole_is_never_skipped_and_ends_in_reseed(tmp_path):
    p = primary(tmp_path / "p.morvid", replication_segment_max_bytes=1)  # a segment per frame
    for i in range(6):
        commit_step(p, i)
    sidecar = tmp_path / "p.morvid.replication"
    segments = sorted(n for n in os.listdir(sidecar) if n.endswith(".rlog"))
    os.remove(sidecar / segments[4])  # a frame in the middle
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid")
    applied = r.replica_catch_up_once(100)
    assert applied == 4
    status = r.replica_replication_status()
    assert status["applied_log_index"] == 4 and not status["needs_reseed"]
    # The hole names its cause, and the reseed it ends in too.
    gone = re.escape(f"replication log segment {sidecar / segments[4]} is missing, where the manifest records "
                     f"frames 5 to 5 in ") + r"\d+ bytes\. The database file is not affected: .*"
    with pytest.raises(RuntimeError, match=r"missing log range 5\.\.5: " + gone + r"\); transient retry 5/8$"):
        r.replica_catch_up_once(100)
    with pytest.raises(RuntimeError, match=r"replica needs reseed: missing log range 5\.\.5: " + gone + "$"):
        r.replica_catch_up_once(100)
    assert r.replica_replication_status()["needs_reseed"]
    assert r.replica_replication_status()["applied_log_index"] == 4
    # The reseed repairs it, and catch-up goes on from the source's head.
    r.replica_reseed_from_snapshot()
    status = r.replica_replication_status()
    assert (status["needs_reseed"], status["last_error"]) == (False, None)
    assert status["applied_log_index"] == p.primary_replication_status()["head_log_index"]
    assert graph(r) == graph(p)
    commit_step(p, 6)
    assert r.replica_catch_up_once(100) == 1
    assert graph(r) == graph(p)


def test_retention_forces_a_reseed(tmp_path):
    p = primary(tmp_path / "p.morvid", replication_segment_max_bytes=1, replication_retention_min_entries=2)
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid")
    r.replica_bootstrap_from_snapshot()  # empty source: cursor at the head, 1:0
    for i in range(3):
        commit_step(p, i)
    assert r.replica_catch_up_once(1) == 1
    for i in range(3, 10):
        commit_step(p, i)
    # The replica's progress file entry holds the floor until it is forgotten.
    p.primary_promote_to_next_epoch()
    commit_step(p, 10)
    commit_step(p, 11)
    commit_step(p, 12)
    pruned, floor = p.primary_run_retention()
    assert pruned > 0 and floor > 2
    with pytest.raises(RuntimeError, match="replica needs reseed: applied log 1 is below retained floor"):
        r.replica_catch_up_once(10)
    assert r.replica_replication_status()["needs_reseed"]
    r.replica_reseed_from_snapshot()
    assert graph(r) == graph(p)
    status = r.replica_replication_status()
    assert status["applied_epoch"] == 2 and not status["needs_reseed"]
    assert r.replica_catch_up_once(10) == 0


def test_bootstrap_copies_a_primary_with_its_own_log_size(tmp_path):
    p = primary(tmp_path / "p.morvid", wal_size=1 << 20)
    for i in range(5):
        commit_step(p, i)
    before = (tmp_path / "p.morvid").read_bytes()
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid", wal_size=64 * 1024)
    r.replica_bootstrap_from_snapshot()
    assert (tmp_path / "p.morvid").read_bytes() == before
    assert graph(r) == graph(p)
    assert r.replica_replication_status()["applied_log_index"] == p.primary_replication_status()["head_log_index"]
    # Bootstrapping again against an idle source changes nothing.
    r.replica_bootstrap_from_snapshot()
    assert graph(r) == graph(p)


def test_transport_pages_with_cursors(tmp_path):
    p = primary(tmp_path / "p.morvid")
    for i in range(5):
        commit_step(p, i)
    head = p.primary_replication_status()["head_log_index"]
    pages, cursor = [], None
    while True:
        page = json.loads(m.collect_replication_log_transport_json(p, cursor, max_frames=2))
        pages.append(page)
        if page["frame_count"] == 0:
            assert page["eof"] and page["next_cursor"] is None
            break
        cursor = page["next_cursor"]
    seen = [f["log_index"] for pg in pages for f in pg["frames"]]
    assert seen == list(range(1, head + 1))
    text = p.export_replication_log_transport_json(max_frames=1)
    assert list(json.loads(text)) == sorted(json.loads(text))
    frame = json.loads(text)["frames"][0]
    raw = (tmp_path / "p.morvid.replication" / "segment-00000000000000000001.rlog").read_bytes()
    assert base64.b64decode(frame["payload_base64"]) == raw[32:frame["bytes"]]
    assert json.loads(p.export_replication_log_transport_json(include_payload=False))["frames"][0][
        "payload_base64"] is None

    doc = json.loads(p.export_replication_snapshot_transport_json(include_data=True))
    data = base64.b64decode(doc["data_base64"])
    assert data == (tmp_path / "p.morvid").read_bytes()
    assert doc["byte_length"] == len(data) and doc["checksum_crc32c"] == "%08x" % zlib.crc32(data)
    assert doc["format"] == "single-file-db-copy" and doc["start_cursor"] == "1:0:0:0"
    assert doc["head_log_index"] == head and doc["db_path"] == str(tmp_path / "p.morvid")
    bare = json.loads(m.collect_replication_snapshot_transport_json(p))
    assert bare["data_base64"] is None and bare["checksum_crc32c"] == doc["checksum_crc32c"]


WRITER = textwrap.dedent("""
    import sys, _morvid as m
    db = m.open_database(sys.argv[1], m.OpenOptions(replication_role="primary"))
    i = 0
    while True:
        label = db.get_or_create_label("L%d" % (i % 7))
        db.begin()
        n = db.create_node("w%d" % i)
        db.add_node_label(n, label)
        db.set_node_prop(n, 1, m.PropValue.int(i))
        if n > 1:
            db.add_edge(n - 1, 1, n)
        db.commit()
        i += 1
""")

FOLLOWER = textwrap.dedent("""
    import sys, _morvid as m
    db = m.open_database(sys.argv[1], m.OpenOptions(replication_role="replica",
                                                    replication_source_db_path=sys.argv[2]))
    while True:
        try:
            db.replica_catch_up_once(int(sys.argv[3]))
        except RuntimeError as e:
            if "needs reseed" in str(e):
                db.replica_reseed_from_snapshot()
""")


def test_killed_primary_and_replica_converge(tmp_path):
    rng = random.Random(11)
    env = dict(os.environ)
    src, dst = str(tmp_path / "p.morvid"), str(tmp_path / "r.morvid")
    m.open_database(src, m.OpenOptions(replication_role="primary")).close()
    for round_ in range(4):
        writer = subprocess.Popen([sys.executable, "-c", WRITER, src], env=env)
        follower = subprocess.Popen([sys.executable, "-c", FOLLOWER, dst, src, str(rng.choice([1, 7, 50]))], env=env)
        time.sleep(rng.uniform(0.2, 0.6))
        first, second = (writer, follower) if rng.random() < 0.5 else (follower, writer)
        first.send_signal(signal.SIGKILL)
        time.sleep(rng.uniform(0.0, 0.2))
        second.send_signal(signal.SIGKILL)
        writer.wait()
        follower.wait()
    p = m.open_database(src, m.OpenOptions(replication_role="primary"))
    p.close()  # the reopen appended what a kill kept out of the replication log
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid")
    for _ in range(1000):
        try:
            if r.replica_catch_up_once(10000) == 0:
                break
        except RuntimeError as e:
            assert "needs reseed" in str(e), str(e)
            r.replica_reseed_from_snapshot()
    p = m.open_database(src, m.OpenOptions(read_only=True))
    assert graph(r) == graph(p)
    assert r.replica_replication_status()["last_error"] is None


# The applied position and the data it names.

def two_nodes(db):
    e = db.get_or_create_etype("E")
    db.begin()
    a, b = db.create_node("a"), db.create_node("b")
    db.commit()
    return a, e, b


def edge_to_deleted(db, a, e, b):
    """Two commits after which a replay of the first over the state of the
    second brings the edge a->b back: the edge, then b deleted."""
    db.begin()
    db.add_edge(a, e, b)
    db.commit()
    db.begin()
    db.delete_node(b)
    db.commit()


def caught_up(r):
    while r.replica_catch_up_once(10000):
        pass
    return r.replica_replication_status()


def test_a_cursor_file_that_cannot_be_written_keeps_position_and_data_together(tmp_path):
    """The applied position is committed in the replica's own transaction:
    a cursor file that cannot be replaced stops nothing, and a cursor file
    left behind the data (as a crash right after a commit leaves it) names
    no position at the next open."""
    p = primary(tmp_path / "p.morvid")
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid")
    commit_step(p, 0)
    a, e, b = two_nodes(p)
    caught_up(r)
    r.close()
    cursor = tmp_path / "r.morvid.replication" / "replica-cursor.json"
    behind = cursor.read_bytes()
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid")
    edge_to_deleted(p, a, e, b)
    cursor.unlink()
    cursor.mkdir()  # the cursor file cannot be replaced
    status = caught_up(r)
    head = p.primary_replication_status()["head_log_index"]
    assert (status["last_error"], status["applied_log_index"]) == (None, head)
    r.checkpoint()  # b's edges are gone from the stored graph: a replayed edge to b would stay
    r.close()
    cursor.rmdir()
    cursor.write_bytes(behind)
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid")
    assert r.replica_replication_status()["applied_log_index"] == head
    status = caught_up(r)
    assert (status["last_error"], status["needs_reseed"]) == (None, False)
    assert graph(r) == graph(p)


@pytest.mark.parametrize("checkpoint", ["none", "checkpoint", "background"])
@pytest.mark.parametrize("reopens", [1, 2])
def test_the_position_named_at_open_is_the_one_committed_with_the_data(tmp_path, checkpoint, reopens):
    """Whatever the cursor file says (here: the position of an earlier
    catch-up), a replica reopened after a checkpoint or none goes on from
    the last commit its data holds, so nothing is replayed twice."""
    p = primary(tmp_path / "p.morvid")
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid")
    a, e, b = two_nodes(p)
    caught_up(r)
    cursor = tmp_path / "r.morvid.replication" / "replica-cursor.json"
    r.close()
    behind = cursor.read_bytes()
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid")
    edge_to_deleted(p, a, e, b)
    for i in range(20):
        p.begin()
        p.create_node(f"x{i}")
        p.commit()
    while r.replica_catch_up_once(7):
        pass
    head = p.primary_replication_status()["head_log_index"]
    if checkpoint == "checkpoint":
        r.checkpoint()
    elif checkpoint == "background":
        r.background_checkpoint()
    r.close()
    for _ in range(reopens):
        cursor.write_bytes(behind)
        r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid")
        assert r.replica_replication_status()["applied_log_index"] == head
        assert r.replica_catch_up_once(100) == 0
        r.checkpoint()
        r.close()
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid")
    assert graph(r) == graph(p)


@pytest.mark.parametrize("mode", [
    "normal",  # the manifest, written every 256th commit, lags the file
    "off",  # the file lacks commits whose frames the manifest names
])
def test_bootstrap_names_the_position_of_the_data_it_copied(tmp_path, mode):
    p = primary(tmp_path / "p.morvid", sync_mode=getattr(m.SyncMode, mode)())
    a, e, b = two_nodes(p)
    for i in range(300):  # the manifest names the 256th frame
        commit_step(p, i)
    edge_to_deleted(p, a, e, b)
    p.export_replication_log_transport_json(max_frames=1)  # puts the buffered frames in the segment file
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid")
    r.replica_bootstrap_from_snapshot()
    r.checkpoint()  # a replayed edge to the deleted b would stay
    status = caught_up(r)
    assert (status["last_error"], status["needs_reseed"]) == (None, False)
    assert graph(r) == graph(p)


def test_bootstrap_from_a_sync_off_primary_whose_log_pages_reached_the_file(tmp_path):
    """A sync-off primary writes its cached log pages to the database file
    once enough of them build up, its frames staying in memory: the header
    does not name those pages yet, so a bootstrap copies none of their
    commits and takes the position before them."""
    p = primary(tmp_path / "p.morvid", sync_mode=m.SyncMode.off(), wal_size=8 << 20, checkpoint_threshold=0.9)
    a, e, b = two_nodes(p)
    p.checkpoint()
    edge_to_deleted(p, a, e, b)
    note = p.get_or_create_propkey("note")
    for i in range(1000):  # a few hundred KiB of log pages
        p.begin()
        p.set_node_prop(p.create_node(f"n{i}"), note, m.PropValue.string("x" * 200))
        p.commit()
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid")
    r.replica_bootstrap_from_snapshot()
    assert sorted(r.get_node_key(n) for n in r.list_nodes()) == ["a", "b"]
    p.checkpoint()  # writes the buffered frames
    r.checkpoint()  # a replayed edge to the deleted b would stay
    status = caught_up(r)
    assert (status["last_error"], status["needs_reseed"]) == (None, False)
    assert graph(r) == graph(p)


def test_replay_meeting_a_reused_node_id_asks_for_a_reseed(tmp_path):
    p = primary(tmp_path / "p.morvid")
    p.begin()
    n = p.create_node("a")
    p.delete_node(n)
    p.commit()
    p.begin()
    assert p.upsert_node_by_id(n, []) == n  # the id again, without the key
    p.commit()
    # A replica database holding that later state with no position of its
    # own: as one written before the position was kept in the database, whose
    # cursor file was lost.
    d = m.open_database(str(tmp_path / "r.morvid"))
    d.begin()
    d.delete_node(d.create_node("a"))
    d.commit()
    d.begin()
    d.upsert_node_by_id(n, [])
    d.commit()
    d.close()
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid")
    for _ in range(2):  # and stays so
        with pytest.raises(RuntimeError, match="replica needs reseed: .*create-node replay key mismatch"):
            r.replica_catch_up_once(100)
        assert r.replica_replication_status()["needs_reseed"]
    r.replica_reseed_from_snapshot()
    status = caught_up(r)
    assert (status["last_error"], status["needs_reseed"]) == (None, False)
    assert graph(r) == graph(p)


# Ways to give node a an edge (with a property) to or from node b.
EDGE_WRITES = {
    "add_edge": lambda p, a, e, b, q: (p.add_edge(a, e, b), p.set_edge_prop(a, e, b, q, m.PropValue.int(36))),
    "edge_into_it": lambda p, a, e, b, q: (p.add_edge(b, e, a), p.set_edge_prop(b, e, a, q, m.PropValue.int(36))),
    "add_edges_batch": lambda p, a, e, b, q: p.add_edges_batch([(a, e, b)]),
    "add_edges_with_props_batch": lambda p, a, e, b, q: p.add_edges_with_props_batch(
        [(a, e, b, [(q, m.PropValue.int(36))])]),
    "upsert_edge": lambda p, a, e, b, q: p.upsert_edge(a, e, b, [(q, m.PropValue.int(36))]),
}


@pytest.mark.parametrize("checkpointed", [False, True], ids=["delta", "checkpointed"])
@pytest.mark.parametrize("write", EDGE_WRITES.values(), ids=EDGE_WRITES.keys())
def test_replay_over_a_later_deletion_brings_no_edge_back_with_the_id(tmp_path, write, checkpointed):
    # A cursor between a node's creation and an edge of it, over data past the
    # node's deletion (as a copy whose position came out behind its data):
    # the edge's replay meets no node a, the deletion's replay nothing to
    # delete, and the id's reuse must not show the edge again.
    p = primary(tmp_path / "p.morvid")
    e, q = p.get_or_create_etype("E"), p.get_or_create_propkey("q")
    p.begin()
    a, b = p.create_node("a"), p.create_node("b")
    p.commit()
    created = p.primary_replication_status()["head_log_index"]
    p.begin()
    write(p, a, e, b, q)
    p.commit()
    p.begin()
    p.delete_node(a)
    p.commit()
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid")
    caught_up(r)
    if checkpointed:
        r.checkpoint()
    r.close()
    cursor = tmp_path / "r.morvid.replication" / "replica-cursor.json"
    doc = json.loads(cursor.read_text())
    doc["applied_log_index"] = created
    cursor.write_text(json.dumps(doc, separators=(",", ":")))
    p.begin()
    p.upsert_node_by_id(a, [])
    p.commit()
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid")
    status = caught_up(r)
    assert (status["last_error"], status["needs_reseed"]) == (None, False)
    assert list(r.list_edges()) == [] and graph(r) == graph(p)
    r.checkpoint()
    assert graph(r) == graph(p)
    r.close()


def test_a_needed_reseed_stays_needed_until_one_succeeds(tmp_path):
    p = primary(tmp_path / "p.morvid", replication_segment_max_bytes=1)  # a segment per frame
    for i in range(4):
        commit_step(p, i)
    sidecar = tmp_path / "p.morvid.replication"
    os.remove(sidecar / sorted(n for n in os.listdir(sidecar) if n.endswith(".rlog"))[2])
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid")
    r.replica_catch_up_once(100)  # up to the hole
    for _ in range(2):
        with pytest.raises(RuntimeError):
            r.replica_catch_up_once(100)
    assert r.replica_replication_status()["needs_reseed"]
    for _ in range(3):  # later failures keep it
        with pytest.raises(RuntimeError, match="replica needs reseed"):
            r.replica_catch_up_once(100)
        assert r.replica_replication_status()["needs_reseed"]
    r.replica_reseed_from_snapshot()
    assert not r.replica_replication_status()["needs_reseed"]


def test_a_progress_file_that_cannot_be_updated_keeps_the_commits_and_names_the_file(tmp_path):
    p = primary(tmp_path / "p.morvid")
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid")
    for i in range(3):
        commit_step(p, i)
    lock = tmp_path / "p.morvid.replication" / "replica-progress.lock"
    if lock.exists():
        lock.unlink()
    lock.mkdir()  # the progress file cannot be locked
    head = p.primary_replication_status()["head_log_index"]
    assert r.replica_catch_up_once(100) == head
    status = r.replica_replication_status()
    assert status["applied_log_index"] == head and not status["needs_reseed"]
    assert str(tmp_path / "p.morvid.replication" / "replica-progress.json") in status["last_error"]
    assert graph(r) == graph(p)
    lock.rmdir()
    assert r.replica_catch_up_once(100) == 0
    assert r.replica_replication_status()["last_error"] is None
    progress = json.loads((tmp_path / "p.morvid.replication" / "replica-progress.json").read_text())
    assert [e["applied_log_index"] for e in progress["replicas"].values()] == [head]


def test_bootstrap_copies_stored_vectors_as_they_are(tmp_path):
    p = primary(tmp_path / "p.morvid")
    key = p.get_or_create_propkey("v")
    rng = random.Random(9)
    p.begin()
    nodes = [p.create_node(f"v{i}") for i in range(64)]
    for n in nodes:
        p.set_node_vector(n, key, [rng.uniform(-3, 3) for _ in range(24)])
    p.commit()
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid")
    r.replica_bootstrap_from_snapshot()
    assert [list(r.get_node_vector(n, key)) for n in nodes] == [list(p.get_node_vector(n, key)) for n in nodes]
    # What a catch-up applies on top is stored as on the primary too.
    p.begin()
    p.set_node_vector(nodes[0], key, [0.5] * 24)
    p.commit()
    caught_up(r)
    assert list(r.get_node_vector(nodes[0], key)) == list(p.get_node_vector(nodes[0], key))


@pytest.mark.parametrize("bulk", [False, True], ids=["plain", "bulk"])
def test_a_first_bootstrap_copies_what_the_primary_holds_in_its_snapshot_and_its_log(tmp_path, bulk):
    """10,000 edges in the snapshot, then in the log 1,000 more of the same
    nodes with properties, and deletions of edges and a node the snapshot
    holds: the copy's chunks end inside the snapshot's edges."""
    rng = random.Random(81)
    p = primary(tmp_path / "p.morvid")
    etype, weight, emb = p.get_or_create_etype("E"), p.get_or_create_propkey("w"), p.get_or_create_propkey("emb")
    p.begin()
    ids = [p.create_node(f"n{i}") for i in range(1000)]
    snapshot_edges = {(rng.choice(ids), rng.choice(ids)) for _ in range(10000)}
    for a, b in snapshot_edges:
        p.add_edge(a, etype, b)
    p.commit()
    p.checkpoint()
    p.begin_bulk() if bulk else p.begin()
    for a, b in random.Random(82).sample(sorted({(rng.choice(ids), rng.choice(ids)) for _ in range(1100)}), 1000):
        p.add_edge(a, etype, b)
        p.set_edge_prop(a, etype, b, weight, m.PropValue.int(a * b))
    for a, b in random.Random(83).sample(sorted(snapshot_edges), 50):
        p.delete_edge(a, etype, b)
    p.delete_node(ids[7])
    p.set_node_vector(ids[1], emb, [1.0, 2.0])
    p.commit()
    p.close()
    p = m.open_database(str(tmp_path / "p.morvid"), m.OpenOptions(read_only=True))
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid")
    r.replica_bootstrap_from_snapshot()
    assert r.count_edges() == p.count_edges()
    assert graph(r) == graph(p)
    assert list(r.get_node_vector(ids[1], emb)) == list(p.get_node_vector(ids[1], emb))
    assert r.replica_catch_up_once(100) == 0 and r.check().valid


LOSES_FRAMED_COMMITS = r"""
import os, signal, sys
import _morvid as m
db = m.open_database(sys.argv[1], m.OpenOptions(replication_role="primary", sync_mode=m.SyncMode.off()))
for key in ("kept0", "kept1", "kept2", None, "lost0", "lost1", "lost2"):
    if key is None:
        db.checkpoint()  # the kept commits reach the database file
        continue
    db.begin()
    db.create_node(key)
    db.commit()
# The frames of the lost commits reach the segment file; their log pages stay in memory.
db.export_replication_log_transport_json(max_frames=1)
os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.mark.parametrize("later_commits", [0, 2])
def test_frames_of_commits_a_killed_sync_off_primary_lost_lead_to_a_reseed(tmp_path, later_commits):
    src = tmp_path / "p.morvid"
    subprocess.run([sys.executable, "-c", LOSES_FRAMED_COMMITS, str(src)], check=False)
    behind, past = replica(tmp_path / "behind.morvid", src), replica(tmp_path / "past.morvid", src)
    assert behind.replica_catch_up_once(3) == 3  # the kept commits
    assert caught_up(past)["applied_log_index"] == 6  # and the lost ones
    behind.close()
    past.close()

    p = primary(src, sync_mode=m.SyncMode.off())
    assert sorted(p.get_node_key(n) for n in p.list_nodes()) == ["kept0", "kept1", "kept2"]
    assert p.primary_replication_status()["epoch"] == 2
    tokens = []
    for i in range(later_commits):
        p.begin()
        p.create_node(f"later{i}")
        tokens.append(p.commit_with_token())
    p.checkpoint()  # writes the buffered frames
    page = json.loads(p.export_replication_log_transport_json(max_frames=100))
    assert [(f["epoch"], f["log_index"]) for f in page["frames"]] == \
        [(1, 1), (1, 2), (1, 3)] + [(2, 7 + i) for i in range(later_commits)]

    past = replica(tmp_path / "past.morvid", src)
    status = past.replica_replication_status()
    assert status["needs_reseed"] and "lies past the commits its primary kept" in status["last_error"], status
    with pytest.raises(RuntimeError, match="replica needs reseed"):
        past.replica_catch_up_once(100)
    past.replica_reseed_from_snapshot()
    behind = replica(tmp_path / "behind.morvid", src)
    fresh = replica(tmp_path / "fresh.morvid", src)
    fresh.replica_bootstrap_from_snapshot()
    for i in range(2):
        p.begin()
        p.create_node(f"next{i}")
        tokens.append(p.commit_with_token())
    p.checkpoint()
    for r in (behind, past, fresh):
        status = caught_up(r)
        assert (status["last_error"], status["needs_reseed"]) == (None, False), status
        assert graph(r) == graph(p)
        assert all(r.wait_for_token(t, 0) for t in tokens)


@pytest.mark.parametrize("framed", [True, False])
def test_tokens_of_commits_a_killed_sync_off_primary_lost_are_never_reached(tmp_path, framed):
    """The primary goes on in epoch 2 after 1:3, the last frame its database
    kept: 1:4 to 1:6 name commits no database holds, whether their frames
    reached the segment file or stayed in memory with the commits, on the
    primary and on every replica, also one that applied them, and also once
    retention pruned their frames."""
    src = tmp_path / "p.morvid"
    script = LOSES_FRAMED_COMMITS if framed else LOSES_FRAMED_COMMITS.replace(
        "db.export_replication_log_transport_json(max_frames=1)", "")
    subprocess.run([sys.executable, "-c", script, str(src)], check=False)
    past = replica(tmp_path / "past.morvid", src)
    assert caught_up(past)["applied_log_index"] == (6 if framed else 3)
    past.close()
    p = primary(src, sync_mode=m.SyncMode.off(), replication_retention_min_entries=0,
                replication_segment_max_bytes=1)
    kept, lost, later = ["1:1", "1:2", "1:3"], ["1:4", "1:5", "1:6"], []
    fresh = replica(tmp_path / "fresh.morvid", src)
    past = replica(tmp_path / "past.morvid", src)
    for prune in (False, True):
        p.begin()
        p.create_node(f"later{len(later)}")
        later.append(p.commit_with_token())
        p.checkpoint()  # writes the buffered frames
        caught_up(fresh)
        if prune:
            assert p.primary_run_retention()[1] > int(later[0].split(":")[1])  # past epoch 2's first frame
        for db in (p, fresh, past):
            assert [t for t in lost if db.wait_for_token(t, 0)] == []
        for db in (p, fresh):
            assert all(db.wait_for_token(t, 0) for t in kept + later)


def test_a_reseed_replaces_a_replica_ahead_of_the_copy(tmp_path):
    """A sync-off primary's file lags its log: a replica that applied the
    frames is ahead of what a copy of the file holds. Reseed and bootstrap
    take it back to the copy, and catch-up brings it forward again."""
    p = primary(tmp_path / "p.morvid", sync_mode=m.SyncMode.off())
    for i in range(6):
        commit_step(p, i)
    p.export_replication_log_transport_json(max_frames=1)  # the frames reach the segment file, the commits stay in memory
    head = p.primary_replication_status()["head_log_index"]
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid")
    assert caught_up(r)["applied_log_index"] == head
    for copy in (r.replica_reseed_from_snapshot, r.replica_bootstrap_from_snapshot):
        copy()
        status = r.replica_replication_status()
        assert (status["applied_log_index"], status["last_error"], status["needs_reseed"]) == (0, None, False)
        assert r.list_nodes() == []
        assert caught_up(r)["applied_log_index"] == head
        assert graph(r) == graph(p)


def test_messages_name_the_damaged_cursor_file_and_the_replicas_own_position(tmp_path):
    p = primary(tmp_path / "p.morvid", replication_segment_max_bytes=1)  # a segment per frame
    for i in range(8):
        commit_step(p, i)
    ahead = replica(tmp_path / "ahead.morvid", tmp_path / "p.morvid")
    assert ahead.replica_catch_up_once(3) == 3
    fresh = replica(tmp_path / "fresh.morvid", tmp_path / "p.morvid")
    sidecar = tmp_path / "p.morvid.replication"
    segments = sorted(n for n in os.listdir(sidecar) if n.endswith(".rlog"))
    for i in (0, 3, 4, 5):  # frames 1 and 4..6
        os.remove(sidecar / segments[i])
    for r, position, missing, gone in ((ahead, "1:3", "4..6", 3), (fresh, "0:0", "1..1", 0)):
        with pytest.raises(RuntimeError, match=f"replica missing frames after {position} "
                                               fr"\(missing log range {missing}: replication log segment "
                                               + re.escape(str(sidecar / segments[gone])) +
                                               r" is missing, .*\); transient retry 5/8$"):
            r.replica_catch_up_once(100)
    ahead.close()

    cursor = tmp_path / "ahead.morvid.replication" / "replica-cursor.json"
    cursor.write_text(cursor.read_text() + "x")
    with pytest.raises(RuntimeError) as e:
        replica(tmp_path / "ahead.morvid", tmp_path / "p.morvid")
    assert str(e.value) == (
        "Failed to open database: Serialization error: decode replica cursor state failed: "
        f"{str(e.value).split('failed: ')[1].split(' in /')[0]} in {cursor}; this file holds only the replica's "
        "error state (its position is kept in the replica's database): remove it to open the replica, then reseed "
        "the replica if a snapshot bootstrap of it may have been cut short")
    cursor.unlink()
    ahead = replica(tmp_path / "ahead.morvid", tmp_path / "p.morvid")
    status = ahead.replica_replication_status()
    assert (status["applied_log_index"], status["last_error"]) == (3, None)


# ---- side files that are not what they seem ----

FIFO_WATCH = textwrap.dedent("""
    import os, select, sys
    while not select.select([sys.stdin], [], [], 2)[0]:  # until the test closes the pipe
        for f in sys.argv[1:]:
            try:
                os.close(os.open(f, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass  # no reader waits on it
""")


class FifoWatch:
    """Opens the FIFOs given for writing every few seconds, from a process of
    its own, and closes them again: a reader that blocked on one (a build
    that waits for a writer, holding the interpreter lock) then reads an
    empty file instead of hanging the test."""

    def __init__(self, *fifos):
        self.proc = subprocess.Popen([sys.executable, "-c", FIFO_WATCH, *map(str, fifos)], stdin=subprocess.PIPE)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        self.proc.wait(30)


def put_in_place(path, shape, target=None):
    if path.is_dir() and not path.is_symlink():
        path.rmdir()
    elif path.exists() or path.is_symlink():
        path.unlink()
    if shape == "fifo":
        os.mkfifo(path)
    elif shape == "directory":
        path.mkdir()
    elif shape == "link":
        path.symlink_to(target)
    else:
        path.write_text(shape)


CURSOR_SHAPES = {
    "fifo": ("fifo", "IO error: {path}: not a regular file"),
    "directory": ("directory", "IO error: {path}: Is a directory"),
    "link to the primary's manifest": ("link", "IO error: {path}: a symbolic link, which a side file never is"),
    "progress JSON": ('{"version":1,"replicas":{}}',
                      "decode replica cursor state failed: holds none of the keys of a replica cursor in {path}"),
}


@pytest.mark.parametrize("shape,message", CURSOR_SHAPES.values(), ids=CURSOR_SHAPES.keys())
def test_a_cursor_file_that_is_no_cursor_is_refused_naming_it(tmp_path, shape, message):
    p = primary(tmp_path / "p.morvid")
    commit_step(p, 0)
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid")
    caught_up(r)
    r.close()
    cursor = tmp_path / "r.morvid.replication" / "replica-cursor.json"
    put_in_place(cursor, shape, tmp_path / "p.morvid.replication" / "manifest.json")
    with FifoWatch(cursor), pytest.raises(RuntimeError) as e:
        replica(tmp_path / "r.morvid", tmp_path / "p.morvid")
    assert str(e.value).startswith("Failed to open database: ")
    assert message.format(path=cursor) in str(e.value)
    # Nothing was written through it: the primary's manifest is whole.
    assert json.loads((tmp_path / "p.morvid.replication" / "manifest.json").read_text())["manifest"]
    # A cursor file that holds some of the keys is still read, the rest defaulted.
    put_in_place(cursor, '{"applied_epoch":0,"needs_reseed":false,"later_key":[1]}')
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid")
    assert r.replica_replication_status()["applied_log_index"] == p.primary_replication_status()["head_log_index"]
    r.close()


@pytest.mark.parametrize("shape", ["fifo", "directory"])
def test_the_sources_side_files_are_read_only_when_regular(tmp_path, shape):
    """A FIFO or a folder at the primary's manifest or progress file: the
    reader fails at once naming the file (the progress file's failure is kept
    in the replica's status, beside the commits it applied)."""
    p = primary(tmp_path / "p.morvid")
    commit_step(p, 0)
    sidecar = tmp_path / "p.morvid.replication"
    reason = "not a regular file" if shape == "fifo" else "Is a directory"
    progress = sidecar / "replica-progress.json"
    put_in_place(progress, shape)
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid")
    with FifoWatch(progress):
        assert r.replica_catch_up_once(100) == p.primary_replication_status()["head_log_index"]
    assert f"{progress}: {reason}" in r.replica_replication_status()["last_error"]
    with FifoWatch(progress), pytest.raises(RuntimeError, match=re.escape(f"{progress}: {reason}")):
        p.primary_run_retention()
    put_in_place(progress, '{"version":1,"replicas":{}}')

    p.close()  # a primary replaces its manifest at commits and at close
    manifest = sidecar / "manifest.json"
    saved = manifest.read_bytes()
    put_in_place(manifest, shape)
    with FifoWatch(manifest), pytest.raises(RuntimeError, match=re.escape(f"{manifest}: {reason}")):
        r.replica_catch_up_once(100)
    with FifoWatch(manifest), pytest.raises(RuntimeError) as e:
        primary(tmp_path / "p.morvid")
    assert str(e.value).startswith("Failed to open database: ") and f"{manifest}: {reason}" in str(e.value)
    put_in_place(manifest, "")
    manifest.write_bytes(saved)
    p = primary(tmp_path / "p.morvid")
    commit_step(p, 1)
    assert caught_up(r)["last_error"] is None
    assert graph(r) == graph(p)


HOLD_LOCK = textwrap.dedent("""
    import fcntl, signal, sys
    signal.alarm(60)  # a safety net: the test ends it long before
    f = open(sys.argv[1], "a+")
    fcntl.lockf(f, fcntl.LOCK_EX)
    print("held", flush=True)
    sys.stdin.read()
""")


@pytest.fixture
def progress_lock_holder():
    """Another process holding a POSIX lock on a file until the test ends."""
    held = []

    def hold(path):
        proc = subprocess.Popen([sys.executable, "-c", HOLD_LOCK, str(path)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        assert proc.stdout.readline().strip() == "held"
        held.append(proc)
        return proc
    yield hold
    for proc in held:
        proc.stdin.close()
        proc.wait(30)


def test_a_progress_lock_held_by_another_process_fails_the_wait_naming_it(tmp_path, progress_lock_holder):
    p = primary(tmp_path / "p.morvid")
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid")
    for i in range(3):
        commit_step(p, i)
    lock = tmp_path / "p.morvid.replication" / "replica-progress.lock"
    holder = progress_lock_holder(lock)
    held = f"replica progress lock is held by another process: {lock}"
    head = p.primary_replication_status()["head_log_index"]
    assert r.replica_catch_up_once(100) == head  # the commits are applied; their progress waits
    assert held in r.replica_replication_status()["last_error"]
    for call, prefix in ((p.primary_run_retention, "Failed to run retention: "),
                         (lambda: p.primary_report_replica_progress("x", 1, 1), "Failed to report replica progress: "),
                         (p.primary_promote_to_next_epoch, "Failed to promote primary: ")):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == f"{prefix}Failed to acquire lock: {held}"
    assert p.primary_replication_status()["epoch"] == 1  # the refused promotion did nothing
    assert holder.poll() is None  # every wait ended while the lock was still held
    holder.stdin.close()
    holder.wait(30)
    assert r.replica_catch_up_once(100) == 0
    assert r.replica_replication_status()["last_error"] is None
    assert p.primary_run_retention()[1] >= 0


def test_progress_is_advice_to_an_opening_primary_and_a_finished_bootstrap(tmp_path, progress_lock_holder):
    """A replica process stopped while it held the progress lock keeps
    neither its primary from opening nor a bootstrap from finishing."""
    p = primary(tmp_path / "p.morvid")
    for i in range(3):
        commit_step(p, i)
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid")
    recorded = caught_up(r)["applied_log_index"]
    lock = tmp_path / "p.morvid.replication" / "replica-progress.lock"
    holder = progress_lock_holder(lock)
    held = f"Failed to acquire lock: replica progress lock is held by another process: {lock}"
    for i in range(3, 6):
        commit_step(p, i)
    p.close()
    p = primary(tmp_path / "p.morvid")  # the progress file read as it stands
    assert [lag["applied_log_index"] for lag in p.primary_replication_status()["replica_lags"]] == [recorded]
    head = p.primary_replication_status()["head_log_index"]
    fresh = replica(tmp_path / "b.morvid", tmp_path / "p.morvid")
    fresh.replica_bootstrap_from_snapshot()
    status = fresh.replica_replication_status()
    assert (status["applied_log_index"], status["needs_reseed"]) == (head, False)
    sidecar = tmp_path / "p.morvid.replication"
    assert status["last_error"] == (f"replica progress file {sidecar / 'replica-progress.json'} was not updated to "
                                    f"1:{head}: {held}")
    assert graph(fresh) == graph(p)
    assert holder.poll() is None
    holder.stdin.close()
    holder.wait(30)
    commit_step(p, 6)
    assert caught_up(fresh)["last_error"] is None
    p.primary_run_retention()  # reads the progress again
    assert p.primary_replication_status()["head_log_index"] in [
        lag["applied_log_index"] for lag in p.primary_replication_status()["replica_lags"]]
    r.close()
    fresh.close()
    p.close()


WAIT_FOR_PROGRESS_LOCK = textwrap.dedent(r"""
    import os, signal, subprocess, sys, tempfile, threading
    import _morvid as m

    folder = tempfile.mkdtemp()
    p = m.open_database(folder + "/p.morvid", m.OpenOptions(replication_role="primary"))
    p.begin(); p.create_node("n"); p.commit()
    r = m.open_database(folder + "/r.morvid", m.OpenOptions(replication_role="replica",
                                                            replication_source_db_path=folder + "/p.morvid"))
    holder = subprocess.Popen([sys.executable, "-c", sys.argv[1], folder + "/p.morvid.replication/replica-progress.lock"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline().strip() == "held"
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.wait(0.01):
            ticks.append(1)
            if len(ticks) == 20:  # the waiting call has let other threads run for a while
                os.kill(os.getpid(), signal.SIGINT)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        if sys.argv[2] == "retention":
            p.primary_run_retention()
        elif sys.argv[2] == "promotion":  # inside the region the promotion's file work runs in
            p.primary_promote_to_next_epoch()
        else:  # its progress, once the commit is applied, inside the call's own blocking region
            r.replica_catch_up_once(10)
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "interrupted"
    except RuntimeError as e:
        outcome = str(e)
    stop.set()
    ticker.join()
    print(outcome, holder.poll() is None, r.count_nodes(), r.replica_replication_status()["last_error"] is None,
          p.primary_replication_status()["epoch"])
    holder.stdin.close()
    holder.wait()
""")


@pytest.mark.parametrize("call", ["retention", "catch-up", "promotion"])
def test_ctrl_c_ends_the_wait_for_the_progress_lock(call):
    done = subprocess.run([sys.executable, "-c", WAIT_FOR_PROGRESS_LOCK, HOLD_LOCK, call], capture_output=True,
                          text=True, timeout=120)
    # A catch-up keeps the commit it applied, and records no failure: Ctrl-C
    # ended the wait before the lock's time limit; a promotion did nothing.
    assert done.stdout.strip() == "interrupted True %d True 1" % (call == "catch-up"), done.stderr


def test_two_replica_databases_never_share_a_sidecar(tmp_path):
    p = primary(tmp_path / "p.morvid")
    commit_step(p, 0)
    shared = tmp_path / "shared-sidecar"
    first = replica(tmp_path / "a.morvid", tmp_path / "p.morvid", replication_sidecar_path=str(shared))
    refused = f"Failed to open database: Failed to acquire lock: replica sidecar is in use by another replica database: {shared}"
    with pytest.raises(RuntimeError) as e:
        replica(tmp_path / "b.morvid", tmp_path / "p.morvid", replication_sidecar_path=str(shared))
    assert str(e.value) == refused
    other_process = subprocess.run(
        [sys.executable, "-c", textwrap.dedent("""
            import sys, _morvid as m
            try:
                m.open_database(sys.argv[1], m.OpenOptions(replication_role="replica", replication_source_db_path=sys.argv[2],
                                                           replication_sidecar_path=sys.argv[3]))
                print("opened")
            except RuntimeError as e:
                print(e)
            """), str(tmp_path / "c.morvid"), str(tmp_path / "p.morvid"), f"{shared}/."],
        capture_output=True, text=True, timeout=60)
    assert other_process.stdout.strip() == refused.replace(str(shared), f"{shared}/."), other_process.stderr
    # Reading the replica beside its writer needs no sidecar of its own.
    reader = m.open_database(str(tmp_path / "a.morvid"), m.OpenOptions(
        replication_role="replica", replication_source_db_path=str(tmp_path / "p.morvid"),
        replication_sidecar_path=str(shared), read_only=True))
    reader.close()
    assert caught_up(first)["last_error"] is None
    first.close()
    second = replica(tmp_path / "b.morvid", tmp_path / "p.morvid", replication_sidecar_path=str(shared))
    assert caught_up(second)["last_error"] is None
    second.close()


@pytest.mark.parametrize("option", ["replication_sidecar_path", "replication_source_db_path",
                                    "replication_source_sidecar_path"])
@pytest.mark.parametrize("role", ["primary", "replica"])
def test_a_nul_in_a_replication_path_is_refused(tmp_path, option, role):
    p = primary(tmp_path / "p.morvid")
    p.close()
    settings = {"replication_role": role, option: str(tmp_path / "side") + "\0tail"}
    if role == "replica":
        settings.setdefault("replication_source_db_path", str(tmp_path / "p.morvid"))
    if option == "replication_source_db_path":
        settings[option] = str(tmp_path / "p.morvid") + "\0tail"
    with pytest.raises(RuntimeError, match="^Failed to open database: Invalid database path: path contains a NUL byte$"):
        m.open_database(str(tmp_path / "x.morvid"), m.OpenOptions(**settings))
    assert not (tmp_path / "side").exists() and not (tmp_path / "x.morvid").exists()


# Commits larger than the replica's own log.

def large_commit(db, first, count, deletes=()):
    """One transaction of `count` keyed nodes with a label, a property and an
    edge each (the edge with a property), deleting `deletes` as well."""
    label, etype, key = db.get_or_create_label("Big"), db.get_or_create_etype("NEXT"), db.get_or_create_propkey("v")
    db.begin()
    made = []
    for i in range(first, first + count):
        n = db.create_node(f"big{i}")
        db.add_node_label(n, label)
        db.set_node_prop(n, key, m.PropValue.string(f"value {i}"))
        if made:
            db.add_edge(made[-1], etype, n)
            db.set_edge_prop(made[-1], etype, n, key, m.PropValue.int(i))
        made.append(n)
    for n in deletes:
        db.delete_node(n)
    return db.commit_with_token(), made


SMALL_LOG = 64 * 1024


def test_a_commit_larger_than_the_replicas_log_is_applied_whole(tmp_path):
    p = primary(tmp_path / "p.morvid", wal_size=8 << 20)
    tokens = [commit_step(p, i) for i in range(3)]
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid", wal_size=SMALL_LOG)
    assert r.replica_catch_up_once(1000) > 0  # the replica has a graph and a position of its own first
    big, made = large_commit(p, 0, 3000, deletes=[1])
    tokens.append(big)
    tokens.append(commit_step(p, 3))  # and an ordinary commit after it
    head = p.primary_replication_status()["head_log_index"]
    assert caught_up(r)["applied_log_index"] == head
    assert r.replica_replication_status()["last_error"] is None
    assert all(r.wait_for_token(t, 0) for t in tokens)
    assert graph(r) == graph(p)
    r.close()
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid", wal_size=SMALL_LOG)
    assert r.replica_replication_status()["applied_log_index"] == head
    assert graph(r) == graph(p)
    # A second large commit on the reopened replica, then one deleting what
    # the first made, in batches of commits of every size.
    large_commit(p, 3000, 3000)
    commit_step(p, 4)
    large_commit(p, 6000, 10, deletes=made[:2000])
    assert caught_up(r)["applied_log_index"] == p.primary_replication_status()["head_log_index"]
    assert graph(r) == graph(p)
    r.checkpoint()
    assert graph(r) == graph(p)


@pytest.mark.parametrize("shape", ["mvcc replica", "vector writes", "reader in another thread"])
def test_a_large_commit_the_replica_cannot_fold_says_why(tmp_path, shape):
    p = primary(tmp_path / "p.morvid", wal_size=8 << 20)
    reading, release = threading.Event(), threading.Event()
    if shape == "vector writes":
        key = p.get_or_create_propkey("emb")
        p.begin()
        for i in range(3000):
            p.set_node_vector(p.create_node(f"v{i}"), key, [float(i), 1.0, 2.0, 3.0])
        p.commit()
        settings, why = {}, "its vector writes cannot be folded into the file"
    elif shape == "mvcc replica":
        large_commit(p, 0, 3000)
        settings, why = {"mvcc": True}, "a replica with MVCC cannot fold it into its file"
    else:
        large_commit(p, 0, 3000)
        settings, why = {}, "a transaction open on it in another thread keeps it from being folded into the file"
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid", wal_size=SMALL_LOG, **settings)

    def reader():
        r.begin(read_only=True)
        reading.set()
        release.wait(60)
        r.rollback()

    other = threading.Thread(target=reader)
    if shape == "reader in another thread":
        other.start()
        assert reading.wait(60)
    with pytest.raises(RuntimeError) as e:
        caught_up(r)
    assert f"the commit is larger than this replica's log (wal_size {SMALL_LOG}), and {why}" in str(e.value)
    status = r.replica_replication_status()
    assert status["needs_reseed"] is False and status["last_error"] == str(e.value).split(": ", 1)[1]
    assert r.count_nodes() == 0  # nothing of the commit
    if shape == "reader in another thread":
        release.set()
        other.join()
        caught_up(r)  # the reader gone, the commit goes in
        assert graph(r) == graph(p)


FOLLOW_SMALL_LOG = textwrap.dedent("""
    import sys, _morvid as m
    db = m.open_database(sys.argv[1], m.OpenOptions(replication_role="replica", replication_source_db_path=sys.argv[2],
                                                    wal_size=int(sys.argv[3])))
    print("open", flush=True)
    while db.replica_catch_up_once(1):
        pass
""")


def test_a_replica_killed_while_it_applies_a_large_commit_holds_it_whole_or_not_at_all(tmp_path):
    """Each large commit lands in the replica in one piece with its position:
    after a kill at any moment the replica's graph is the primary's at the
    position the replica names, and catching up from there ends equal."""
    rng = random.Random(76)
    src, dst = tmp_path / "p.morvid", tmp_path / "r.morvid"
    p = primary(src, wal_size=16 << 20)
    states = {0: ({}, {})}  # the primary's nodes and edges after each log index
    made = []
    for i in range(6):
        token, nodes = large_commit(p, i * 4000, 4000, deletes=made[i - 1][:1000] if i else ())
        made.append(nodes)
        states[int(token.split(":")[1])] = graph(p)[:2]
    p.close()

    def state_at(index):
        return states[max(i for i in states if i <= index)]

    for round_ in range(12):
        follower = subprocess.Popen([sys.executable, "-c", FOLLOW_SMALL_LOG, str(dst), str(src), str(SMALL_LOG)],
                                    stdout=subprocess.PIPE, text=True)
        assert follower.stdout.readline().strip() == "open"
        time.sleep(rng.uniform(0.0, 0.3))
        follower.send_signal(signal.SIGKILL)
        follower.wait()
        r = replica(dst, src, wal_size=SMALL_LOG)
        at = r.replica_replication_status()["applied_log_index"]
        assert graph(r)[:2] == state_at(at), f"round {round_}: applied {at}"
        r.close()
    r = replica(dst, src, wal_size=SMALL_LOG)
    assert caught_up(r)["applied_log_index"] == max(states)
    assert graph(r)[:2] == states[max(states)]


# A catch-up lets other threads run while it applies, and Ctrl-C ends it.

def batch_commits(db, commits, size):
    """`commits` transactions of `size` nodes (one batch record), a chain of
    edges (another) and a property on every other node (a record each);
    returns the counts of nodes and edges after each commit's log index."""
    etype, key = db.get_or_create_etype("NEXT"), db.get_or_create_propkey("v")
    states = {0: (0, 0)}
    for c in range(commits):
        db.begin()
        ids = db.create_nodes_batch([f"c{c}n{i}" for i in range(size)])
        db.add_edges_batch([(ids[i], etype, ids[i + 1]) for i in range(size - 1)])
        for n in ids[::2]:
            db.set_node_prop(n, key, m.PropValue.int(n))
        token = db.commit_with_token()
        states[int(token.split(":")[1])] = (db.count_nodes(), db.count_edges())
    return states


@pytest.mark.parametrize("other_call", ["catch-up", "bootstrap"])
def test_other_threads_run_while_a_catch_up_applies_a_large_commit(tmp_path, other_call, ticks_during):
    """Another thread's catch-up of the same replica waits for its turn, and
    a bootstrap for the catch-up under way to end."""
    p = primary(tmp_path / "p.morvid", wal_size=64 << 20)
    states = batch_commits(p, 2, 50000)
    first = min(i for i in states if i > 0)
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid")
    other, called = [], []

    def call_beside():
        # Once the catch-up holds its turn: it has committed the first
        # commit (a bootstrap begun before would refuse it instead).
        if not called and r.replica_replication_status()["applied_log_index"] >= first:
            called.append(1)
            if other_call == "catch-up":
                other.append(r.replica_catch_up_once(100))
            else:
                r.replica_bootstrap_from_snapshot()

    applied, during = ticks_during(lambda: r.replica_catch_up_once(100), call_beside)
    assert during > 0
    head = p.primary_replication_status()["head_log_index"]
    assert applied + sum(other) == head
    assert graph(r) == graph(p)
    status = r.replica_replication_status()
    assert status["applied_log_index"] == head and status["last_error"] is None


CATCH_UP_UNDER_CTRL_C = textwrap.dedent(r"""
    import json, os, signal, sys, threading
    import _morvid as m

    src, dst, wal_size, reached = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    options = m.OpenOptions(replication_role="replica", replication_source_db_path=src, wal_size=wal_size)
    r = m.open_database(dst, options)
    ticks, stop, calling = [], threading.Event(), [False]

    def tick():
        # Ctrl-C once the call has applied up to `reached`, at the third tick.
        while not stop.wait(0.001):
            if calling[0] and r.replica_replication_status()["applied_log_index"] >= reached:
                ticks.append(1)
                if len(ticks) == 3:
                    os.kill(os.getpid(), signal.SIGINT)

    def interrupt(signum, frame):
        if calling[0]:
            raise KeyboardInterrupt

    signal.signal(signal.SIGINT, interrupt)
    ticker = threading.Thread(target=tick)
    ticker.start()
    # The ticker gets the interpreter lock only where the call lets go of it.
    sys.setswitchinterval(60)
    outcome = "returned"
    try:
        calling[0] = True
        r.replica_catch_up_once(100)
    except KeyboardInterrupt:
        outcome = "interrupted"
    calling[0] = False
    sys.setswitchinterval(0.005)
    stop.set()
    ticker.join()
    status = r.replica_replication_status()
    cut = [status["applied_log_index"], r.count_nodes(), r.count_edges()]
    r.close()
    r = m.open_database(dst, options)
    reopened = [r.replica_replication_status()["applied_log_index"], r.count_nodes(), r.count_edges()]
    while r.replica_catch_up_once(100):
        pass
    print(json.dumps({"outcome": outcome, "last_error": status["last_error"], "cut": cut, "reopened": reopened,
                      "status": r.replica_replication_status(), "counts": [r.count_nodes(), r.count_edges()]}))
""")


@pytest.mark.parametrize("first_whole", [False, True], ids=["at once", "after a commit"])
@pytest.mark.parametrize("wal_size", [4 << 20, SMALL_LOG], ids=["in batches", "folded"])
def test_ctrl_c_ends_a_catch_up_leaving_each_commit_whole_or_absent(tmp_path, wal_size, first_whole):
    p = primary(tmp_path / "p.morvid", wal_size=64 << 20)
    states = batch_commits(p, 3, 40000)
    head = p.primary_replication_status()["head_log_index"]
    p.close()
    reached = min(i for i in states if i > 0) if first_whole else 0
    done = subprocess.run([sys.executable, "-c", CATCH_UP_UNDER_CTRL_C, str(tmp_path / "p.morvid"),
                           str(tmp_path / "r.morvid"), str(wal_size), str(reached)], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    assert seen["outcome"] == "interrupted"
    at, *counts = seen["cut"]
    assert reached <= at < head
    assert tuple(counts) == states[max(i for i in states if i <= at)], at
    assert seen["reopened"] == seen["cut"]
    assert seen["last_error"] is None  # Ctrl-C is no failure of the replica's
    assert seen["status"]["applied_log_index"] == head and seen["status"]["last_error"] is None
    assert tuple(seen["counts"]) == states[max(states)]


# A bootstrap lets other threads run, and Ctrl-C ends it.

def seeded_primary(path, nodes):
    """A primary with `nodes` keyed nodes and ten edges with a property each
    per node: a bootstrap of it takes a while."""
    p = primary(path, wal_size=64 << 20)
    etype, weight = p.get_or_create_etype("E"), p.get_or_create_propkey("w")
    p.begin_bulk()
    ids = p.create_nodes_batch([f"n{i}" for i in range(nodes)])
    p.commit()
    p.begin_bulk()
    p.add_edges_with_props_batch([(ids[i // 10], etype, ids[(i * 7919 + 1) % nodes], [(weight, m.PropValue.int(i))])
                                  for i in range(nodes * 10)])
    p.commit()
    p.checkpoint()
    return p


def test_other_threads_run_while_a_bootstrap_copies(tmp_path):
    p = seeded_primary(tmp_path / "p.morvid", 30000)  # 300,000 edges: folded in two pieces
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid", wal_size=SMALL_LOG)
    ticks, stop, refused = [], threading.Event(), []

    def tick():
        while not stop.wait(0.001):
            ticks.append(1)
            if len(ticks) == 50:  # the same replica, from another thread, while the copy runs
                try:
                    r.replica_catch_up_once(10)
                except RuntimeError as e:
                    refused.append(str(e))

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        r.replica_bootstrap_from_snapshot()
        during = len(ticks)
    finally:
        stop.set()
        ticker.join()
    assert during >= 100, during
    assert refused == ["Failed replica catch-up: Invalid replication state: a snapshot bootstrap of this replica is "
                       "under way in another thread"]
    assert (r.count_nodes(), r.count_edges()) == (p.count_nodes(), p.count_edges())
    edges = p.list_edges()
    assert [(e.src, e.etype, e.dst) for e in r.list_edges()] == [(e.src, e.etype, e.dst) for e in edges]
    for e in random.Random(9).sample(edges, 3000):
        assert repr(r.get_edge_props(e.src, e.etype, e.dst)) == repr(p.get_edge_props(e.src, e.etype, e.dst))
    status = r.replica_replication_status()
    assert status["last_error"] is None and status["needs_reseed"] is False
    assert status["applied_log_index"] == p.primary_replication_status()["head_log_index"]


BOOTSTRAP_UNDER_CTRL_C = textwrap.dedent(r"""
    import json, os, signal, sys, threading
    import _morvid as m

    src, dst, after = sys.argv[1], sys.argv[2], int(sys.argv[3])
    r = m.open_database(dst, m.OpenOptions(replication_role="replica", replication_source_db_path=src,
                                           wal_size=64 * 1024))
    ticks, started, stop = [], threading.Event(), threading.Event()

    def tick():
        started.wait()
        while not stop.wait(0.001):
            ticks.append(1)
            if len(ticks) == after:
                os.kill(os.getpid(), signal.SIGINT)

    ticker = threading.Thread(target=tick)
    ticker.start()
    started.set()
    try:
        r.replica_bootstrap_from_snapshot()
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "interrupted"
    stop.set()
    ticker.join()
    after_interrupt = r.replica_replication_status()
    r.replica_bootstrap_from_snapshot()
    print(json.dumps({"outcome": outcome, "interrupted_status": after_interrupt,
                      "status": r.replica_replication_status(), "caught_up": r.replica_catch_up_once(100),
                      "counts": [r.count_nodes(), r.count_edges()]}))
""")


@pytest.mark.parametrize("after_ticks", [20, 100])
def test_ctrl_c_ends_a_bootstrap_and_a_later_one_completes(tmp_path, after_ticks):
    p = seeded_primary(tmp_path / "p.morvid", 20000)
    counts = [p.count_nodes(), p.count_edges()]
    head = p.primary_replication_status()["head_log_index"]
    p.close()
    done = subprocess.run([sys.executable, "-c", BOOTSTRAP_UNDER_CTRL_C, str(tmp_path / "p.morvid"),
                           str(tmp_path / "r.morvid"), str(after_ticks)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    assert seen["outcome"] == "interrupted"
    # Nothing of the interrupted copy is taken for a position of the log: a
    # copy cut short after its first write marks the replica for a new one.
    cut = seen["interrupted_status"]
    assert cut["applied_log_index"] == 0
    assert cut["last_error"] in (None, "replica needs reseed: a snapshot bootstrap did not finish")
    assert cut["needs_reseed"] is (cut["last_error"] is not None)
    assert seen["counts"] == counts and seen["caught_up"] == 0
    assert seen["status"]["applied_log_index"] == head
    assert seen["status"]["last_error"] is None and seen["status"]["needs_reseed"] is False
