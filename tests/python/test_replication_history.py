"""Where a primary's data stand on its replication log's history: data changed
while no primary's log saw them (opened without a role or as a replica, with
checkpoints, imports, vacuums and optimizes), data older than the log,
bootstraps that fail, restores of older and newer backups in any order, a
restore followed by promotions, restores near the last epoch, and what the
messages of these cases say. A replica either holds what its primary holds
or is told to reseed; no database answers a token whose commit it lacks."""
import json
import os
import threading

import pytest

import _morvid as m
from test_replication_primary import caught_up, commit_node, held_keys, primary, replica_of
from test_replication_promotion import LAST_EPOCH, recorded_epoch, write_page0_epochs


def plain(path):
    return m.open_database(str(path))


def commit_plain_nodes(db, prefix, n):
    for i in range(n):
        db.begin()
        db.create_node(f"{prefix}{i}")
        db.commit()


def graph(db):
    """Keys, labels and properties of every node, and the edges: what a
    replica must hold of its primary."""
    nodes = {db.get_node_key(n): (sorted(db.get_node_labels(n)),
                                  sorted((p.key_id, repr(p.value)) for p in db.get_node_props(n) or []))
             for n in db.list_nodes()}
    edges = sorted((db.get_node_key(e.src), e.etype, db.get_node_key(e.dst)) for e in db.list_edges())
    return nodes, edges


def follow_once(r):
    """One catch-up: the error text when it refused, else None."""
    try:
        r.replica_catch_up_once(10000)
        return None
    except RuntimeError as e:
        return str(e)


def assert_sound(r, p, token):
    """What a replica that has not been reseeded yet may do: follow to the
    primary's data, or be told to reseed; never answer the token of a
    commit whose data it does not hold."""
    error = follow_once(r)
    status = r.replica_replication_status()
    if error is None and not status["needs_reseed"]:
        assert graph(r) == graph(p), status
    elif r.wait_for_token(token, 0):
        assert graph(r) == graph(p), (error, status)
    return error, status


def export_document(tmp_path, keys):
    """An export of a database holding nodes with `keys`."""
    src = plain(tmp_path / "export-source.morvid")
    commit_plain_nodes(src, keys, 3)
    path = str(tmp_path / "export.json")
    src.export_to_json(path)
    src.close()
    return path


# What is done to the primary's database while it is opened without a role,
# whether it changes the data, and whether it folds the database's log into
# its snapshot. Commits left in the log are framed by the next primary open;
# once folded where no log saw them, they stand at no position of the
# history, which breaks there. A fold of the primary's own commits alone
# breaks it too: nothing in the file tells that no other commit was made.
def commits(db, tmp_path):
    commit_plain_nodes(db, "plain", 5)


def commits_checkpointed(db, tmp_path):
    commits(db, tmp_path)
    db.checkpoint()


def commits_optimized(db, tmp_path):
    commits(db, tmp_path)
    db.optimize()


def commits_vacuumed(db, tmp_path):
    commits(db, tmp_path)
    db.vacuum(min_wal_size=8 << 20)


def imported(db, tmp_path):
    db.import_from_json(export_document(tmp_path, "imported"))


def optimized_only(db, tmp_path):
    db.optimize()


CHANGES = {
    "commits left in the log": (commits, True, False),
    "commits checkpointed": (commits_checkpointed, True, True),
    "commits optimized": (commits_optimized, True, True),
    "commits vacuumed to a larger log": (commits_vacuumed, True, True),
    "a document imported": (imported, True, True),
    "an optimize that changes no data": (optimized_only, False, True),
}


