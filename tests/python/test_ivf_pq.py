"""The IVF-PQ index: updates, search by asymmetric distances, bytes."""
import random
import re
import struct

import numpy as np
import pytest

import _morvid as m
from test_ivf import manifest, relisted


def make(dims=8, clusters=4, subspaces=4, centroids=16, metric="euclidean", residuals=None, iterations=None,
         probes=None):
    return m.IvfPqIndex(dims, m.IvfConfig(n_clusters=clusters, n_probe=probes, metric=metric),
                        m.PqConfig(num_subspaces=subspaces, num_centroids=centroids, max_iterations=iterations),
                        residuals)


def trained(data, **settings):
    index = make(dims=data.shape[1], **settings)
    index.add_training_vectors(data.ravel(), len(data))
    index.train()
    for i, row in enumerate(data):
        index.insert(i, row)
    return index


def parse(data):
    """The parts of serialized bytes that a search reads."""
    (dims, clusters, _, subspaces, centroids, _), pos = struct.unpack_from("<6I", data, 4), 48
    metric, is_trained, residuals = data[28], data[29] == 1, data[30] == 1
    (count,) = struct.unpack_from("<I", data, pos)
    coarse = np.frombuffer(data, np.float32, count, pos + 4).reshape(-1, dims) if count else None
    pos += 4 + 4 * count
    (lists,) = struct.unpack_from("<I", data, pos)
    pos += 4
    members = {}
    for _ in range(lists):
        cluster, n = struct.unpack_from("<II", data, pos)
        members[cluster] = list(struct.unpack_from(f"<{n}Q", data, pos + 8))
        pos += 8 + 8 * n
    (books,) = struct.unpack_from("<I", data, pos)
    pos += 4
    codebooks = []
    for _ in range(books):
        (f,) = struct.unpack_from("<I", data, pos)
        codebooks.append(np.frombuffer(data, np.float32, f, pos + 4).reshape(centroids, -1))
        pos += 4 + 4 * f
    (count,) = struct.unpack_from("<I", data, pos)
    pos += 4
    codes = {}
    for _ in range(count):
        vid, b = struct.unpack_from("<QI", data, pos)
        codes[vid] = bytes(data[pos + 12:pos + 12 + b])
        pos += 12 + b
    return dict(dims=dims, clusters=clusters, subspaces=subspaces, metric=metric, trained=is_trained,
                residuals=residuals, coarse=coarse, members=members, codebooks=codebooks, codes=codes, end=pos)


# --- Construction and updates ------------------------------------------------

def test_constructor_defaults_and_refusals():
    index = m.IvfPqIndex(96)
    assert repr(index) == "IvfPqIndex(dimensions=96, trained=false)"
    assert m.IvfPqIndex.__text_signature__ == "(dimensions, ivf_config=None, pq_config=None, use_residuals=None)"
    assert m.IvfPqIndex.__doc__ == "IVF-PQ combined index for memory-efficient approximate nearest neighbor search"
    assert m.IvfPqIndex.search.__doc__ == "Search for k nearest neighbors using PQ distance approximation"
    parts = parse(index.serialize())
    assert (parts["clusters"], parts["subspaces"], parts["trained"], parts["residuals"]) == (100, 48, False, True)
    assert [b.shape for b in parts["codebooks"]] == [(256, 2)] * 48 and not any(b.any() for b in parts["codebooks"])
    cases = [
        ((10, None, m.PqConfig(num_subspaces=3)), "Dimensions (10) must be divisible by num_subspaces (3)"),
        ((-4,), "dimensions must not be negative, got -4"),
        ((8, m.IvfConfig(n_clusters=0), m.PqConfig(num_subspaces=4)), "n_clusters must be at least 1, got 0"),
        ((8, None, m.PqConfig(num_subspaces=0)), "num_subspaces must be at least 1, got 0"),
        ((8, None, m.PqConfig(num_subspaces=4, num_centroids=0)), "num_centroids must be between 1 and 256, got 0"),
        ((8, None, m.PqConfig(num_subspaces=4, num_centroids=257)), "num_centroids must be between 1 and 256, got 257"),
        ((8, None, m.PqConfig(num_subspaces=4, max_iterations=-1)), "max_iterations must not be negative, got -1"),
        ((8, m.IvfConfig(n_clusters=20000), m.PqConfig(num_subspaces=4)),
         "n_clusters 20000 needs a centroid distance table above 1 GiB (at most 16384 clusters)"),
    ]
    for args, message in cases:
        with pytest.raises(RuntimeError) as raised:
            m.IvfPqIndex(*args)
        assert str(raised.value) == "Failed to create index: " + message
    for kwargs, name in [({"ivf_config": m.PqConfig()}, "ivf_config"), ({"pq_config": 3}, "pq_config"),
                         ({"use_residuals": 1}, "use_residuals")]:
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            m.IvfPqIndex(8, **kwargs)


