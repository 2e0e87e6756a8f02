"""Vector-valued properties beside node vectors under the same keys: a vector
property also sets the node's vector in its key's store from its commit on
(where the store takes it), properties are kept through checkpoints, and
every read is the same before and after a checkpoint, a reopen and a second
checkpoint (checked against a plain Python model)."""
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


@pytest.mark.parametrize("prop, taken", [
    ([0.5, 2.0], [0.2425356, 0.9701425]),
    ([1.0, 0.0], [1.0, 0.0]),
    ([1.0, 0.0, 0.0], None),  # another length than the store's: a property alone
    ([], None),
])
def test_vector_properties_survive_checkpoints_beside_a_store_of_their_key(tmp_path, prop, taken):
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
        assert db.get_node_vector(a, 7) == pytest.approx(taken or [1.0, 0.0]), step
        got = db.get_node_vector(b, 7)
        assert got is None if taken is None else got == pytest.approx(taken), step
        # The store keeps the length it was made with.
        db.begin()
        with pytest.raises(RuntimeError, match="dimension"):
            db.set_node_vector(b, 7, [1.0, 2.0, 3.0])
        db.rollback()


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


def test_a_vector_set_after_its_nodes_deletion_reads_the_same_before_and_after_a_checkpoint(tmp_path):
    # Vectors belong to ids: one written after the node's deletion is kept.
    path = str(tmp_path / "v.morvid")
    db = m.open_database(path)
    db.begin()
    node = db.create_node()
    db.set_node_vector(node, 1, [3.0, 4.0])
    db.commit()
    db.begin()
    db.delete_node(node)
    assert db.has_node_vector(node, 1) is False  # the deletion takes the old vector
    db.commit()
    db.begin()
    db.set_node_vector(node, 1, [0.0, 2.0])
    db.commit()
    for step in ("commit", "checkpoint", "reopen"):
        assert (db.get_node_vector(node, 1), db.has_node_vector(node, 1)) == ([0.0, 1.0], True), step
        assert db.node_exists(node) is False, step
        if step == "commit":
            db.checkpoint()
        else:
            db = reopen(path, db)
    # Deleted and set again in one transaction: the later vector stays too.
    db.begin()
    other = db.create_node()
    db.set_node_vector(other, 1, [1.0, 0.0])
    db.commit()
    db.begin()
    db.delete_node(other)
    db.set_node_vector(other, 1, [0.0, 3.0])
    assert db.get_node_vector(other, 1) == [0.0, 3.0]
    db.commit()
    assert db.get_node_vector(other, 1) == [0.0, 1.0]
    db.checkpoint()
    assert db.get_node_vector(other, 1) == [0.0, 1.0]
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
    property sets the id's vector too, where the store takes it."""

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
            elif op < 0.45:
                node, key = rng.choice(live), rng.choice(keys)
                vector = some_vector(rng.choice([0, 1, 2, 2, 3]))
                db.set_node_prop(node, key, P.vector(vector))
                work.props[(node, key)] = vector
                if work.takes(key, vector, written):
                    work.vectors[(node, key)] = normalized(vector)
                    written[(node, key)] = vector
            elif op < 0.55:
                node, key = rng.choice(live), rng.choice(keys)
                db.delete_node_prop(node, key)
                work.props.pop((node, key), None)
            elif op < 0.75:
                target = rng.choice(sorted(ids | {max(ids, default=0) + 1}))
                key = rng.choice(keys)
                pending = next((len(v) for (_, k), v in written.items() if k == key), 2)
                length = work.dims.get(key, pending)
                vector = some_vector(length)
                if all(x == 0 for x in vector):
                    vector[0] = 1.0
                db.set_node_vector(target, key, vector)
                work.vectors[(target, key)] = normalized(vector)
                written[(target, key)] = vector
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
                # node's vectors stay gone, one set since the deletion stays.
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