@pytest.mark.parametrize("change", list(CHANGES))
@pytest.mark.parametrize("checkpointed_as_primary", [False, True], ids=["primary's commits in the log", "checkpointed"])
def test_data_changed_without_a_role_are_framed_or_break_the_history(tmp_path, change, checkpointed_as_primary):
    path = tmp_path / "p.morvid"
    do, changes_data, folds = CHANGES[change]
    breaks = folds and (changes_data or not checkpointed_as_primary)
    p = primary(path)
    for i in range(6):
        commit_node(p, f"n{i}")
    if checkpointed_as_primary:
        p.checkpoint()
    r = replica_of(path, "r.morvid")
    r.replica_bootstrap_from_snapshot()
    assert not caught_up(r)
    p.close()

    db = plain(path)
    do(db, tmp_path)
    db.close()

    p = primary(path)
    token = commit_node(p, "after")[1]
    error, status = assert_sound(r, p, token)
    assert status["needs_reseed"] == breaks, (error, status)
    if breaks:
        assert "needs reseed" in error and "begins a new history on data no earlier position holds" in error, error
        assert not r.wait_for_token(token, 0)
    caught_up(r)
    assert graph(r) == graph(p)
    assert r.wait_for_token(token, 0)
    # A replica made now follows without a reseed, and so do both after a
    # reopen: the new history is the data's from here on.
    fresh = replica_of(path, "fresh.morvid")
    fresh.replica_bootstrap_from_snapshot()
    p.close()
    p = primary(path)
    token = commit_node(p, "reopened")[1]
    for x in (r, fresh):
        assert not caught_up(x)
        assert graph(x) == graph(p) and x.wait_for_token(token, 0)
        x.close()
    p.close()


def test_data_changed_as_a_replica_of_another_primary_break_the_history(tmp_path):
    """The primary's database opened as a replica of another primary for a
    while (a role changed twice): what it copied and checkpointed there
    stands at no position of its own log."""
    path, other = tmp_path / "p.morvid", tmp_path / "q.morvid"
    p = primary(path)
    for i in range(4):
        commit_node(p, f"n{i}")
    r = replica_of(path, "r.morvid")
    r.replica_bootstrap_from_snapshot()
    p.close()
    q = primary(other)
    for i in range(3):
        commit_node(q, f"q{i}")
    q.close()
    as_replica = m.open_database(str(path), m.OpenOptions(
        replication_role="replica", replication_source_db_path=str(other),
        replication_sidecar_path=str(tmp_path / "as-replica")))
    as_replica.replica_bootstrap_from_snapshot()
    as_replica.checkpoint()
    as_replica.close()

    p = primary(path)
    token = commit_node(p, "after")[1]
    error, status = assert_sound(r, p, token)
    assert status["needs_reseed"], (error, status)
    caught_up(r)
    assert graph(r) == graph(p) and r.wait_for_token(token, 0)
    r.close()
    p.close()


LOADED = {
    "committed and checkpointed": lambda db, tmp_path: commits_checkpointed(db, tmp_path),
    "imported": imported,
    "committed, in the log": commits,
}


@pytest.mark.parametrize("load", list(LOADED))
def test_a_replica_at_0_0_follows_only_a_history_that_begins_at_an_empty_database(tmp_path, load):
    """Data loaded before the first primary open: a replica that was never
    bootstrapped (0:0) follows only when the log frames them (they were in
    the database's log); otherwise it is told that the history does not
    begin at an empty database, and a bootstrap brings it to the primary."""
    path = tmp_path / "p.morvid"
    db = plain(path)
    LOADED[load](db, tmp_path)
    db.close()
    p = primary(path)
    tokens = [commit_node(p, f"n{i}")[1] for i in range(5)]
    r = replica_of(path, "r.morvid")
    error, status = assert_sound(r, p, tokens[-1])
    if load == "committed, in the log":
        assert error is None and graph(r) == graph(p)
    else:
        assert status["needs_reseed"], (error, status)
        assert "it has applied nothing (0:0), and its primary's history does not begin at an empty database" in error
        assert [t for t in tokens if r.wait_for_token(t, 0)] == []
        r.replica_bootstrap_from_snapshot()
        assert not caught_up(r)
    assert graph(r) == graph(p) and all(r.wait_for_token(t, 0) for t in tokens)
    r.close()
    p.close()


