"""Promotions of a replication primary: replicas made or reseeded after a
promotion that no commit followed, a primary's own tokens across its
promotions, other threads during a promotion, and the last epoch a replica
accepts (page 0's recorded epochs, the manifest, promotion, restore)."""
import json
import os
import random
import struct
import zlib

import pytest

import _morvid as m
from test_replication_primary import caught_up, commit_node, held_keys, manifest, primary, replica_of

LAST_EPOCH = 2**32 - 1
BEYOND = "lies beyond the last epoch a replica accepts (4294967295)"


def move_sidecar_aside(db, path, sidecar, sync="full"):
    db.close()
    n = sum(1 for name in os.listdir(os.path.dirname(sidecar)) if ".aside" in name)
    os.rename(sidecar, f"{sidecar}.aside{n}")
    return primary(path, sync)


def reopen(db, path, sync="full"):
    db.close()
    return primary(path, sync)


STEPS = {
    "checkpoint": lambda db, path, sidecar: (db.checkpoint(), db)[1],
    "promote": lambda db, path, sidecar: (db.primary_promote_to_next_epoch(), db)[1],
    "move": lambda db, path, sidecar: move_sidecar_aside(db, path, sidecar),
    "reopen": lambda db, path, sidecar: reopen(db, path),
}

# The steps after five commits, and whether a replica that followed the old
# log to its last commit goes on into the new one: not when a promotion was
# checkpointed before the move, since the new log then begins after a
# position of that epoch, which such a replica never applied.
SCENES = {
    "a new log, then a promotion": (["checkpoint", "move", "promote"], True),
    "a new log, then two promotions": (["checkpoint", "move", "promote", "promote"], True),
    "a promotion, a new log, a promotion": (["checkpoint", "promote", "move", "promote"], True),
    "a promotion checkpointed, a new log, a promotion": (["promote", "checkpoint", "move", "promote"], False),
    "a new log, a promotion, a reopen": (["checkpoint", "move", "promote", "reopen"], True),
    "a new log, a promotion checkpointed, a reopen": (["checkpoint", "move", "promote", "checkpoint", "reopen"], True),
    "a new log never checkpointed, a promotion": (["move", "promote"], True),
}


@pytest.mark.parametrize("scene", list(SCENES))
def test_replicas_follow_a_promotion_that_no_commit_followed(tmp_path, scene):
    """A new log (the sidecar moved aside) and promotions with no commit
    since: a replica bootstrapped now, and one reseeded now, go on into the
    epoch the next commits take without being told to reseed (as does one
    that followed the old log, where the new log begins after its
    position), and all end holding what the primary holds."""
    path, sidecar = tmp_path / "g.morvid", str(tmp_path / "g.morvid.replication")
    db = primary(path)
    for i in range(5):
        commit_node(db, f"n{i}")
    old = replica_of(path, "old.morvid")
    old.replica_bootstrap_from_snapshot()
    old.close()
    steps, old_follows = SCENES[scene]
    for step in steps:
        db = STEPS[step](db, path, sidecar)

    fresh = replica_of(path, "fresh.morvid")
    fresh.replica_bootstrap_from_snapshot()
    reseeded = replica_of(path, "reseeded.morvid")
    reseeded.replica_bootstrap_from_snapshot()
    reseeded.replica_reseed_from_snapshot()
    for r in (fresh, reseeded):
        assert not caught_up(r), r.replica_replication_status()
        r.replica_reseed_from_snapshot()  # again: it lands where it can follow from
        assert not caught_up(r), r.replica_replication_status()
    tokens = [commit_node(db, f"after{i}")[1] for i in range(3)]
    keys = held_keys(db)
    db.close()
    old = replica_of(path, "old.morvid")
    assert caught_up(old) != old_follows
    for r in (fresh, reseeded, old):
        assert not caught_up(r), r.replica_replication_status()
        status = r.replica_replication_status()
        assert (status["last_error"], status["needs_reseed"]) == (None, False)
        assert (status["applied_epoch"], status["applied_log_index"]) == tuple(map(int, tokens[-1].split(":")))
        assert held_keys(r) == keys
        assert all(r.wait_for_token(t, 0) for t in tokens)
        r.close()


