"""IVF and IVF-PQ indexes: Morvid's IvfIndex and IvfPqIndex against FAISS
IndexIVFFlat and IndexIVFPQ on the same data, for each metric.

N random vectors of D dimensions (float32), the same n_clusters, n_probe
and metric on both sides, one thread each (the process is pinned to one CPU
before anything loads). Cosine runs on unit vectors (FAISS: inner product on
the same unit vectors); euclidean and dot product on vectors whose lengths
vary from 0.5 to 1.5, so that the three metrics rank differently (FAISS: L2
and inner product). Queries are unit vectors. IVF-PQ: 8-bit codes, the same
number of subspaces, residual encoding on both sides.

Reported per metric: train time, recall@10 against exact NumPy search, and
queries per second with one query per call, over 1000 queries (one
training's recall@10 over 100 queries moves from training to training by a
standard deviation near 7% of the recall, more than the margins compared;
over 1000 queries by a third of that or less). Morvid's searches read the
vectors from a vector-store manifest passed as JSON with every call, as the
API asks; the index keeps the manifest it parsed last, so the first search
with a manifest pays the parse and later ones with the same str do not. Both
are reported: the first search of a new index, and the rate of the
searches after it.

Recall depends on the training's random draws: FAISS seeds its k-means with
a fixed number, Morvid from the operating system, so one run compares one
FAISS training with one arbitrary Morvid training. Besides that single
figure, recall is also reported as the mean over --trainings trainings per
side (FAISS: its fixed seed first, then the seeds after it; the first
training of each side is the one of the single figure). IVF-PQ memory per vector is the growth of the C heap
(glibc's count of bytes handed out) over the inserts. The largest list and
the count of empty lists show how evenly each side's training spread the
vectors, which decides how many a search with n_probe lists scans.
Morvid's inserts and deletes are timed one id per call (every vector
inserted, then every tenth id deleted with its vector), without a baseline:
they are rows to compare between builds of Morvid.

    python bench/ivf.py [--quick] [--scale S] [--metrics cosine,euclidean,dot] [--kinds ivf,pq] [--clusters C]
                        [--probes P] [--trainings T]
"""
import os
import sys

# One thread each side, before any library starts its pool.
_cpu = min(os.sched_getaffinity(0))
os.sched_setaffinity(0, {_cpu})
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import ctypes  # noqa: E402
import gc  # noqa: E402
import json  # noqa: E402
import time  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bl  # noqa: E402
from benchlib import NOT_BUILT, Goal, morvid  # noqa: E402

np = bl.optional_import("numpy")
faiss = bl.optional_import("faiss")

METRICS = ("cosine", "euclidean", "dot")
FAISS_SEED = 1234  # FAISS's default k-means seed (ClusteringParameters.seed)


def extra(parser):
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--clusters", type=int, default=None, help="n_clusters (default: sqrt(N), rounded)")
    parser.add_argument("--probes", type=int, default=16)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--subspaces", type=int, default=16, help="PQ subspaces (D must be a multiple)")
    parser.add_argument("--metrics", default=",".join(METRICS), help="comma-separated: cosine, euclidean, dot")
    parser.add_argument("--kinds", default="ivf,pq", help="comma-separated: ivf (IVF), pq (IVF-PQ)")
    parser.add_argument("--trainings", type=int, default=3,
                        help="trainings per side whose mean recall is reported (1: the single figure only)")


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
                       "fragment_target_size": max(n, 1), "normalize_on_insert": False})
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


def exact(data, qs, metric, k, chunk=100):
    """The k best ids per query, from the scores of a block of queries at a
    time in double precision (the squared distance less the query's own
    constant |q|^2 for euclidean; cosine data is unit length already)."""
    wide = data.astype(np.float64)
    norms = (wide ** 2).sum(axis=1)
    out = []
    for start in range(0, len(qs), chunk):
        products = wide @ qs[start:start + chunk].astype(np.float64).T
        scores = norms[:, None] - 2 * products if metric == "euclidean" else -products
        for column in scores.T:
            best = np.argpartition(column, k)[:k]
            out.append(list(best[np.argsort(column[best], kind="stable")]))
    return out