def test_a_failed_bootstrap_leaves_the_replica_refusing_to_follow_until_one_succeeds(tmp_path):
    """A bootstrap that failed once the source was open, with a replica that
    had followed: catch-up refuses until a bootstrap or a reseed succeeds
    (a source that never quiesced under committing threads, then one that
    failed otherwise)."""
    path = tmp_path / "p.morvid"
    p = primary(path)
    for i in range(3):
        commit_node(p, f"n{i}")
    r = replica_of(path, "r.morvid")
    r.replica_bootstrap_from_snapshot()
    assert not caught_up(r)

    stop = threading.Event()

    def writer():
        i = 0
        while not stop.is_set():
            commit_node(p, f"w{i}")
            i += 1

    t = threading.Thread(target=writer)
    t.start()
    try:
        with pytest.raises(RuntimeError, match="did not quiesce|advanced during snapshot bootstrap"):
            r.replica_bootstrap_from_snapshot()
    finally:
        stop.set()
        t.join()
    status = r.replica_replication_status()
    assert status["needs_reseed"], status
    token = commit_node(p, "after")[1]
    for _ in range(2):
        error = follow_once(r)
        assert error is not None and "a snapshot bootstrap did not finish" in error, error
    assert not r.wait_for_token(token, 0)
    r.replica_reseed_from_snapshot()
    assert not caught_up(r)
    assert graph(r) == graph(p) and r.wait_for_token(token, 0)

    # Failing after the source opened in another way: a transaction of the
    # calling thread open on the replica.
    r.begin()
    with pytest.raises(RuntimeError, match="Transaction already in progress"):
        r.replica_bootstrap_from_snapshot()
    r.rollback()
    assert r.replica_replication_status()["needs_reseed"]
    assert "a snapshot bootstrap did not finish" in (follow_once(r) or "")
    r.replica_bootstrap_from_snapshot()
    token = commit_node(p, "later")[1]
    assert not caught_up(r)
    assert graph(r) == graph(p) and r.wait_for_token(token, 0)
    r.close()
    p.close()


def backups_at(tmp_path, path, p, with_c):
    """A (5 commits, never checkpointed), B (9 commits, checkpointed) and,
    `with_c`, C (12 commits, the last three in the log)."""
    made = {}
    for i in range(12 if with_c else 9):
        commit_node(p, f"n{i}")
        if i == 4:
            made["A"] = m.create_backup(p, str(tmp_path / "A.morvid"), m.BackupOptions(checkpoint=False)).path
        elif i == 8:
            made["B"] = m.create_backup(p, str(tmp_path / "B.morvid"), m.BackupOptions(checkpoint=True)).path
    if with_c:
        made["C"] = m.create_backup(p, str(tmp_path / "C.morvid"), m.BackupOptions(checkpoint=False)).path
    return made


def property_commit(p, step):
    p.begin()
    p.set_node_prop(p.list_nodes()[0], p.get_or_create_propkey("step"), m.PropValue.int(step))
    return p.commit_with_token()


@pytest.mark.parametrize("commits", [False, True], ids=["idle", "a commit after each open"])
@pytest.mark.parametrize("order", ["ABA", "BAB", "AAB", "BBA", "CAB", "ACB", "BCA", "CBA"])
def test_restores_in_any_order_leave_every_replica_sound(tmp_path, order, commits):
    """A replica bootstrapped once; backups restored under the primary in
    turn, each reopened and followed (reseeding where told): the replica
    holds what the primary holds after every step, and a commit's token is
    answered only once it does."""
    path = tmp_path / "p.morvid"
    p = primary(path)
    backups = backups_at(tmp_path, path, p, "C" in order)
    r = replica_of(path, "r.morvid")
    r.replica_bootstrap_from_snapshot()
    assert not caught_up(r)
    p.close()
    owner = {}
    for step, name in enumerate(order):
        m.restore_backup(backups[name], str(path), m.RestoreOptions(overwrite=True))
        p = primary(path)
        caught_up(r)
        assert graph(r) == graph(p), (step, name)
        if commits or step == len(order) - 1:
            token = property_commit(p, step)
            assert token not in owner, f"{token} named {owner[token]} before step {step}"
            owner[token] = step
            error, status = assert_sound(r, p, token)
            assert error is None, error
            assert graph(r) == graph(p) and r.wait_for_token(token, 0)
        fresh = replica_of(path, f"fresh{step}.morvid")
        fresh.replica_bootstrap_from_snapshot()
        assert not caught_up(fresh) and graph(fresh) == graph(p)
        fresh.close()
        p.close()
    r.close()


