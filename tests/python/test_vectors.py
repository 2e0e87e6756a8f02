"""Node vectors through Database, their round trip through commit, checkpoint
and reopen, and brute_force_search with its results."""
import array
import math

import pytest

import _morvid as m

NORMALIZED = [0.6000000238418579, 0.800000011920929]  # [3, 4] as the store keeps it


def reopen(path, db):
    db.close()
    return m.open_database(path)


def test_a_vector_before_commit_after_commit_and_after_reopen(tmp_path):
    path = str(tmp_path / "v.morvid")
    db = m.open_database(path)
    db.begin()
    node = db.create_node()
    assert db.set_node_vector(node, 1, [3, 4]) is None
    assert db.get_node_vector(node, 1) == [3.0, 4.0]
    db.commit()
    assert db.get_node_vector(node, 1) == NORMALIZED
    assert db.has_node_vector(node, 1) is True
    db = reopen(path, db)  # the log replay rebuilds the store
    assert db.get_node_vector(node, 1) == NORMALIZED
    db.close()


@pytest.mark.skipif(not hasattr(m.Database, "checkpoint"), reason="checkpoints not built yet")
def test_vectors_survive_a_checkpoint_and_deleted_ones_stay_deleted(tmp_path):
    path = str(tmp_path / "v.morvid")
    db = m.open_database(path)
    db.begin()
    kept, gone = db.create_node(), db.create_node()
    db.set_node_vector(kept, 1, [3, 4])
    db.set_node_vector(gone, 1, [1, 0])
    db.commit()
    db.begin()
    db.delete_node(gone)
    db.commit()
    db.checkpoint()
    assert db.get_node_vector(kept, 1) == NORMALIZED
    assert db.get_node_vector(gone, 1) is None
    db = reopen(path, db)
    assert db.get_node_vector(kept, 1) == NORMALIZED
    assert db.get_node_vector(gone, 1) is None
    db.begin()
    db.delete_node(kept)  # the store now lives in the snapshot
    db.commit()
    db.begin()
    db.upsert_node_by_id(kept, [])
    db.commit()
    assert db.get_node_vector(kept, 1) is None
    db.checkpoint()
    db = reopen(path, db)
    assert db.get_node_vector(kept, 1) is None
    db.close()


def test_a_deleted_nodes_vector_does_not_come_back(tmp_path):
    path = str(tmp_path / "v.morvid")
    db = m.open_database(path)
    db.begin()
    node = db.create_node()
    db.set_node_vector(node, 1, [3, 4])
    db.commit()
    db.begin()
    db.delete_node(node)
    db.commit()
    db.begin()
    db.upsert_node_by_id(node, [])  # the same id again: a fresh node without vectors
    db.commit()
    assert db.get_node_vector(node, 1) is None
    db = reopen(path, db)
    assert db.get_node_vector(node, 1) is None
    assert db.node_exists(node)
    db.close()


INF, NAN = float("inf"), float("nan")
ZEROS = "Failed to set vector: Invalid query: Invalid vector: Vector is all zeros"


@pytest.mark.parametrize("vector, message", [
    ([0.0, -0.0], ZEROS),
    ([], ZEROS),
    ([1e-50], ZEROS),
    ([0.0, NAN], "Failed to set vector: Invalid query: Invalid vector: Vector contains NaN"),
    ([NAN, INF], "Failed to set vector: Invalid query: Invalid vector: Vector contains NaN"),
    ([INF, NAN], "Failed to set vector: Invalid query: Invalid vector: Vector contains Infinity"),
    ([1.0, 1e300], "Failed to set vector: Invalid query: Invalid vector: Vector contains Infinity"),
])
def test_refused_values(db, vector, message):
    db.begin()
    db.create_node()
    with pytest.raises(RuntimeError) as e:
        db.set_node_vector(1, 1, vector)
    assert str(e.value) == message
    assert db.has_node_vector(1, 1) is False
    db.commit()


