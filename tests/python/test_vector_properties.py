"""Vector-valued properties beside node vectors under the same keys: stores
rebuilt from properties when none were saved, properties kept through
checkpoints, and every read the same before and after a checkpoint, a reopen
and a second checkpoint (checked against a plain Python model)."""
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


def test_stores_are_rebuilt_from_vector_properties_after_a_checkpoint_and_a_reopen(tmp_path):
    path = str(tmp_path / "v.morvid")
    db = m.open_database(path)
    db.begin()
    node, zero = db.create_node(), db.create_node()
    db.set_node_prop(node, 5, P.vector([3.0, 4.0]))
    db.set_node_prop(zero, 5, P.vector([0.0, 0.0]))  # refused by the store, kept as a property
    db.commit()
    for step, db in steps(path, db):
        # The database had no store at all: the first checkpoint rebuilds them.
        expected = (None, False) if step == "commit" else (NORMALIZED, True)
        assert (db.get_node_vector(node, 5), db.has_node_vector(node, 5)) == expected, step
        assert (db.get_node_vector(zero, 5), db.has_node_vector(zero, 5)) == (None, False), step
        assert prop_vector(db, node, 5) == [3.0, 4.0] and prop_vector(db, zero, 5) == [0.0, 0.0], step


@pytest.mark.parametrize("prop", [[0.5, 2.0], [1.0, 0.0], [1.0, 0.0, 0.0], []])
def test_vector_properties_survive_checkpoints_beside_a_store_of_their_key(tmp_path, prop):
    # [1.0, 0.0] on node a is the very vector a's store entry holds.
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
        assert db.get_node_vector(a, 7) == [1.0, 0.0] and db.get_node_vector(b, 7) is None, step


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
    normalised vector of each id. A store, once made, stays."""

    def __init__(self):
        self.nodes = set()
        self.props = {}     # (node, key) -> list of floats
        self.dims = {}      # key -> store length
        self.vectors = {}   # (id, key) -> list of floats

    def copy(self):
        c = Model()
        c.nodes, c.props, c.dims, c.vectors = set(self.nodes), dict(self.props), dict(self.dims), dict(self.vectors)
        return c

    def checkpoint(self):
        # A snapshot that saves no store gets its stores rebuilt from its
        # vector properties, in ascending node id, skipping refused values.
        if self.dims:
            return
        for (node, key), vector in sorted(self.props.items()):
            if key not in self.dims:
                if not vector or all(x == 0 for x in vector):
                    continue
                self.dims[key] = len(vector)
            if len(vector) == self.dims[key] and any(x != 0 for x in vector):
                self.vectors[(node, key)] = normalized(vector)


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
    pending_store_only = rng.random() < 0.5  # half the runs start with properties alone
    ids = set()

    def some_vector(length):
        return [f32(rng.choice([0.0, 0.5, 1.0, -2.0, 3.0])) for _ in range(length)]

    for round_ in range(40):
        work = model.copy()
        tx_dims = {}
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
            elif op < 0.55:
                node, key = rng.choice(live), rng.choice(keys)
                db.delete_node_prop(node, key)
                work.props.pop((node, key), None)
            elif op < 0.75 and not (pending_store_only and round_ < 10):
                target = rng.choice(sorted(ids | {max(ids, default=0) + 1}))
                key = rng.choice(keys)
                length = work.dims.get(key, tx_dims.get(key, 2))
                vector = some_vector(length)
                if all(x == 0 for x in vector):
                    vector[0] = 1.0
                db.set_node_vector(target, key, vector)
                tx_dims.setdefault(key, length)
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
            for key, length in tx_dims.items():
                work.dims.setdefault(key, length)
            model = work
        compare(db, model, sorted(ids) + [max(ids, default=0) + 5], keys, ("commit", round_))
        if rng.random() < 0.3:
            db.checkpoint()
            model.checkpoint()
            compare(db, model, sorted(ids), keys, ("checkpoint", round_))
            db = reopen(path, db)
            compare(db, model, sorted(ids), keys, ("reopen", round_))
            db.checkpoint()
            compare(db, model, sorted(ids), keys, ("second checkpoint", round_))
        elif rng.random() < 0.2:
            db = reopen(path, db)
            compare(db, model, sorted(ids), keys, ("reopen", round_))
    db.close()