@pytest.mark.parametrize("promotions", [0, 1, 2])
@pytest.mark.parametrize("checkpoint", [True, False], ids=["checkpointed backup", "backup never checkpointed"])
def test_a_replica_where_a_restore_stands_follows_through_promotions(tmp_path, promotions, checkpoint):
    """A replica at the position a backup holds; commits the restore drops;
    the restore, an open and promotions before any commit: the replica goes
    on at once, as without the promotions."""
    path = tmp_path / "p.morvid"
    p = primary(path)
    for i in range(5):
        commit_node(p, f"n{i}")
    bk = m.create_backup(p, str(tmp_path / "bk.morvid"), m.BackupOptions(checkpoint=checkpoint)).path
    r = replica_of(path, "r.morvid")
    r.replica_bootstrap_from_snapshot()
    assert r.replica_replication_status()["applied_log_index"] == 5
    for i in range(3):
        commit_node(p, f"dropped{i}")
    p.close()
    m.restore_backup(bk, str(path), m.RestoreOptions(overwrite=True))
    p = primary(path)
    for _ in range(promotions):
        p.primary_promote_to_next_epoch()
    token = commit_node(p, "after")[1]
    assert r.replica_catch_up_once(100) == 1
    assert r.replica_replication_status()["last_error"] is None
    assert graph(r) == graph(p) and r.wait_for_token(token, 0)
    r.close()
    p.close()


def test_a_replica_past_a_restore_of_an_empty_database_is_told_so_in_words(tmp_path):
    """A backup taken before any commit, restored under a primary whose
    replica applied commits since: the replica is told where the new epoch
    begins in words, not as a position it could take for a frame's."""
    path = tmp_path / "p.morvid"
    p = primary(path)
    empty = m.create_backup(p, str(tmp_path / "empty.morvid"), m.BackupOptions(checkpoint=False)).path
    for i in range(3):
        commit_node(p, f"n{i}")
    r = replica_of(path, "r.morvid")
    assert not caught_up(r)
    p.close()
    m.restore_backup(empty, str(path), m.RestoreOptions(overwrite=True))
    p = primary(path)
    token = commit_node(p, "after")[1]
    error, status = assert_sound(r, p, token)
    assert status["needs_reseed"], (error, status)
    epoch = p.primary_replication_status()["epoch"]
    assert error == (f"Failed replica catch-up: Invalid replication state: replica needs reseed: applied 1:3 lies "
                     f"past the commits its primary kept (epoch {epoch} follows the start of epoch 1, before its "
                     f"first frame, and the frames after that were dropped)")
    r.replica_reseed_from_snapshot()
    assert not caught_up(r) and graph(r) == graph(p) and r.wait_for_token(token, 0)
    r.close()
    p.close()


def log_at_epoch(path, epoch):
    """A primary database whose log is at `epoch` (a new log begun above
    the one page 0 records), holding one commit."""
    sidecar = f"{path}.replication"
    p = primary(path)
    commit_node(p, "n0")
    p.close()
    write_page0_epochs(path, 200, epoch - 1)
    os.rename(sidecar, sidecar + ".aside")
    p = primary(path)
    assert p.primary_replication_status()["epoch"] == epoch
    return p