def test_a_vector_whose_norm_overflows_single_precision_is_stored_as_its_direction(tmp_path):
    path = tmp_path / "p.morvid"
    db = m.open_database(str(path), m.OpenOptions(replication_role="primary"))
    db.begin()
    nodes = [db.create_node() for _ in range(4)]
    want = {}
    for node, vector, direction in zip(nodes, ([1e30, 1e30], [1e20, 1.0], [-2.4e38, 3.2e38]),
                                       ([0.7071067690849304] * 2, [1.0, 1e-20], [-0.6, 0.8])):
        db.set_node_vector(node, node, vector)
        want[node] = direction
    db.set_node_prop(nodes[3], nodes[0], m.PropValue.vector([1e30, 1e30]))  # through a property too
    want[nodes[3]] = want[nodes[0]]
    db.commit()
    replica = m.open_database(str(tmp_path / "r.morvid"), m.OpenOptions(
        replication_role="replica", replication_source_db_path=str(path)))
    for step in ("commit", "reopen", "checkpoint", "replica"):
        source = replica if step == "replica" else db
        for node, vector in want.items():
            key = nodes[0] if node == nodes[3] else node
            assert source.get_node_vector(node, key) == pytest.approx(vector, rel=1e-6), (step, node)
        if step == "commit":
            db.close()
            db = m.open_database(str(path), m.OpenOptions(replication_role="primary"))
        elif step == "reopen":
            db.checkpoint()
        elif step == "checkpoint":
            replica.replica_bootstrap_from_snapshot()
    replica.close()
    db.close()


def test_dimension_mismatch_against_the_store_and_within_a_transaction(db):
    db.begin()
    db.create_nodes_batch([None] * 5)
    db.set_node_vector(1, 1, [1, 2, 3])
    for node, vector, expected in [(2, [1, 2, 3, 4], "expected 3, got 4"), (1, [1, 2, 3, 4, 5], "expected 3, got 5")]:
        with pytest.raises(RuntimeError) as e:
            db.set_node_vector(node, 1, vector)
        assert str(e.value) == "Failed to set vector: Vector dimension mismatch: " + expected
    db.commit()
    db.begin()
    for vector, expected in [([], "expected 3, got 0"), ([1, NAN], "expected 3, got 2")]:
        with pytest.raises(RuntimeError) as e:
            db.set_node_vector(5, 1, vector)
        assert str(e.value) == "Failed to set vector: Vector dimension mismatch: " + expected
    db.rollback()


def test_transactions_reads_and_deletes(db):
    with pytest.raises(RuntimeError, match=r"^Failed to set vector: No active transaction$"):
        db.set_node_vector(1, 1, [1.0])
    with pytest.raises(RuntimeError, match=r"^Failed to delete vector: No active transaction$"):
        db.delete_node_vector(1, 1)
    db.begin(True)
    with pytest.raises(RuntimeError, match=r"^Failed to set vector: Database is read-only$"):
        db.set_node_vector(1, 1, [1.0])
    with pytest.raises(RuntimeError, match=r"^Failed to delete vector: Database is read-only$"):
        db.delete_node_vector(1, 1)
    db.commit()
    db.begin()
    node = db.create_node()
    with pytest.raises(RuntimeError, match=r"^Failed to set vector: Node not found: 99$"):
        db.set_node_vector(99, 1, [0.1, 1.0])
    db.set_node_vector(node, 1, [0.1, 1.0])
    assert db.get_node_vector(node, 1) == [0.10000000149011612, 1.0]
    assert db.delete_node_vector(node, 1) is None
    assert (db.has_node_vector(node, 1), db.get_node_vector(node, 1)) == (False, None)
    assert db.delete_node_vector(98, 1) is None  # no node, no vector
    db.set_node_vector(node, 1, [1.0, 0.0])
    db.commit()
    assert db.get_node_vector(node, 1) == [1.0, 0.0]
    assert db.get_node_vector(node, 2) is None and db.get_node_vector(2**63 - 1, 1) is None


