"""A new name (label, edge type, property key) is written as a commit of the
same sync mode is, before its id is returned: what a killed process leaves
in the file, which a read-only open beside the writer reads, holds every name
whose id was handed out (sync normal and full; sync off once a checkpoint or
the close wrote it), whichever path defined it and whatever became of the
transaction that asked for it."""
import random
import threading
import time

import pytest

import _morvid as m

SYNC = {"full": m.SyncMode.full, "normal": m.SyncMode.normal, "off": m.SyncMode.off}
GETTERS = {"label": "get_label_id", "etype": "get_etype_id", "propkey": "get_propkey_id"}
NAMES_OF = {"label": "get_label_name", "etype": "get_etype_name", "propkey": "get_propkey_name"}


def file_names(path, names):
    """What a read-only open of the file finds of `names` ((kind, name) -> id),
    and the names it finds under their ids."""
    with m.open_database(path, m.OpenOptions(read_only=True)) as reader:
        found = {key: getattr(reader, GETTERS[key[0]])(key[1]) for key in names}
        named = {key: getattr(reader, NAMES_OF[key[0]])(id_) for key, id_ in names.items()}
    return found, named


def define(db, rng, kind, name):
    """Defines a name of `kind` by one of the paths that can, and returns the
    id the call returned (or, for a by-name write, the id the name has once
    the write returned). The paths inside a transaction end it at random."""
    path = rng.choice(["get_or_create", "define_label", "by_name"])
    if path == "get_or_create":
        return getattr(db, f"get_or_create_{kind}")(name)
    db.begin()
    if path == "define_label" and kind == "label":
        id_ = db.define_label(name)
    else:
        node = db.create_node(None)
        if kind == "label":
            db.add_node_label_by_name(node, name)
        elif kind == "etype":
            db.add_edge_by_name(node, name, node)
        else:
            db.set_node_prop_by_name(node, name, m.PropValue.int(1))
        id_ = getattr(db, GETTERS[kind])(name)
    (db.commit if rng.random() < 0.5 else db.rollback)()
    return id_


@pytest.mark.parametrize("sync, group", [("normal", True), ("normal", False), ("full", False), ("off", False)],
                         ids=["normal-group", "normal", "full", "off"])
@pytest.mark.parametrize("seed", range(2))
def test_names_in_the_file_follow_the_model(tmp_path, sync, group, seed):
    """Random name definitions by every path, commits, checkpoints and
    reopens, against a model of the names and their ids: the database
    always agrees with the model; the file (read by a read-only open) holds
    every name the model says is durable, and none under another id."""
    path = str(tmp_path / "names.morvid")
    options = m.OpenOptions(sync_mode=SYNC[sync](), group_commit_enabled=group)
    rng = random.Random(f"{seed}-{sync}-{group}")
    db = m.open_database(path, options)
    model, durable = {}, {}  # (kind, name) -> id; durable: what the file must hold
    next_id = {kind: 1 for kind in GETTERS}
    for step in range(150):
        op = rng.choices(["name", "old name", "commit", "checkpoint", "reopen", "look"], [8, 2, 2, 1, 1, 3])[0]
        if op == "name":
            kind = rng.choice(list(GETTERS))
            name = f"{kind}-{step}"
            id_ = define(db, rng, kind, name)
            assert id_ == next_id[kind], f"step {step}: {kind} {name}"
            next_id[kind] += 1
            model[(kind, name)] = id_
            if sync != "off":
                durable[(kind, name)] = id_
        elif op == "old name" and model:
            (kind, name), id_ = rng.choice(sorted(model.items()))
            assert define(db, rng, kind, name) == id_
        elif op == "commit":
            db.begin()
            db.create_node(None)
            db.commit()
        elif op == "checkpoint":
            db.checkpoint()
            durable = dict(model)
        elif op == "reopen":
            db.close()
            durable = dict(model)
            db = m.open_database(path, options)
        found, named = file_names(path, model)
        lost = [key for key, id_ in durable.items() if found[key] != id_]
        assert not lost, f"step {step} ({op}): the file lacks {lost[:3]}"
        renamed = [key for key, id_ in model.items() if found[key] not in (None, id_) or
                   named[key] not in (None, key[1])]
        assert not renamed, f"step {step} ({op}): the file names other ids {renamed[:3]}"
        assert all(getattr(db, GETTERS[k])(n) == id_ for (k, n), id_ in model.items()), f"step {step}"
    db.close()


def test_a_name_is_in_the_file_while_a_group_leader_waits(tmp_path):
    """A commit that leads a group waits in its window for another thread's
    open transaction. A name defined meanwhile does not wait with it: once
    its id is returned the file holds it, and page 0 names it, whether the
    leader's write comes before or after."""
    path = str(tmp_path / "window.morvid")
    db = m.open_database(path, m.OpenOptions(sync_mode=m.SyncMode.normal(), group_commit_enabled=True,
                                             group_commit_window_ms=2000))
    opened, release = threading.Event(), threading.Event()
    committed = []

    def open_transaction():  # the companion the leader waits for
        db.begin()
        db.create_node(None)
        opened.set()
        release.wait()
        db.rollback()

    def leader():
        db.begin()
        node = db.create_node(None)
        db.commit()
        committed.append(node)

    companion = threading.Thread(target=open_transaction)
    companion.start()
    try:
        opened.wait()
        lead = threading.Thread(target=leader)
        lead.start()
        time.sleep(0.2)  # the leader is in its window by now, its Commit record cached
        admin = db.get_or_create_label("admin")
        found, _ = file_names(path, {("label", "admin"): admin})
        assert found == {("label", "admin"): admin}
        lead.join()
    finally:
        release.set()
        companion.join()
    found, _ = file_names(path, {("label", "admin"): admin})
    assert found == {("label", "admin"): admin}
    with m.open_database(path, m.OpenOptions(read_only=True)) as reader:
        assert reader.node_exists(committed[0])
    db.close()


def test_names_make_room_in_a_full_log(tmp_path):
    """Names fill the log as commits do, and get room as they do: the
    automatic checkpoint empties the log and the name is written; without
    automatic checkpoints the name is refused with advice and not defined."""
    path = str(tmp_path / "full.morvid")
    with m.open_database(path, m.OpenOptions(sync_mode=m.SyncMode.off(), wal_size=64 << 10)) as db:
        ids = [db.get_or_create_label(f"label-{i:05d}") for i in range(3000)]
        assert ids == list(range(1, 3001))
    with m.open_database(path, m.OpenOptions(sync_mode=m.SyncMode.off(), wal_size=64 << 10,
                                             auto_checkpoint=False)) as db:
        assert db.get_label_id("label-02999") == 3000
        with pytest.raises(RuntimeError) as refused:
            for i in range(3000):
                db.get_or_create_etype(f"etype-{i:05d}")
        assert str(refused.value) == (
            "WAL buffer full: checkpoint required before continuing writes (the name is not defined; call "
            "checkpoint(), as automatic checkpoints are off)")
        assert db.get_etype_id(f"etype-{i:05d}") is None
        db.checkpoint()
        assert db.get_or_create_etype(f"etype-{i:05d}") == i + 1
