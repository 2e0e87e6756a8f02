"""A database opened as a replication primary: its sidecar directory, commit
tokens and the frames behind them, waiting for a token, retention, replica
progress, promotion and fencing, status, and a primary killed while it
commits."""
import functools
import json
import os
import shutil
import random
import re
import signal
import stat
import struct
import subprocess
import sys
import textwrap
import threading
import zlib

import pytest

import _morvid as m

FRESH_MANIFEST = (
    '{"version":1,"payload_crc32":635827088,"manifest":{"version":1,"epoch":1,"head_log_index":0,'
    '"retained_floor":0,"active_segment_id":1,"segments":[{"id":1,"start_log_index":1,"end_log_index":0,'
    '"size_bytes":0}]}}'
)
FENCED = "Invalid replication state: stale primary is fenced for writes"


def primary(path, sync="full", **settings):
    mode = {"full": m.SyncMode.full, "normal": m.SyncMode.normal, "off": m.SyncMode.off}[sync]()
    return m.open_database(str(path), m.OpenOptions(replication_role="primary", sync_mode=mode, **settings))


def manifest(sidecar):
    with open(os.path.join(sidecar, "manifest.json")) as f:
        return json.load(f)["manifest"]


def frames(sidecar):
    """(epoch, log_index, txid, records) of every frame, segment by segment."""
    out = []
    for name in sorted(n for n in os.listdir(sidecar) if n.endswith(".rlog")):
        data = open(os.path.join(sidecar, name), "rb").read()
        at = 0
        while at + 32 <= len(data):
            magic, version, flags, epoch, index, length, crc = struct.unpack_from("<IHHQQII", data, at)
            if magic == 0:  # zeros written ahead of the frames, up to the end
                assert data[at:] == bytes(len(data) - at), name
                data = data[:at]
                break
            assert magic == 0x474F4C52 and version == 1
            payload = data[at + 32:at + 32 + length]
            assert len(payload) == length
            if flags == 0:
                assert zlib.crc32(payload) == crc
            rpl, txid, rec_len = struct.unpack_from("<IQI", payload)
            assert rpl == 0x314C5052 and rec_len == length - 16
            out.append((epoch, index, txid, payload[16:]))
            at += 32 + length
        assert at == len(data), name
    return out


def record_types(records):
    types, at = [], 0
    while at < len(records):
        length, rtype = struct.unpack_from("<IB", records, at)
        types.append(rtype)
        at += (length + 4 + 7) & ~7
    return types


def commit_node(db, key=None):
    db.begin()
    node = db.create_node(key)
    return node, db.commit_with_token()


def test_fresh_sidecar_first_token_and_status(tmp_path):
    db = primary(tmp_path / "g.morvid")
    sidecar = str(tmp_path / "g.morvid.replication")
    assert sorted(os.listdir(sidecar)) == ["manifest.json", "primary.lock", "replica-progress.lock",
                                           "segment-00000000000000000001.rlog"]
    assert open(os.path.join(sidecar, "manifest.json")).read() == FRESH_MANIFEST
    status = db.primary_replication_status()
    assert list(status) == ["role", "epoch", "head_log_index", "retained_floor", "sidecar_path", "last_token",
                            "append_attempts", "append_failures", "append_successes", "replica_lags"]
    assert status == {"role": "primary", "epoch": 1, "head_log_index": 0, "retained_floor": 0,
                      "sidecar_path": sidecar, "last_token": None, "append_attempts": 0, "append_failures": 0,
                      "append_successes": 0, "replica_lags": []}
    assert db.replica_replication_status() is None

    node, token = commit_node(db, "a")
    assert token == "1:1"
    (epoch, index, txid, records), = frames(sidecar)
    assert (epoch, index) == (1, 1)
    assert record_types(records) == [10]  # CreateNode only: no Begin, no Commit
    status = db.primary_replication_status()
    assert (status["last_token"], status["append_successes"], status["head_log_index"]) == ("1:1", 1, 1)
    # A read-only transaction never reaches the log.
    db.begin(True)
    assert db.commit_with_token() is None
    assert commit_node(db)[1] == "1:2"
    db.close()
    size = os.path.getsize(os.path.join(sidecar, "segment-00000000000000000001.rlog"))
    assert size == sum(32 + 16 + len(f[3]) for f in frames(sidecar))
    assert manifest(sidecar)["segments"] == [{"id": 1, "start_log_index": 1, "end_log_index": 2, "size_bytes": size}]
    with pytest.raises(RuntimeError, match="^Database is closed$"):
        db.primary_replication_status()


def test_not_a_primary(tmp_path):
    db = m.open_database(str(tmp_path / "plain.morvid"))
    assert db.primary_replication_status() is None
    assert db.replica_replication_status() is None
    db.begin()
    db.create_node()
    assert db.commit_with_token() is None
    for call, prefix in ((db.primary_run_retention, "Failed to run retention: "),
                         (db.primary_promote_to_next_epoch, "Failed to promote primary: "),
                         (lambda: db.primary_report_replica_progress("r", 1, 1), "Failed to report replica progress: ")):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == prefix + "Invalid replication state: database is not opened in primary role"
    assert db.wait_for_token("1:1", 0) is False
    db.close()


def test_wait_for_token(tmp_path):
    db = primary(tmp_path / "g.morvid")
    assert db.wait_for_token("1:1", 0) is False  # nothing appended since open
    _, token = commit_node(db)
    _, token = commit_node(db)
    assert token == "1:2"
    assert db.wait_for_token(token, 0) is True
    assert db.wait_for_token("1:1", 10) is True
    assert db.wait_for_token("0:99", 10) is True  # a lower epoch, whatever its index
    assert db.wait_for_token("1:3", 20) is False
    assert db.wait_for_token("2:1", 20) is False
    assert db.wait_for_token("0001:0002", 2**63 - 1) is True  # a huge timeout: the deadline saturates
    cases = [
        ("1:2:3", "invalid token format: 1:2:3"),
        ("5", "invalid replication identifier (log_index missing): 5"),
        (" 1:2", "invalid epoch:  1"),
        ("1:x", "invalid log_index: x"),
        ("1:", "invalid log_index: "),
        ("99999999999999999999:1", "invalid replication identifier (epoch overflow): 99999999999999999999:1"),
    ]
    for text, message in cases:
        with pytest.raises(RuntimeError) as e:
            db.wait_for_token(text, 0)
        assert str(e.value) == "Invalid token: " + message
    with pytest.raises(TypeError):
        db.wait_for_token(5, 0)
    with pytest.raises(OverflowError):
        db.wait_for_token("1:1", 2**63)
    db.close()
    with pytest.raises(RuntimeError, match="^timeout_ms must be non-negative$"):
        db.wait_for_token("1:1", -1)
    with pytest.raises(RuntimeError, match="^Database is closed$"):
        db.wait_for_token("1:1", 0)
    # A reopened primary has appended nothing yet.
    db = primary(tmp_path / "g.morvid")
    assert db.wait_for_token("1:1", 0) is False
    assert commit_node(db)[1] == "1:3"
    db.close()


def test_rotation_retention_and_progress(tmp_path):
    db = primary(tmp_path / "g.morvid", replication_segment_max_bytes=1, replication_retention_min_entries=5)
    sidecar = str(tmp_path / "g.morvid.replication")
    assert db.primary_run_retention() == (0, 0)
    for _ in range(20):
        commit_node(db)
    assert manifest(sidecar)["active_segment_id"] == 21
    db.primary_report_replica_progress("replica-b", 1, 9)
    with pytest.raises(RuntimeError) as e:
        db.primary_report_replica_progress("replica-a", 0, 3)
    assert str(e.value) == ("Failed to report replica progress: Invalid replication state: "
                            "replica progress epoch mismatch: reported 0, primary epoch 1")
    with pytest.raises(RuntimeError, match="^epoch and applied_log_index must be non-negative$"):
        db.primary_report_replica_progress("x", -1, 0)
    with pytest.raises(TypeError):
        db.primary_report_replica_progress(3, 1, 0)
    assert db.primary_run_retention() == (9, 10)  # the replica holds the floor at 10
    assert not os.path.exists(os.path.join(sidecar, "segment-00000000000000000009.rlog"))
    assert os.path.exists(os.path.join(sidecar, "segment-00000000000000000010.rlog"))
    db.primary_report_replica_progress("replica-b", 1, 20)
    assert db.primary_run_retention() == (5, 15)  # now the window of 5 entries
    assert db.primary_replication_status()["replica_lags"] == [
        {"replica_id": "replica-b", "epoch": 1, "applied_log_index": 20}]
    assert [f[1] for f in frames(sidecar)] == list(range(15, 21))
    db.close()


def write_manifest(sidecar, manifest_):
    text = json.dumps(manifest_, separators=(",", ":"))
    with open(os.path.join(sidecar, "manifest.json"), "w") as f:
        f.write('{"version":1,"payload_crc32":%d,"manifest":%s}' % (zlib.crc32(text.encode()), text))


def test_promotion_and_fencing(tmp_path):
    sidecar = str(tmp_path / "shared.replication")
    a = primary(tmp_path / "a.morvid", replication_sidecar_path=sidecar)
    assert commit_node(a)[1] == "1:1"
    assert a.primary_promote_to_next_epoch() == 2
    m2 = manifest(sidecar)
    assert (m2["epoch"], m2["active_segment_id"], m2["head_log_index"]) == (2, 2, 1)
    assert m2["segments"][1] == {"id": 2, "start_log_index": 2, "end_log_index": 1, "size_bytes": 0}
    assert open(os.path.join(sidecar, "replica-progress.json")).read() == '{"version":1,"replicas":{}}'
    assert a.primary_replication_status()["last_token"] == "1:1"  # its own commit, still answered
    assert commit_node(a)[1] == "2:2"

    # A primary elsewhere took over and wrote a newer epoch: once this one
    # has seen it, it is fenced, and its commits fail leaving nothing behind.
    write_manifest(sidecar, {**manifest(sidecar), "epoch": 3})
    with pytest.raises(RuntimeError) as e:
        a.primary_run_retention()
    assert str(e.value) == "Failed to run retention: " + FENCED
    a.begin()
    node = a.create_node("fenced")
    with pytest.raises(RuntimeError) as e:
        a.commit_with_token()
    assert str(e.value) == "Failed to commit: " + FENCED
    assert a.get_node_by_key("fenced") is None
    assert a.primary_promote_to_next_epoch() == 3  # adopts the newer epoch, writes nothing
    assert a.primary_replication_status()["append_failures"] == 1
    a.close()
    assert manifest(sidecar)["epoch"] == 3
    a = m.open_database(str(tmp_path / "a.morvid"))
    assert a.get_node_by_key("fenced") is None and not a.node_exists(node)
    a.close()


def test_second_primary_on_a_sidecar_is_refused(tmp_path):
    """Two databases appending to one log handed out the same indexes and
    wrote over each other's frames: the second is refused while the first is
    open, and nothing of the first's log is lost."""
    sidecar = str(tmp_path / "shared.replication")
    a = primary(tmp_path / "a.morvid", replication_sidecar_path=sidecar)
    a_nodes = [commit_node(a)[0]]
    for spelling in (sidecar, sidecar + "/."):
        with pytest.raises(RuntimeError) as e:
            primary(tmp_path / "b.morvid", replication_sidecar_path=spelling)
        assert str(e.value) == ("Failed to open database: Failed to acquire lock: primary sidecar lock is held by "
                                "another database of this process: " + os.path.join(spelling, "primary.lock"))
    a_nodes.append(commit_node(a)[0])
    a.close()
    # Once the first is closed the second may open, but its database holds
    # none of the log's commits: their indexes stay the first's, and the
    # second goes on in the next epoch after none of them.
    b = primary(tmp_path / "b.morvid", replication_sidecar_path=sidecar)
    assert commit_node(b)[1] == "2:3"
    assert not b.wait_for_token("1:2", 0)
    b.close()
    logged = frames(sidecar)
    assert [f[1] for f in logged] == [1, 2, 3]
    assert [struct.unpack_from("<Q", f[3], 20)[0] for f in logged[:2]] == a_nodes


def test_second_process_is_refused(tmp_path):
    db = primary(tmp_path / "g.morvid")
    code = textwrap.dedent("""
        import sys, _morvid as m
        try:
            m.open_database(sys.argv[1], m.OpenOptions(replication_role="primary"))
        except RuntimeError as e:
            print(e)
    """)
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path / "other.morvid")], capture_output=True,
                         text=True, env={**os.environ}, check=True)
    # Another database file, but the default sidecar differs: that one opens.
    assert out.stdout == ""
    code_same = code.replace('m.OpenOptions(replication_role="primary")',
                             'm.OpenOptions(replication_role="primary", replication_sidecar_path=sys.argv[2])')
    out = subprocess.run([sys.executable, "-c", code_same, str(tmp_path / "other.morvid"),
                          str(tmp_path / "g.morvid.replication")], capture_output=True, text=True, check=True)
    assert out.stdout.startswith("Failed to open database: Failed to acquire lock: primary sidecar lock is held by "
                                 "another process: " + str(tmp_path / "g.morvid.replication" / "primary.lock") + " (")
    db.close()