def test_argument_errors_come_before_the_lock(tmp_path):
    db = m.open_database(str(tmp_path / "v.morvid"))
    db.close()
    with pytest.raises(TypeError, match="^argument 'vector': 'str' object cannot be converted to 'list'$"):
        db.set_node_vector(1, 1, "ab")
    with pytest.raises(TypeError, match="^argument 'vector': must be real number, not str$"):
        db.set_node_vector(1, 1, [1.0, "a"])
    with pytest.raises(OverflowError):
        db.get_node_vector(1, -1)
    with pytest.raises(OverflowError, match="^argument 'prop_key_id': int 4294967296 out of range for an unsigned 32-bit integer$"):
        db.has_node_vector(1, 2**32)
    with pytest.raises(RuntimeError, match="^Database is closed$"):
        db.get_node_vector(1, 1)


def test_buffers_convert_like_sequences(db):
    db.begin()
    db.create_nodes_batch([None] * 4)
    db.set_node_vector(1, 1, array.array("d", [0.1, 2.0]))
    db.set_node_vector(2, 1, array.array("f", [0.1, 2.0]))
    db.set_node_vector(3, 1, memoryview(array.array("d", [0.1, 2.0])))
    db.set_node_vector(4, 1, bytes([1, 2]))  # a buffer of bytes: its items are integers
    assert [db.get_node_vector(n, 1) for n in (1, 2, 3, 4)] == [[0.10000000149011612, 2.0]] * 3 + [[1.0, 2.0]]
    db.rollback()


def test_method_table_entries():
    for name, signature in [("set_node_vector", "($self, node_id, prop_key_id, vector)"),
                            ("get_node_vector", "($self, node_id, prop_key_id)"),
                            ("delete_node_vector", "($self, node_id, prop_key_id)"),
                            ("has_node_vector", "($self, node_id, prop_key_id)")]:
        assert getattr(m.Database, name).__text_signature__ == signature
        assert getattr(m.Database, name).__doc__ is None
    names = list(vars(m.Database))
    order = ["get_node_labels", "set_node_vector", "get_node_vector", "delete_node_vector", "has_node_vector"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)


# ---- brute_force_search ----

CANDIDATES = [[1, 0], [0, 1], [-1, 0]]
IDS = [10, 20, 30]


def hits(results):
    return [(r.node_id, r.distance, r.similarity) for r in results]


@pytest.mark.parametrize("metric, expected", [
    (None, [(10, 0.0, 1.0), (20, 1.0, 0.0), (30, 2.0, -1.0)]),
    ("manhattan", [(10, 0.0, 1.0), (20, 1.0, 0.0), (30, 2.0, -1.0)]),
    ("L2", [(10, 0.0, 1.0), (20, 1.4142135381698608, 0.41421353816986084), (30, 2.0, 0.3333333432674408)]),
    ("dot", [(10, -1.0, 1.0), (20, -0.0, 0.0), (30, 1.0, -1.0)]),
])
def test_brute_force_metrics(metric, expected):
    assert hits(m.brute_force_search(CANDIDATES, IDS, [1, 0], 10, metric)) == expected


@pytest.mark.parametrize("k, count", [(0, 0), (2, 2), (3, 3), (100, 3), (-1, 3)])
def test_brute_force_k(k, count):
    assert [r.node_id for r in m.brute_force_search(CANDIDATES, IDS, [1, 0], k)] == IDS[:count]


def test_brute_force_ties_keep_input_order_and_nan_goes_last():
    vectors = [[NAN, 0], [0, 1], [1, 0], [0, 1], [1, 0]]
    result = m.brute_force_search(vectors, [1, 2, 3, 4, 5], [1, 0], -1, "euclidean")
    assert [r.node_id for r in result] == [3, 5, 2, 4, 1]
    assert math.isnan(result[-1].distance)
    assert repr(result[-1]) == "BruteForceResult(node_id=1, distance=NaN, similarity=NaN)"


