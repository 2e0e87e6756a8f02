"""Vector-valued properties beside node vectors under the same keys: a vector
property also sets the node's vector in its key's store from its commit on
(where the store takes it), any other write of the property takes the
node's vector out, properties are kept through checkpoints, and every read
is the same before and after a checkpoint, a reopen and a second checkpoint,
and on a replica (checked against a plain Python model)."""
import math
import random
import struct

import pytest

import _morvid as m

P = m.PropValue
NORMALIZED = [0.6000000238418579, 0.800000011920929]  # [3, 4] as a store keeps it


def reopen(path, db):
    db.close()
    return m.open_database(path)


def prop_vector(db, node, key):
    value = db.get_node_prop(node, key)
    return None if value is None else value.vector_value


def steps(path, db):
    """The database after the commit, a checkpoint, a reopen and a second
    checkpoint; closed at the end."""
    yield "commit", db
    db.checkpoint()
    yield "checkpoint", db
    db = reopen(path, db)
    yield "reopen", db
    db.checkpoint()
    yield "second checkpoint", db
    db.close()


def test_a_vector_property_sets_the_nodes_vector_from_its_commit_on(tmp_path):
    path = str(tmp_path / "v.morvid")
    db = m.open_database(path)
    db.begin()
    node, zero = db.create_node(), db.create_node()
    db.set_node_prop(node, 5, P.vector([3.0, 4.0]))
    db.set_node_prop(zero, 5, P.vector([0.0, 0.0]))  # refused by the store, kept as a property
    db.commit()
    for step, db in steps(path, db):
        assert (db.get_node_vector(node, 5), db.has_node_vector(node, 5)) == (NORMALIZED, True), step
        assert (db.get_node_vector(zero, 5), db.has_node_vector(zero, 5)) == (None, False), step
        assert prop_vector(db, node, 5) == [3.0, 4.0] and prop_vector(db, zero, 5) == [0.0, 0.0], step


@pytest.mark.parametrize("prop, taken_a, taken_b, store_length", [
    ([0.5, 2.0], [0.2425356, 0.9701425], [0.2425356, 0.9701425], 2),
    ([1.0, 0.0], [1.0, 0.0], [1.0, 0.0], 2),
    # Another length than a's vector: a's property alone, and a's vector goes;
    # the store the commit makes then takes b's length.
    ([1.0, 0.0, 0.0], None, [1.0, 0.0, 0.0], 3),
    ([], None, None, None),
])
def test_vector_properties_survive_checkpoints_beside_a_store_of_their_key(tmp_path, prop, taken_a, taken_b,
                                                                           store_length):
    path = str(tmp_path / "v.morvid")
    db = m.open_database(path)
    db.begin()
    a, b = db.create_node(), db.create_node()
    db.set_node_vector(a, 7, [1.0, 0.0])
    db.set_node_prop(a, 7, P.vector(prop))
    db.set_node_prop(b, 7, P.vector(prop))
    db.commit()
    for step, db in steps(path, db):
        assert prop_vector(db, a, 7) == prop and prop_vector(db, b, 7) == prop, step
        for node, taken in ((a, taken_a), (b, taken_b)):
            got = db.get_node_vector(node, 7)
            assert got is None if taken is None else got == pytest.approx(taken), step
        # The store keeps the length it was made with.
        if store_length is not None:
            db.begin()
            with pytest.raises(RuntimeError, match="dimension"):
                db.set_node_vector(b, 7, [1.0] * (store_length + 1))
            db.rollback()


def primary(path):
    return m.open_database(str(path), m.OpenOptions(replication_role="primary"))


def replica(path, source):
    return m.open_database(str(path), m.OpenOptions(replication_role="replica",
                                                     replication_source_db_path=str(source)))


def caught_up(r):
    while r.replica_catch_up_once(10000):
        pass
    assert r.replica_replication_status()["last_error"] is None