def test_names_reach_the_log(tmp_path):
    db = primary(tmp_path / "g.morvid")
    sidecar = str(tmp_path / "g.morvid.replication")
    db.begin()
    node = db.create_node()
    label = db.get_or_create_label("Person")
    db.add_node_label(node, label)
    db.commit()
    types = [t for f in frames(sidecar) for t in record_types(f[3])]
    assert 30 in types  # DefineLabel
    assert types.index(30) < types.index(31)  # defined before it is used
    db.close()


WRITER = textwrap.dedent("""
    import sys
    import _morvid as m

    db = m.open_database(sys.argv[1], m.OpenOptions(replication_role="primary", sync_mode=m.SyncMode.full(),
                                                    replication_segment_max_bytes=2048,
                                                    wal_size=256 << 10, checkpoint_threshold=0.3))
    print("ready", flush=True)
    while True:
        db.begin()
        node = db.create_node("n")
        db.set_node_prop(node, 1, m.PropValue.int(node))
        token = db.commit_with_token()
        print(node, token, flush=True)
""")


def test_sigkill_of_a_committing_primary(tmp_path):
    path = str(tmp_path / "g.morvid")
    sidecar = path + ".replication"
    rng = random.Random(20)
    acknowledged = {}
    for _ in range(6):
        proc = subprocess.Popen([sys.executable, "-c", WRITER, path], stdout=subprocess.PIPE, text=True)
        assert proc.stdout.readline().strip() == "ready"
        for _ in range(rng.randrange(5, 60)):
            node, token = proc.stdout.readline().split()
            acknowledged[int(node)] = token
        os.kill(proc.pid, signal.SIGKILL)
        for line in proc.stdout:  # acknowledged before the kill landed
            fields = line.split()
            if not line.endswith("\n") or len(fields) != 2:
                break  # a line the kill cut short acknowledged nothing to us
            acknowledged[int(fields[0])] = fields[1]
        proc.wait()

        db = primary(path, wal_size=256 << 10)
        for node in acknowledged:
            assert db.node_exists(node)
        logged = frames(sidecar)
        indexes = [f[1] for f in logged]
        assert indexes == list(range(indexes[0], indexes[0] + len(indexes)))  # no index twice, no gap
        txids = [f[2] for f in logged]
        assert len(set(txids)) == len(txids)
        tokens = {f"{f[0]}:{f[1]}" for f in logged}
        assert set(acknowledged.values()) <= tokens
        db.close()


NAMER = textwrap.dedent("""
    import sys
    import _morvid as m

    db = m.open_database(sys.argv[1], m.OpenOptions(replication_role="primary", sync_mode=m.SyncMode.full()))
    for kind in ("label", "etype", "propkey"):
        print(kind, getattr(db, "get_or_create_" + kind)(sys.argv[2] + kind), flush=True)
    sys.stdin.readline()  # killed while waiting: no commit, no close after the names
""")