def test_a_primary_answers_its_own_tokens_across_promotions(tmp_path):
    """The tokens of this primary's own commits since it was opened stay
    answered after it moves to a new epoch, and its status keeps the last
    one; tokens it never handed out stay unanswered."""
    path = tmp_path / "g.morvid"
    db = primary(path)
    mine = [commit_node(db, f"n{i}")[1] for i in range(3)]
    assert mine == ["1:1", "1:2", "1:3"]
    for epoch in (2, 3):
        assert db.primary_promote_to_next_epoch() == epoch
        assert [db.wait_for_token(t, 0) for t in mine] == [True] * len(mine)
        assert db.primary_replication_status()["last_token"] == mine[-1]
        assert m.collect_metrics(db).replication.primary.last_token == mine[-1]
        assert [db.wait_for_token(t, 0) for t in ("1:4", f"{epoch}:1", f"{epoch}:4")] == [False] * 3
    mine.append(commit_node(db, "later")[1])
    assert mine[-1] == "3:4"
    assert [db.wait_for_token(t, 0) for t in mine] == [True] * len(mine)
    assert db.wait_for_token("3:5", 0) is False
    db = reopen(db, path)  # a reopened primary answers only what it commits since
    assert db.primary_promote_to_next_epoch() == 4
    assert [db.wait_for_token(t, 0) for t in mine] == [False] * len(mine)
    assert db.primary_replication_status()["last_token"] is None
    db.close()


def test_other_threads_run_while_a_primary_promotes(tmp_path, ticks_during):
    """A promotion's file work (page 0, the segment, the manifest, each
    forced to stable storage) lets go of the interpreter lock: a thread
    that needs it gets on, and every promotion still lands."""
    path, sidecar = tmp_path / "g.morvid", str(tmp_path / "g.morvid.replication")
    db = primary(path)
    commit_node(db, "n")
    epochs, during = ticks_during(lambda: [db.primary_promote_to_next_epoch() for _ in range(100)])
    assert during > 0
    assert epochs == list(range(2, 102))
    assert commit_node(db, "later")[1] == "101:2"
    db.close()
    assert manifest(sidecar)["epoch"] == 101
    r = replica_of(path, "r.morvid")
    r.replica_bootstrap_from_snapshot()
    assert held_keys(r) == {"n", "later"}
    r.close()


def write_page0_epochs(path, offset, epoch):
    """Page 0's primary position (offset 180, at log index 3) or recorded
    epoch (offset 200) set to `epoch`, with its own checksum and the page's
    made to hold."""
    with open(path, "r+b") as f:
        page = bytearray(f.read(4096))
        if offset == 180:
            struct.pack_into("<QQ", page, 180, epoch, 3)
            struct.pack_into("<I", page, 196, zlib.crc32(page[180:196]))
        else:
            struct.pack_into("<QI", page, 200, epoch, 0)
            struct.pack_into("<I", page, 212, zlib.crc32(page[200:212]))
        struct.pack_into("<I", page, 4092, zlib.crc32(page[:4092]))
        f.seek(0)
        f.write(page)


def recorded_epoch(path):
    with open(path, "rb") as f:
        page = f.read(4096)
    epoch, flags, crc = struct.unpack_from("<QII", page, 200)
    return epoch if crc == zlib.crc32(page[200:212]) else None