@pytest.mark.parametrize("write", [
    P.float(0.0), P.int(4), P.string("four"), P.vector([1.0, 2.0, 3.0]), P.vector([0.0] * 4), None])
def test_a_property_write_that_sets_no_vector_takes_the_nodes_vector_out(tmp_path, write):
    """Overwritten by another type, by a vector its store refuses, or deleted:
    the node's vector goes with the property, at the commit and after a
    checkpoint and a reopen, on a replica that follows the commit and on one
    bootstrapped afterwards, also when another node keeps a vector of
    another length under the key as a property alone."""
    path = tmp_path / "p.morvid"
    p = primary(path)
    key = p.get_or_create_propkey("v")
    p.begin()
    a, kept = p.create_node("a"), p.create_node("kept")
    p.set_node_prop(a, key, P.vector([1.0, 2.0, 3.0, 4.0]))
    p.set_node_prop(kept, key, P.vector([0.0, 0.0, 3.0, 4.0]))
    p.commit()
    follower = replica(tmp_path / "f.morvid", path)
    follower.replica_bootstrap_from_snapshot()
    assert follower.has_node_vector(a, key)

    p.begin()
    if write is None:
        p.delete_node_prop(a, key)
    else:
        p.set_node_prop(a, key, write)
    assert p.get_node_vector(a, key) is None  # the transaction's own view
    p.commit()
    p.begin()
    b = p.create_node("b")
    p.set_node_prop(b, key, P.vector([1.0, 2.0, 3.0, 4.0, 5.0]))  # the store keeps 4 floats: a property alone
    p.commit()

    want = {a: None, b: None, kept: [0.0, 0.0, 0.6, 0.8]}

    def check(db, step):
        for node, vector in want.items():
            got = db.get_node_vector(node, key)
            assert got is None if vector is None else got == pytest.approx(vector), (step, node)
            assert db.has_node_vector(node, key) == (vector is not None), (step, node)

    check(p, "commit")
    caught_up(follower)
    check(follower, "replica apply")
    p.checkpoint()
    check(p, "checkpoint")
    p.close()
    p = primary(path)
    check(p, "reopen")
    fresh = replica(tmp_path / "r.morvid", path)
    fresh.replica_bootstrap_from_snapshot()
    check(fresh, "bootstrap")
    follower.replica_reseed_from_snapshot()
    check(follower, "reseed")
    # The store keeps its length; a vector of it still reaches both sides.
    p.begin()
    p.set_node_vector(a, key, [0.0, 0.0, 0.0, 2.0])
    p.commit()
    want[a] = [0.0, 0.0, 0.0, 1.0]
    check(p, "set again")
    caught_up(follower)
    check(follower, "set again on the replica")
    for db in (p, fresh, follower):
        db.close()


@pytest.mark.parametrize("take_out", ["delete_node_vector", "delete_node_prop", "delete_node"])
def test_a_store_whose_vectors_all_went_keeps_its_length_after_a_reopen(tmp_path, take_out):
    """The replay of the log makes the store the first commit made, though a
    later commit took its only vector out again."""
    path = str(tmp_path / "v.morvid")
    db = m.open_database(path)
    db.begin()
    node = db.create_node()
    db.set_node_prop(node, 1, P.vector([3.0, 4.0]))
    db.commit()
    db.begin()
    getattr(db, take_out)(*((node,) if take_out == "delete_node" else (node, 1)))
    db.commit()
    for step in ("commit", "reopen", "checkpoint and reopen"):
        assert db.get_node_vector(node, 1) is None, step
        db.begin()
        with pytest.raises(RuntimeError, match="expected 2, got 3"):
            db.set_node_vector(db.create_node(), 1, [1.0, 2.0, 3.0])
        db.rollback()
        if step == "reopen":
            db.checkpoint()
        db = reopen(path, db)
    db.close()