def test_training_and_failed_training_keep_the_buffer():
    index = make(clusters=4, centroids=16)
    rng = np.random.default_rng(1)
    with pytest.raises(RuntimeError, match=r"^Failed to add training vectors: Dimension mismatch: expected 24, got 23$"):
        index.add_training_vectors([0.0] * 23, 3)
    with pytest.raises(RuntimeError, match="^Failed to add training vectors: num_vectors must not be negative, got -1$"):
        index.add_training_vectors([], -1)
    index.add_training_vectors(rng.normal(size=(10, 8)).ravel(), 10)
    for _ in range(2):
        with pytest.raises(RuntimeError, match=r"^Failed to train index: Not enough training vectors: 10 < 16 required$"):
            index.train()
    index.add_training_vectors(rng.normal(size=(10, 8)).ravel(), 10)
    index.train()
    index.train()  # trained: nothing happens
    stats = index.stats()
    assert (stats.trained, stats.n_clusters, stats.total_vectors, stats.empty_cluster_count) == (True, 4, 0, 4)
    with pytest.raises(RuntimeError, match="^Failed to add training vectors: Index already trained$"):
        index.add_training_vectors([0.0] * 8, 1)
    few = make(clusters=30)
    few.add_training_vectors([0.0] * 8 * 20, 20)
    with pytest.raises(RuntimeError, match=r"^Failed to train index: Not enough training vectors: 20 < 30 required$"):
        few.train()


def test_insert_delete_clear():
    rng = np.random.default_rng(2)
    data = rng.normal(size=(40, 8)).astype(np.float32)
    index = trained(data, clusters=4, centroids=8)
    assert index.stats().total_vectors == 40
    with pytest.raises(RuntimeError, match="^Failed to insert vector: Dimension mismatch: expected 8, got 7$"):
        index.insert(1, [0.0] * 7)
    # A delete refuses what an insert refuses, and changes nothing then.
    for vector, message in [([0.0] * 3, "Dimension mismatch: expected 8, got 3"),
                            ([float("nan")] * 8, "Invalid vector: Vector contains NaN"),
                            ([0.0] * 7 + [float("-inf")], "Invalid vector: Vector contains Infinity")]:
        with pytest.raises(RuntimeError, match=f"^Failed to delete vector: {re.escape(message)}$"):
            index.delete(5, vector)
    assert index.stats().total_vectors == 40 and len(parse(index.serialize())["codes"]) == 40
    assert index.delete(5, data[5]) is True
    assert index.delete(5, data[5]) is False
    assert index.delete(999, data[0]) is False
    # A vector that leads to another cluster removes the id wholly, once.
    parts = parse(index.serialize())
    cluster_of = {vid: c for c, ids in parts["members"].items() for vid in ids}
    # Id 5 was deleted above and is in no list: its vector may still lead to 6's cluster.
    other = next(i for i in range(40) if i in cluster_of and cluster_of[i] != cluster_of[6])
    assert index.delete(6, data[other]) is True
    assert index.stats().total_vectors == 38
    for each in (index, m.IvfPqIndex.deserialize(index.serialize())):
        parts = parse(each.serialize())
        assert 6 not in parts["codes"] and all(6 not in ids for ids in parts["members"].values())
    assert index.delete(6, data[6]) is False
    index.insert(-1, data[0])
    assert 2 ** 64 - 1 in parse(index.serialize())["codes"]
    index.clear()
    assert repr(index) == "IvfPqIndex(dimensions=8, trained=false)"
    parts = parse(index.serialize())
    assert parts["codes"] == {} and parts["members"] == {} and not any(b.any() for b in parts["codebooks"])
    with pytest.raises(RuntimeError, match="^Failed to insert vector: Index not trained$"):
        index.insert(1, data[0])


