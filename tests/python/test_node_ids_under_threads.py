"""An id names one node. Without MVCC a transaction that creates a node at
a chosen id (upsert_node_by_id) finds the id free when no committed node
holds it, while another thread's open transaction may have drawn that id
for a node of its own, or chosen it too. Whichever of the two commits
second is refused as a conflict naming the id, and nothing of it is kept;
group commit, which lets a commit wait between its log write and its merge,
changes nothing of that."""
import random
import re
import sys
import threading

import pytest

import _morvid as m
from actors import Actor

P = m.PropValue
CONFLICT = r'Failed to commit: Transaction \d+ conflict on keys: \["node:%d"\]'
OPTIONS = {"own-writes": {}, "group-commit": {"group_commit_enabled": True, "sync_mode": m.SyncMode.normal()}}


def open_db(path, mode):
    return m.open_database(str(path), m.OpenOptions(**OPTIONS[mode]))


def node_state(db, n, k):
    prop = db.get_node_prop(n, k)
    return db.node_exists(n), db.get_node_key(n), prop.int_value if prop else None


# Each case runs on two threads, each with its transaction: "drawn" creates a
# node with a key and a property at the id the counter gives; "chosen" calls
# upsert_node_by_id at that id with another property value; "chosen again"
# is a second upsert_node_by_id at it; "deleted" deletes the node in a commit
# of its own. Steps are (actor, action); the last commit named in `refused`
# is refused, and `kept` is what node x holds afterwards.
CASES = [
    ("chosen commits first", [("a", "drawn"), ("b", "chosen"), ("b", "commit"), ("a", "commit")], "a",
     (True, None, 2)),
    ("drawn commits first", [("a", "drawn"), ("b", "chosen"), ("a", "commit"), ("b", "commit")], "b",
     (True, "drawn", 1)),
    ("two choose one id", [("a", "chosen"), ("b", "chosen again"), ("b", "commit"), ("a", "commit")], "a",
     (True, None, 3)),
    ("chosen, committed and deleted", [("a", "drawn"), ("b", "chosen"), ("b", "commit"), ("c", "deleted"),
                                       ("a", "commit")], "a", (False, None, None)),
]


@pytest.mark.parametrize("mode", OPTIONS)
@pytest.mark.parametrize("name,steps,refused,kept", CASES, ids=[c[0] for c in CASES])
def test_an_id_given_a_node_twice_refuses_the_second_commit(tmp_path, mode, name, steps, refused, kept):
    db = open_db(tmp_path / "ids.morvid", mode)
    db.begin()
    k = db.get_or_create_propkey("k")
    db.create_node("before")
    db.commit()
    x = 2  # the id the counter gives next
    actors = {name: Actor() for name in "abc"}
    actions = {
        "drawn": lambda: (db.begin(), db.create_node("drawn"), db.set_node_prop(x, k, P.int(1)))[1],
        "chosen": lambda: (db.begin(), db.upsert_node_by_id(x, [(k, P.int(2))]))[1],
        "chosen again": lambda: (db.begin(), db.upsert_node_by_id(x, [(k, P.int(3))]))[1],
        "deleted": lambda: (db.begin(), db.delete_node(x), db.commit()),
        "commit": db.commit,
    }
    try:
        for i, (actor, action) in enumerate(steps):
            last = i == len(steps) - 1
            if last and actor == refused:
                with pytest.raises(RuntimeError) as err:
                    actors[actor].run(actions[action])
                assert re.fullmatch(CONFLICT % x, str(err.value)), str(err.value)
                assert not actors[actor].run(db.has_transaction)
            else:
                result = actors[actor].run(actions[action])
                if action in ("drawn", "chosen", "chosen again"):
                    assert result == x
        assert node_state(db, x, k) == kept
        assert db.count_nodes() == 1 + kept[0]
        assert db.check().errors == []
        db.close()
        db = open_db(tmp_path / "ids.morvid", mode)
        assert node_state(db, x, k) == kept
        assert db.count_nodes() == 1 + kept[0]
    finally:
        for a in actors.values():
            a.stop()
        db.close()


@pytest.mark.parametrize("seed", range(3))
def test_creating_and_upserting_threads_lose_no_acknowledged_node(tmp_path, seed):
    """One thread creates nodes with a key and a property, another upserts by
    id at the ids the first is about to draw, with group commit on. Every
    acknowledged creation is there with its key and property, and every
    acknowledged upsert's property is on its id, before and after a
    reopen."""
    path = tmp_path / "race.morvid"
    db = open_db(path, "group-commit")
    db.begin()
    c, u = db.get_or_create_propkey("c"), db.get_or_create_propkey("u")
    db.commit()
    last = [0]
    done = threading.Event()
    created, upserted, errors = {}, {}, []

    def creator():
        try:
            for i in range(1500):
                db.begin()
                x = db.create_node(f"c{i}")
                last[0] = x
                db.set_node_prop(x, c, P.int(i))
                try:
                    db.commit()
                    created[x] = i
                except RuntimeError as e:
                    if "conflict on keys" not in str(e):
                        errors.append(e)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)
        finally:
            done.set()

    def upserter():
        rng = random.Random(seed)
        j = 0
        while not done.is_set():
            target = last[0] + rng.choice((0, 1, 2))
            if db.node_exists(target):
                continue
            j += 1
            db.begin()
            try:
                db.upsert_node_by_id(target, [(u, P.int(j))])
                db.commit()
                upserted[target] = j
            except RuntimeError as e:
                if "conflict on keys" not in str(e):
                    errors.append(e)
                if db.has_transaction():
                    db.rollback()

    threads = [threading.Thread(target=creator), threading.Thread(target=upserter)]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
    finally:
        sys.setswitchinterval(interval)
    assert errors == []

    def seen(db):
        out = {}
        for n in db.list_nodes():
            cp, up = db.get_node_prop(n, c), db.get_node_prop(n, u)
            out[n] = (db.get_node_key(n), cp.int_value if cp else None, up.int_value if up else None)
        return out

    # An upsert that found the created node committed only set its property.
    expected = {x: (None, None, j) for x, j in upserted.items()}
    expected.update({x: (f"c{i}", i, upserted.get(x)) for x, i in created.items()})
    assert seen(db) == expected
    assert db.count_nodes() == len(expected)
    db.close()
    db = open_db(path, "group-commit")
    try:
        assert seen(db) == expected
    finally:
        db.close()