def test_brute_force_errors():
    assert m.brute_force_search([], [], [1, 2, 3], 5, "dot") == []
    with pytest.raises(RuntimeError, match="^vectors and node_ids must have same length$"):
        m.brute_force_search([[1, 2, 3]], [], [1, 0], 1)
    with pytest.raises(RuntimeError, match="^vectors and node_ids must have same length$"):
        m.brute_force_search([], [1], [1, 0], 1)
    with pytest.raises(RuntimeError, match="^vector length mismatch$"):
        m.brute_force_search([[1, 0], [1, 0, 0]], [1, 2], [1, 0], 1)
    with pytest.raises(TypeError, match="^argument 'vectors': 'str' object cannot be converted to 'list'$"):
        m.brute_force_search(["ab"], [1], [1, 0], 1)
    with pytest.raises(TypeError, match="^argument 'node_ids': "):
        m.brute_force_search([[1, 0]], [1.5], [1, 0], 1)
    with pytest.raises(TypeError, match="^argument 'query': 'str' object cannot be converted to 'list'$"):
        m.brute_force_search([[1, 0]], [1], "ab", 1)
    with pytest.raises(OverflowError):
        m.brute_force_search([[1, 0]], [1], [1, 0], 2**31)
    with pytest.raises(OverflowError):
        m.brute_force_search([[1, 0]], [2**63], [1, 0], 1)
    with pytest.raises(TypeError, match="^argument 'metric': "):
        m.brute_force_search([[1, 0]], [1], [1, 0], 1, 3)


def test_brute_force_buffers_give_the_same_results():
    rows = [[0.5, 0.25, 3.0], [1.0, -2.0, 0.1], [0.3, 0.3, 0.3]]
    expected = hits(m.brute_force_search(rows, [1, 2, 3], [0.2, 0.1, 0.7], -1))
    for kind in ("f", "d"):
        got = m.brute_force_search([array.array(kind, r) for r in rows], array.array("q", [1, 2, 3]),
                                   array.array(kind, [0.2, 0.1, 0.7]), -1)
        assert hits(got) == expected
    assert hits(m.brute_force_search(rows, array.array("B", [1, 2, 3]), [0.2, 0.1, 0.7], -1)) == expected
    with pytest.raises(OverflowError):
        m.brute_force_search([[1.0]], array.array("Q", [2**63]), [1.0], 1)


def test_brute_force_result_class():
    result = m.brute_force_search([[1, 0]], [7], [0.5, 0], 1, "dot")[0]
    cls = type(result)
    assert cls.__name__ == "BruteForceResult" and cls.__doc__ == "Brute force search result"
    assert cls.__text_signature__ is None
    assert not hasattr(m, "BruteForceResult") and "BruteForceResult" not in m.__all__
    assert repr(result) == "BruteForceResult(node_id=7, distance=-0.5000, similarity=0.5000)"
    with pytest.raises(TypeError, match="No constructor defined for BruteForceResult"):
        cls()
    with pytest.raises(AttributeError):
        result.node_id = 3
    assert m.brute_force_search.__text_signature__ == "(vectors, node_ids, query, k, metric=None)"
    assert m.brute_force_search.__doc__.endswith("Perform brute-force search over all vectors")
    assert m.__all__[-1] == "brute_force_search"


def test_numpy_arrays_give_the_same_results(db):
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(5)
    matrix = rng.standard_normal((50, 8))
    query = rng.standard_normal(8)
    ids = np.arange(100, 150)
    expected = hits(m.brute_force_search(matrix.tolist(), ids.tolist(), query.tolist(), 10, "l2"))
    for dtype in (np.float32, np.float64):
        rows = matrix.astype(dtype)
        assert hits(m.brute_force_search(rows, ids, query.astype(dtype), 10, "l2")) == expected
        assert hits(m.brute_force_search(list(rows), ids.astype(np.int32), query.astype(dtype), 10, "l2")) == expected
    strided = np.asfortranarray(matrix)  # not C-contiguous: read item by item
    assert hits(m.brute_force_search(strided, ids, query, 10, "l2")) == expected
    db.begin()
    db.create_nodes_batch([None] * 2)
    db.set_node_vector(1, 1, np.array([0.1, 2.0]))
    db.set_node_vector(2, 1, np.array([0.1, 2.0], dtype=np.float32))
    assert db.get_node_vector(1, 1) == db.get_node_vector(2, 1) == [0.10000000149011612, 2.0]
    db.rollback()