# --- Search ------------------------------------------------------------------

@pytest.mark.parametrize("metric, residuals", [("euclidean", True), ("euclidean", False), ("cosine", True),
                                               ("cosine", False), ("dot", True), ("dot", False)])
def test_search_matches_asymmetric_distances_computed_in_numpy(metric, residuals):
    """Each hit's distance is the index metric's distance to the vector its
    code reconstructs (centroid plus coded residual with residuals)."""
    rng = np.random.default_rng(7)
    data = rng.normal(size=(300, 16)).astype(np.float32)
    index = trained(data, clusters=6, subspaces=4, centroids=16, metric=metric, residuals=residuals)
    text = manifest(data.tolist(), row_group_size=64)
    for query in rng.normal(size=(4, 16)).astype(np.float32):
        expected = reconstructed_distances(parse(index.serialize()), query, metric)
        hits = index.search(text, query.tolist(), 10, m.SearchOptions(n_probe=6))
        want = sorted(expected, key=lambda item: item[1])[:10]
        assert [h.distance for h in hits] == pytest.approx([d for _, d in want], rel=1e-4, abs=1e-4)
        assert {h.vector_id for h in hits if h.distance < want[-1][1] - 1e-3} <= {v for v, _ in want}
        assert all(h.node_id == 1000 + h.vector_id for h in hits)


def reconstructed_distances(parts, query, metric):
    """(vector id, the metric's distance in float64 from the query to the
    vector the id's code reconstructs) for every listing of an id."""
    q = np.asarray(query, dtype=np.float64)
    if metric == "cosine":
        norm = np.linalg.norm(q)
        q = q / norm if norm > 1e-10 else q
    books = [book.astype(np.float64) for book in parts["codebooks"]]
    out = []
    for cluster, ids in parts["members"].items():
        for vid in ids:
            if vid not in parts["codes"]:
                continue
            approx = np.concatenate([book[b] for book, b in zip(books, parts["codes"][vid])])
            if parts["residuals"]:
                approx = approx + parts["coarse"][cluster].astype(np.float64)
            if metric == "euclidean":
                d = np.sqrt(((q - approx) ** 2).sum())
            elif metric == "dot":
                d = -(q @ approx)
            else:
                length = np.linalg.norm(approx)
                d = 1 - np.clip(q @ approx / length, -1, 1) if length > 0 else 1.0
            out.append((vid, d))
    return out


@pytest.mark.parametrize("seed", range(12))
def test_cosine_distances_are_those_of_the_reconstructed_vectors(seed):
    """Cosine reports the cosine distance of the reconstructed vector, so
    every distance lies in [0, 2] and every similarity in [-1, 1], also with
    few subspaces and codewords, where reconstructions are far from unit
    length. A vector that was all zeros has no direction: it stays at
    distance 1 whatever its code reconstructs."""
    rng = np.random.default_rng(seed)
    dims = int(rng.choice([2, 4, 6, 12]))
    subspaces = int(rng.choice([s for s in (1, 2, 3, 4) if dims % s == 0]))
    residuals = bool(seed % 3)
    data = rng.normal(size=(150, dims)).astype(np.float32)
    if seed % 4 == 0:
        data[:5] = 0.0  # zero vectors have cosine 0 with everything
    index = trained(data, clusters=int(rng.integers(1, 4)), subspaces=subspaces, centroids=16, metric="cosine",
                    residuals=residuals)
    text = manifest(data.tolist(), row_group_size=64)
    parts = parse(index.serialize())
    for query in list(rng.normal(size=(8, dims)).astype(np.float32)) + [np.zeros(dims, np.float32)]:
        expected = dict(reconstructed_distances(parts, query, "cosine"))
        expected.update((i, 1.0) for i in range(len(data)) if not data[i].any())
        hits = index.search(text, query.tolist(), 150, m.SearchOptions(n_probe=4))
        assert len(hits) == 150
        for h in hits:
            assert 0.0 <= h.distance <= 2.0 and -1.0 <= h.similarity <= 1.0
            assert h.distance == pytest.approx(expected[h.vector_id], abs=2e-5)
        assert [h.distance for h in hits] == sorted(h.distance for h in hits)