def test_names_logged_by_a_killed_primary(tmp_path):
    """A name's frame reaches the replication log only once the database holds
    the name as durably as a commit: a primary killed after defining names
    keeps them under the ids its log gave replicas, and hands those ids to no
    other name after the reopen."""
    path = str(tmp_path / "g.morvid")
    sidecar = path + ".replication"
    record_kinds = {30: "label", 40: "etype", 50: "propkey"}
    for round_ in ("a", "b"):
        proc = subprocess.Popen([sys.executable, "-c", NAMER, path, round_], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        acknowledged = dict(proc.stdout.readline().split() for _ in record_kinds)
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()

        logged = []
        for frame in frames(sidecar):
            records, at = frame[3], 0
            while at < len(records):
                length, rtype = struct.unpack_from("<IB", records, at)
                if rtype in record_kinds:
                    name_id, name_len = struct.unpack_from("<II", records, at + 20)
                    logged.append((record_kinds[rtype], name_id, records[at + 28:at + 28 + name_len].decode()))
                at += (length + 4 + 7) & ~7
        assert {(kind, int(i), round_ + kind) for kind, i in acknowledged.items()} <= set(logged)

        db = primary(path)
        for kind, name_id, name in logged:
            assert getattr(db, f"get_{kind}_id")(name) == name_id, (kind, name)
        db.close()


def test_randomized_against_a_model(tmp_path):
    """Commits, rollbacks, checkpoints and reopens on a primary: the log holds
    one frame per committed write transaction, in order, and the database
    holds the model's nodes."""
    rng = random.Random(2026)
    path = tmp_path / "g.morvid"
    sidecar = str(tmp_path / "g.morvid.replication")
    db = primary(path, sync=rng.choice(["full", "normal"]))
    nodes, tokens, expected_frames = set(), [], 0
    for _ in range(150):
        op = rng.random()
        if op < 0.6:
            db.begin()
            node = db.create_node()
            if rng.random() < 0.3:
                db.rollback()
            else:
                token = db.commit_with_token()
                nodes.add(node)
                tokens.append(token)
                expected_frames += 1
        elif op < 0.7 and nodes:
            node = rng.choice(sorted(nodes))
            db.begin()
            db.delete_node(node)
            tokens.append(db.commit_with_token())
            nodes.discard(node)
            expected_frames += 1
        elif op < 0.8:
            db.checkpoint()
        elif op < 0.9:
            db.close()
            db = primary(path, sync=rng.choice(["full", "normal", "off"]))
        assert set(db.list_nodes()) == nodes
    db.close()
    epochs_indexes = [tuple(map(int, t.split(":"))) for t in tokens]
    assert epochs_indexes == sorted(epochs_indexes) and len(set(epochs_indexes)) == len(epochs_indexes)
    db = primary(path)
    logged = frames(sidecar)
    assert len(logged) == expected_frames
    assert [f"{f[0]}:{f[1]}" for f in logged] == tokens
    db.close()


def test_commits_the_log_lacks_are_appended_at_open(tmp_path):
    path = tmp_path / "g.morvid"
    sidecar = str(tmp_path / "g.morvid.replication")
    db = primary(path)
    assert [commit_node(db)[1] for _ in range(2)] == ["1:1", "1:2"]
    db.close()
    # Commits that reached the database but not its replication log (as a
    # crash between the two leaves them), and a frame torn at the tail.
    db = m.open_database(str(path))
    missing = [commit_node(db, f"k{i}")[0] for i in range(2)]
    db.close()
    with open(os.path.join(sidecar, "segment-00000000000000000001.rlog"), "ab") as f:
        f.write(b"RLOG\x01\x00")
    db = primary(path)
    logged = frames(sidecar)
    assert [f[1] for f in logged] == [1, 2, 3, 4]
    assert all(record_types(f[3]) == [10] for f in logged)
    assert db.primary_replication_status()["head_log_index"] == 4
    assert commit_node(db)[1] == "1:5"
    db.close()
    db = primary(path)  # nothing appended twice
    assert len(frames(sidecar)) == 5
    assert all(db.node_exists(n) for n in missing)
    db.close()


@pytest.mark.parametrize("sync", ["full", "normal"])
@pytest.mark.parametrize("cut", [234 - 176, 0])  # inside frame 3's payload, or the whole frame
@pytest.mark.parametrize("t3", ["in the log", "lost", "in the snapshot"])
def test_a_torn_tail_frame_leaves_no_hole_and_no_index_named_twice(tmp_path, sync, cut, t3):
    """The active segment cut inside (or before) frame 3, which the manifest
    names, as a power loss or damage leaves it. When the database's log holds
    transaction 3 it takes index 3 again. When the database lost it (the
    file of before that commit), the log goes on in the next epoch after
    index 3: no replica applies it any more, one that did asks for a reseed,
    and its token is never reached. Either way a new replica follows the
    whole log. When a checkpoint carried it into the snapshot, its records
    are gone: index 3 stays unused, its token reached, and a replica that
    needs its frame bootstraps."""
    path, sidecar = tmp_path / "g.morvid", str(tmp_path / "g.morvid.replication")
    db = primary(path, sync)
    assert [commit_node(db, f"t{i}")[1] for i in (1, 2)] == ["1:1", "1:2"]
    db.close()
    before_t3 = path.read_bytes()
    db = primary(path, sync)
    assert commit_node(db, "t3")[1] == "1:3"
    if t3 == "in the snapshot":
        db.checkpoint()
    past = m.open_database(str(tmp_path / "past.morvid"), m.OpenOptions(
        replication_role="replica", replication_source_db_path=str(path)))
    assert past.replica_catch_up_once(10) == 3
    past.close()
    db.close()
    assert manifest(sidecar)["head_log_index"] == 3
    segment = os.path.join(sidecar, "segment-00000000000000000001.rlog")
    assert os.path.getsize(segment) == 3 * 88
    with open(segment, "r+b") as f:
        f.truncate(176 + cut)
    if t3 == "lost":
        path.write_bytes(before_t3)

    db = primary(path, sync)
    keys = ["t1", "t2"] if t3 == "lost" else ["t1", "t2", "t3"]
    assert sorted(db.get_node_key(n) for n in db.list_nodes()) == keys
    t4 = commit_node(db, "t4")[1]
    logged = {"in the log": [(1, 3), (1, 4)], "lost": [(2, 4)], "in the snapshot": [(1, 4)]}[t3]
    assert [(e, i) for e, i, _, _ in frames(sidecar)] == [(1, 1), (1, 2)] + logged
    assert t4 == ("2:4" if t3 == "lost" else "1:4")
    assert db.wait_for_token("1:3", 0) == (t3 != "lost")
    fresh = m.open_database(str(tmp_path / "fresh.morvid"), m.OpenOptions(
        replication_role="replica", replication_source_db_path=str(path)))
    if t3 == "in the snapshot":
        assert fresh.replica_catch_up_once(100) == 2  # up to the hole
        with pytest.raises(RuntimeError, match=r"after 1:2 \(missing log range 3\.\.3\)"):
            fresh.replica_catch_up_once(100)
        fresh.replica_bootstrap_from_snapshot()
    else:
        assert fresh.replica_catch_up_once(100) == len(keys) + 1
    status = fresh.replica_replication_status()
    assert (status["last_error"], status["needs_reseed"]) == (None, False)
    assert sorted(fresh.get_node_key(n) for n in fresh.list_nodes()) == keys + ["t4"]
    assert fresh.wait_for_token(t4, 0) and fresh.wait_for_token("1:3", 0) == (t3 != "lost")
    past = m.open_database(str(tmp_path / "past.morvid"), m.OpenOptions(
        replication_role="replica", replication_source_db_path=str(path)))
    if t3 == "lost":
        assert past.replica_replication_status()["needs_reseed"]
        past.replica_reseed_from_snapshot()
        assert past.replica_catch_up_once(100) == 0
    else:
        assert past.replica_catch_up_once(100) == 1
    assert sorted(past.get_node_key(n) for n in past.list_nodes()) == keys + ["t4"]
    db.close()
    assert manifest(sidecar)["head_log_index"] == 4


@pytest.mark.parametrize("close_with_checkpoint", [False, True])
def test_an_append_failing_by_io_leaves_the_commit_committed(tmp_path, close_with_checkpoint):
    path = tmp_path / "g.morvid"
    sidecar = str(tmp_path / "g.morvid.replication")
    # Every append closes its segment, and so rewrites the manifest. Not at
    # sync full, which reads the manifest again before every append and would
    # fail there, before the frame.
    db = primary(path, sync="normal", replication_segment_max_bytes=1)
    assert commit_node(db, "kept")[1] == "1:1"
    # The manifest cannot be rewritten (no file replaces a folder): the append
    # fails after the frame was written, and after the commit reached the
    # database's log.
    manifest_path = os.path.join(sidecar, "manifest.json")
    os.rename(manifest_path, manifest_path + ".saved")
    os.mkdir(manifest_path)
    db.begin()
    lost = db.create_node("lost")
    with pytest.raises(RuntimeError, match="^Failed to commit: IO error: "):
        db.commit_with_token()
    # The commit may be durable already: it stays, and reads see it.
    assert db.get_node_by_key("lost") == lost and db.node_exists(lost)
    assert len(frames(sidecar)) == 1  # the frame was taken back
    with pytest.raises(RuntimeError):  # refused until reopened
        commit_node(db)
    # Nothing folds the commit away before the reopen appends it.
    before = path.read_bytes()
    with pytest.raises(RuntimeError, match="refused"):
        db.checkpoint()
    assert path.read_bytes() == before and db.node_exists(lost)
    status = db.primary_replication_status()
    assert (status["head_log_index"], status["append_failures"]) == (1, 1)
    if close_with_checkpoint:
        with pytest.raises(RuntimeError, match="refused"):
            db.close_with_checkpoint_if_wal_over(0.0)
    else:
        db.close()
    os.rmdir(manifest_path)
    os.rename(manifest_path + ".saved", manifest_path)
    db = primary(path)
    assert db.get_node_by_key("lost") == lost and db.get_node_by_key("kept") is not None
    # The open appended the missing commit under the next index, given once.
    logged = frames(sidecar)
    assert [f[1] for f in logged] == [1, 2] and record_types(logged[1][3]) == [10]
    assert logged[1][2] > logged[0][2]
    assert commit_node(db)[1] == "1:3"
    assert [f[1] for f in frames(sidecar)] == [1, 2, 3]
    db.close()


def test_metrics_render_a_primary(tmp_path):
    db = primary(tmp_path / "g.morvid")
    commit_node(db)
    db.primary_report_replica_progress("r1", 1, 0)
    text = m.collect_replication_metrics_prometheus(db)
    assert 'morvid_replication_enabled{role="primary"} 1\n' in text
    assert "morvid_replication_primary_append_attempts_total 1\n" in text
    assert "morvid_replication_primary_head_log_index 1\n" in text
    assert m.collect_metrics(db).replication.primary.last_token == "1:1"
    db.close()


def created_node(frame):
    """The node of a frame whose records are one CreateNode."""
    assert record_types(frame[3]) == [10]
    return struct.unpack_from("<Q", frame[3], 20)[0]


CHECKPOINTER = textwrap.dedent("""
    import sys
    import _morvid as m

    sync, checkpoint = sys.argv[2], sys.argv[3]
    settings = {"wal_size": 64 << 10, "checkpoint_threshold": 0.2} if checkpoint == "automatic" else {}
    db = m.open_database(sys.argv[1], m.OpenOptions(replication_role="primary", sync_mode=getattr(m.SyncMode, sync)(),
                                                    **settings))
    for i in range(int(sys.argv[4])):
        db.begin()
        node = db.create_node("k" * 1000)  # large records: the log fills in a few commits
        print(node, db.commit_with_token(), flush=True)
        if checkpoint == "explicit" and i % 7 == 6:
            db.checkpoint()
    if checkpoint == "explicit":
        db.checkpoint()
    print("done", flush=True)
    sys.stdin.readline()  # killed while waiting: no close
""")


@pytest.mark.parametrize("sync", ["normal", "off"])
@pytest.mark.parametrize("checkpoint", ["explicit", "automatic"])
def test_checkpoint_keeps_the_frames_of_its_commits(tmp_path, sync, checkpoint):
    """A checkpoint empties the database's log, the other copy of commits
    whose frames may still wait in memory: a primary killed after it keeps
    every commit the database kept under the token it was given, and gives
    no index to another commit after the reopen."""
    path = str(tmp_path / "g.morvid")
    sidecar = path + ".replication"
    acknowledged = {}  # token -> node
    for round_ in range(2):
        proc = subprocess.Popen([sys.executable, "-c", CHECKPOINTER, path, sync, checkpoint, "40"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        for line in proc.stdout:
            if line == "done\n":
                break
            node, token = line.split()
            acknowledged[token] = int(node)
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()

        db = primary(path, sync=sync, **({"wal_size": 64 << 10} if checkpoint == "automatic" else {}))
        logged = {f"{f[0]}:{f[1]}": created_node(f) for f in frames(sidecar)}
        indexes = [f[1] for f in frames(sidecar)]
        assert indexes == list(range(1, len(indexes) + 1))
        kept = {t: n for t, n in acknowledged.items() if db.node_exists(n)}
        if sync == "off" and kept != acknowledged:  # the lost commits' indexes go to a new epoch
            assert db.primary_replication_status()["epoch"] >= 2
        if checkpoint == "explicit" or sync == "normal":  # nothing of the database is lost
            assert kept == acknowledged
        assert len(kept) > round_ * 40 and kept
        for token, node in kept.items():
            assert logged.get(token) == node, token
        node, token = commit_node(db)
        assert token not in acknowledged  # also not the token of a commit the crash lost
        acknowledged[token] = node
        db.close()


@pytest.mark.parametrize("sync, in_file_at_once", [("full", True), ("normal", True), ("off", False)])
def test_frame_reaches_the_segment_before_the_commit_returns(tmp_path, sync, in_file_at_once):
    """At sync normal, as at full, an acknowledged commit's frame is in the
    segment file (written, not necessarily flushed), so that replicas of an
    idle primary see every commit; sync off may keep buffering."""
    db = primary(tmp_path / "g.morvid", sync)
    sidecar = str(tmp_path / "g.morvid.replication")
    nodes = [commit_node(db)[0] for _ in range(3)]
    assert [created_node(f) for f in frames(sidecar)] == (nodes if in_file_at_once else [])
    db.close()
    assert [created_node(f) for f in frames(sidecar)] == nodes


@pytest.mark.parametrize("sync", ["full", "normal", "off"])
def test_clean_close_leaves_the_manifest_naming_every_frame(tmp_path, sync):
    path = tmp_path / "g.morvid"
    sidecar = str(tmp_path / "g.morvid.replication")
    db = primary(path, sync)
    for _ in range(5):
        commit_node(db)
    db.close()
    size = os.path.getsize(os.path.join(sidecar, "segment-00000000000000000001.rlog"))
    man = manifest(sidecar)
    assert man["head_log_index"] == 5
    assert man["segments"] == [{"id": 1, "start_log_index": 1, "end_log_index": 5, "size_bytes": size}]
    # The same when a checkpoint at close emptied the log first.
    db = primary(path, sync)
    commit_node(db)
    db.close_with_checkpoint_if_wal_over(0.0)
    assert manifest(sidecar)["head_log_index"] == 6 == len(frames(sidecar))


def sidecar_state(sidecar):
    if not os.path.exists(sidecar):
        return None
    out = {}
    for name in sorted(os.listdir(sidecar)):
        full = os.path.join(sidecar, name)
        st = os.stat(full)
        out[name] = (open(full, "rb").read(), st.st_mtime_ns)
    return out


@pytest.mark.parametrize("setup", ["no sidecar", "lagging log", "writer open"])
def test_read_only_open_of_a_primary_writes_nothing(tmp_path, setup):
    path = tmp_path / "g.morvid"
    sidecar = str(tmp_path / "g.morvid.replication")
    writer = None
    if setup == "no sidecar":
        m.open_database(str(path)).close()
        expected_head = 0
    elif setup == "lagging log":
        # Commits the log lacks (the writer appends them at its next open), a
        # torn frame at the tail and a manifest behind the segment.
        db = primary(path, "off")
        commit_node(db)
        db.close()
        db = m.open_database(str(path))
        commit_node(db)
        db.close()
        manifest_ = manifest(sidecar)
        write_manifest(sidecar, {**manifest_, "head_log_index": 0,
                                 "segments": [{**manifest_["segments"][0], "end_log_index": 0, "size_bytes": 0}]})
        with open(os.path.join(sidecar, "segment-00000000000000000001.rlog"), "ab") as f:
            f.write(b"RLOG\x01")
        expected_head = 1
    else:
        writer = primary(path, "normal")
        commit_node(writer)
        expected_head = 1
    before = sidecar_state(sidecar)
    options = m.OpenOptions(replication_role="primary", read_only=True)
    db = m.open_database(str(path), options)
    status = db.primary_replication_status()
    assert (status["head_log_index"], status["last_token"]) == (expected_head, None)
    for call in (db.primary_run_retention, db.primary_promote_to_next_epoch,
                 lambda: db.primary_report_replica_progress("r", 1, 0)):
        with pytest.raises(RuntimeError, match="Database is read-only$"):
            call()
    db.close()
    assert sidecar_state(sidecar) == before
    if writer:
        assert commit_node(writer)[1] == "1:2"
        writer.close()


UNCLOSED = r"""
import os, sys
import _morvid as m
db = m.open_database(sys.argv[1], m.OpenOptions(replication_role="primary", auto_checkpoint=False,
                                                 sync_mode=getattr(m.SyncMode, sys.argv[2])()))
for i in range(10):
    db.begin()
    db.create_node(f"n{i}")
    print(db.commit_with_token(), flush=True)
os._exit(0)  # no close: the database's log still holds the ten commits
"""


def frame_offsets(segment):
    data = open(segment, "rb").read()
    at, out = 0, []
    while at + 32 <= len(data) and data[at:at + 4] == b"RLOG":
        out.append(at)
        at += 32 + struct.unpack_from("<I", data, at + 24)[0]
    return out, at


@pytest.mark.parametrize("sync", ["full", "normal"])
@pytest.mark.parametrize("frame,byte", [(-2, 17), (-2, 0), (-2, 40), (-1, 9), (-1, 24), (-1, 28), (-1, 33),
                                        (-1, 1), (-1, 2), (-1, 3), (-1, 4), (-1, 8)])
def test_a_zero_filled_tail_is_cut_and_its_commits_appended_again(tmp_path, sync, frame, byte):
    """A power loss can leave a segment's last pages as zeros, from any byte
    of a frame on. What is left of the frame is no frame, whatever passes
    (a header of length 0 and CRC 0 matches an empty payload; part of the
    magic; an epoch or index cut to its low byte): the open cuts it and the
    database's log gives its commits back under the indexes their tokens
    name, so no token names two commits and a new replica follows the log."""
    path, sidecar = tmp_path / "g.morvid", str(tmp_path / "g.morvid.replication")
    out = subprocess.run([sys.executable, "-c", UNCLOSED, str(path), sync], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    tokens = out.stdout.split()
    segment = os.path.join(sidecar, "segment-00000000000000000001.rlog")
    starts, end = frame_offsets(segment)
    with open(segment, "r+b") as f:
        f.seek(starts[frame] + byte)
        f.write(bytes(end - starts[frame] - byte))

    db = primary(path, sync)
    keys = sorted(f"n{i}" for i in range(10))
    assert sorted(db.get_node_key(n) for n in db.list_nodes()) == keys
    _, after = commit_node(db, "after")
    assert after == f"1:{int(tokens[-1].split(':')[1]) + 1}"
    assert all(db.wait_for_token(t, 0) for t in tokens)
    logged = frames(sidecar)
    assert [(e, i) for e, i, _, _ in logged] == [(1, i) for i in range(1, len(logged) + 1)]
    fresh = m.open_database(str(tmp_path / "fresh.morvid"), m.OpenOptions(
        replication_role="replica", replication_source_db_path=str(path)))
    while fresh.replica_catch_up_once(100):
        pass
    status = fresh.replica_replication_status()
    assert (status["last_error"], status["needs_reseed"]) == (None, False)
    assert sorted(fresh.get_node_key(n) for n in fresh.list_nodes()) == sorted(keys + ["after"])
    assert all(fresh.wait_for_token(t, 0) for t in tokens + [after])
    fresh.close()
    db.close()


@pytest.mark.parametrize("retention", [False, True])
def test_an_older_backup_restored_under_a_primary_leaves_its_dropped_commits_behind(tmp_path, retention):
    """A backup restored over a primary's file is behind the primary's log:
    the open notices it as it notices a database that a crash set back, and
    goes on in the next epoch after the last frame the backup holds. The
    dropped commits' tokens are never reached, a replica that applied them
    asks for a reseed, and every replica, old or new, ends with the
    primary's graph."""
    path, sidecar = tmp_path / "g.morvid", str(tmp_path / "g.morvid.replication")
    settings = {"replication_segment_max_bytes": 150, "replication_retention_min_entries": 2} if retention else {}
    db = primary(path, "normal", **settings)
    kept = [commit_node(db, f"kept{i}")[1] for i in range(5)]
    backup = m.create_backup(db, str(tmp_path / "b.morvid"))
    dropped = [commit_node(db, f"dropped{i}")[1] for i in range(5)]
    old = m.open_database(str(tmp_path / "old.morvid"), m.OpenOptions(
        replication_role="replica", replication_source_db_path=str(path)))
    while old.replica_catch_up_once(100):
        pass
    old.close()
    if retention:
        db.primary_run_retention()
    db.close()
    m.restore_backup(backup.path, str(path), m.RestoreOptions(overwrite=True))

    db = primary(path, "normal", **settings)
    assert sorted(db.get_node_key(n) for n in db.list_nodes()) == [f"kept{i}" for i in range(5)]
    new = [commit_node(db, f"new{i}")[1] for i in range(3)]
    # The restore recorded the epoch it begins (2) in the file; the open goes above it.
    assert all(t.startswith("3:") for t in new), new
    assert [t for t in dropped if db.wait_for_token(t, 0)] == []
    keys = sorted(db.get_node_key(n) for n in db.list_nodes())
    for name in ("old", "fresh"):
        r = m.open_database(str(tmp_path / f"{name}.morvid"), m.OpenOptions(
            replication_role="replica", replication_source_db_path=str(path)))
        for _ in range(10):
            try:
                if r.replica_catch_up_once(100) == 0:
                    break
            except RuntimeError as e:
                assert "needs reseed" in str(e), str(e)
            if r.replica_replication_status()["needs_reseed"]:
                r.replica_reseed_from_snapshot()
        status = r.replica_replication_status()
        assert (status["last_error"], status["needs_reseed"]) == (None, False), (name, status)
        assert sorted(r.get_node_key(n) for n in r.list_nodes()) == keys, name
        assert [t for t in dropped if r.wait_for_token(t, 0)] == [], name
        assert all(r.wait_for_token(t, 0) for t in new), name
        r.close()
    db.close()


PRUNES_THEN_DIES = r"""
import os, signal, sys
import _morvid as m
db = m.open_database(sys.argv[1], m.OpenOptions(
    replication_role="primary", sync_mode=m.SyncMode.off(), replication_segment_max_bytes=2048,
    replication_retention_min_entries=4))
for i in range(60):
    db.begin()
    db.create_node(f"n{i}")
    print(db.commit_with_token(), flush=True)
    if i == 19:
        db.checkpoint()  # the last commits that reach the database file
        print("checkpoint", flush=True)
# Rotations wrote the frames of the later commits to closed segments, which
# retention prunes; their commits stay in memory and die with the process.
db.primary_run_retention()
os.kill(os.getpid(), signal.SIGKILL)
"""


def test_retention_keeps_the_frame_a_sync_off_primarys_next_epoch_follows(tmp_path):
    """The commits after a sync-off primary's last checkpoint die with its
    process while their frames are in the segment files. Retention had
    pruned the segment of the last commit the database kept: had it pruned
    that frame, the next epoch would follow the first frame left, past lost
    commits, and their tokens would be reached."""
    path = tmp_path / "g.morvid"
    out = subprocess.run([sys.executable, "-c", PRUNES_THEN_DIES, str(path)], capture_output=True, text=True,
                         timeout=60).stdout.split()
    kept, lost = out[:out.index("checkpoint")], out[out.index("checkpoint") + 1:]
    db = primary(path, "off", replication_segment_max_bytes=2048, replication_retention_min_entries=4)
    assert len(db.list_nodes()) == len(kept)
    later = commit_node(db)[1]
    assert later.startswith("2:")
    db.checkpoint()  # writes its frame
    r = m.open_database(str(tmp_path / "r.morvid"), m.OpenOptions(
        replication_role="replica", replication_source_db_path=str(path)))
    r.replica_bootstrap_from_snapshot()
    while r.replica_catch_up_once(100):
        pass
    for waiter in (db, r):
        assert [t for t in lost if waiter.wait_for_token(t, 0)] == []
        assert all(waiter.wait_for_token(t, 0) for t in kept + [later])
    r.close()
    db.close()


CARRIED_THEN_DIES = r"""
import os, signal, sys, threading
import _morvid as m
db = m.open_database(sys.argv[1], m.OpenOptions(
    replication_role="primary", sync_mode=m.SyncMode.off(), mvcc=True, wal_size=96 << 10,
    checkpoint_threshold=0.3, replication_segment_max_bytes=400))
opened, go, done = threading.Event(), threading.Event(), threading.Event()
carried = []
def carry():
    db.begin()
    db.create_node("carried")
    opened.set()
    go.wait()
    carried.append(db.commit_with_token())
    done.set()
threading.Thread(target=carry).start()
opened.wait()
before = db.stats().wal_bytes
for i in range(2000):
    db.begin()
    db.create_node(f"n{i}")
    print("kept", db.commit_with_token(), flush=True)
    after = db.stats().wal_bytes
    if after < before:  # the automatic checkpoint carried the open transaction over
        break
    before = after
go.set()
done.wait()
print("lost", carried[0], flush=True)
for i in range(6):  # their rotations write the frames out; the commits stay in memory
    db.begin()
    db.create_node(f"after{i}")
    print("lost", db.commit_with_token(), flush=True)
os.kill(os.getpid(), signal.SIGKILL)
"""


def test_a_transaction_carried_over_a_checkpoint_and_lost_is_never_reached(tmp_path):
    """At sync off a transaction open across an automatic checkpoint commits
    after it, and a kill loses it with the commits after it while their
    frames are in the segment files. The checkpoint's snapshot does not hold
    it although it began before: the next epoch follows the last commit the
    snapshot holds, the lost tokens are never reached, a replica that
    applied them asks for a reseed and a new one ends equal to the primary."""
    path = tmp_path / "g.morvid"
    out = subprocess.run([sys.executable, "-c", CARRIED_THEN_DIES, str(path)], capture_output=True, text=True,
                         timeout=60)
    tokens = {"kept": [], "lost": []}
    for line in out.stdout.splitlines():
        kind, token = line.split()
        tokens[kind].append(token)
    assert len(tokens["lost"]) == 7, out.stderr
    before = m.open_database(str(tmp_path / "before.morvid"), m.OpenOptions(
        replication_role="replica", replication_source_db_path=str(path)))
    while before.replica_catch_up_once(1000):
        pass
    assert before.wait_for_token(tokens["lost"][0], 0)
    before.close()

    db = primary(path, "off", mvcc=True, wal_size=96 << 10, checkpoint_threshold=0.3,
                 replication_segment_max_bytes=400)
    keys = sorted(db.get_node_key(n) for n in db.list_nodes())
    assert "carried" not in keys
    later = commit_node(db, "later")[1]
    assert later.startswith("2:")
    db.checkpoint()  # writes its frame
    keys.append("later")
    assert [t for t in tokens["lost"] if db.wait_for_token(t, 0)] == []
    assert db.wait_for_token(later, 0)
    r = m.open_database(str(tmp_path / "before.morvid"), m.OpenOptions(
        replication_role="replica", replication_source_db_path=str(path)))
    with pytest.raises(RuntimeError, match="needs reseed"):
        r.replica_catch_up_once(1000)
    assert r.replica_replication_status()["needs_reseed"]
    r.close()
    fresh = m.open_database(str(tmp_path / "fresh.morvid"), m.OpenOptions(
        replication_role="replica", replication_source_db_path=str(path)))
    while fresh.replica_catch_up_once(1000):
        pass
    status = fresh.replica_replication_status()
    assert (status["last_error"], status["needs_reseed"]) == (None, False)
    assert sorted(fresh.get_node_key(n) for n in fresh.list_nodes()) == sorted(keys)
    assert [t for t in tokens["lost"] if fresh.wait_for_token(t, 0)] == []
    assert fresh.wait_for_token(later, 0)
    fresh.close()
    db.close()


@pytest.mark.parametrize("mvcc", [False, True], ids=["plain", "mvcc"])
def test_a_hot_backup_restored_under_a_primary_drops_what_was_open_when_it_was_taken(tmp_path, mvcc):
    """A backup taken without a checkpoint while a transaction was open (its
    txid drawn, so below the copy's next txid) holds none of that
    transaction's commit, the log's last frame. Restored under the primary,
    the commit is dropped: the open goes on in the next epoch, its token is
    never reached, the replica that applied it asks for a reseed, and no
    commit of the backup is framed again."""
    path, sidecar = tmp_path / "g.morvid", str(tmp_path / "g.morvid.replication")
    db = primary(path, "normal", mvcc=mvcc)
    kept = [commit_node(db, f"kept{i}")[1] for i in range(3)]
    db.begin()
    db.create_node("open")
    kept.append(f"1:{len(kept) + 1}")  # the label's definition, framed at once
    db.get_or_create_label("L")
    backup = m.create_backup(db, str(tmp_path / "b.morvid"), m.BackupOptions(checkpoint=False))
    dropped = db.commit_with_token()
    assert dropped == "1:5"
    old = m.open_database(str(tmp_path / "old.morvid"), m.OpenOptions(
        replication_role="replica", replication_source_db_path=str(path)))
    while old.replica_catch_up_once(100):
        pass
    old.close()
    db.close()
    m.restore_backup(backup.path, str(path), m.RestoreOptions(overwrite=True))

    db = primary(path, "normal", mvcc=mvcc)
    assert sorted(db.get_node_key(n) for n in db.list_nodes()) == [f"kept{i}" for i in range(3)]
    # Above the epoch the restore recorded (2).
    assert commit_node(db, "new")[1] == "3:6"
    assert [(e, i) for e, i, _, _ in frames(sidecar)] == [(1, i) for i in range(1, 6)] + [(3, 6)]
    assert manifest(sidecar)["epoch_starts"] == [
        {"epoch": 3, "first_log_index": 6, "follows_epoch": 1, "follows_log_index": 4}]
    assert not db.wait_for_token(dropped, 0)
    assert all(db.wait_for_token(t, 0) for t in kept)
    r = m.open_database(str(tmp_path / "old.morvid"), m.OpenOptions(
        replication_role="replica", replication_source_db_path=str(path)))
    with pytest.raises(RuntimeError, match="needs reseed"):
        r.replica_catch_up_once(100)
    r.replica_reseed_from_snapshot()
    while r.replica_catch_up_once(100):
        pass
    assert sorted(r.get_node_key(n) for n in r.list_nodes()) == sorted(db.get_node_key(n) for n in db.list_nodes())
    assert not r.wait_for_token(dropped, 0)
    r.close()
    db.close()


def damage_zeros_from_byte_20(data, starts, which):
    at = starts[which] + 20
    end = starts[which + 1] if which + 1 < len(starts) else len(data)
    return data[:at] + bytes(end - at) + data[end:]


def damage_payload_byte(data, starts, which):
    at = starts[which] + 40
    return data[:at] + bytes([data[at] ^ 0xFF]) + data[at + 1:]


@pytest.mark.parametrize("sync,segment,damage", [
    (sync, segment, damage)
    for sync in ("full", "off") for segment in ("last closed", "first", "active")
    for damage in (damage_zeros_from_byte_20, damage_payload_byte)
    if sync == "full" or damage is damage_zeros_from_byte_20  # sync off frames carry no CRC
])
def test_a_damaged_segment_is_refused_naming_it(tmp_path, sync, segment, damage):
    """Damage inside a segment that whole frames follow (a closed segment's
    frames always do: it ends with its last frame) is no torn tail. Were the
    frame before it taken for the log's last, the open would frame its
    commits again under new indexes. The open refuses, naming the segment
    file as the replication log's, the frame, the byte and what to do, and
    leaves the files as they were."""
    path, sidecar = tmp_path / "g.morvid", str(tmp_path / "g.morvid.replication")
    db = primary(path, sync, replication_segment_max_bytes=400)
    for i in range(1, 40):
        commit_node(db, f"n{i}")
        in_active = i - manifest(sidecar)["segments"][-1]["start_log_index"] + 1
        if i >= 12 and in_active == (3 if segment == "active" else 0):
            break  # three frames in the active segment, or none: it was just rotated to
    db.close()
    segments = sorted(n for n in os.listdir(sidecar) if n.endswith(".rlog"))
    active_id = manifest(sidecar)["active_segment_id"]
    name = {"first": segments[0], "last closed": "segment-%020d.rlog" % (active_id - 1),
            "active": "segment-%020d.rlog" % active_id}[segment]
    target = os.path.join(sidecar, name)
    starts, end = frame_offsets(target)
    assert len(starts) >= 3 and end == os.path.getsize(target)
    data = open(target, "rb").read()
    damaged = damage(data, starts, len(starts) - 2)
    open(target, "wb").write(damaged)
    before = {n: open(os.path.join(sidecar, n), "rb").read() for n in os.listdir(sidecar)}

    with pytest.raises(RuntimeError) as e:
        primary(path, sync, replication_segment_max_bytes=400)
    message = str(e.value)
    assert message.startswith(f"Failed to open database: Invalid replication state: replication log segment {target} "
                              f"is damaged at its frame {len(starts) - 1} "), message
    assert f", byte {starts[-2]}: " in message, message
    assert message.endswith("The database file is not affected: put back a copy of that segment file, or move the "
                            "sidecar directory aside and replace every replica by a new one bootstrapped from this "
                            "database"), message
    assert {n: open(os.path.join(sidecar, n), "rb").read() for n in os.listdir(sidecar)} == before
    # Put back, the log opens and goes on where it was.
    open(target, "wb").write(data)
    db = primary(path, sync, replication_segment_max_bytes=400)
    logged = frames(sidecar)
    _, token = commit_node(db, "after")
    assert token == f"1:{len(logged) + 1}"
    db.close()


NEW_LOG_THEN_DIES = r"""
import os, signal, sys
import _morvid as m
db = m.open_database(sys.argv[1], m.OpenOptions(
    replication_role="primary", sync_mode=m.SyncMode.off(), replication_segment_max_bytes=200))
for i in range(8):  # rotations write most frames out; the commits stay in memory
    db.begin()
    db.create_node(f"lost{i}")
    print(db.commit_with_token(), flush=True)
os.kill(os.getpid(), signal.SIGKILL)
"""


def test_a_replaced_sidecar_is_not_read_by_the_position_of_the_old_one(tmp_path):
    """A primary's checkpoint records how far along its log the snapshot
    reaches. With the sidecar moved aside, the new log goes on after it in
    an epoch of its own: the old position must not count the new log's
    frames as held, or a sync-off kill that loses their commits leaves their
    tokens reached."""
    path, sidecar = tmp_path / "g.morvid", str(tmp_path / "g.morvid.replication")
    db = primary(path, "off")
    kept = [commit_node(db, f"kept{i}")[1] for i in range(3)]
    db.checkpoint()
    db.close()
    os.rename(sidecar, sidecar + ".aside")
    lost = subprocess.run([sys.executable, "-c", NEW_LOG_THEN_DIES, str(path)], capture_output=True, text=True,
                          timeout=60).stdout.split()
    assert lost[0] == "2:4" and len(lost) == 8 and len(frames(sidecar)) > len(kept)

    db = primary(path, "off", replication_segment_max_bytes=200)
    assert sorted(db.get_node_key(n) for n in db.list_nodes()) == [f"kept{i}" for i in range(3)]
    assert commit_node(db, "later")[1].startswith("3:")
    assert [t for t in lost if db.wait_for_token(t, 0)] == []
    db.close()


@pytest.mark.parametrize("sync", ["full", "normal", "off"])
@pytest.mark.parametrize("logged_after", [0, 4], ids=["checkpointed", "commits in the log"])
def test_a_sidecar_moved_aside_gives_no_token_twice(tmp_path, sync, logged_after):
    """Moved aside (as told for a damaged segment), the sidecar takes the
    tokens it handed out with it; page 0 still records how far along that
    log the snapshot reaches. The new log goes on after that position in an
    epoch of its own, the database's logged commits framed first: no token
    names two commits, a replica at the position goes on, and one below or
    past it asks for a reseed instead of taking the new frames for the old."""
    path, sidecar = tmp_path / "g.morvid", str(tmp_path / "g.morvid.replication")
    db = primary(path, sync)
    given = {}
    for i in range(50):
        node, token = commit_node(db, f"n{i}")
        given[token] = f"n{i}"
    db.checkpoint()  # page 0 records 1:50 (and sync off writes the frames)
    behind = m.open_database(str(tmp_path / "behind.morvid"), m.OpenOptions(
        replication_role="replica", replication_source_db_path=str(path)))
    behind.replica_catch_up_once(20)
    behind.close()
    at = m.open_database(str(tmp_path / "at.morvid"), m.OpenOptions(
        replication_role="replica", replication_source_db_path=str(path)))
    while at.replica_catch_up_once(1000):
        pass
    at.close()
    for i in range(logged_after):
        node, token = commit_node(db, f"logged{i}")
        given[token] = f"logged{i}"
    db.close()
    past = m.open_database(str(tmp_path / "past.morvid"), m.OpenOptions(
        replication_role="replica", replication_source_db_path=str(path)))
    while past.replica_catch_up_once(1000):
        pass
    assert past.replica_replication_status()["applied_log_index"] == 50 + logged_after
    past.close()
    os.rename(sidecar, sidecar + ".aside")

    db = primary(path, sync)
    for i in range(9):
        node, token = commit_node(db, f"new{i}")
        assert token not in given, token
        given[token] = f"new{i}"
    keys = sorted(db.get_node_key(n) for n in db.list_nodes())
    assert keys == sorted(given.values())
    db.close()
    assert [(e, i) for e, i, _, _ in frames(sidecar)] == [(2, i) for i in range(51, 51 + logged_after + 9)]
    assert manifest(sidecar)["epoch_starts"] == [
        {"epoch": 2, "first_log_index": 51, "follows_epoch": 1, "follows_log_index": 50}]
    db = primary(path, sync)  # the new log reopens as it was
    assert commit_node(db, "last")[1] == f"2:{60 + logged_after}"
    given["2:%d" % (60 + logged_after)] = "last"
    keys = sorted(given.values())
    db.close()

    for name, follows in (("at", True), ("behind", False), ("past", logged_after == 0)):
        r = m.open_database(str(tmp_path / f"{name}.morvid"), m.OpenOptions(
            replication_role="replica", replication_source_db_path=str(path)))
        if follows:
            while r.replica_catch_up_once(1000):
                pass
            assert sorted(r.get_node_key(n) for n in r.list_nodes()) == keys
        else:
            with pytest.raises(RuntimeError, match="needs reseed"):
                r.replica_catch_up_once(1000)
            assert r.replica_replication_status()["needs_reseed"]
            r.replica_reseed_from_snapshot()
            while r.replica_catch_up_once(1000):
                pass
            assert sorted(r.get_node_key(n) for n in r.list_nodes()) == keys
        r.close()


WHAT_TO_DO = (". The database file is not affected: put back a copy of that segment file, or move the sidecar "
              "directory aside and replace every replica by a new one bootstrapped from this database")


def sidecar_files(sidecar):
    """What stands at every name of the sidecar: a link's target, a file's bytes."""
    out = {}
    for n in sorted(os.listdir(sidecar)):
        full = os.path.join(sidecar, n)
        mode = os.lstat(full).st_mode
        if stat.S_ISLNK(mode):
            out[n] = ("link", os.readlink(full))
        elif stat.S_ISREG(mode):
            out[n] = open(full, "rb").read()
        else:
            out[n] = ("kind", stat.S_IFMT(mode))
    return out


def log_files(sidecar):
    """The log's files: what a replica writes (its progress) left out."""
    return {n: v for n, v in sidecar_files(sidecar).items() if not n.startswith("replica-progress")}


def replica_of(path, name):
    return m.open_database(str(path.parent / name), m.OpenOptions(
        replication_role="replica", replication_source_db_path=str(path)))


@pytest.mark.parametrize("gone", ["removed", "dangling link"])
def test_a_log_whose_manifest_is_gone_is_refused_naming_it(tmp_path, gone):
    """The segments hold frames, not the epochs, starts and floor the manifest
    kept: an open that began a new manifest beside them framed commits
    twice. The open refuses, naming the missing file and what to do, and a
    replica's catch-up names it too; put back, everything goes on."""
    path, sidecar = tmp_path / "g.morvid", str(tmp_path / "g.morvid.replication")
    db = primary(path, replication_segment_max_bytes=3000)
    keys = [f"n{i}" for i in range(60)]
    for k in keys:
        commit_node(db, k)
    db.close()
    r = replica_of(path, "r.morvid")
    assert r.replica_catch_up_once(20) == 20
    r.close()
    target = os.path.join(sidecar, "manifest.json")
    kept = open(target, "rb").read()
    os.remove(target)
    if gone == "dangling link":
        os.symlink(str(tmp_path / "nowhere.json"), target)
    before = sidecar_files(sidecar)

    with pytest.raises(RuntimeError) as e:
        primary(path, replication_segment_max_bytes=3000)
    if gone == "removed":
        assert str(e.value) == (
            f"Failed to open database: Invalid replication state: replication manifest {target} is missing, but the "
            f"sidecar holds log segment segment-00000000000000000001.rlog. The database file is not affected: put "
            f"back a copy of manifest.json, or move the sidecar directory aside and replace every replica by a new "
            f"one bootstrapped from this database")
    else:
        assert str(e.value) == f"Failed to open database: IO error: {target}: a symbolic link, which a side file never is"
    r = replica_of(path, "r.morvid")
    with pytest.raises(RuntimeError, match=re.escape(target)):
        r.replica_catch_up_once(100)
    assert target in r.replica_replication_status()["last_error"]
    r.close()
    assert sidecar_files(sidecar) == before

    if os.path.lexists(target):
        os.remove(target)
    open(target, "wb").write(kept)
    db = primary(path, replication_segment_max_bytes=3000)
    assert commit_node(db, "later")[1] == "1:61"
    db.close()
    db = primary(path, replication_segment_max_bytes=3000)
    assert [i for _, i, _, _ in frames(sidecar)] == list(range(1, 62))
    db.close()
    r = replica_of(path, "r.morvid")
    while r.replica_catch_up_once(7):
        pass
    assert sorted(r.get_node_key(n) for n in r.list_nodes()) == sorted(keys + ["later"])
    r.close()


SIDECAR_NAMES_UNDER_STRACE = r"""
import sys
import _morvid as m
db = m.open_database(sys.argv[1], m.OpenOptions(
    replication_role="primary", sync_mode=getattr(m.SyncMode, sys.argv[2])(), replication_segment_max_bytes=400,
    replication_retention_min_entries=2))
for i in range(12):
    db.begin()
    db.create_node(f"n{i}")
    db.commit_with_token()
db.primary_promote_to_next_epoch()
db.primary_run_retention()
db.checkpoint()
db.close()
"""


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
@pytest.mark.parametrize("sync", ["full", "normal", "off"])
def test_the_sidecar_folder_is_synced_after_each_new_name(tmp_path, sync):
    """A power loss must not bring back an older manifest.json (another
    epoch, a lower floor, segments retention deleted) or lose a segment's
    name once its frames were synced: each rename of the manifest is forced
    to stable storage (the sidecar folder synced) before anything else is
    named there, and so is each new segment's name, with the manifest that
    names it or on its own."""
    path, sidecar = tmp_path / "g.morvid", os.path.normpath(str(tmp_path / "g.morvid.replication"))
    log = tmp_path / "trace"
    proc = subprocess.run(["strace", "-f", "-e", "trace=openat,close,fsync,fdatasync,rename,renameat,renameat2", "-o",
                           str(log),
                           sys.executable, "-c", SIDECAR_NAMES_UNDER_STRACE, str(path), sync],
                          capture_output=True, text=True, timeout=120)
    if proc.returncode != 0 and not log.exists():
        pytest.skip("strace cannot trace here: " + proc.stderr[-200:])
    assert proc.returncode == 0, proc.stderr[-2000:]
    # Names may be opened and renamed relative to a folder's descriptor
    # (openat(fd, ...), renameat(fd, ...)): folders holds the folder each
    # open descriptor names, so every name is read as a full path.
    folders, segment_fds = {}, {}
    owed = []  # the names made in the folder since its last sync
    renames = creations = 0

    def full(at, name):
        return os.path.normpath(name if at in (None, "AT_FDCWD") else os.path.join(folders.get(at, "?"), name))

    for line in log.read_text().splitlines():
        opened = re.search(r'openat\((AT_FDCWD|\d+), "([^"]+)", ([^)]*)\) = (\d+)', line)
        if opened:
            at, name, flags, fd = opened.groups()
            name = full(at, name)
            folders.pop(fd, None)
            segment_fds.pop(fd, None)
            if "O_DIRECTORY" in flags:
                folders[fd] = name
            elif "O_EXCL" in flags and os.path.dirname(name) == sidecar and \
                    re.fullmatch(r"segment-\d{20}\.rlog", os.path.basename(name)):
                creations += 1
                segment_fds[fd] = os.path.basename(name)
                owed.append(segment_fds[fd])
            continue
        closed = re.search(r"close\((\d+)\)", line)
        if closed:
            folders.pop(closed.group(1), None)
            segment_fds.pop(closed.group(1), None)
            continue
        synced = re.search(r"f(?:data)?sync\((\d+)", line)
        if synced and folders.get(synced.group(1)) == sidecar:
            owed = []
        elif synced and synced.group(1) in segment_fds:
            # Frames synced into a segment whose name may still be lost.
            assert segment_fds[synced.group(1)] not in owed, owed
        renamed = re.search(r'rename(?:at2?)?\((?:(?:AT_FDCWD|\d+), )?"[^"]+", (?:(AT_FDCWD|\d+), )?"([^"]+)"', line)
        if renamed and full(renamed.group(1), renamed.group(2)) == os.path.join(sidecar, "manifest.json"):
            # Nothing goes on from a manifest whose rename is not synced.
            assert not [o for o in owed if o == "manifest.json"], owed
            renames += 1
            owed.append("manifest.json")
    assert renames >= 4 and creations >= 3, (renames, creations)
    assert owed == []


NEXT_SEGMENT = "segment-00000000000000000002.rlog"


@pytest.mark.parametrize("sync,kind", [(s, "junk") for s in ("full", "normal", "off")] + [
    ("full", k) for k in ("empty file", "FIFO", "folder", "link to an outside file", "dangling link")])
def test_a_thing_at_the_next_segments_name_is_never_taken_over(tmp_path, sync, kind):
    """A segment is created, never found: what stands at the next segment's
    name fails the commit that would rotate to it, naming the file, before
    the commit does anything; nothing is written into it or in its place,
    and once it is moved away the log goes on as if it never stood there."""
    path, sidecar = tmp_path / "g.morvid", str(tmp_path / "g.morvid.replication")
    outside = tmp_path / "outside.txt"
    outside.write_text("precious")
    db = primary(path, sync, replication_segment_max_bytes=600)
    planted = os.path.join(sidecar, NEXT_SEGMENT)
    if kind == "junk":
        open(planted, "w").write("junk")
    elif kind == "empty file":
        open(planted, "w").close()
    elif kind == "FIFO":
        os.mkfifo(planted)
    elif kind == "folder":
        os.mkdir(planted)
    elif kind == "link to an outside file":
        os.symlink(str(outside), planted)
    else:
        os.symlink(str(tmp_path / "nowhere"), planted)
    before = sidecar_files(sidecar)[NEXT_SEGMENT]
    tokens = {}
    for i in range(40):
        db.begin()
        db.create_node(f"n{i}")
        try:
            tokens[f"n{i}"] = db.commit_with_token()
        except RuntimeError as e:
            refused = str(e)
            break
    else:
        pytest.fail("no commit reached the next segment")
    assert f"{planted}: something already stands at the name of the log's next segment" in refused, refused
    assert manifest(sidecar)["active_segment_id"] == 1
    # Refused before it did anything, and so is every later one.
    with pytest.raises(RuntimeError, match=re.escape(planted)):
        commit_node(db, "again")
    assert sorted(db.get_node_key(n) for n in db.list_nodes()) == sorted(tokens)
    assert sidecar_files(sidecar)[NEXT_SEGMENT] == before
    if kind == "folder":
        assert os.listdir(planted) == []
        os.rmdir(planted)
    else:
        os.remove(planted)
    assert outside.read_text() == "precious"
    later = {f"later{i}": commit_node(db, f"later{i}")[1] for i in range(20)}
    db.close()
    db = primary(path, sync, replication_segment_max_bytes=600)
    tokens.update(later)
    assert sorted(db.get_node_key(n) for n in db.list_nodes()) == sorted(tokens)
    assert [f"1:{i}" for _, i, _, _ in frames(sidecar)] == sorted(tokens.values(), key=lambda t: int(t[2:]))
    assert manifest(sidecar)["active_segment_id"] > 2
    db.close()


def drop_frame(which):
    def damage(data, starts):
        n = which % len(starts)
        at = starts[n]
        end = starts[n + 1] if n + 1 < len(starts) else len(data)
        return data[:at] + data[end:]
    return damage


def cut_after(frames_kept):
    return lambda data, starts: data[:starts[frames_kept]]


def last_index_high_byte(data, starts):
    at = starts[-1] + 16 + 7
    return data[:at] + bytes([data[at] ^ 0x01]) + data[at + 1:]


SEGMENT_DAMAGE = {
    "deleted": None,
    "emptied": lambda data, starts: b"",
    "cut after its first frame": cut_after(1),
    "cut before its last frame": cut_after(-1),
    "first frame dropped": drop_frame(0),
    "a middle frame dropped": drop_frame(2),
    "last frame dropped": drop_frame(-1),
    "last frame's index flipped": last_index_high_byte,
}


@pytest.mark.parametrize("segment", ["first", "last closed"])
@pytest.mark.parametrize("damage", SEGMENT_DAMAGE.values(), ids=SEGMENT_DAMAGE.keys())
def test_a_closed_segment_is_held_to_what_the_manifest_records(tmp_path, segment, damage):
    """Whole frames cut off, dropped or renumbered leave no damage a frame
    reader sees; the manifest records each closed segment's range and size.
    The open refuses naming the segment, a replica that needs it names it
    too (and is not sent to a reseed), and a copy put back serves again."""
    path, sidecar = tmp_path / "g.morvid", str(tmp_path / "g.morvid.replication")
    db = primary(path, replication_segment_max_bytes=400)
    keys = [f"n{i}" for i in range(30)]
    for k in keys:
        commit_node(db, k)
    db.close()
    segments = manifest(sidecar)["segments"]
    recorded = segments[0] if segment == "first" else segments[-2]
    target = os.path.join(sidecar, "segment-%020d.rlog" % recorded["id"])
    data = open(target, "rb").read()
    starts, end = frame_offsets(target)
    assert len(starts) >= 4 and end == len(data) == recorded["size_bytes"]
    r = replica_of(path, "r.morvid")
    below = recorded["start_log_index"] - 1
    if below:
        assert r.replica_catch_up_once(below) == below
    if damage is None:
        os.remove(target)
    else:
        open(target, "wb").write(damage(data, starts))
    before = log_files(sidecar)

    with pytest.raises(RuntimeError) as e:
        primary(path, replication_segment_max_bytes=400)
    message = str(e.value)
    assert message.startswith(f"Failed to open database: Invalid replication state: replication log segment "
                              f"{target} "), message
    assert message.endswith(WHAT_TO_DO), message
    as_recorded = (f"the manifest records frames {recorded['start_log_index']} to {recorded['end_log_index']} "
                   f"in {recorded['size_bytes']} bytes")
    assert as_recorded in message, message
    with pytest.raises(RuntimeError) as e:
        while r.replica_catch_up_once(100):  # what comes before the segment still applies
            pass
    assert f"replication log segment {target} " in str(e.value), str(e.value)
    status = r.replica_replication_status()
    assert target in status["last_error"] and not status["needs_reseed"]
    assert log_files(sidecar) == before

    open(target, "wb").write(data)
    while r.replica_catch_up_once(100):
        pass
    assert r.replica_replication_status()["last_error"] is None
    db = primary(path, replication_segment_max_bytes=400)
    assert commit_node(db, "after")[1] == "1:31"
    db.close()
    while r.replica_catch_up_once(100):
        pass
    assert sorted(r.get_node_key(n) for n in r.list_nodes()) == sorted(keys + ["after"])
    r.close()


def test_damage_in_a_segments_first_frame_names_the_frame_before_it(tmp_path):
    """The frame before a segment's first one is the last of the segment
    before: the open, a reseed and a replica's catch-up name it alike."""
    path, sidecar = tmp_path / "g.morvid", str(tmp_path / "g.morvid.replication")
    db = primary(path, replication_segment_max_bytes=400)
    for i in range(30):
        commit_node(db, f"n{i}")
    db.close()
    second = manifest(sidecar)["segments"][1]
    target = os.path.join(sidecar, "segment-%020d.rlog" % second["id"])
    data = open(target, "rb").read()
    open(target, "wb").write(damage_payload_byte(data, [0], 0))
    expected = (f"replication log segment {target} is damaged at its frame 1 (the one after "
                f"1:{second['start_log_index'] - 1}), byte 0: CRC mismatch")
    with pytest.raises(RuntimeError, match=re.escape(expected)):
        primary(path, replication_segment_max_bytes=400)
    r = replica_of(path, "r.morvid")
    with pytest.raises(RuntimeError, match=re.escape(expected)):
        r.replica_catch_up_once(100)
    status = r.replica_replication_status()
    assert expected in status["last_error"] and not status["needs_reseed"]
    with pytest.raises(RuntimeError, match=re.escape(expected)):
        r.replica_reseed_from_snapshot()
    r.close()


KILLED_AT_SYNC_OFF = r"""
import os, signal, sys
import _morvid as m
db = m.open_database(sys.argv[1], m.OpenOptions(
    replication_role="primary", sync_mode=m.SyncMode.off(), replication_segment_max_bytes=int(sys.argv[2])))
for key in sys.argv[4:]:
    db.begin()
    db.create_node(key)
    print(db.commit_with_token(), key, flush=True)
    if key == sys.argv[3]:
        db.checkpoint()  # these commits reach the database file; the later ones die with the process
os.kill(os.getpid(), signal.SIGKILL)
"""


def run_killed(script, *argv):
    """(token, key) of each commit a script that kills itself printed."""
    out = subprocess.run([sys.executable, "-c", script, *map(str, argv)], capture_output=True, text=True,
                         timeout=120).stdout.split("\n")
    return [tuple(line.split()) for line in out if len(line.split()) == 2]


@pytest.mark.parametrize("seed", range(6))
def test_random_commits_checkpoints_reopens_and_sidecar_moves_give_no_token_twice(tmp_path, seed):
    """Against a plain model (each token, the key of the one commit it
    named): random commits, checkpoints, reopens, promotions, retention,
    backups restored under the primary (reopened at once, with the sidecar
    moved aside first, or followed by retention while idle), sync-off
    primaries killed after some commits (reopened with their sidecar or
    without), sidecars moved aside, replicas bootstrapped at once, data
    loaded before the first primary open, opens without a role (commits
    with or without a checkpoint, an import, a vacuum, an optimize), and
    bootstraps that fail (under committing threads, or with a transaction
    of their own open). After every step: no token was given to two
    commits over the database's life; every replica either follows or is
    told to reseed and then follows, holding what its primary holds; and no
    database answers a token whose commit it lacks."""
    rng = random.Random(seed)
    sync = ("full", "normal", "off")[seed % 3]
    path, sidecar = tmp_path / "g.morvid", str(tmp_path / "g.morvid.replication")
    settings = dict(replication_segment_max_bytes=rng.choice([300, 1500, 1 << 20]),
                    replication_retention_min_entries=rng.choice([2, 8, 1024]))
    owner = {}
    backups = []
    replicas = ["r.morvid"]  # the first only ever catches up; the others were bootstrapped
    document = str(tmp_path / "import.json")
    source = m.open_database(str(tmp_path / "import-source.morvid"))
    for i in range(3):
        source.begin()
        source.create_node(f"doc{i}")
        source.commit()
    source.export_to_json(document)
    source.close()
    if seed % 2:
        # Data older than the log, in its snapshot or in its log.
        before = m.open_database(str(path))
        for i in range(rng.randrange(1, 6)):
            before.begin()
            before.create_node(f"old{i}")
            before.commit()
        if rng.random() < 0.7:
            before.checkpoint()
        before.close()
    db = primary(path, sync, **settings)
    writer_failed = False

    def no_false_claims(d, held):
        wrong = [t for t, key in owner.items() if d.wait_for_token(t, 0) and key not in held]
        assert not wrong, f"tokens answered without their commit: {wrong}"

    def follow(name, bootstrap=False):
        r = replica_of(path, name)
        if bootstrap:
            r.replica_bootstrap_from_snapshot()
        failures = 0
        while True:
            try:
                if r.replica_catch_up_once(rng.choice([1, 7, 1000])) == 0:
                    break
            except RuntimeError as e:
                failures += 1
                assert failures < 30, f"{name} never caught up: {e}"
                # Frames a restore left out of the history are missing to a
                # replica before them, until it is told to reseed.
                if "needs reseed" not in str(e):
                    assert "missing" in str(e), str(e)
                    continue
                r.replica_reseed_from_snapshot()
        status = r.replica_replication_status()
        assert (status["last_error"], status["needs_reseed"]) == (None, False), status
        held = held_keys(r)
        no_false_claims(r, held)
        r.close()
        return held

    def check():
        keys = held_keys(db)
        no_false_claims(db, keys)
        for name in replicas:
            held = follow(name)
            # At sync off a commit's frame may still wait in memory.
            assert held <= keys if sync == "off" else held == keys, name

    def give(token, key):
        assert token not in owner, f"{token} named {owner.get(token)} before {key}"
        owner[token] = key

    def restore():
        m.restore_backup(rng.choice(backups), str(path), m.RestoreOptions(overwrite=True))

    def bootstrap_one():
        name = f"fresh{len(replicas)}.morvid"
        held = follow(name, bootstrap=True)
        assert held <= held_keys(db)
        replicas[1:] = replicas[-1:] + [name]  # two bootstrapped ones are followed from here on

    def without_role(step):
        """Commits, then maybe a checkpoint, an import, a vacuum or an
        optimize, while no primary's log sees them."""
        plain = m.open_database(str(path))
        for i in range(rng.randrange(0, 4)):
            plain.begin()
            plain.create_node(f"plain{step}.{i}")
            plain.commit()
        how = rng.choice(["none", "checkpoint", "import", "vacuum", "optimize"])
        if how == "checkpoint":
            plain.checkpoint()
        elif how == "import":
            plain.import_from_json(document)
        elif how == "vacuum":
            plain.vacuum(min_wal_size=rng.choice([4 << 20, 8 << 20]))
        elif how == "optimize":
            plain.optimize()
        plain.close()

    def failed_bootstrap(step):
        """A bootstrap of a replica that fails once the source is open:
        under a committing thread (once per run: it takes its twenty
        attempts), or with a transaction of its own open."""
        nonlocal writer_failed
        name = rng.choice(replicas)
        r = replica_of(path, name)
        if not writer_failed and sync != "off":
            writer_failed = True
            stop = threading.Event()

            def writer():
                i = 0
                while not stop.is_set():
                    key = f"w{step}.{i}"
                    give(commit_node(db, key)[1], key)
                    i += 1

            t = threading.Thread(target=writer)
            t.start()
            try:
                with pytest.raises(RuntimeError, match="quiesce|advanced"):
                    r.replica_bootstrap_from_snapshot()
            finally:
                stop.set()
                t.join()
        else:
            r.begin()
            with pytest.raises(RuntimeError, match="Transaction already in progress"):
                r.replica_bootstrap_from_snapshot()
            r.rollback()
        assert r.replica_replication_status()["needs_reseed"]
        r.close()

    for step in range(90):
        x = rng.random()
        if x < 0.45:
            key = f"k{step}"
            give(commit_node(db, key)[1], key)
        elif x < 0.52:
            db.checkpoint()
        elif x < 0.56:
            db.close()
            db = primary(path, sync, **settings)
        elif x < 0.62:
            db.close()
            os.rename(sidecar, f"{sidecar}.aside{step}")
            db = primary(path, sync, **settings)
        elif x < 0.66:
            db.primary_promote_to_next_epoch()
        elif x < 0.69:
            db.primary_run_retention()
        elif x < 0.72:
            backups.append(m.create_backup(db, str(tmp_path / f"b{step}.morvid"),
                                           m.BackupOptions(checkpoint=rng.random() < 0.5)).path)
        elif x < 0.75 and backups:
            db.close()
            restore()
            db = primary(path, sync, **settings)
        elif x < 0.78 and backups:
            db.close()
            restore()
            os.rename(sidecar, f"{sidecar}.aside{step}")
            db = primary(path, sync, **settings)
        elif x < 0.81 and backups:
            db.close()
            restore()
            db = primary(path, sync, **settings)
            db.primary_run_retention()
            bootstrap_one()
        elif x < 0.85:
            db.close()
            keys = [f"c{step}.{i}" for i in range(rng.randrange(1, 12))]
            for token, key in run_killed(KILLED_AT_SYNC_OFF, path, settings["replication_segment_max_bytes"],
                                         rng.choice(keys + [""]), *keys):
                give(token, key)
            if rng.random() < 0.3:
                os.rename(sidecar, f"{sidecar}.aside{step}")  # with the mark of the unclean stop
            db = primary(path, sync, **settings)
        elif x < 0.88:
            bootstrap_one()  # idle: no commit since the step before
        elif x < 0.93:
            db.close()
            without_role(step)
            db = primary(path, sync, **settings)
        elif x < 0.95:
            failed_bootstrap(step)
        else:
            db.checkpoint()  # sync off writes its frames here
        check()
    keys = held_keys(db)
    db.close()
    for name in replicas:
        assert follow(name) == keys, name


KILLED_AFTER_A_CHECKPOINT = r"""
import os, signal, sys
import _morvid as m
db = m.open_database(sys.argv[1], m.OpenOptions(
    replication_role="primary", sync_mode=m.SyncMode.off(), replication_segment_max_bytes=2048))
for i in range(int(sys.argv[2])):
    db.begin()
    db.create_node(f"n{i}")
    print(db.commit_with_token(), flush=True)
db.checkpoint()
# Rotations write the later commits' frames out; the commits die with the process.
for i in range(10):
    db.begin()
    db.create_node(f"lost{i}")
    print(db.commit_with_token(), flush=True)
os.kill(os.getpid(), signal.SIGKILL)
"""


def caught_up(r):
    """Catches a replica up, reseeding where it asks; whether it asked.
    Frames left out of the history are missing to a replica before them
    until it is told to reseed."""
    asked = False
    for _ in range(30):
        try:
            if r.replica_catch_up_once(1000) == 0:
                return asked
        except RuntimeError as e:
            if "needs reseed" not in str(e):
                assert "missing" in str(e), str(e)
                continue
            asked = True
            r.replica_reseed_from_snapshot()
    raise AssertionError("the replica never caught up")


def give_new_tokens(db, owner, prefix, n):
    """Commits n nodes into the model: no token may name a commit twice."""
    for i in range(n):
        key = f"{prefix}{i}"
        token = commit_node(db, key)[1]
        assert token not in owner, f"{token} named {owner[token]} before {key}"
        owner[token] = key


def held_keys(db):
    return {db.get_node_key(n) for n in db.list_nodes()}


def old_log_two_promotions(path, tmp_path, owner, checkpointed):
    db = primary(path)
    for i in range(50):
        owner[commit_node(db, f"n{i}")[1]] = f"n{i}"
    if checkpointed:
        db.checkpoint()
    r = replica_of(path, "r.morvid")
    r.replica_bootstrap_from_snapshot()
    caught_up(r)
    assert db.primary_promote_to_next_epoch() == 2
    assert db.primary_promote_to_next_epoch() == 3
    for i in range(10):
        owner[commit_node(db, f"p{i}")[1]] = f"p{i}"
    caught_up(r)
    assert r.replica_replication_status()["applied_log_index"] == 60
    return db, r


def old_log_restored(path, tmp_path, owner, reopened):
    """A backup restored under the primary; reopened with the old sidecar
    (its next epoch begins there) or with the sidecar moved aside at once,
    after two promotions of the old log that the backup never saw."""
    db = primary(path)
    for i in range(50):
        owner[commit_node(db, f"n{i}")[1]] = f"n{i}"
    db.checkpoint()
    backup = m.create_backup(db, str(tmp_path / "b.morvid"), m.BackupOptions(checkpoint=False))
    r = replica_of(path, "r.morvid")
    r.replica_bootstrap_from_snapshot()
    if not reopened:
        db.primary_promote_to_next_epoch()
        db.primary_promote_to_next_epoch()
    for i in range(10):
        owner[commit_node(db, f"dropped{i}")[1]] = f"dropped{i}"
    caught_up(r)
    db.close()
    r.close()
    m.restore_backup(backup.path, str(path), m.RestoreOptions(overwrite=True))
    if not reopened:
        return None, None
    db = primary(path)
    for i in range(10):
        owner[commit_node(db, f"r{i}")[1]] = f"r{i}"
    assert all(t.startswith("3:") for t in list(owner)[-10:])  # above the epoch the restore recorded
    r = replica_of(path, "r.morvid")
    caught_up(r)
    return db, r


def old_log_restored_never_checkpointed(path, tmp_path, owner):
    """A primary that never checkpointed: the backup's snapshot holds no
    commit, and the old log stayed in its first epoch. The restore drops
    commits a replica applied; the sidecar goes aside before any open."""
    db = primary(path)
    for i in range(20):
        owner[commit_node(db, f"n{i}")[1]] = f"n{i}"
    backup = m.create_backup(db, str(tmp_path / "b.morvid"), m.BackupOptions(checkpoint=False))
    r = replica_of(path, "r.morvid")
    r.replica_bootstrap_from_snapshot()
    for i in range(10):
        owner[commit_node(db, f"dropped{i}")[1]] = f"dropped{i}"
    caught_up(r)
    assert r.replica_replication_status()["applied_log_index"] == 30
    db.close()
    r.close()
    m.restore_backup(backup.path, str(path), m.RestoreOptions(overwrite=True))
    return None, None


def a_branch_a_restore_dropped(path, tmp_path, owner, at_the_branch, on_the_new_history):
    """Five commits, checkpointed and backed up (`at_the_branch` runs then);
    two more, checkpointed into a second backup; the first restored, and the
    history goes on without the two (`on_the_new_history` gets the open
    primary). Returns the second backup, whose snapshot holds the commits
    the restore dropped."""
    db = primary(path)
    give_new_tokens(db, owner, "n", 5)
    db.checkpoint()
    before = m.create_backup(db, str(tmp_path / "before.morvid"), m.BackupOptions(checkpoint=False)).path
    at_the_branch()
    give_new_tokens(db, owner, "dropped", 2)
    db.checkpoint()
    branch = m.create_backup(db, str(tmp_path / "branch.morvid"), m.BackupOptions(checkpoint=False)).path
    db.close()
    restore_under(path, before)
    db = primary(path)
    on_the_new_history(db)
    db.close()
    return branch


def old_log_restored_from_a_dropped_branch(path, tmp_path, owner):
    """A replica follows the history a restore began; then a backup taken
    before that restore, holding the commits it dropped in its snapshot, is
    restored, and the sidecar goes aside at once."""
    def follow(db):
        give_new_tokens(db, owner, "m", 2)
        r = replica_of(path, "r.morvid")
        r.replica_bootstrap_from_snapshot()
        caught_up(r)
        assert "dropped0" not in held_keys(r)
        r.close()

    restore_under(path, a_branch_a_restore_dropped(path, tmp_path, owner, lambda: None, follow))
    return None, None


def old_log_killed_never_checkpointed(path, tmp_path, owner):
    """A sync-off primary that never checkpointed, killed: rotations wrote
    frames of commits the database lost, and a replica applied them. The
    sidecar goes aside before any open, taking the unclean mark with it."""
    owner.update(run_killed(KILLED_AT_SYNC_OFF, path, 300, "", *[f"n{i}" for i in range(20)]))
    assert len(owner) == 20
    r = replica_of(path, "r.morvid")
    caught_up(r)
    assert held_keys(r)  # commits the primary lost
    r.close()
    return None, None


def old_log_with_a_crash_epoch(path, tmp_path, owner):
    out = subprocess.run([sys.executable, "-c", KILLED_AFTER_A_CHECKPOINT, str(path), "50"], capture_output=True,
                         text=True, timeout=120).stdout.split()
    assert len(out) == 60
    for i, token in enumerate(out):
        owner[token] = f"n{i}" if i < 50 else f"lost{i - 50}"
    db = primary(path, "off", replication_segment_max_bytes=2048)
    assert len(db.list_nodes()) == 50
    for i in range(10):
        owner[commit_node(db, f"c{i}")[1]] = f"c{i}"
    assert all(t.startswith("2:") for t in list(owner)[-10:])
    db.close()  # writes the frames, and leaves the commits in the database's log
    r = replica_of(path, "r.morvid")
    r.replica_bootstrap_from_snapshot()
    caught_up(r)
    r.close()
    return None, None


def old_log_one_promotion(path, tmp_path, owner):
    db = primary(path)
    for i in range(50):
        owner[commit_node(db, f"n{i}")[1]] = f"n{i}"
    db.checkpoint()
    r = replica_of(path, "r.morvid")
    r.replica_bootstrap_from_snapshot()
    assert db.primary_promote_to_next_epoch() == 2
    for i in range(10):
        owner[commit_node(db, f"p{i}")[1]] = f"p{i}"
    caught_up(r)
    return db, r


PROMOTED_THEN_KILLED = r"""
import os, signal, sys
import _morvid as m
db = m.open_database(sys.argv[1], m.OpenOptions(
    replication_role="primary", sync_mode=m.SyncMode.off(), replication_segment_max_bytes=600))
for i in range(50):
    db.begin()
    db.create_node(f"n{i}")
    print(db.commit_with_token(), f"n{i}", flush=True)
db.checkpoint()
db.primary_promote_to_next_epoch()  # page 0 is not written by commits at sync off
# Rotations write the later commits' frames out; the commits die with the process.
for i in range(10):
    db.begin()
    db.create_node(f"lost{i}")
    print(db.commit_with_token(), f"lost{i}", flush=True)
os.kill(os.getpid(), signal.SIGKILL)
"""


def old_log_promoted_then_killed(path, tmp_path, owner):
    """A sync-off primary promoted and then killed: only the promotion
    wrote page 0 after the checkpoint. A replica applied frames of the lost
    commits, which the sidecar moved aside takes with it."""
    owner.update(run_killed(PROMOTED_THEN_KILLED, path))
    assert len(owner) == 60 and "2:55" in owner
    r = replica_of(path, "r.morvid")
    r.replica_bootstrap_from_snapshot()
    caught_up(r)
    assert r.replica_replication_status()["applied_epoch"] == 2
    r.close()
    return None, None


OLD_LOGS = {
    "one promotion": old_log_one_promotion,
    "two promotions": functools.partial(old_log_two_promotions, checkpointed=True),
    "two promotions, never checkpointed": functools.partial(old_log_two_promotions, checkpointed=False),
    "a restore, reopened": functools.partial(old_log_restored, reopened=True),
    "a restore, sidecar moved at once": functools.partial(old_log_restored, reopened=False),
    "a restore, never checkpointed, sidecar moved at once": old_log_restored_never_checkpointed,
    "a restore from a branch an earlier restore dropped, sidecar moved at once": old_log_restored_from_a_dropped_branch,
    "a crash epoch": old_log_with_a_crash_epoch,
    "a kill at sync off, never checkpointed": old_log_killed_never_checkpointed,
    "a promotion, then a kill at sync off": old_log_promoted_then_killed,
}


@pytest.mark.parametrize("scene", list(OLD_LOGS))
def test_a_new_log_never_lands_in_an_epoch_the_old_one_used(tmp_path, scene):
    """The old log moved to later epochs after the last checkpoint (its
    promotions, the epoch a restore or a crash began) and a replica followed
    it; then the sidecar is moved aside. The new log's epoch lies above
    every epoch the old one used: no token names a second commit, the old
    replica asks for a reseed instead of taking the new frames for ones it
    holds, answers no token whose commit it lacks, and once reseeded holds
    what the primary holds."""
    path, sidecar = tmp_path / "g.morvid", str(tmp_path / "g.morvid.replication")
    owner = {}
    db, r = OLD_LOGS[scene](path, tmp_path, owner)
    if db is not None:
        db.close()
        r.close()
    os.rename(sidecar, sidecar + ".aside")

    sync = "off" if "crash" in scene or "kill" in scene else "full"
    db = primary(path, sync)
    # A replica made at once, before the new log may hold a frame, follows it.
    fresh = replica_of(path, "fresh.morvid")
    fresh.replica_bootstrap_from_snapshot()
    fresh.close()
    give_new_tokens(db, owner, "new", 15)
    keys = held_keys(db)
    db.close()
    fresh = replica_of(path, "fresh.morvid")
    assert not caught_up(fresh)
    assert held_keys(fresh) == keys
    fresh.close()

    r = replica_of(path, "r.morvid")
    held = held_keys(r)
    wrong = [t for t, key in owner.items() if r.wait_for_token(t, 0) and key not in held]
    assert not wrong, f"tokens answered without their commit: {wrong}"
    with pytest.raises(RuntimeError, match="needs reseed"):
        r.replica_catch_up_once(1000)
    assert r.replica_replication_status()["needs_reseed"]
    assert [t for t, key in owner.items() if r.wait_for_token(t, 0) and key not in held] == []
    r.replica_reseed_from_snapshot()
    caught_up(r)
    held = held_keys(r)
    assert held == keys
    assert [t for t, key in owner.items() if r.wait_for_token(t, 0) and key not in held] == []
    r.close()


@pytest.mark.parametrize("checkpointed", [True, False], ids=["checkpointed backup", "backup never checkpointed"])
@pytest.mark.parametrize("retention", ["before the restore", "after the reopen", "before and after"])
@pytest.mark.parametrize("segment", [600, 1 << 20], ids=["frames pruned", "frames kept below the floor"])
def test_a_replica_bootstrapped_after_a_restore_follows_an_idle_primary(tmp_path, checkpointed, retention, segment):
    """Retention raised the floor past the frames of the commits the
    restored file holds (pruning them, or keeping them in a segment that
    reaches past the floor), and the epoch the restore began holds no frame
    yet: a new replica's bootstrap (and a reseed) places it where the
    primary's log continues from its data, and it follows at once, idle or
    not. A replica that applied the dropped commits is told to reseed, then
    follows too."""
    path = tmp_path / "g.morvid"
    settings = dict(replication_segment_max_bytes=segment, replication_retention_min_entries=2)
    owner = {}
    db = primary(path, **settings)
    give_new_tokens(db, owner, "n", 30)
    backup = m.create_backup(db, str(tmp_path / "b.morvid"), m.BackupOptions(checkpoint=checkpointed)).path
    old = replica_of(path, "old.morvid")
    old.replica_bootstrap_from_snapshot()
    give_new_tokens(db, owner, "dropped", 20)
    caught_up(old)
    old.close()
    if retention != "after the reopen":
        assert db.primary_run_retention()[1] == 48
    db.close()
    restore_under(path, str(backup))
    db = primary(path, **settings)
    if retention != "before the restore":
        db.primary_run_retention()
    keys = held_keys(db)
    assert len(keys) == 30

    def no_false_claims(r):
        held = held_keys(r)
        assert [t for t, key in owner.items() if r.wait_for_token(t, 0) and key not in held] == []
        return held

    fresh = replica_of(path, "fresh.morvid")
    for copy in (fresh.replica_bootstrap_from_snapshot, fresh.replica_reseed_from_snapshot):
        copy()
        assert fresh.replica_catch_up_once(100) == 0
        status = fresh.replica_replication_status()
        assert (status["last_error"], status["needs_reseed"]) == (None, False), status
        assert no_false_claims(fresh) == keys
    old = replica_of(path, "old.morvid")
    assert caught_up(old)
    assert no_false_claims(old) == keys
    give_new_tokens(db, owner, "later", 5)
    keys = held_keys(db)
    for r in (fresh, old):
        assert r.replica_catch_up_once(100) == 5
        assert no_false_claims(r) == keys
        assert r.wait_for_token(owner_token(owner, "later4"), 0)
        r.close()
    db.close()


def owner_token(owner, key):
    return next(t for t, k in owner.items() if k == key)


def segment_name(i):
    return "segment-%020d.rlog" % i


@pytest.mark.parametrize("found_by", ["the open", "the next retention"])
def test_segments_retention_dropped_are_removed_after_a_crash_and_nothing_else(tmp_path, found_by):
    """Retention names the new floor in the manifest before it deletes the
    segments below it: a kill in between leaves them (simulated by putting
    them back). The open, or the next retention, removes the regular files
    at segment names below the floor; a link, a folder or a FIFO at such a
    name, and files whose names only look like a segment's, stay as they
    are, and so does the log."""
    path, sidecar = tmp_path / "g.morvid", str(tmp_path / "g.morvid.replication")
    settings = dict(replication_segment_max_bytes=300, replication_retention_min_entries=4)
    db = primary(path, **settings)
    for i in range(30):
        commit_node(db, f"n{i}")
    kept_back = {n: v for n, v in sidecar_files(sidecar).items() if n.endswith(".rlog")}
    pruned, floor = db.primary_run_retention()
    assert pruned >= 5
    dropped = sorted(n for n in kept_back if not os.path.exists(os.path.join(sidecar, n)))
    assert len(dropped) == pruned and dropped[0] == segment_name(1)
    outside = tmp_path / "outside.rlog"
    outside.write_bytes(kept_back[dropped[1]])
    # Put back: two segments as the kill left them; at other dropped names
    # things that are no segment of the log's.
    for name in dropped[0], dropped[4]:
        open(os.path.join(sidecar, name), "wb").write(kept_back[name])
    os.symlink(str(outside), os.path.join(sidecar, dropped[1]))
    os.mkdir(os.path.join(sidecar, dropped[2]))
    os.mkfifo(os.path.join(sidecar, dropped[3]))
    look_alikes = [dropped[0] + ".bak", "segment-1.rlog", dropped[0].upper(), dropped[0][:-5] + ".rlo", " " + dropped[0]]
    for name in look_alikes:
        open(os.path.join(sidecar, name), "wb").write(b"not ours")
    active = segment_name(manifest(sidecar)["active_segment_id"])
    before = sidecar_files(sidecar)
    log_before = frames_of(sidecar, manifest(sidecar))

    if found_by == "the open":
        db.close()
        db = primary(path, **settings)
    assert db.primary_run_retention()[1] == floor

    after = sidecar_files(sidecar)
    assert set(before) - set(after) == {dropped[0], dropped[4]}
    unchanged = (active, "manifest.json")  # the log's own files: its frames are compared below
    assert {n: v for n, v in after.items() if n not in unchanged} == {
        n: v for n, v in before.items() if n not in (dropped[0], dropped[4]) + unchanged}
    assert os.path.isdir(os.path.join(sidecar, dropped[2])) and outside.read_bytes() == kept_back[dropped[1]]
    assert frames_of(sidecar, manifest(sidecar)) == log_before
    later = [commit_node(db, f"later{i}")[1] for i in range(10)]
    assert db.primary_run_retention()[1] > floor
    db.close()
    left = [f"1:{i}" for _, i, _, _ in frames_of(sidecar, manifest(sidecar))]
    assert len(left) >= 4 and left == later[-len(left):]


def frames_of(sidecar, manifest_):
    """The frames of the segments the manifest lists."""
    listed = {segment_name(s["id"]) for s in manifest_["segments"]}
    with_only = str(sidecar) + ".listed"
    shutil.rmtree(with_only, ignore_errors=True)
    os.mkdir(with_only)
    for name in listed:
        if os.path.exists(os.path.join(sidecar, name)):
            shutil.copy(os.path.join(sidecar, name), with_only)
    try:
        return frames(with_only)
    finally:
        shutil.rmtree(with_only)


KILLED_WITH_FRAMES_IN_MEMORY = r"""
import os, signal, sys
import _morvid as m
db = m.open_database(sys.argv[1], m.OpenOptions(replication_role="primary", sync_mode=m.SyncMode.off()))
for key in sys.argv[2:]:
    db.begin()
    db.create_node(key)
    print(db.commit_with_token(), key, flush=True)
os.kill(os.getpid(), signal.SIGKILL)
"""


def restore_under(path, backup):
    m.restore_backup(backup, str(path), m.RestoreOptions(overwrite=True))


def txids_drawn_again(path, tmp_path, owner):
    """An older backup restored after a newer one: the commits made in
    between drew the txids the newer backup's log holds for others."""
    db = primary(path)
    owner[commit_node(db, "a0")[1]] = "a0"
    older = m.create_backup(db, str(tmp_path / "older.morvid")).path
    for key in ("a1", "a2"):
        owner[commit_node(db, key)[1]] = key
    newer = m.create_backup(db, str(tmp_path / "newer.morvid"), m.BackupOptions(checkpoint=False)).path
    db.close()
    restore_under(path, older)
    db = primary(path)
    for key in ("c1", "c2"):
        owner[commit_node(db, key)[1]] = key
    db.close()
    r = replica_of(path, "r.morvid")
    caught_up(r)
    assert {"c1", "c2"} <= held_keys(r)
    r.close()
    restore_under(path, newer)


def killed_after_a_restore_epoch(path, tmp_path, owner):
    """A sync-off primary killed with every frame of its epoch in memory,
    the epoch a restore began, none of whose history's frames the
    database holds."""
    db = primary(path)
    empty = m.create_backup(db, str(tmp_path / "empty.morvid")).path
    for key in ("a0", "a1"):
        owner[commit_node(db, key)[1]] = key
    db.close()
    restore_under(path, empty)
    primary(path).close()
    owner.update(run_killed(KILLED_WITH_FRAMES_IN_MEMORY, path, "c0", "c1", "c2"))
    assert len(owner) == 5


def restored_twice_with_the_frames_pruned(path, tmp_path, owner):
    """A restore brings back a commit whose frame an earlier restore left
    out of the history, after retention pruned the last frame the history
    keeps; a replica bootstrapped then copies it. A later restore drops it
    again."""
    settings = dict(replication_segment_max_bytes=400, replication_retention_min_entries=2)
    db = primary(path, **settings)
    give_new_tokens(db, owner, "n", 19)
    db.checkpoint()
    before = m.create_backup(db, str(tmp_path / "before.morvid"), m.BackupOptions(checkpoint=False)).path
    give_new_tokens(db, owner, "x", 1)
    with_x = m.create_backup(db, str(tmp_path / "with_x.morvid"), m.BackupOptions(checkpoint=False)).path
    give_new_tokens(db, owner, "z", 5)
    db.close()
    restore_under(path, before)
    db = primary(path, **settings)
    db.primary_run_retention()
    db.close()
    assert 19 not in [i for _, i, _, _ in frames(str(path) + ".replication")]
    restore_under(path, with_x)
    primary(path, **settings).close()
    r = replica_of(path, "r.morvid")
    r.replica_bootstrap_from_snapshot()
    caught_up(r)
    assert "x0" in held_keys(r)
    r.close()
    restore_under(path, before)


def restored_from_a_dropped_branch(path, tmp_path, owner, commits_between=2):
    """A replica stands where a backup was taken; the commits after it are
    checkpointed into a second backup, dropped by restoring the first, and
    the history goes on without them (with commits, or none: the restored
    file then holds the history's last frame). Then the second backup, whose
    snapshot holds the dropped commits, is restored under the old sidecar."""
    def stand_at_the_branch():
        r = replica_of(path, "r.morvid")
        r.replica_bootstrap_from_snapshot()
        assert r.replica_replication_status()["applied_log_index"] == 5
        r.close()

    restore_under(path, a_branch_a_restore_dropped(path, tmp_path, owner, stand_at_the_branch,
                                                   lambda db: give_new_tokens(db, owner, "m", commits_between)))


def restored_from_a_dropped_branch_at_once(path, tmp_path, owner):
    restored_from_a_dropped_branch(path, tmp_path, owner, commits_between=0)


@pytest.mark.parametrize("scene", [txids_drawn_again, killed_after_a_restore_epoch,
                                   restored_twice_with_the_frames_pruned, restored_from_a_dropped_branch,
                                   restored_from_a_dropped_branch_at_once])
def test_commits_a_restore_or_a_kill_dropped_are_never_answered(tmp_path, scene):
    """The open after a restore or a kill goes on in an epoch that leaves
    the dropped commits' frames out of the history: a replica that applied
    them asks for a reseed, and no replica answers their tokens."""
    path = tmp_path / "g.morvid"
    owner = {}
    scene(path, tmp_path, owner)
    db = primary(path)
    keys = held_keys(db)
    db.close()
    if os.path.exists(tmp_path / "r.morvid"):
        # Told to reseed, or holding what the primary holds.
        r = replica_of(path, "r.morvid")
        caught_up(r)
        assert held_keys(r) == keys
        r.close()
    db = primary(path)
    give_new_tokens(db, owner, "later", 3)
    keys = held_keys(db)
    db.close()
    for name in ("r.morvid", "fresh.morvid"):
        r = replica_of(path, name)
        caught_up(r)
        held = held_keys(r)
        assert held == keys, name
        assert [t for t, key in owner.items() if r.wait_for_token(t, 0) and key not in held] == [], name
        r.close()
