"""IVF and IVF-PQ indexes: Morvid's IvfIndex and IvfPqIndex against FAISS
IndexIVFFlat and IndexIVFPQ on the same data.

N random unit vectors of D dimensions (float32), the same n_clusters, n_probe
and metric on both sides (cosine on unit vectors; FAISS's inner product gives
the same ranking), one thread each (the process is pinned to one CPU before
anything loads). Reported: train time, recall@10 against exact search
(NumPy), and queries per second. Morvid's searches read the vectors from a
vector-store manifest passed as JSON with every call; the share of a search
spent parsing it is measured with an untrained index, whose search parses
the manifest and returns at once. IVF-PQ runs with the euclidean metric on
both sides (on unit vectors it ranks as cosine does), 8-bit codes, the same
number of subspaces, residual encoding; memory per vector is the growth of the C
heap (glibc's count of bytes handed out) over the inserts.

    python bench/ivf.py [--quick] [--scale S] [--clusters C] [--probes P] [--queries Q]
"""
import os
import sys

# One thread each side, before any library starts its pool.
_cpu = min(os.sched_getaffinity(0))
os.sched_setaffinity(0, {_cpu})
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import ctypes  # noqa: E402
import json  # noqa: E402
import time  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bl  # noqa: E402
from benchlib import NOT_BUILT, Goal, morvid  # noqa: E402

np = bl.optional_import("numpy")
faiss = bl.optional_import("faiss")


def extra(parser):
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--clusters", type=int, default=None, help="n_clusters (default: sqrt(N), rounded)")
    parser.add_argument("--probes", type=int, default=16)
    parser.add_argument("--queries", type=int, default=30)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--subspaces", type=int, default=16, help="PQ subspaces (D must be a multiple)")


def manifest_json(data, row_group_size=1024):
    """The JSON of a vector store holding the rows as vector ids 0..n-1 (node
    id = vector id + 1), floats written with the 9 digits that keep float32."""
    n, dim = data.shape
    groups = []
    for g, start in enumerate(range(0, n, row_group_size)):
        block = data[start:start + row_group_size]
        values = ",".join(np.char.mod("%.9g", block.ravel()).tolist())
        groups.append('{"id":%d,"count":%d,"data":[%s]}' % (g, len(block), values))
    head = json.dumps({"dimensions": dim, "metric": "Cosine", "row_group_size": row_group_size,
                       "fragment_target_size": max(n, 1), "normalize_on_insert": True})
    bitmap = ",".join(["0"] * ((n + 31) // 32))
    fragment = ('{"id":0,"state":"Active","row_groups":[%s],"total_vectors":%d,"deletion_bitmap":[%s],'
                '"deleted_count":0}' % (",".join(groups), n, bitmap))
    node_to_vector = ",".join('"%d":%d' % (i + 1, i) for i in range(n))
    vector_to_node = ",".join('"%d":%d' % (i, i + 1) for i in range(n))
    locations = ",".join('"%d":{"fragment_id":0,"local_index":%d}' % (i, i) for i in range(n))
    return ('{"config":%s,"fragments":[%s],"active_fragment_id":0,"total_vectors":%d,"total_deleted":0,'
            '"next_vector_id":%d,"node_to_vector":{%s},"vector_to_node":{%s},"vector_locations":{%s}}'
            % (head, fragment, n, n, node_to_vector, vector_to_node, locations))


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                     "fsmblks", "uordblks", "fordblks", "keepcost")]


def heap_bytes():
    """Bytes the C heap has handed out (glibc), which both libraries allocate from."""
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = _MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def recall(found, truth, k):
    return sum(len(set(f[:k]) & set(t[:k])) for f, t in zip(found, truth)) / (k * len(truth))