def test_a_zero_vector_stays_at_cosine_distance_one_through_training_updates_and_bytes():
    """Residual coding turns a zero vector into minus its centroid, whose
    reconstruction points anywhere: the search must not rank it by that
    direction. It is at distance 1 from every query in every training, after
    the index goes through its byte form, and until the id is coded from
    another vector; builds that read past the zero-vector section still
    load the bytes."""
    for seed in range(6):
        rng = np.random.default_rng(seed)
        data = rng.normal(size=(400, 8)).astype(np.float32)
        data[:40] = 0.0
        index = trained(data, clusters=4, subspaces=1, centroids=256, metric="cosine", residuals=True)
        text = manifest(data.tolist(), row_group_size=128)
        index.insert(41, np.zeros(8, np.float32))  # a non-zero id coded from zeros now
        assert index.delete(3, data[3])
        index.insert(3, data[100])  # a zero id coded from a vector now
        copy = m.IvfPqIndex.deserialize(index.serialize())
        for query in rng.normal(size=(3, 8)).astype(np.float32):
            for each in (index, copy):
                hits = {h.vector_id: h for h in each.search(text, query.tolist(), 400, m.SearchOptions(n_probe=4))}
                zero = [i for i in range(40) if i != 3] + [41]
                assert [(hits[i].distance, hits[i].similarity) for i in zero] == [(1.0, 0.0)] * len(zero), seed
                assert hits[3].distance == pytest.approx(hits[100].distance, abs=1e-6)
    # The bytes end in the section; without it the rest still loads.
    data = index.serialize()
    assert struct.unpack_from("<I", data, len(data) - 8 - 8 * 40) == (0x4F52455A,)
    assert m.IvfPqIndex.deserialize(data[:len(data) - 8 - 8 * 40]).stats().total_vectors == 400


def exact_order(data, q, metric):
    if metric == "euclidean":
        return np.argsort(((data - q) ** 2).sum(axis=1), kind="stable")
    if metric == "cosine":
        data = data / np.linalg.norm(data, axis=1, keepdims=True)
    return np.argsort(-(data @ q), kind="stable")


@pytest.mark.parametrize("metric", ["dot", "cosine", "euclidean"])
def test_recall_against_exact_search_for_every_metric(metric):
    """Vectors of widely different lengths, so that the three metrics rank
    differently; every cluster probed, so only the codes' error is left."""
    rng = np.random.default_rng(21)
    data = (rng.normal(size=(3000, 16)) * rng.uniform(0.2, 5.0, size=(3000, 1))).astype(np.float32)
    index = trained(data, clusters=8, subspaces=8, centroids=256, metric=metric)
    text = manifest(data.tolist(), row_group_size=256)
    found = 0
    for q in rng.normal(size=(20, 16)).astype(np.float32):
        exact = set(exact_order(data, q, metric)[:10].tolist())
        found += len(exact & {h.vector_id for h in index.search(text, q.tolist(), 10, m.SearchOptions(n_probe=8))})
    assert found / 200 >= 0.6


def test_dot_and_cosine_report_their_own_distance_and_similarity():
    rng = np.random.default_rng(5)
    rows = [[float(k), 0.0] for k in range(1, 11)] + rng.normal(size=(190, 2)).tolist()
    data = np.array(rows, dtype=np.float32)
    text = manifest(data.tolist())
    dot = trained(data, clusters=2, subspaces=2, centroids=32, metric="dot")
    hits = dot.search(text, [1.0, 0.0], 3, m.SearchOptions(n_probe=2))
    assert hits[0].vector_id == 9  # [10, 0] has the largest product with [1, 0]
    assert hits[0].similarity == pytest.approx(10.0, abs=0.5) and hits[0].distance == -hits[0].similarity
    # Cosine similarities agree with the IVF index's (exact) ones, so one
    # threshold means the same in both. Every vector is compared, the whole
    # range of similarities: a similarity reported as 2cos-1 is off by 1-cos,
    # far more than the codes' own error (at most about 0.09 over many
    # trainings of this index, whose seed is not fixed).
    unit = data / np.linalg.norm(data, axis=1, keepdims=True)
    cosine = trained(data, clusters=2, subspaces=2, centroids=32, metric="cosine")
    for q in ([1.0, 0.0], [0.6, 0.8], [-1.0, 0.2]):
        qn = np.array(q, dtype=np.float32) / np.linalg.norm(q)
        hits = cosine.search(text, q, len(data), m.SearchOptions(n_probe=2))
        assert len(hits) == len(data)
        for h in hits:
            assert h.similarity == pytest.approx(float(unit[h.vector_id] @ qn), abs=0.2)
            assert h.distance == pytest.approx(1 - h.similarity, abs=1e-6)