def test_a_restore_leaves_an_epoch_for_the_next_primary_open_or_writes_nothing(tmp_path):
    path = tmp_path / "p.morvid"
    p = log_at_epoch(path, LAST_EPOCH - 1)
    backup = m.create_backup(p, str(tmp_path / "b.morvid")).path
    p.close()
    with open(path, "rb") as f:
        held = f.read()
    refused = f"epoch {LAST_EPOCH + 1}, which the next primary open of '{path}' would begin after this restore, " \
              f"lies beyond the last epoch a replica accepts ({LAST_EPOCH}); nothing was restored"
    with pytest.raises(RuntimeError) as e:
        m.restore_backup(backup, str(path), m.RestoreOptions(overwrite=True))
    assert str(e.value) == f"Invalid replication state: {refused}"
    with open(path, "rb") as f:
        assert f.read() == held
    p = primary(path)  # still opens, in the epoch it was in
    assert p.primary_replication_status()["epoch"] == LAST_EPOCH - 1
    p.close()

    # A backup that records the last epoch, restored into a new path.
    write_page0_epochs(backup, 200, LAST_EPOCH)
    target = tmp_path / "new.morvid"
    with pytest.raises(RuntimeError) as e:
        m.restore_backup(backup, str(target), m.RestoreOptions(overwrite=True))
    assert str(e.value) == f"Invalid replication state: {refused.replace(str(path), str(target))}"
    assert not os.path.exists(target)

    # One epoch lower: the restore is taken and the primary opens in the last.
    other = tmp_path / "q.morvid"
    q = log_at_epoch(other, LAST_EPOCH - 2)
    backup = m.create_backup(q, str(tmp_path / "c.morvid")).path
    q.close()
    m.restore_backup(backup, str(other), m.RestoreOptions(overwrite=True))
    assert recorded_epoch(other) == LAST_EPOCH - 1
    q = primary(other)
    assert q.primary_replication_status()["epoch"] == LAST_EPOCH
    assert commit_node(q, "n1")[1] == f"{LAST_EPOCH}:2"
    q.close()


def test_an_open_refused_at_the_last_epoch_leaves_no_new_sidecar_folder(tmp_path):
    path = tmp_path / "p.morvid"
    sidecar = f"{path}.replication"
    p = primary(path)
    commit_node(p, "n0")
    p.close()
    write_page0_epochs(path, 200, LAST_EPOCH)
    os.rename(sidecar, sidecar + ".aside")
    with pytest.raises(RuntimeError, match="no epoch follows 4294967295"):
        primary(path)
    assert not os.path.exists(sidecar)
    # Another folder stays as it was, whatever it holds.
    os.mkdir(sidecar)
    with open(os.path.join(sidecar, "notes.txt"), "w") as f:
        f.write("mine")
    with pytest.raises(RuntimeError, match="no epoch follows 4294967295"):
        primary(path)
    assert os.path.exists(os.path.join(sidecar, "notes.txt"))


def test_a_removed_sidecar_folder_is_named_in_what_fails(tmp_path):
    path = tmp_path / "p.morvid"
    sidecar = f"{path}.replication"
    p = primary(path)
    commit_node(p, "n0")
    os.rename(sidecar, sidecar + ".gone")
    for call in (lambda: commit_node(p, "n1"), p.primary_promote_to_next_epoch, p.primary_run_retention):
        with pytest.raises(RuntimeError) as e:
            call()
        assert f"the replication sidecar folder {sidecar} is gone" in str(e.value), str(e.value)
        assert not os.path.exists(sidecar)
    try:
        p.close()
    except RuntimeError as e:
        assert f"the replication sidecar folder {sidecar} is gone" in str(e), str(e)
    assert not os.path.exists(sidecar)  # no manifest naming segments it lacks
    os.rename(sidecar + ".gone", sidecar)
    p = primary(path)
    assert held_keys(p) == {"n0"}  # the refused commit did nothing
    assert commit_node(p, "n1")[1] == "1:2"
    p.close()