def main():
    args = bl.arguments(__doc__.split("\n")[0], "vector count factor: 1.0 is 100k vectors", extra)
    if np is None:
        sys.exit("bench: numpy is needed for this benchmark (make bench installs it)")
    n, dim, k = max(2000, int(100_000 * args.scale)), args.dim, args.k
    clusters = args.clusters or max(8, int(round(n ** 0.5)))
    probes, queries = args.probes, args.queries
    rng = np.random.default_rng(args.seed)
    data = rng.standard_normal((n, dim), dtype=np.float32)
    data /= np.linalg.norm(data, axis=1, keepdims=True)
    qs = rng.standard_normal((queries, dim), dtype=np.float32)
    qs /= np.linalg.norm(qs, axis=1, keepdims=True)
    truth = [list(np.argsort(-(data @ q), kind="stable")[:k]) for q in qs]
    report = bl.Report("ivf", args, {"vectors": n, "dim": dim, "k": k, "queries": queries, "n_clusters": clusters,
                                     "n_probe": probes, "metric": "cosine / inner product on unit vectors",
                                     "threads": 1, "faiss": getattr(faiss, "__version__", None)})

    f_train = f_qps = f_recall = None
    f_train25 = None
    if faiss is not None:
        faiss.omp_set_num_threads(1)
        report.progress("FAISS IndexIVFFlat")

        def faiss_index(iterations=None):
            quantizer = faiss.IndexFlatIP(dim)
            index = faiss.IndexIVFFlat(quantizer, dim, clusters, faiss.METRIC_INNER_PRODUCT)
            if iterations:
                index.cp.niter = iterations
            index.cp.max_points_per_centroid = max(256, (n + clusters - 1) // clusters)  # train on all vectors
            return index
        index = faiss_index()
        f_train, _ = bl.timed(index.train, data)
        index.add(data)
        index.nprobe = probes
        # One query per call, as Morvid's search takes them.
        found, seconds = [], 0.0
        for q in qs:
            t, (_, ids) = bl.timed(index.search, q.reshape(1, dim), k)
            seconds += t
            found.append(list(ids[0]))
        f_qps = queries / seconds
        f_recall = recall(found, truth, k)
        f_train25, _ = bl.timed(faiss_index(25).train, data)

    m_train = m_qps = m_recall = parse_share = m_core_qps = None
    if hasattr(morvid, "IvfIndex"):
        report.progress("Morvid IvfIndex: train")
        config = morvid.IvfConfig(n_clusters=clusters, n_probe=probes, metric="cosine")
        index = morvid.IvfIndex(dim, config)
        index.add_training_vectors(data.ravel(), n)
        m_train, _ = bl.timed(index.train)
        report.progress("Morvid IvfIndex: insert")
        for i in range(n):
            index.insert(i, data[i])
        report.progress("Morvid IvfIndex: manifest JSON")
        text = manifest_json(data)
        report.progress(f"Morvid IvfIndex: {queries} searches over a {len(text) / 1e6:.0f} MB manifest")
        found, seconds = [], 0.0
        for q in qs:
            t, hits = bl.timed(index.search, text, q, k)
            seconds += t
            found.append([h.node_id - 1 for h in hits])
        m_qps = queries / seconds
        m_recall = recall(found, truth, k)
        # An untrained index parses the manifest and returns at once: the
        # parse alone (best of a few runs, the machine may be busy).
        untrained = morvid.IvfIndex(dim, config)
        parse_seconds = min(bl.timed(untrained.search, text, q, k)[0] for q in qs[:3])
        parse_share = parse_seconds / (seconds / queries)
        # search_multi parses once for a long list of queries: what remains
        # per query is the search itself (with 2k candidates per query).
        many = np.concatenate([qs] * 20)
        multi_seconds, _ = bl.timed(index.search_multi, text, many, k, "min")
        core = (multi_seconds - parse_seconds) / len(many)
        m_core_qps = 1 / core if core > 0 else None
        report.note(f"manifest: {len(text) / 1e6:.0f} MB of JSON, parsed in {parse_seconds * 1000:.0f} ms "
                    f"({len(text) / 1e6 / parse_seconds:.0f} MB/s): {parse_share:.1%} of a search")

    pq = ivf_pq(args, report, data, qs, truth, clusters, probes, k, text if m_train else None)

    note = None if m_train else NOT_BUILT
    report.row("train (k-means)", "trains/s", 1 / m_train if m_train else None, "FAISS IndexIVFFlat.train",
               1 / f_train if f_train else None, Goal("time within 2x", 0.5), note,
               extra={"morvid_seconds": m_train, "faiss_seconds": f_train})
    report.row("train, FAISS at 25 iterations", "trains/s", 1 / m_train if m_train else None,
               "FAISS, niter 25", 1 / f_train25 if f_train25 else None, None, note,
               extra={"faiss_seconds": f_train25})
    report.row("recall@10 vs exact", "recall", m_recall, "FAISS IndexIVFFlat", f_recall, Goal("at least FAISS's", 1.0),
               note)
    report.row("search incl. manifest JSON", "queries/s", m_qps, "FAISS IndexIVFFlat.search", f_qps,
               Goal("at least 0.5x", 0.5), note, extra={"manifest_parse_share": parse_share})
    report.row("search without the parse (search_multi)", "queries/s", m_core_qps, "FAISS IndexIVFFlat.search", f_qps,
               None, note)
    pq_note = None if pq["m_train"] else NOT_BUILT
    report.row("IVF-PQ train", "trains/s", 1 / pq["m_train"] if pq["m_train"] else None, "FAISS IndexIVFPQ.train",
               1 / pq["f_train"] if pq["f_train"] else None, None, pq_note,
               extra={"morvid_seconds": pq["m_train"], "faiss_seconds": pq["f_train"]})
    report.row("IVF-PQ recall@10 vs exact", "recall", pq["m_recall"], "FAISS IndexIVFPQ", pq["f_recall"],
               Goal("within 0.02 of FAISS", 0.0), pq_note,
               extra={"difference": (pq["m_recall"] - pq["f_recall"]) if pq["m_recall"] and pq["f_recall"] else None})
    report.row("IVF-PQ search incl. manifest JSON", "queries/s", pq["m_qps"], "FAISS IndexIVFPQ.search", pq["f_qps"],
               Goal("at least 0.5x", 0.5), pq_note)
    report.row("IVF-PQ search without the parse (search_multi)", "queries/s", pq["m_core_qps"],
               "FAISS IndexIVFPQ.search", pq["f_qps"], None, pq_note)
    report.row("IVF-PQ memory per vector", "bytes", pq["m_bytes"], "FAISS IndexIVFPQ", pq["f_bytes"], None, pq_note,
               extra={"code_plus_id": args.subspaces + 8})
    if pq["m_recall"] is not None and pq["f_recall"] is not None:
        report.check("IVF-PQ recall within 0.02 of FAISS", pq["m_recall"] >= pq["f_recall"] - 0.02,
                     f"{pq['m_recall']:.3f} against {pq['f_recall']:.3f}")
    report.note(f"one thread each side (pinned to CPU {_cpu}); FAISS trains on all {n} vectors with its default "
                "10 iterations (a second row: 25, as Morvid runs at most); Morvid's search parses the whole "
                "manifest on every call")
    report.finish()


def ivf_pq(args, report, data, qs, truth, clusters, probes, k, text):
    n, dim = data.shape
    m = args.subspaces
    out = dict(m_train=None, f_train=None, m_recall=None, f_recall=None, m_qps=None, f_qps=None, m_core_qps=None,
               m_bytes=None, f_bytes=None)
    if faiss is not None:
        report.progress("FAISS IndexIVFPQ")
        before = heap_bytes()
        quantizer = faiss.IndexFlatL2(dim)
        index = faiss.IndexIVFPQ(quantizer, dim, clusters, m, 8)
        index.cp.max_points_per_centroid = max(256, (n + clusters - 1) // clusters)
        out["f_train"], _ = bl.timed(index.train, data)
        trained_at = heap_bytes()
        index.add(data)
        out["f_bytes"] = (heap_bytes() - trained_at) / n
        index.nprobe = probes
        found, seconds = [], 0.0
        for q in qs:
            t, (_, ids) = bl.timed(index.search, q.reshape(1, dim), k)
            seconds += t
            found.append(list(ids[0]))
        out["f_qps"] = len(qs) / seconds
        out["f_recall"] = recall(found, truth, k)
        del index, quantizer, before
    if hasattr(morvid, "IvfPqIndex") and text is not None:
        report.progress("Morvid IvfPqIndex: train")
        config = morvid.IvfConfig(n_clusters=clusters, n_probe=probes, metric="euclidean")
        pq = morvid.PqConfig(num_subspaces=m, num_centroids=256)
        index = morvid.IvfPqIndex(dim, config, pq, True)
        index.add_training_vectors(data.ravel(), n)
        out["m_train"], _ = bl.timed(index.train)
        report.progress("Morvid IvfPqIndex: insert")
        trained_at = heap_bytes()
        for i in range(n):
            index.insert(i, data[i])
        out["m_bytes"] = (heap_bytes() - trained_at) / n
        found, seconds = [], 0.0
        for q in qs:
            t, hits = bl.timed(index.search, text, q, k)
            seconds += t
            found.append([h.node_id - 1 for h in hits])
        out["m_qps"] = len(qs) / seconds
        out["m_recall"] = recall(found, truth, k)
        untrained = morvid.IvfPqIndex(dim, config, pq, True)
        parse_seconds = min(bl.timed(untrained.search, text, q, k)[0] for q in qs[:3])
        many = np.concatenate([qs] * 20)
        multi_seconds, _ = bl.timed(index.search_multi, text, many, k, "min")
        core = (multi_seconds - parse_seconds) / len(many)
        out["m_core_qps"] = 1 / core if core > 0 else None
        report.note(f"IVF-PQ: the manifest parse (node map only) takes {parse_seconds * 1000:.0f} ms "
                    f"({len(text) / 1e6 / parse_seconds:.0f} MB/s), {parse_seconds / (seconds / len(qs)):.1%} "
                    "of a search")
    return out


if __name__ == "__main__":
    main()