@pytest.mark.parametrize("index_class", ["IvfIndex", "IvfPqIndex"])
def test_cosine_trains_on_normalised_vectors(index_class):
    """Inserts and queries are normalised for cosine, so training is too: the
    coarse centroids share one length, never above 1."""
    rng = np.random.default_rng(8)
    data = (rng.normal(size=(400, 8)) * rng.uniform(10, 100, size=(400, 1))).astype(np.float32)
    if index_class == "IvfIndex":
        index = m.IvfIndex(8, m.IvfConfig(n_clusters=10, metric="cosine"))
        index.add_training_vectors(data.ravel(), len(data))
        index.train()
        blob = index.serialize()
        (count,) = struct.unpack_from("<I", blob, 32)
        coarse = np.frombuffer(blob, np.float32, count, 36).reshape(-1, 8)
    else:
        index = make(clusters=10, centroids=16, metric="cosine")
        index.add_training_vectors(data.ravel(), len(data))
        index.train()
        coarse = parse(index.serialize())["coarse"]
    assert len(coarse) == 10 and np.linalg.norm(coarse, axis=1).max() <= 1.0001


@pytest.mark.parametrize("bad, message", [(float("nan"), "Vector contains NaN"),
                                          (float("inf"), "Vector contains Infinity"),
                                          (float("-inf"), "Vector contains Infinity")])
def test_nan_and_infinite_vectors_are_refused(bad, message):
    rng = np.random.default_rng(9)
    data = rng.normal(size=(64, 8)).astype(np.float32)
    index = make(clusters=2, centroids=8)
    poisoned = data.copy()
    poisoned[40, 3] = bad
    with pytest.raises(RuntimeError, match=f"^Failed to add training vectors: Invalid vector: {message}$"):
        index.add_training_vectors(poisoned.ravel(), 64)
    index.add_training_vectors(data.ravel(), 64)  # the refused call buffered nothing
    index.train()
    before = index.serialize()
    row = data[0].copy()
    row[7] = bad
    with pytest.raises(RuntimeError, match=f"^Failed to insert vector: Invalid vector: {message}$"):
        index.insert(1, row)
    assert index.serialize() == before
    index.insert(1, np.zeros(8, dtype=np.float32))  # a zero vector is a fine euclidean vector


def test_recall_on_clustered_data_with_every_cluster_probed():
    rng = np.random.default_rng(11)
    # 200 tight groups of 10: a query near a point has its group as top 10.
    centers = rng.normal(size=(200, 32)).astype(np.float32)
    data = (np.repeat(centers, 10, axis=0) + rng.normal(scale=0.1, size=(2000, 32))).astype(np.float32)
    index = trained(data, clusters=20, subspaces=8, centroids=256, residuals=True)
    text = manifest(data.tolist(), row_group_size=256)
    found = 0
    queries = data[rng.choice(2000, 20, replace=False)] + rng.normal(scale=0.05, size=(20, 32)).astype(np.float32)
    for q in queries:
        exact = set(np.argsort(((data - q) ** 2).sum(axis=1))[:10])
        hits = index.search(text, q.tolist(), 10, m.SearchOptions(n_probe=20))
        found += len(exact & {h.vector_id for h in hits})
    assert found / 200 >= 0.9