@pytest.mark.parametrize("field", ["recorded primary epoch", "primary position epoch"])
@pytest.mark.parametrize("epoch", [2**64 - 1, 2**64 - 2, 2**63 - 1, 2**32])
def test_an_epoch_past_the_last_a_replica_accepts_is_damage(tmp_path, field, epoch):
    """An epoch in page 0 past what a replica accepts (a token's epoch is
    kept in 32 bits by every replica) is no value the database writes: a
    strict open refuses it naming the field; a salvage open ignores it, and
    the primary promotes, hands out tokens and feeds replicas as usual (a
    damaged position leaves the data at no known position: the open begins
    a new history in the next epoch). A restore over such a file does not
    carry it into the copy."""
    path = tmp_path / "g.morvid"
    offset = 200 if field == "recorded primary epoch" else 180
    db = primary(path)
    for i in range(3):
        commit_node(db, f"n{i}")
    backup = m.create_backup(db, str(tmp_path / "b.morvid"), m.BackupOptions(checkpoint=True)).path
    db.close()
    write_page0_epochs(path, offset, epoch)

    for role in ("primary", "disabled"):
        with pytest.raises(RuntimeError) as e:
            m.open_database(str(path), m.OpenOptions(replication_role=role))
        assert str(e.value) == (f"Failed to open database: Invalid replication state: {field} {epoch} "
                                f"(offset {offset}) {BEYOND}")
    salvage = m.SnapshotParseMode.salvage()
    db = primary(path, snapshot_parse_mode=salvage)
    first = 1 if offset == 200 else 2
    assert db.primary_replication_status()["epoch"] == first
    assert db.primary_promote_to_next_epoch() == first + 1
    assert db.primary_replication_status()["epoch"] == first + 1
    assert m.collect_metrics(db).replication.primary.epoch == first + 1
    token = commit_node(db, "later")[1]
    assert token == f"{first + 1}:4"
    db.close()
    assert recorded_epoch(path) == first + 1  # the page written since holds the epoch the log reached
    r = replica_of(path, "r.morvid")
    r.replica_bootstrap_from_snapshot()
    assert not caught_up(r) and r.wait_for_token(token, 0)
    r.close()

    write_page0_epochs(path, 200, epoch)
    m.restore_backup(backup, str(path), m.RestoreOptions(overwrite=True))
    # The sidecar's epoch is carried, and the one the restore begins above
    # it; the damaged one is not.
    assert recorded_epoch(path) == first + 2
    db = primary(path)  # the log's last commit is not in the restored file: the log goes on above the restore's
    assert db.primary_replication_status()["epoch"] == first + 3
    assert db.primary_promote_to_next_epoch() == first + 4
    db.close()