def test_an_empty_vector_property_alone_survives_a_checkpoint(tmp_path):
    path = str(tmp_path / "v.morvid")
    db = m.open_database(path)
    db.begin()
    node = db.create_node()
    db.set_node_prop(node, 1, P.vector([]))
    db.commit()
    db.checkpoint()
    assert prop_vector(db, node, 1) == []
    db = reopen(path, db)
    assert prop_vector(db, node, 1) == []
    assert db.get_node_vector(node, 1) is None
    db.close()


def test_a_deleted_nodes_id_takes_no_vector_before_or_after_a_checkpoint(tmp_path):
    # The deletion takes the node's vectors, and its id takes no new one,
    # neither in a later transaction nor in the deleting one.
    path = str(tmp_path / "v.morvid")
    db = m.open_database(path)
    db.begin()
    node, other = db.create_node(), db.create_node()
    db.set_node_vector(node, 1, [3.0, 4.0])
    db.set_node_vector(other, 1, [1.0, 0.0])
    db.commit()
    db.begin()
    db.delete_node(node)
    assert db.has_node_vector(node, 1) is False
    db.commit()
    db.begin()
    db.delete_node(other)
    for gone in (node, other):
        with pytest.raises(RuntimeError, match=f"^Failed to set vector: Node not found: {gone}$"):
            db.set_node_vector(gone, 1, [0.0, 2.0])
    db.commit()
    for step in ("commit", "checkpoint", "reopen"):
        for gone in (node, other):
            assert (db.get_node_vector(gone, 1), db.has_node_vector(gone, 1)) == (None, False), step
        if step == "commit":
            db.checkpoint()
        else:
            db = reopen(path, db)
    db.close()


# ---- the randomized model ----

def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def normalized(vector):
    norm = math.sqrt(sum(x * x for x in vector))
    return [x / norm for x in vector] if norm > 1e-10 else list(vector)


class Model:
    """Properties per (node, key); stores per key: their length and the
    normalised vector of each id. A store, once made, stays. A vector
    property sets the id's vector too, where the store takes it; any other
    write of the property takes the id's vector out."""

    def __init__(self):
        self.nodes = set()
        self.props = {}     # (node, key) -> list of floats
        self.dims = {}      # key -> store length
        self.vectors = {}   # (id, key) -> list of floats

    def copy(self):
        c = Model()
        c.nodes, c.props, c.dims, c.vectors = set(self.nodes), dict(self.props), dict(self.dims), dict(self.vectors)
        return c

    def takes(self, key, vector, written):
        """Whether a vector property sets the vector as well: the key's store
        fixes its length, else the vectors of the key the transaction set."""
        if not any(x != 0 for x in vector):
            return False
        length = self.dims.get(key)
        if length is None:
            length = next((len(v) for (_, k), v in written.items() if k == key), len(vector))
        return len(vector) == length


def same_vector(got, want):
    if want is None:
        return got is None
    return got is not None and len(got) == len(want) and all(
        math.isclose(g, w, rel_tol=1e-6, abs_tol=1e-6) for g, w in zip(got, want))


def compare(db, model, ids, keys, step):
    for node in ids:
        assert db.node_exists(node) == (node in model.nodes), (step, node)
        for key in keys:
            want = model.vectors.get((node, key))
            got = db.get_node_vector(node, key)
            assert same_vector(got, want), (step, node, key, got, want)
            assert db.has_node_vector(node, key) == (want is not None), (step, node, key)
            assert prop_vector(db, node, key) == model.props.get((node, key)), (step, node, key)