def test_search_options_threshold_and_multi():
    rng = np.random.default_rng(3)
    data = rng.normal(size=(200, 8)).astype(np.float32)
    index = trained(data, clusters=4, centroids=16, probes=1)
    text = manifest(data.tolist())
    assert len(index.search(text, data[0].tolist(), 5)) == 5
    assert index.search(text, data[0].tolist(), 0) == []
    assert index.search(text, data[0].tolist(), 5, m.SearchOptions(n_probe=0)) == []
    everything = index.search(text, data[0].tolist(), -1, m.SearchOptions(n_probe=4))
    assert sorted(h.vector_id for h in everything) == list(range(200))
    # Euclidean similarity 1 / (1 + d): a threshold just under the fifth
    # nearest similarity keeps the five nearest.
    fifth = sorted(h.distance for h in everything)[4]
    close = index.search(text, data[0].tolist(), -1, m.SearchOptions(n_probe=4, threshold=0.9999 / (1 + fifth)))
    assert len(close) >= 5 and all(h.distance <= fifth * 1.001 for h in close)
    assert index.search_multi(text, [], 5, "min") == []
    # The options' n_probe reaches the per-query searches.
    assert index.search_multi(text, [data[0].tolist()], 5, "min", m.SearchOptions(n_probe=0)) == []
    multi = index.search_multi(text, [data[0].tolist(), data[1].tolist()], 3, "avg", m.SearchOptions(n_probe=4))
    assert len(multi) == 3
    with pytest.raises(RuntimeError, match=r"^Dimension mismatch: expected 8, got 2$"):
        index.search(text, [0.0, 0.0], 3)
    with pytest.raises(RuntimeError, match=r"^Dimension mismatch: expected 8, got 2$"):
        index.search_multi(text, [data[0].tolist(), [0.0, 0.0]], 3, "min")
    with pytest.raises(RuntimeError, match="^Failed to parse manifest: "):
        index.search("{", data[0].tolist(), 3)
    # Nothing a caller passed poisoned the index.
    assert len(index.search(text, data[0].tolist(), 2)) == 2
    untrained = make()
    assert untrained.search(text, [0.0] * 8, 5) == []


def nearest_clusters(coarse, vectors, metric):
    if metric == "cosine":
        unit = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)
        return [int(np.argmax(coarse @ v / np.linalg.norm(coarse, axis=1))) for v in unit]
    return [int(np.argmin(((coarse - v) ** 2).sum(axis=1))) for v in vectors]


@pytest.mark.parametrize("metric", ["euclidean", "cosine"])
def test_random_updates_against_a_model(metric):
    """Inserts (ids repeat, with new vectors), deletes with the id's or
    another list's vector, clears, round trips through bytes and loads of
    bytes that list ids more than once, against a model of one listing and
    one code per id: a delete of a listed id removes both whatever its
    vector, an id is found at most once, at the distance of the vector its
    code reconstructs in its list, and search_multi counts it once per
    query."""
    rng = random.Random(23)
    vectors = np.random.default_rng(23).normal(size=(40, 8)).astype(np.float32)
    text = manifest(vectors.tolist())
    index = make(clusters=4, centroids=16, metric=metric)
    index.add_training_vectors(vectors.ravel(), len(vectors))
    index.train()
    cluster = nearest_clusters(parse(index.serialize())["coarse"], vectors, metric)
    listings, codes = {}, {}  # the model: id -> cluster of its listing; id -> vector row of its code
    for step in range(400):
        op = rng.random()
        vid, row = rng.randrange(12), rng.randrange(40)
        if op < 0.5:
            index.insert(vid, vectors[row])
            listings[vid] = cluster[row]
            codes[vid] = row
        elif op < 0.85:
            if vid in codes and rng.random() < 0.5:
                row = codes[vid]
            assert index.delete(vid, vectors[row]) == (vid in listings)
            listings.pop(vid, None)
            codes.pop(vid, None)
        elif op < 0.9:
            index = m.IvfPqIndex.deserialize(index.serialize())
        elif op < 0.95:
            data = index.serialize()
            (centroid_floats,) = struct.unpack_from("<I", data, 48)
            relisted_bytes, kept = relisted(data, 52 + 4 * centroid_floats, rng)
            index = m.IvfPqIndex.deserialize(relisted_bytes)
            listings = kept
        else:
            index.clear()
            index.add_training_vectors(vectors.ravel(), len(vectors))
            index.train()
            cluster = nearest_clusters(parse(index.serialize())["coarse"], vectors, metric)
            listings, codes = {}, {}
        assert index.stats().total_vectors == len(listings)
        parts = parse(index.serialize())
        assert set(parts["codes"]) == set(codes)
        assert {v: c for c, ids in parts["members"].items() for v in ids} == listings
        query = vectors[step % 40]
        hits = index.search(text, query.tolist(), -1, m.SearchOptions(n_probe=4))
        assert sorted(h.vector_id for h in hits) == sorted(v for v in listings if v in codes)
        want = dict(reconstructed_distances(parts, query, metric))
        for h in hits:
            assert h.distance == pytest.approx(want[h.vector_id], abs=1e-4)
        doubled = index.search_multi(text, [query.tolist()] * 2, -1, "sum", m.SearchOptions(n_probe=4))
        assert sorted(h.node_id for h in doubled) == sorted(1000 + h.vector_id for h in hits)
        for h in doubled:
            assert h.distance == pytest.approx(2 * want[h.node_id - 1000], abs=1e-4)


