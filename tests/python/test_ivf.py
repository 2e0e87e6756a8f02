"""The IVF index and the classes shared by the vector indexes."""
import contextlib
import io
import json
import math
import os
import pathlib
import random
import re
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _morvid as m

CONFIG = {"dimensions": 2, "metric": "Cosine", "row_group_size": 4, "fragment_target_size": 10,
          "normalize_on_insert": True}
COMPACT = {"separators": (",", ":")}


def manifest(rows, dims=None, row_group_size=4, nodes=None, deleted=(), drop_locations=()):
    """The JSON of a vector store holding `rows` as vector ids 0..n-1 in one fragment."""
    dims = len(rows[0]) if dims is None else dims
    groups = []
    for g in range(0, len(rows), row_group_size):
        chunk = rows[g:g + row_group_size]
        groups.append({"id": g // row_group_size, "count": len(chunk), "data": [float(v) for r in chunk for v in r]})
    bitmap = [0] * ((len(rows) + 31) // 32)
    for i in deleted:
        bitmap[i // 32] |= 1 << (i % 32)
    nodes = nodes if nodes is not None else {i: 1000 + i for i in range(len(rows))}
    return json.dumps({
        "config": dict(CONFIG, dimensions=dims, row_group_size=row_group_size),
        "fragments": [{"id": 0, "state": "Active", "row_groups": groups, "total_vectors": len(rows),
                       "deletion_bitmap": bitmap, "deleted_count": len(deleted)}],
        "active_fragment_id": 0, "total_vectors": len(rows), "total_deleted": 0, "next_vector_id": len(rows),
        "node_to_vector": {str(n): v for v, n in nodes.items()},
        "vector_to_node": {str(v): n for v, n in nodes.items()},
        "vector_locations": {str(i): {"fragment_id": 0, "local_index": i}
                             for i in range(len(rows)) if i not in drop_locations},
    })


# Two groups of 2-d points: around (0, 0) and around (10, 10).
BLOBS = [[0.0, 0.0], [0.0, 1.0], [1.0, 0.0], [10.0, 10.0], [10.0, 11.0], [11.0, 10.0]]


def trained_blobs(n_probe=None):
    index = m.IvfIndex(2, m.IvfConfig(n_clusters=2, n_probe=n_probe, metric="l2"))
    index.add_training_vectors([v for r in BLOBS for v in r], len(BLOBS))
    index.train()
    for i, row in enumerate(BLOBS):
        index.insert(i, row)
    return index


# --- The shared classes ------------------------------------------------------

def test_docs_and_signatures():
    table = {
        m.IvfConfig: ("Configuration for IVF index", "(n_clusters=None, n_probe=None, metric=None)"),
        m.PqConfig: ("Configuration for Product Quantization",
                     "(num_subspaces=None, num_centroids=None, max_iterations=None)"),
        m.SearchOptions: ("Options for vector search", "(n_probe=None, threshold=None)"),
        m.SearchResult: ("Result of a vector search", None),
        m.IvfStats: ("Statistics for IVF index", None),
        m.IvfIndex: ("IVF (Inverted File) index for approximate nearest neighbor search", "(dimensions, config=None)"),
    }
    for cls, (doc, signature) in table.items():
        assert cls.__doc__ == doc
        assert cls.__text_signature__ == signature
    assert m.PqConfig.max_iterations.__doc__ == "Max k-means iterations for training (default: 25)"
    assert m.SearchOptions.n_probe.__doc__ == "Number of clusters to probe (overrides index default)"
    assert m.SearchResult.similarity.__doc__ == "Similarity score (0-1, higher is more similar)"
    assert m.IvfIndex.search_multi.__text_signature__ == "($self, manifest_json, queries, k, aggregation, options=None)"
    assert m.IvfIndex.deserialize.__text_signature__ == "(data)"
    assert m.IvfIndex.dimensions.__doc__ == "Get the number of dimensions"


@pytest.mark.parametrize("value, text", [
    (m.IvfConfig(), "IvfConfig(n_clusters=None, n_probe=None, metric=None)"),
    (m.IvfConfig(0, -5, "L2"), 'IvfConfig(n_clusters=Some(0), n_probe=Some(-5), metric=Some("L2"))'),
    (m.IvfConfig(metric='a"\\\n'), 'IvfConfig(n_clusters=None, n_probe=None, metric=Some("a\\"\\\\\\n"))'),
    (m.PqConfig(8, 256, 5), "PqConfig(num_subspaces=Some(8), num_centroids=Some(256))"),
    (m.SearchOptions(8, 0.7), "SearchOptions(n_probe=Some(8), threshold=Some(0.7))"),
    (m.SearchOptions(threshold=1), "SearchOptions(n_probe=None, threshold=Some(1.0))"),
    (m.SearchOptions(threshold=1e-5), "SearchOptions(n_probe=None, threshold=Some(1e-5))"),
    (m.SearchOptions(threshold=2.5e16), "SearchOptions(n_probe=None, threshold=Some(2.5e16))"),
    (m.SearchOptions(threshold=float("nan")), "SearchOptions(n_probe=None, threshold=Some(NaN))"),
])
def test_option_reprs(value, text):
    assert repr(value) == text


def test_option_conversions():
    options = m.SearchOptions(n_probe=3)
    options.n_probe = None
    assert options.n_probe is None
    options.threshold = 2
    assert options.threshold == 2.0 and isinstance(options.threshold, float)
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del options.threshold
    assert options.threshold == 2.0
    with pytest.raises(OverflowError):
        m.SearchOptions(n_probe=2 ** 31)
    with pytest.raises(TypeError, match="argument 'threshold'"):
        m.SearchOptions(threshold="high")
    with pytest.raises(TypeError, match="argument 'metric'"):
        m.IvfConfig(metric=1)
    config = m.IvfConfig(n_clusters=True)
    assert config.n_clusters == 1
    with pytest.raises(TypeError, match="argument 'n_probe'"):
        config.n_probe = "x"
    assert m.PqConfig().max_iterations is None


def test_result_classes_have_no_constructor_and_are_read_only():
    for cls in (m.SearchResult, m.IvfStats):
        with pytest.raises(TypeError, match=f"No constructor defined for {cls.__name__}"):
            cls()
    stats = m.IvfIndex(4).stats()
    with pytest.raises(AttributeError):
        stats.trained = True
    hit = trained_blobs().search(manifest(BLOBS), [0.0, 0.75], 1)[0]
    with pytest.raises(AttributeError):
        hit.node_id = 5
    assert repr(hit) == "SearchResult(node_id=1001, distance=0.2500, similarity=0.8000)"


# --- The index ---------------------------------------------------------------

def test_new_index_and_constructor_refusals():
    index = m.IvfIndex(4)
    assert repr(index) == "IvfIndex(dimensions=4, trained=false)"
    assert index.dimensions == 4 and index.trained is False
    stats = index.stats()
    assert (stats.trained, stats.n_clusters, stats.total_vectors, stats.min_cluster_size) == (False, 100, 0, 0)
    assert len(index.serialize()) == 40
    for args, message in [((-1,), "dimensions must not be negative, got -1"),
                          ((4, m.IvfConfig(n_clusters=0)), "n_clusters must be at least 1, got 0"),
                          ((4, m.IvfConfig(n_clusters=-3)), "n_clusters must be at least 1, got -3"),
                          ((4, m.IvfConfig(n_probe=-1)), "n_probe must not be negative, got -1")]:
        with pytest.raises(RuntimeError, match=f"^Failed to create index: {message}$"):
            m.IvfIndex(*args)
    with pytest.raises(TypeError, match="argument 'config'"):
        m.IvfIndex(4, m.SearchOptions())


def test_training_buffer_and_failed_training():
    index = m.IvfIndex(2, m.IvfConfig(n_clusters=4))
    with pytest.raises(RuntimeError, match="^Failed to train index: Not enough training vectors: 0 < 4 clusters$"):
        index.train()
    with pytest.raises(RuntimeError, match="^Failed to add training vectors: Dimension mismatch: expected 6, got 5$"):
        index.add_training_vectors([0.0] * 5, 3)
    with pytest.raises(RuntimeError, match="^Failed to add training vectors: num_vectors must not be negative, got -2$"):
        index.add_training_vectors([], -2)
    index.add_training_vectors([0, 0, 1, 1, 5, 5, 9, 9], 3)  # the fourth vector is ignored
    for _ in range(2):  # a failed train keeps the buffer: the same error again
        with pytest.raises(RuntimeError, match="Not enough training vectors: 3 < 4 clusters"):
            index.train()
    index.add_training_vectors([9, 9], 1)
    index.train()
    assert index.trained
    index.train()  # already trained: nothing happens
    stats = index.stats()
    assert (stats.total_vectors, stats.empty_cluster_count, stats.max_cluster_size) == (0, 4, 0)
    assert stats.avg_vectors_per_cluster == 0.0
    with pytest.raises(RuntimeError, match="^Failed to add training vectors: Index already trained$"):
        index.add_training_vectors([1, 1], 1)


def test_fixture_clusters_and_results():
    index = trained_blobs()
    stats = index.stats()
    assert (stats.total_vectors, stats.min_cluster_size, stats.max_cluster_size, stats.empty_cluster_count) == (6, 3, 3, 0)
    assert stats.avg_vectors_per_cluster == 3.0
    # n_probe 1: only the cluster around (10, 10) is visited.
    hits = index.search(manifest(BLOBS), [10.0, 10.25], 10, m.SearchOptions(n_probe=1))
    assert [h.vector_id for h in hits] == [3, 4, 5]
    assert [h.node_id for h in hits] == [1003, 1004, 1005]
    assert [h.distance for h in hits] == [0.25, 0.75, pytest.approx(math.sqrt(1.0625))]
    # A delete removes the id wherever it is listed, whatever list the
    # vector leads to, and only once.
    assert index.delete(4, [0.0, 0.0]) is True
    assert index.stats().total_vectors == 5
    assert index.delete(4, [10.0, 11.0]) is False
    assert 4 not in [h.vector_id for h in m.IvfIndex.deserialize(index.serialize()).search(
        manifest(BLOBS), [10.0, 11.0], -1, m.SearchOptions(n_probe=2))]
    assert [h.vector_id for h in index.search(manifest(BLOBS), [10.0, 10.25], 10)] == [3, 5, 1, 2, 0]
    # An id inserted again stands once: where it was, or in the list of its
    # new vector, which a search by the store's vector then finds.
    index.insert(0, [0.0, 0.0])
    assert index.stats().total_vectors == 5
    assert [h.vector_id for h in index.search(manifest(BLOBS), [0.0, 0.0], 2)] == [0, 1]
    index.insert(0, [10.0, 9.0])
    moved = [[10.0, 9.0]] + BLOBS[1:]
    assert (index.stats().min_cluster_size, index.stats().max_cluster_size) == (2, 3)
    assert [h.vector_id for h in index.search(manifest(moved), [10.0, 9.0], 2, m.SearchOptions(n_probe=1))] == [0, 3]
    assert index.delete(0, [10.0, 9.0]) is True
    assert 0 not in [h.vector_id for h in index.search(manifest(moved), [10.0, 9.0], -1, m.SearchOptions(n_probe=2))]
    index.clear()
    assert repr(index) == "IvfIndex(dimensions=2, trained=false)"
    assert index.stats().total_vectors == 0
    assert index.search(manifest(BLOBS), [0.0, 0.0], 5) == []
    assert index.delete(0, [0.0, 0.0]) is False
    with pytest.raises(RuntimeError, match="^Failed to insert vector: Index not trained$"):
        index.insert(1, [0.0, 0.0])


def test_search_reads_only_what_the_store_holds():
    index = trained_blobs()
    index.insert(-1, [0.0, 0.0])  # stored as 2**64 - 1; not in the store
    text = manifest(BLOBS, deleted={1}, nodes={0: 7}, drop_locations={2})
    hits = index.search(text, [0.0, 0.0], -1, m.SearchOptions(n_probe=2))
    # 1 is deleted, 2 is not in the store (no location, no node); 3, 4 and 5
    # have no node (4 and 5 tie).
    assert [(h.vector_id, h.node_id) for h in hits[:2]] == [(0, 7), (3, 0)]
    assert sorted((h.vector_id, h.node_id) for h in hits[2:]) == [(4, 0), (5, 0)]
    assert index.search(text, [0.0, 0.0], 0) == []
    assert index.search(text, [0.0, 0.0], 5, m.SearchOptions(n_probe=0)) == []
    # Euclidean similarity 1 / (1 + d): a threshold of 0.5 keeps distances up to 1.
    close = index.search(manifest(BLOBS), [0.0, 0.0], -1, m.SearchOptions(n_probe=2, threshold=0.5))
    assert [h.vector_id for h in close][0] == 0 and sorted(h.vector_id for h in close) == [0, 1, 2]
    # Hits without a node merge into one group of node 0 in search_multi.
    merged = index.search_multi(text, [[10.0, 10.0], [11.0, 11.0]], 10, "min", m.SearchOptions(n_probe=1))
    assert [h.node_id for h in merged] == [0]


def test_search_multi_aggregations_and_options():
    index = m.IvfIndex(2, m.IvfConfig(n_clusters=1, metric="euclidean"))
    index.add_training_vectors([0.0, 0.0], 1)
    index.train()
    rows = [[1.0, 0.0], [3.0, 0.0]]
    for i, row in enumerate(rows):
        index.insert(i, row)
    text = manifest(rows, nodes={0: 7, 1: 8})
    queries = [[0.0, 0.0], [4.0, 0.0]]  # node 7 at distances 1 and 3
    for aggregation, expected in [("min", 1.0), ("MAX", 3.0), ("avg", 2.0), ("average", 2.0), ("sum", 4.0),
                                  ("median", 1.0)]:
        hits = index.search_multi(text, queries, 10, aggregation)
        assert {h.node_id: h.distance for h in hits}[7] == expected
    assert index.search_multi(text, [], 10, "min") == []
    # The options' n_probe reaches each per-query search.
    assert index.search_multi(text, queries, 10, "min", m.SearchOptions(n_probe=0)) == []
    assert len(index.search_multi(text, queries, 1, "min")) == 1
    # The threshold applies to the merged results: node 7 at 1 and 1, node 8
    # at 3 and 1; similarity 1 / (1 + d).
    queries = [[0.0, 0.0], [2.0, 0.0]]
    kept = index.search_multi(text, queries, 10, "min", m.SearchOptions(threshold=0.5))
    assert sorted(h.node_id for h in kept) == [7, 8]
    kept = index.search_multi(text, queries, 10, "max", m.SearchOptions(threshold=0.3))
    assert [h.node_id for h in kept] == [7]


def test_caller_mistakes_never_poison_the_index():
    index = trained_blobs()
    text = manifest(BLOBS)
    # A delete refuses what an insert refuses (and changes nothing then).
    for vector, message in [([0.0, 0.0, 0.0], "Dimension mismatch: expected 2, got 3"),
                            ([], "Dimension mismatch: expected 2, got 0"),
                            ([float("nan"), 0.0], "Invalid vector: Vector contains NaN"),
                            ([0.0, float("inf")], "Invalid vector: Vector contains Infinity")]:
        for call, prefix in [(index.insert, "insert"), (index.delete, "delete")]:
            with pytest.raises(RuntimeError, match=f"^Failed to {prefix} vector: {re.escape(message)}$"):
                call(0, vector)
    assert index.stats().total_vectors == 6
    for call in (lambda: index.search(text, [0.0], 1),
                 lambda: index.search_multi(text, [[0.0, 0.0], [0.0]], 1, "min")):
        with pytest.raises(RuntimeError, match=r"^Dimension mismatch: expected 2, got 1$"):
            call()
    with pytest.raises(RuntimeError, match="^Dimension mismatch: the manifest holds vectors of 3 dimensions, the index 2$"):
        index.search(manifest([[1.0, 0.0, 0.0]]), [0.0, 0.0], 1)
    with pytest.raises(RuntimeError, match="^Failed to insert vector: Dimension mismatch: expected 2, got 3$"):
        index.insert(1, [0.0, 0.0, 0.0])
    with pytest.raises(TypeError, match="argument 'vector'"):
        index.insert(1, "ab")
    with pytest.raises(OverflowError):
        index.insert(2 ** 64, [0.0, 0.0])
    assert len(index.search(text, [0.0, 0.0], 3)) == 3
    assert index.stats().total_vectors == 6


def test_cosine_is_the_cosine_of_the_vectors_in_every_search():
    """Vectors of any length, as a hand-made manifest or a candidate list may
    hold them: the same distances, similarities and threshold everywhere."""
    rows = [[10.0, 0.0], [0.6, 0.8], [0.0, 3.0]]
    text = manifest(rows, nodes={0: 7, 1: 8, 2: 9})
    query = [0.6, 0.8]
    want = [(8, 0.0), (9, 0.2), (7, 0.4)]
    exact = m.brute_force_search(rows, [7, 8, 9], query, 3)
    ivf = m.IvfIndex(2, m.IvfConfig(n_clusters=1, metric="cosine"))
    pq = m.IvfPqIndex(2, m.IvfConfig(n_clusters=1, metric="cosine"), m.PqConfig(num_subspaces=1, num_centroids=3))
    for index in (ivf, pq):
        index.add_training_vectors([v for r in rows for v in r], 3)
        index.train()
        for i, row in enumerate(rows):
            index.insert(i, row)
    for found in (exact, ivf.search(text, query, 3), pq.search(text, query, 3)):
        assert [r.node_id for r in found] == [n for n, _ in want]
        assert [r.distance for r in found] == pytest.approx([d for _, d in want], abs=1e-3)
        assert [r.similarity for r in found] == pytest.approx([1 - d for _, d in want], abs=1e-3)
        assert all(r.similarity <= 1.0 for r in found)
    for index in (ivf, pq):
        kept = index.search(text, query, 3, m.SearchOptions(threshold=0.7))
        assert [r.node_id for r in kept] == [8, 9]
        multi = index.search_multi(text, [query], 3, "min")
        assert [(r.node_id, round(r.distance, 3)) for r in multi] == want


def untrained(kind):
    if kind == "ivf":
        return m.IvfIndex(2, m.IvfConfig(n_clusters=2))
    return m.IvfPqIndex(2, m.IvfConfig(n_clusters=2), m.PqConfig(num_subspaces=2, num_centroids=4))


@pytest.mark.parametrize("is_trained, query, store_rows, message", [
    (True, [0.0], BLOBS, "Dimension mismatch: expected 2, got 1"),
    (True, [0.0, 0.0], [[1.0, 0.0, 0.0]], "Dimension mismatch: the manifest holds vectors of 3 dimensions, the index 2"),
    (True, [0.0, float("nan")], BLOBS, "Invalid vector: Vector contains NaN"),
    (True, [float("-inf"), float("nan")], BLOBS, "Invalid vector: Vector contains Infinity"),
    (False, [0.0, 0.0], [[1.0, 0.0, 0.0]], None),  # untrained: nothing found, whatever the lengths
    (False, [0.0], BLOBS, None),
    (False, [float("nan"), 0.0], BLOBS, None),
])
@pytest.mark.parametrize("method", ["search", "search_multi"])
@pytest.mark.parametrize("kind", ["ivf", "pq"])
def test_query_and_manifest_lengths(is_trained, query, store_rows, message, method, kind):
    if is_trained:
        index = trained_blobs() if kind == "ivf" else blobs_pq_index()
    else:
        index = untrained(kind)
    text = manifest(store_rows)
    call = (lambda: index.search(text, query, 3)) if method == "search" else \
        (lambda: index.search_multi(text, [[0.0, 0.0], query], 3, "min"))
    if message is None:
        assert call() == []
    else:
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == message


@pytest.mark.parametrize("bad, message", [(float("nan"), "Vector contains NaN"),
                                          (float("inf"), "Vector contains Infinity"),
                                          (float("-inf"), "Vector contains Infinity")])
def test_nan_and_infinite_training_rows_and_inserts_are_refused(bad, message):
    """One such value would make every centroid NaN and file every vector in
    one list."""
    rows = [[float(i % 7), float(i // 7 % 5) + (20.0 if i % 2 else 0.0)] for i in range(100)]
    poisoned = [v for r in rows for v in r]
    poisoned[11] = bad
    index = m.IvfIndex(2, m.IvfConfig(n_clusters=4, metric="l2"))
    with pytest.raises(RuntimeError, match=f"^Failed to add training vectors: Invalid vector: {message}$"):
        index.add_training_vectors(poisoned, len(rows))
    index.add_training_vectors([v for r in rows for v in r], len(rows))  # the refused call buffered nothing
    index.train()
    for i, row in enumerate(rows):
        index.insert(i, row)
    with pytest.raises(RuntimeError, match=f"^Failed to insert vector: Invalid vector: {message}$"):
        index.insert(100, [1.0, bad])
    stats = index.stats()
    assert stats.total_vectors == 100 and stats.empty_cluster_count == 0
    hits = index.search(manifest(rows), [0.0, 20.0], 3, m.SearchOptions(n_probe=4))
    assert [h.distance for h in hits] == [0.0, 1.0, 1.0]


# --- Failures inside training ----------------------------------------------------

def run_child(code, *args):
    """Runs `code` in a fresh interpreter (it changes process-wide limits or
    signals) and returns its printed lines."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout.split("\n")[:-1]


@pytest.mark.parametrize("index_class", ["IvfIndex", "IvfPqIndex"])
def test_memory_running_out_in_training_is_a_memory_error_that_changes_nothing(index_class):
    lines = run_child("""
        import resource, sys
        import numpy as np
        import _morvid as m
        config = m.IvfConfig(n_clusters=4, metric="cosine")
        if sys.argv[1] == "IvfIndex":
            index = m.IvfIndex(5300, config)
        else:
            index = m.IvfPqIndex(5300, config, m.PqConfig(num_subspaces=4, num_centroids=16))
        # 40 MB of training rows, and training needs a normalised copy of
        # them: blocks that large are mapped and unmapped whole, so no freed
        # memory can hold the copy.
        rows = np.random.default_rng(1).standard_normal(1900 * 5300, dtype=np.float32)
        index.add_training_vectors(rows, 1900)
        before = index.serialize()
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + 4 * 2 ** 20, hard))
        try:
            index.train()
        except Exception as error:
            outcome = type(error).__name__
        else:
            outcome = "trained"
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print(outcome)
        print(index.trained, index.serialize() == before)
        index.train()
        print(index.trained)
    """, index_class)
    assert lines == ["MemoryError", "False True", "True"]


def test_ctrl_c_stops_a_training_between_rounds_and_changes_nothing():
    # Stored bytes may ask for 2**32 - 1 rounds of codebook training.
    lines = run_child("""
        import signal, struct
        import numpy as np
        import _morvid as m
        blob = bytearray(m.IvfPqIndex(16, m.IvfConfig(n_clusters=4), m.PqConfig(num_subspaces=4, num_centroids=16))
                         .serialize())
        struct.pack_into("<I", blob, 24, 2 ** 32 - 1)
        index = m.IvfPqIndex.deserialize(bytes(blob))
        index.add_training_vectors(np.random.default_rng(2).normal(size=3000 * 16).astype(np.float32), 3000)
        before = index.serialize()
        signal.signal(signal.SIGALRM, signal.default_int_handler)  # raises KeyboardInterrupt, as Ctrl-C does
        signal.setitimer(signal.ITIMER_REAL, 0.5)
        try:
            index.train()
        except KeyboardInterrupt:
            print("interrupted", index.trained, index.serialize() == before)
    """)
    assert lines == ["interrupted False True"]


@pytest.mark.parametrize("index_class", ["IvfIndex", "IvfPqIndex"])
@pytest.mark.parametrize("handler, expected", [
    ("reads", ["trained", "False True"]),
    # An insert refused before training and a delete that finds nothing
    # change nothing: the training stands.
    ("refused writes", ["trained", "False True"]),
    ("adds training vectors", ["Failed to train index: the index changed while it was trained", "False False"]),
])
def test_a_signal_handler_may_use_the_index_it_interrupts_in_training(index_class, handler, expected):
    """Training runs the signal handlers between its rounds without holding
    the index: a handler reading it sees the untrained index (it used to wait
    for ever on the lock its own thread held), and one changing it makes the
    training give way with a clear error; a write refused or finding nothing
    is no change."""
    lines = run_child("""
        import signal, sys
        import numpy as np
        import _morvid as m
        config = m.IvfConfig(n_clusters=256, n_probe=4, metric="euclidean")
        if sys.argv[1] == "IvfIndex":
            index = m.IvfIndex(64, config)
        else:
            index = m.IvfPqIndex(64, config, m.PqConfig(num_subspaces=8, num_centroids=16))
        rows = np.random.default_rng(3).random(64 * 60000, dtype=np.float32)
        index.add_training_vectors(rows, 60000)
        seen = []

        def handler(signum, frame):
            if sys.argv[2] != "adds training vectors" or not seen:
                seen.append(index.trained)
            if sys.argv[2] == "refused writes" and not index.trained:  # the timer outlives train()
                try:
                    index.insert(7, rows[:64])
                except RuntimeError as e:
                    assert str(e) == "Failed to insert vector: Index not trained", e
                assert index.delete(7, rows[:64]) is False
            if sys.argv[2] == "adds training vectors" and len(seen) == 1:
                index.add_training_vectors(rows[:64], 1)
                seen.append("added")

        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
        try:
            index.train()
            outcome = "trained"
        except RuntimeError as e:
            outcome = str(e)
        signal.setitimer(signal.ITIMER_REAL, 0)
        print(outcome)
        print(seen[0], index.trained)
    """, index_class, handler)
    assert lines == expected


def test_a_manifest_whose_finalizer_changes_the_index_is_let_go_after_the_search():
    """An index keeps the manifest str of its last search; the search that
    replaces it holds the index (shared), so the old str's finalizer runs
    only once the search has let go of it, and may change the index."""
    lines = run_child("""
        import json, sys
        import _morvid as m
        sys.path.insert(0, sys.argv[1])
        from test_ivf import manifest, trained_blobs, BLOBS

        index = trained_blobs()
        finalized = []

        class Text(str):
            def __del__(self):
                index.insert(99, [0.0, 0.0])
                finalized.append(index.stats().total_vectors)

        index.search(Text(manifest(BLOBS)), [0.0, 0.0], 1)
        index.search(manifest(BLOBS[::-1]), [0.0, 0.0], 1)
        print(finalized)
    """, os.path.dirname(__file__))
    assert lines == ["[%d]" % (len(BLOBS) + 1)]


# --- Repeated searches ------------------------------------------------------------

def blobs_pq_index():
    index = m.IvfPqIndex(2, m.IvfConfig(n_clusters=2, metric="l2"), m.PqConfig(num_subspaces=2, num_centroids=4))
    index.add_training_vectors([v for r in BLOBS for v in r], len(BLOBS))
    index.train()
    for i, row in enumerate(BLOBS):
        index.insert(i, row)
    return index


@pytest.mark.parametrize("make_index", [trained_blobs, blobs_pq_index])
def test_searches_keep_the_parsed_manifest_only_while_it_is_the_same(make_index):
    """An index keeps the last manifest it parsed, with a reference to its str;
    whatever comes next, the results are those of a fresh parse."""
    index = make_index()
    first = manifest(BLOBS)
    other = manifest(BLOBS[::-1], nodes={i: 2000 + i for i in range(6)})
    same_text = "".join(list(first))
    assert same_text == first and same_text is not first

    def found(ix, text):
        return [(h.vector_id, h.node_id, h.distance) for h in ix.search(text, [0.5, 0.5], 4, m.SearchOptions(n_probe=2))]

    held = sys.getrefcount(first)
    for text in (first, first, same_text, other, first, "{", first, other, other):
        fresh = type(index).deserialize(index.serialize())  # a new object parses anew
        if text == "{":
            with pytest.raises(RuntimeError, match="^Failed to parse manifest: "):
                index.search(text, [0.5, 0.5], 4)
            continue
        assert found(index, text) == found(fresh, text)
        multi = index.search_multi(text, [[0.5, 0.5], [10.0, 10.0]], 4, "min")
        assert [(h.node_id, h.distance) for h in multi] == \
            [(h.node_id, h.distance) for h in fresh.search_multi(text, [[0.5, 0.5], [10.0, 10.0]], 4, "min")]
    # `other` is kept now: `first` is no longer referenced by the index.
    assert sys.getrefcount(first) == held
    index.search(first, [0.5, 0.5], 1)
    assert sys.getrefcount(first) == held + 1


# --- The manifest reader -----------------------------------------------------

def document(**members):
    parts = {"config": json.dumps(CONFIG, **COMPACT), "fragments": "[]", "active_fragment_id": "0", "total_vectors": "0",
             "total_deleted": "0", "next_vector_id": "0", "node_to_vector": "{}", "vector_to_node": "{}",
             "vector_locations": "{}"}
    parts.update(members)
    return "{" + ",".join(f'"{k}":{v}' for k, v in parts.items() if v is not None) + "}"


def fragment(**members):
    parts = {"id": "0", "state": '"Active"', "row_groups": "[]", "total_vectors": "0", "deletion_bitmap": "[]",
             "deleted_count": "0"}
    parts.update(members)
    return "[{" + ",".join(f'"{k}":{v}' for k, v in parts.items()) + "}]"


CONFIG_ARRAY = json.dumps(list(CONFIG.values()), **COMPACT)


def case(text, message, through=None):
    """A malformed manifest and its message; the reader stops right after
    `through` (the whole text when None)."""
    column = len(text) if through is None else text.index(through) + len(through)
    return text, f"{message} at line 1 column {column}"


@pytest.mark.parametrize("text, message", [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("  \n ", "EOF while parsing a value at line 2 column 1"),
    case(document(vector_locations=None), "missing field `vector_locations`"),
    case(document(active_fragment_id="1.0"), "invalid type: floating point `1.0`, expected usize",
         '"active_fragment_id":1.0,'),
    case(document(active_fragment_id="-1"), "invalid value: integer `-1`, expected usize", '"active_fragment_id":-1,'),
    case(document(next_vector_id="18446744073709551616"),
         "invalid type: floating point `1.8446744073709552e+19`, expected u64", "18446744073709551616,"),
    case(document(config=json.dumps(dict(CONFIG, metric="cosine"), **COMPACT)),
         "unknown variant `cosine`, expected one of `Cosine`, `Euclidean`, `DotProduct`", '"cosine"'),
    case(document(fragments=fragment(state='"Open"')), "unknown variant `Open`, expected `Active` or `Sealed`",
         '"Open"'),
    case(document(node_to_vector='{"+1":2}'), "invalid value: expected key to be a number in quotes", '{"+'),
    case(document(node_to_vector='{" 1":2}'), "invalid value: expected key to be a number in quotes", '{" '),
    case(document(node_to_vector='{"1x":2}'), "expected `\"`", '{"1x'),
    case(document(vector_to_node='{"-4":2}'), "invalid value: integer `-4`, expected u64", '{"-4"'),
    case(document(vector_locations="[]"), "invalid type: sequence, expected a map", '"vector_locations":['),
    case(document(fragments=fragment(deletion_bitmap="[4294967296]")),
         "invalid value: integer `4294967296`, expected u32", "[4294967296]"),
    case(document(fragments=fragment(row_groups="[[0,1]]")),
         "invalid length 2, expected struct RowGroup with 3 elements", "[[0,1]"),
    case(document() + " x", "trailing characters"),
    case(document(total_deleted='"a"'), 'invalid type: string "a", expected usize', '"total_deleted":"a"'),
    case(document(total_vectors='0,"total_vectors":1'), "duplicate field `total_vectors`",
         '"total_vectors":0,"total_vectors"'),
    case('{"config" 1}', "expected `:`", '{"config" 1'),
    case(f"[{CONFIG_ARRAY},[],0,0,0,0,{{}},{{}}]", "invalid length 8, expected struct VectorManifest with 9 elements"),
    case(f"[{CONFIG_ARRAY},[],0,0,0,0,{{}},{{}},{{}},1]", "trailing characters", ",{},1"),
    case('{"extra":' + "[" * 200 + "]" * 200 + "}", "recursion limit exceeded", '{"extra":' + "[" * 127),
])
def test_malformed_manifests(text, message):
    index = m.IvfIndex(2)
    with pytest.raises(RuntimeError) as raised:
        index.search(text, [1.0, 0.0], 1)
    assert str(raised.value) == "Failed to parse manifest: " + message


@pytest.mark.parametrize("index_class", ["IvfIndex", "IvfPqIndex"])
def test_a_manifest_naming_a_vector_without_a_location_is_refused(index_class):
    """A store keeps a location for every vector its maps name; a vector
    left out of vector_locations used to drop out of the results without a
    word, an exact match included."""
    if index_class == "IvfIndex":
        index = trained_blobs()
    else:
        index = m.IvfPqIndex(2, m.IvfConfig(n_clusters=2, metric="l2"), m.PqConfig(num_subspaces=1, num_centroids=4))
        index.add_training_vectors([v for r in BLOBS for v in r], len(BLOBS))
        index.train()
        for i, row in enumerate(BLOBS):
            index.insert(i, row)
    doc = json.loads(manifest(BLOBS))
    for vector_to_node, node_to_vector, missing, named_by in [
            ({"4": 1004}, {}, 4, "vector_to_node"),
            ({}, {"1005": 5}, 5, "node_to_vector"),
            ({"5": 1005, "3": 1003}, {"1004": 4}, 3, "vector_to_node")]:
        # Vectors 0 to 2 are in the store; 3 to 5 in no map and without a location.
        bad = dict(doc, vector_to_node=dict({k: v for k, v in doc["vector_to_node"].items() if int(k) < 3},
                                            **vector_to_node),
                   node_to_vector=dict({k: v for k, v in doc["node_to_vector"].items() if v < 3}, **node_to_vector),
                   vector_locations={k: v for k, v in doc["vector_locations"].items() if int(k) < 3})
        with pytest.raises(RuntimeError) as raised:
            index.search(json.dumps(bad), [10.0, 10.0], 3)
        assert str(raised.value) == (f"Failed to parse manifest: {named_by} names vector {missing}, "
                                     "which has no entry in vector_locations")
    # A vector no map names is one the store no longer holds: passed over.
    gone = dict(doc, vector_to_node={k: v for k, v in doc["vector_to_node"].items() if k != "3"},
                node_to_vector={k: v for k, v in doc["node_to_vector"].items() if v != 3},
                vector_locations={k: v for k, v in doc["vector_locations"].items() if k != "3"})
    hits = index.search(json.dumps(gone), [10.0, 10.0], -1, m.SearchOptions(n_probe=2))
    assert 1003 not in [h.node_id for h in hits] and len(hits) == (5 if index_class == "IvfIndex" else 6)
    # Of a node named twice, the later vector counts.
    text = json.dumps(gone).replace('"node_to_vector": {', '"node_to_vector": {"1000": 3, ', 1)
    assert '"1000": 3, "1000": 0' in text
    assert len(index.search(text, [10.0, 10.0], -1, m.SearchOptions(n_probe=2))) == len(hits)


def test_accepted_manifest_forms():
    index = trained_blobs()
    expected = [h.vector_id for h in index.search(manifest(BLOBS), [0.0, 0.0], 3)]
    doc = json.loads(manifest(BLOBS))
    doc["config"]["metric"] = {"Euclidean": None}
    doc["fragments"][0]["state"] = {"Sealed": None}
    doc["version"] = 3  # unknown members are skipped
    reordered = dict(reversed(list(doc.items())))
    assert [h.vector_id for h in index.search(json.dumps(reordered), [0.0, 0.0], 3)] == expected
    as_arrays = json.dumps([doc[k] for k in ("config", "fragments", "active_fragment_id", "total_vectors",
                                             "total_deleted", "next_vector_id", "node_to_vector", "vector_to_node",
                                             "vector_locations")])
    assert [h.vector_id for h in index.search(as_arrays, [0.0, 0.0], 3)] == expected
    assert m.IvfIndex(2).search(document(), [1.0, 0.0], 1) == []


# --- Bytes -------------------------------------------------------------------

def test_serialize_round_trip_and_damaged_bytes():
    index = trained_blobs()
    data = index.serialize()
    assert data[:4] == b"1FVI"
    back = m.IvfIndex.deserialize(data)
    assert repr(back) == repr(index)
    text = manifest(BLOBS)
    for query in ([0.0, 0.0], [10.0, 10.0], [5.0, 5.0]):
        assert [h.vector_id for h in back.search(text, query, 4)] == [h.vector_id for h in index.search(text, query, 4)]
    assert back.stats().total_vectors == 6
    with pytest.raises(RuntimeError, match="^Failed to add training vectors: Index already trained$"):
        back.add_training_vectors([0.0, 0.0], 1)

    header = bytearray(data[:32])
    cases = [
        (data[:10], "Buffer underflow in IVF header: need 32 bytes at offset 0, but only 10 available"),
        (data[:32], "Buffer underflow in IVF centroid count: need 4 bytes at offset 32, but only 0 available"),
        (m.IvfIndex(2).serialize()[:36], "Buffer underflow in IVF inverted list count: need 4 bytes at offset 36, but only 0 available"),
        (b"QPVI" + data[4:], "Invalid magic: expected 0x49564631, got 0x49565051"),
        (bytes(header[:18]) + b"\x03" + data[19:], "Invalid metric value: 3. Expected 0 (cosine), 1 (euclidean), or 2 (dot)"),
        (data[:32] + (3).to_bytes(4, "little") + data[36:], "Invalid IVF centroids: a trained index needs 2 x 2 floats, found 3"),
    ]
    for damaged, message in cases:
        with pytest.raises(RuntimeError) as raised:
            m.IvfIndex.deserialize(damaged)
        assert str(raised.value) == "Failed to deserialize: " + message
    rng = random.Random(5)
    for _ in range(300):  # random damage: an error or an index, never a crash
        damaged = bytearray(data)
        for _ in range(rng.randint(1, 4)):
            damaged[rng.randrange(len(damaged))] = rng.randrange(256)
        try:
            copy = m.IvfIndex.deserialize(bytes(damaged[:rng.randint(0, len(damaged))]))
        except RuntimeError as error:
            assert str(error).startswith("Failed to deserialize: ")
        else:
            copy.stats()
            copy.search(text, [0.0, 0.0], 3)
    for wrong in (bytearray(data), "1FVI"):
        with pytest.raises(TypeError, match="argument 'data'"):
            m.IvfIndex.deserialize(wrong)


# --- The README ------------------------------------------------------------------

def test_readme_index_examples_run_and_print_what_their_comments_say(tmp_path, monkeypatch):
    """The hand-written manifest, and the program that searches a
    database's vectors with both indexes (it writes its database in the
    current folder)."""
    readme = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text(encoding="utf-8")
    section = readme.split("## Vector indexes", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```python\n(.*?)```", section, re.S)
    monkeypatch.chdir(tmp_path)
    printed = []
    for block in blocks:
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(block, "README.md", "exec"), {})
        printed.append(out.getvalue())
    assert printed == ["[(102, 0.2), (103, 0.8)]\n", "IvfIndex article-42 0.0\nIvfPqIndex article-42 0.0\n"]


# --- Against exact search and a model ------------------------------------------

# The second shape lists more than 2 MiB of floats, which the index keeps in
# a block of its own kind (huge pages) once a manifest is searched twice.
@pytest.mark.parametrize("count,dims,clusters", [(500, 16, 12), (1100, 512, 4)])
@pytest.mark.parametrize("metric", ["cosine", "euclidean", "dot"])
def test_all_clusters_probed_equals_exact_search(metric, count, dims, clusters):
    rng = np.random.default_rng(3)
    data = rng.normal(size=(count, dims)).astype(np.float32) * np.float32(4 / np.sqrt(dims))
    if metric == "cosine":
        data /= np.linalg.norm(data, axis=1, keepdims=True)
    index = m.IvfIndex(dims, m.IvfConfig(n_clusters=clusters, metric=metric))
    index.add_training_vectors(data.ravel().tolist(), len(data))
    index.train()
    for i, row in enumerate(data):
        index.insert(i, row.tolist())
    text = manifest(data.tolist(), row_group_size=64)
    for query in rng.normal(size=(5, dims)).astype(np.float32):
        q = query / np.linalg.norm(query) if metric == "cosine" else query
        if metric == "euclidean":
            exact = np.sqrt(((data - q) ** 2).sum(axis=1))
        else:
            exact = -(data @ q) + (1.0 if metric == "cosine" else 0.0)
        hits = index.search(text, query.tolist(), 10, m.SearchOptions(n_probe=clusters))
        assert [h.vector_id for h in hits] == list(np.argsort(exact, kind="stable")[:10])
        assert [h.distance for h in hits] == pytest.approx(sorted(exact)[:10], abs=1e-5)


def varying_lengths(count, dims, seed):
    """Directions at random, lengths from 0.2 to 3."""
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(count, dims)).astype(np.float32)
    scale = rng.uniform(0.2, 3.0, size=(count, 1)) / np.linalg.norm(data, axis=1, keepdims=True)
    return data * scale.astype(np.float32)


def trained_on(index_class, data, clusters, metric, n_probe=None):
    dims = data.shape[1]
    config = m.IvfConfig(n_clusters=clusters, n_probe=n_probe, metric=metric)
    if index_class == "IvfIndex":
        index = m.IvfIndex(dims, config)
    else:
        index = m.IvfPqIndex(dims, config, m.PqConfig(num_subspaces=dims // 2, num_centroids=16), True)
    index.add_training_vectors(data.ravel(), len(data))
    index.train()
    for i, row in enumerate(data):
        index.insert(i, row)
    return index


# On vectors of unequal lengths, k-means by dot product drew them to its
# longest mean centroids and left clusters without members: the index had
# fewer lists than asked. With fewer distinct vectors than lists, lists stay
# empty (one per missing distinct vector).
@pytest.mark.parametrize("count, dims, clusters", [(300, 4, 30), (2000, 16, 40)])
@pytest.mark.parametrize("metric", ["cosine", "euclidean", "dot"])
@pytest.mark.parametrize("index_class", ["IvfIndex", "IvfPqIndex"])
def test_training_leaves_no_cluster_empty(index_class, metric, count, dims, clusters):
    data = varying_lengths(count, dims, 4)
    for _ in range(3):  # trainings are seeded from the operating system
        stats = trained_on(index_class, data, clusters, metric).stats()
        assert (stats.total_vectors, stats.empty_cluster_count) == (count, 0)
    few = np.repeat(data[:3], 7, axis=0)
    stats = trained_on(index_class, few, 5, metric).stats()
    assert (stats.total_vectors, stats.empty_cluster_count) == (21, 2)


# A quarter of the lists probed, recall@10 against exact NumPy search: lists
# of even size (centroids of one length for dot and cosine) must not cost
# recall.
@pytest.mark.parametrize("index_class, metric, least", [
    ("IvfIndex", "cosine", 0.75), ("IvfIndex", "euclidean", 0.75), ("IvfIndex", "dot", 0.7),
    ("IvfPqIndex", "cosine", 0.45), ("IvfPqIndex", "euclidean", 0.5), ("IvfPqIndex", "dot", 0.5)])
def test_recall_against_exact_search_with_a_quarter_of_the_lists_probed(index_class, metric, least):
    data = varying_lengths(2000, 16, 6)
    if metric == "cosine":  # a cosine store keeps its vectors normalised
        data /= np.linalg.norm(data, axis=1, keepdims=True)
    index = trained_on(index_class, data, 40, metric, n_probe=10)
    text = manifest(data.tolist(), row_group_size=256)
    found = 0
    for query in np.random.default_rng(7).normal(size=(50, 16)).astype(np.float32):
        scores = ((data - query) ** 2).sum(axis=1) if metric == "euclidean" else -(data @ query)
        exact = set(np.argsort(scores, kind="stable")[:10])
        found += len(exact & {h.vector_id for h in index.search(text, query.tolist(), 10)})
    assert found / 500 >= least


def ivf_centroids(data):
    """The centroid rows of serialized IVF bytes."""
    dims, (floats,) = struct.unpack_from("<I", data, 8)[0], struct.unpack_from("<I", data, 32)
    return np.frombuffer(data, np.float32, floats, 36).reshape(-1, dims)


def ivf_lists_at(data):
    """Where the inverted lists of serialized IVF bytes begin."""
    return 36 + 4 * struct.unpack_from("<I", data, 32)[0]


def relisted(data, at, rng):
    """The bytes with the inverted lists at `at` rewritten as builds that
    listed a re-inserted id again wrote them: some ids listed once more, in
    another list (before or after their own in the bytes) or in their own.
    Also the cluster each id keeps on loading: its first listing in the
    bytes."""
    (count,) = struct.unpack_from("<I", data, at)
    pos, records = at + 4, []
    for _ in range(count):
        cluster, n = struct.unpack_from("<II", data, pos)
        records.append((cluster, list(struct.unpack_from(f"<{n}Q", data, pos + 8))))
        pos += 8 + 8 * n
    for _, ids in list(records):
        for vid in list(ids):
            if rng.random() < 0.6:
                _, into = records[rng.randrange(len(records))]
                into.insert(rng.randrange(len(into) + 1), vid)
    out = bytearray(data[:at]) + struct.pack("<I", count)
    kept = {}
    for cluster, ids in records:
        out += struct.pack("<II", cluster, len(ids)) + struct.pack(f"<{len(ids)}Q", *ids)
        for vid in ids:
            kept.setdefault(vid, cluster)
    return bytes(out + data[pos:]), kept


def test_random_operations_against_a_model():
    """Inserts of new and listed ids (with their old or a new vector),
    deletes with the id's vector or another one, clears, round trips
    through bytes and loads of bytes that list ids more than once, against a
    dict of id -> vector: an id stands once, a delete of a listed id removes
    it whatever its vector, and a search probing every cluster is exact
    brute force over the dict."""
    rng = random.Random(17)
    pool = np.random.default_rng(17).uniform(-1, 1, size=(60, 4)).astype(np.float32)
    index = m.IvfIndex(4, m.IvfConfig(n_clusters=5, metric="euclidean"))
    model = {}  # id -> the row of its vector

    for step in range(500):
        op = rng.random()
        vid, row = rng.randrange(20), rng.randrange(len(pool))
        if not index.trained:
            index.add_training_vectors(pool.ravel(), len(pool))
            index.train()
        elif op < 0.5:
            if vid in model and rng.random() < 0.3:
                row = model[vid]  # the same vector again
            index.insert(vid, pool[row].tolist())
            model[vid] = row
        elif op < 0.85:
            if vid in model and rng.random() < 0.5:
                row = model[vid]
            assert index.delete(vid, pool[row].tolist()) == (vid in model)
            model.pop(vid, None)
        elif op < 0.9:
            index.clear()
            model = {}
        elif op < 0.95:
            index = m.IvfIndex.deserialize(index.serialize())
        else:
            data = index.serialize()
            index = m.IvfIndex.deserialize(relisted(data, ivf_lists_at(data), rng)[0])
        assert index.stats().total_vectors == len(model)
        if not index.trained:
            continue
        # Vector id i of the store holds the model's vector of id i.
        rows = [pool[model.get(i, i)].tolist() for i in range(20)]
        text = manifest(rows)
        query = pool[step % len(pool)]
        # Two ids may hold one vector: their order among equals is the index's.
        distance = {i: float(np.sqrt(((pool[model[i]] - query) ** 2).sum())) for i in model}
        exact = sorted(distance.values())
        for _ in range(2):  # the second search scans the rows the index keeps for this manifest
            hits = index.search(text, query.tolist(), -1, m.SearchOptions(n_probe=5))
            assert sorted(h.vector_id for h in hits) == sorted(model)
            assert [h.distance for h in hits] == pytest.approx(exact, abs=1e-5)
            assert all(h.distance == pytest.approx(distance[h.vector_id], abs=1e-5) for h in hits)
        top = index.search(text, query.tolist(), 3, m.SearchOptions(n_probe=5))
        assert [h.distance for h in top] == [h.distance for h in hits[:3]]
        summed = index.search_multi(text, [query.tolist()] * 2, -1, "sum", m.SearchOptions(n_probe=5))
        assert [(h.node_id, h.distance) for h in summed] == [(1000 + h.vector_id, 2 * h.distance) for h in hits]