def test_the_last_epoch_takes_no_promotion_and_replicas_follow_it(tmp_path):
    """A log in the last epoch a replica accepts (page 0 records the one
    before it; the sidecar moved aside begins a new log above it) hands out
    tokens replicas follow. A promotion there fails, saying so, and changes
    nothing; so do an open that would begin a new epoch and a restore (which
    begins one). A manifest naming an epoch past the last one is refused."""
    path, sidecar = tmp_path / "g.morvid", str(tmp_path / "g.morvid.replication")
    db = primary(path)
    commit_node(db, "n0")
    db.checkpoint()
    backup = m.create_backup(db, str(tmp_path / "b.morvid")).path
    db.close()
    write_page0_epochs(path, 200, LAST_EPOCH - 1)
    os.rename(sidecar, sidecar + ".aside")
    db = primary(path)
    assert db.primary_replication_status()["epoch"] == LAST_EPOCH
    token = commit_node(db, "n1")[1]
    assert token == f"{LAST_EPOCH}:2"
    r = replica_of(path, "r.morvid")
    r.replica_bootstrap_from_snapshot()
    before = (db.primary_replication_status(), manifest(sidecar), sorted(os.listdir(sidecar)))
    with pytest.raises(RuntimeError) as e:
        db.primary_promote_to_next_epoch()
    assert str(e.value) == ("Failed to promote primary: Invalid replication state: no epoch follows 4294967295, "
                            "the last epoch a replica accepts")
    assert (db.primary_replication_status(), manifest(sidecar), sorted(os.listdir(sidecar))) == before
    assert commit_node(db, "n2")[1] == f"{LAST_EPOCH}:3"
    db.close()
    assert not caught_up(r)
    assert r.replica_replication_status()["applied_epoch"] == LAST_EPOCH
    assert held_keys(r) == {"n0", "n1", "n2"}
    r.close()

    with open(path, "rb") as f:
        held = f.read()
    with pytest.raises(RuntimeError) as e:
        m.restore_backup(backup, str(path), m.RestoreOptions(overwrite=True))
    assert str(e.value) == (f"Invalid replication state: epoch {LAST_EPOCH + 1}, which the next primary open of "
                            f"'{path}' would begin after this restore, {BEYOND}; nothing was restored")
    with open(path, "rb") as f:
        assert f.read() == held

    os.rename(sidecar, sidecar + ".aside2")
    with pytest.raises(RuntimeError) as e:
        primary(path)
    assert str(e.value) == ("Failed to open database: Invalid replication state: no epoch follows 4294967295, "
                            "the last epoch a replica accepts")
    assert not os.path.exists(sidecar)  # the new log the open began, with no epoch to go on in, is gone
    os.rename(sidecar + ".aside2", sidecar)

    text = json.dumps({**manifest(sidecar), "epoch": LAST_EPOCH + 1}, separators=(",", ":"))
    with open(os.path.join(sidecar, "manifest.json"), "w") as f:
        f.write('{"version":1,"payload_crc32":%d,"manifest":%s}' % (zlib.crc32(text.encode()), text))
    with pytest.raises(RuntimeError) as e:
        primary(path)
    assert str(e.value) == (f"Failed to open database: Invalid replication state: replication manifest "
                            f"{sidecar}/manifest.json: epoch 4294967296 {BEYOND}")


@pytest.mark.parametrize("seed", range(6))
def test_random_promotions_checkpoints_reopens_and_sidecar_moves_leave_replicas_following(tmp_path, seed):
    """Against a plain model (each token, the key of the one commit it
    named): random commits, checkpoints, reopens, sidecars moved aside and
    runs of promotions, often with no commit since. After each step a new
    replica bootstraps and follows without being told to reseed; an old
    replica follows or, told to reseed, does and then follows; no token is
    given twice, and the primary answers every token it handed out since
    it was opened."""
    rng = random.Random(seed)
    sync = ("full", "normal", "off")[seed % 3]
    path, sidecar = tmp_path / "g.morvid", str(tmp_path / "g.morvid.replication")
    owner, since_open = {}, []
    db = primary(path, sync)

    for step in range(40):
        x = rng.random()
        if x < 0.3:
            key = f"k{step}"
            token = commit_node(db, key)[1]
            assert token not in owner, f"{token} named {owner[token]} before {key}"
            owner[token] = key
            since_open.append(token)
        elif x < 0.4:
            db.checkpoint()
        elif x < 0.5:
            db = reopen(db, path, sync)
            since_open = []
        elif x < 0.6:
            db = move_sidecar_aside(db, path, sidecar, sync)
            since_open = []
        else:
            for _ in range(rng.randrange(1, 4)):
                db.primary_promote_to_next_epoch()
        assert [t for t in since_open if not db.wait_for_token(t, 0)] == []
        db.checkpoint()  # sync off writes its frames and pages here
        keys = held_keys(db)
        fresh = replica_of(path, f"fresh{step}.morvid")
        fresh.replica_bootstrap_from_snapshot()
        assert not caught_up(fresh), (step, fresh.replica_replication_status())
        assert held_keys(fresh) == keys
        fresh.close()
        if rng.random() < 0.3:
            old = replica_of(path, "old.morvid")
            caught_up(old)
            held = held_keys(old)
            assert held == keys
            assert [t for t, key in owner.items() if old.wait_for_token(t, 0) and key not in held] == []
            old.close()
    db.close()