# --- Bytes -------------------------------------------------------------------

def test_round_trip_and_damaged_bytes():
    rng = np.random.default_rng(4)
    data = rng.normal(size=(120, 8)).astype(np.float32)
    index = trained(data, clusters=4, centroids=16)
    blob = index.serialize()
    assert blob[:4] == b"QPVI"
    back = m.IvfPqIndex.deserialize(blob)
    text = manifest(data.tolist())
    for q in data[:5]:
        assert [(h.vector_id, h.distance) for h in back.search(text, q.tolist(), 5)] == \
            [(h.vector_id, h.distance) for h in index.search(text, q.tolist(), 5)]
    again = back.serialize()
    assert len(again) == len(blob) and again[:48] == blob[:48]
    fresh = m.IvfPqIndex.deserialize(make().serialize())
    assert repr(fresh) == "IvfPqIndex(dimensions=8, trained=false)"

    parts = parse(blob)
    header = bytearray(blob[:48])
    bad_split = bytearray(header)
    struct.pack_into("<II", bad_split, 4, 10, 0)  # dimensions 10
    struct.pack_into("<I", bad_split, 16, 3)  # num_subspaces 3
    no_subspaces = bytearray(header)
    struct.pack_into("<I", no_subspaces, 16, 0)
    wrong_code = bytearray(blob)
    wrong_code[parts["end"] - 1] = 200  # a codeword beyond the 16 of the codebook
    centroids_short = bytearray(blob)
    struct.pack_into("<I", centroids_short, 48, 31)
    cases = [
        (blob[:47], "Buffer underflow in IVF-PQ header: need 48 bytes at offset 0, but only 47 available"),
        (blob[:48], "Buffer underflow in IVF-PQ centroid count: need 4 bytes at offset 48, but only 0 available"),
        (struct.pack("<I", 0x12345678) + blob[4:], "Invalid magic: expected 0x49565051, got 0x12345678"),
        (bytes(header[:28]) + b"\x07" + blob[29:], "Invalid metric value: 7. Expected 0 (cosine), 1 (euclidean), or 2 (dot)"),
        (bytes(bad_split) + blob[48:], "Buffer underflow in IVF-PQ index construction: Dimensions (10) must be divisible "
                                       "by num_subspaces (3): need 0 bytes at offset 0, but only 0 available"),
        (bytes(no_subspaces) + blob[48:], "Invalid IVF-PQ configuration: num_subspaces must be at least 1, got 0"),
        (bytes(wrong_code[:parts["end"]]) + blob[parts["end"]:], None),
        (bytes(centroids_short), None),
    ]
    for damaged, message in cases:
        with pytest.raises(RuntimeError) as raised:
            m.IvfPqIndex.deserialize(damaged)
        text_ = str(raised.value)
        assert text_.startswith("Failed to deserialize: ")
        if message:
            assert text_ == "Failed to deserialize: " + message
    r = random.Random(9)
    for _ in range(300):
        damaged = bytearray(blob)
        for _ in range(r.randint(1, 4)):
            damaged[r.randrange(len(damaged))] = r.randrange(256)
        try:
            copy = m.IvfPqIndex.deserialize(bytes(damaged[:r.randint(0, len(damaged))]))
        except RuntimeError as error:
            assert str(error).startswith("Failed to deserialize: ")
        else:
            copy.stats()
            try:
                copy.search(text, data[0].tolist(), 3)
                copy.insert(1, data[0].tolist())
            except RuntimeError as error:
                assert "Dimension mismatch" in str(error) or "not trained" in str(error)
    for wrong in (bytearray(blob), "QPVI"):
        with pytest.raises(TypeError, match="argument 'data'"):
            m.IvfPqIndex.deserialize(wrong)