@pytest.mark.parametrize("seed", range(6))
def test_vector_properties_and_node_vectors_against_a_model(tmp_path, seed):
    rng = random.Random(seed)
    path = str(tmp_path / "v.morvid")
    db = m.open_database(path)
    model = Model()
    keys = [1, 2, 3]
    ids = set()

    def some_vector(length):
        return [f32(rng.choice([0.0, 0.5, 1.0, -2.0, 3.0])) for _ in range(length)]

    for round_ in range(40):
        work = model.copy()
        written = {}  # (id, key) -> a vector as this transaction wrote it: read so until the commit normalises it
        db.begin()
        for _ in range(rng.randint(1, 5)):
            op = rng.random()
            live = sorted(work.nodes)
            if op < 0.2 or not live:
                node = db.create_node()
                work.nodes.add(node)
                ids.add(node)
            elif op < 0.4:
                node, key = rng.choice(live), rng.choice(keys)
                vector = some_vector(rng.choice([0, 1, 2, 2, 3]))
                db.set_node_prop(node, key, P.vector(vector))
                work.props[(node, key)] = vector
                if work.takes(key, vector, written):
                    work.vectors[(node, key)] = normalized(vector)
                    written[(node, key)] = vector
                else:
                    work.vectors.pop((node, key), None)
                    written.pop((node, key), None)
            elif op < 0.55:
                node, key = rng.choice(live), rng.choice(keys)
                other = rng.random()
                if other < 0.3:
                    db.delete_node_prop(node, key)
                    work.props.pop((node, key), None)
                else:
                    # Overwritten by another type: the property holds no vector.
                    value = P.float(0.5) if other < 0.55 else P.int(3) if other < 0.8 else P.string("s")
                    db.set_node_prop(node, key, value)
                    work.props[(node, key)] = None
                work.vectors.pop((node, key), None)
                written.pop((node, key), None)
            elif op < 0.75:
                target = rng.choice(sorted(ids | {max(ids, default=0) + 1}))
                key = rng.choice(keys)
                pending = next((len(v) for (_, k), v in written.items() if k == key), 2)
                length = work.dims.get(key, pending)
                vector = some_vector(length)
                if all(x == 0 for x in vector):
                    vector[0] = 1.0
                if target in work.nodes:
                    db.set_node_vector(target, key, vector)
                    work.vectors[(target, key)] = normalized(vector)
                    written[(target, key)] = vector
                else:  # a deleted or never used id
                    with pytest.raises(RuntimeError, match=f"^Failed to set vector: Node not found: {target}$"):
                        db.set_node_vector(target, key, vector)
                ids.add(target)
            elif op < 0.85:
                target, key = rng.choice(sorted(ids)), rng.choice(keys)
                db.delete_node_vector(target, key)
                work.vectors.pop((target, key), None)
                written.pop((target, key), None)
            elif op < 0.93 or not (ids - work.nodes):
                node = rng.choice(live)
                db.delete_node(node)
                work.nodes.discard(node)
                for key in keys:
                    work.props.pop((node, key), None)
                    work.vectors.pop((node, key), None)
                    written.pop((node, key), None)
            else:
                # A fresh node under a deleted (or never used) id: the old
                # node's vectors stay gone.
                node = rng.choice(sorted(ids - work.nodes))
                db.upsert_node_by_id(node, [])
                work.nodes.add(node)
            seen = work.copy()
            seen.vectors.update(written)
            compare(db, seen, sorted(ids), keys, ("in the transaction", round_))
        if rng.random() < 0.2:
            db.rollback()
        else:
            db.commit()
            # The commit makes a store for each key it sets vectors of.
            for (_, key), vector in written.items():
                work.dims.setdefault(key, len(vector))
            model = work
        compare(db, model, sorted(ids) + [max(ids, default=0) + 5], keys, ("commit", round_))
        if rng.random() < 0.3:
            db.checkpoint()
            compare(db, model, sorted(ids), keys, ("checkpoint", round_))
            db = reopen(path, db)
            compare(db, model, sorted(ids), keys, ("reopen", round_))
            db.checkpoint()
            compare(db, model, sorted(ids), keys, ("second checkpoint", round_))
        elif rng.random() < 0.2:
            db = reopen(path, db)
            compare(db, model, sorted(ids), keys, ("reopen", round_))
    db.close()