def faiss_side(kind, data, qs, metric, clusters, probes, k, m, seed=None):
    """Train, add, search one query per call: (train seconds, qps, found ids, heap bytes per vector,
    (largest list, empty lists)). seed None keeps FAISS's own fixed seed."""
    n, dim = data.shape
    ip = metric != "euclidean"
    quantizer = faiss.IndexFlatIP(dim) if ip else faiss.IndexFlatL2(dim)
    faiss_metric = faiss.METRIC_INNER_PRODUCT if ip else faiss.METRIC_L2
    if kind == "ivf":
        index = faiss.IndexIVFFlat(quantizer, dim, clusters, faiss_metric)
    else:
        index = faiss.IndexIVFPQ(quantizer, dim, clusters, m, 8, faiss_metric)
    index.cp.max_points_per_centroid = max(256, (n + clusters - 1) // clusters)  # train on all vectors
    if seed is not None:
        index.cp.seed = seed
        if kind != "ivf":
            index.pq.cp.seed = seed
    train, _ = bl.timed(index.train, data)
    before = heap_bytes()
    index.add(data)
    per_vector = (heap_bytes() - before) / n
    index.nprobe = probes
    found, seconds = [], 0.0
    for q in qs:
        t, (_, ids) = bl.timed(index.search, q.reshape(1, dim), k)
        seconds += t
        found.append(list(ids[0]))
    sizes = [index.invlists.list_size(i) for i in range(clusters)]
    return train, len(qs) / seconds, found, per_vector, (max(sizes), sizes.count(0))


def morvid_side(kind, data, qs, text, metric, clusters, probes, k, m):
    """The same for Morvid, then the first search's seconds (the manifest
    parse), then inserts and deletes per second (one id per call: every
    vector inserted, then every tenth id deleted with its vector after the
    searches)."""
    n, dim = data.shape
    config = morvid.IvfConfig(n_clusters=clusters, n_probe=probes, metric=metric)
    if kind == "ivf":
        index = morvid.IvfIndex(dim, config)
    else:
        index = morvid.IvfPqIndex(dim, config, morvid.PqConfig(num_subspaces=m, num_centroids=256), True)
    index.add_training_vectors(data.ravel(), n)
    train, _ = bl.timed(index.train)
    gc.collect()
    before = heap_bytes()
    started = time.perf_counter()
    for i in range(n):
        index.insert(i, data[i])
    inserts = n / (time.perf_counter() - started)
    per_vector = (heap_bytes() - before) / n
    first, _ = bl.timed(index.search, text, qs[0], k)  # parses the manifest
    found, seconds = [], 0.0
    for q in qs:
        t, hits = bl.timed(index.search, text, q, k)
        seconds += t
        found.append([h.node_id - 1 for h in hits])
    stats = index.stats()
    doomed = range(0, n, 10)
    started = time.perf_counter()
    for i in doomed:
        index.delete(i, data[i])
    deletes = len(doomed) / (time.perf_counter() - started)
    return (train, len(qs) / seconds, found, per_vector, (stats.max_cluster_size, stats.empty_cluster_count), first,
            inserts, deletes)


def main():
    args = bl.arguments(__doc__.split("\n")[0], "vector count factor: 1.0 is 100k vectors", extra)
    if np is None:
        sys.exit("bench: numpy is needed for this benchmark (make bench installs it)")
    n, dim, k = max(2000, int(100_000 * args.scale)), args.dim, args.k
    clusters = args.clusters or max(8, int(round(n ** 0.5)))
    probes, m = args.probes, args.subspaces
    metrics = [x for x in args.metrics.split(",") if x]
    rng = np.random.default_rng(args.seed)
    unit = rng.standard_normal((n, dim), dtype=np.float32)
    unit /= np.linalg.norm(unit, axis=1, keepdims=True)
    scaled = (unit * rng.uniform(0.5, 1.5, size=(n, 1))).astype(np.float32)
    qs = rng.standard_normal((args.queries, dim), dtype=np.float32)
    qs /= np.linalg.norm(qs, axis=1, keepdims=True)
    report = bl.Report("ivf", args, {"vectors": n, "dim": dim, "k": k, "queries": args.queries,
                                     "n_clusters": clusters, "n_probe": probes, "pq_subspaces": m,
                                     "metrics": metrics, "threads": 1,
                                     "faiss": getattr(faiss, "__version__", None)})
    built = hasattr(morvid, "IvfIndex")
    note = None if built else NOT_BUILT
    texts = {}
    for metric in metrics:
        data = unit if metric == "cosine" else scaled
        truth = exact(data, qs, metric, k)
        key = "unit" if metric == "cosine" else "scaled"
        if built and key not in texts:
            texts.clear()  # one manifest of 100 MB or more at a time
            report.progress(f"manifest JSON of the {key} vectors")
            texts[key] = manifest_json(data)
        text = texts.get(key)
        kinds = [x for x in args.kinds.split(",") if x]
        for kind, name, baseline in (("ivf", "IVF", "FAISS IndexIVFFlat"), ("pq", "IVF-PQ", "FAISS IndexIVFPQ")):
            if kind not in kinds:
                continue
            f = mv = None
            if faiss is not None:
                faiss.omp_set_num_threads(1)
                report.progress(f"{baseline}, {metric}")
                f = faiss_side(kind, data, qs, metric, clusters, probes, k, m)
            if built:
                report.progress(f"Morvid {name}, {metric}")
                mv = morvid_side(kind, data, qs, text, metric, clusters, probes, k, m)
            label = f"{name} {metric}"
            report.row(f"{label}: train", "trains/s", 1 / mv[0] if mv else None, baseline,
                       1 / f[0] if f else None, None, note,
                       extra={"morvid_seconds": mv and mv[0], "faiss_seconds": f and f[0]})
            m_recall = recall(mv[2], truth, k) if mv else None
            f_recall = recall(f[2], truth, k) if f else None
            report.row(f"{label}: recall@10 vs exact", "recall", m_recall, baseline, f_recall,
                       Goal("at least FAISS's", 1.0), note)
            if args.trainings > 1:
                # Further trainings, recall only: FAISS with the seeds after its default one.
                f_recalls = [f_recall] if f else []
                m_recalls = [m_recall] if mv else []
                for t in range(1, args.trainings):
                    if faiss is not None:
                        report.progress(f"{baseline}, {metric}, training {t + 1}")
                        again = faiss_side(kind, data, qs, metric, clusters, probes, k, m, seed=FAISS_SEED + t)
                        f_recalls.append(recall(again[2], truth, k))
                    if built:
                        report.progress(f"Morvid {name}, {metric}, training {t + 1}")
                        again = morvid_side(kind, data, qs, text, metric, clusters, probes, k, m)
                        m_recalls.append(recall(again[2], truth, k))
                report.row(f"{label}: recall@10 vs exact, mean of {args.trainings} trainings", "recall",
                           sum(m_recalls) / len(m_recalls) if m_recalls else None, baseline,
                           sum(f_recalls) / len(f_recalls) if f_recalls else None,
                           Goal("at least FAISS's", 1.0), note,
                           extra={"morvid_each": m_recalls, "faiss_each": f_recalls})
            report.row(f"{label}: search, manifest per call", "queries/s", mv[1] if mv else None, baseline,
                       f[1] if f else None, Goal("at least 0.5x", 0.5), note)
            report.row(f"{label}: repeated search against the first", "queries/s", mv[1] if mv else None,
                       "Morvid's first search (parses)", 1 / mv[5] if mv else None, Goal("at least 100x", 100),
                       note, extra={"first_seconds": mv and mv[5]})
            report.row(f"{label}: insert, one id per call", "vectors/s", mv[6] if mv else None, "-", None, None,
                       note)
            report.row(f"{label}: delete, one id per call", "vectors/s", mv[7] if mv else None, "-", None, None,
                       note)
            report.row(f"{label}: largest list", "vectors", mv[4][0] if mv else None, baseline,
                       f[4][0] if f else None, None, note)
            report.row(f"{label}: empty lists", "lists", mv[4][1] if mv else None, baseline,
                       f[4][1] if f else None, None, note)
            if kind == "pq":
                report.row(f"{label}: heap bytes per vector", "bytes", mv[3] if mv else None, baseline,
                           f[3] if f else None, None, note, extra={"code_plus_id": m + 8})
                if mv and f:
                    report.check(f"{label}: memory per vector at most 1.5x FAISS's", mv[3] <= 1.5 * f[3],
                                 f"{mv[3]:.1f} against {f[3]:.1f} bytes")
    report.note(f"one thread each side (pinned to CPU {_cpu}); FAISS trains on all {n} vectors with its default "
                "10 iterations, Morvid runs at most 25 (IVF-PQ: 20 codebook rounds); the memory row's ratio is "
                "Morvid / FAISS bytes (lower is better)")
    report.finish()


if __name__ == "__main__":
    main()
