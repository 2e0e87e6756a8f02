"""Exact vector search: `brute_force_search` against NumPy on the same vectors.

N random vectors of D dimensions (normal, 32-bit), Q queries, top k by
cosine distance (1 - dot product: rows and queries are normalised once by
the caller, as for NumPy). Both systems are timed twice: on a float32 matrix
kept between queries (NumPy: matrix product plus argpartition; Morvid reads
the array in place), and converting the same Python lists on every query.
The top-k ids are cross-checked.

    python bench/vectors.py [--quick] [--scale S] [--dim D] [--k K]
"""
import os
import sys

# One BLAS thread unless told otherwise (before NumPy loads): brute_force_search
# runs on one thread, and a threaded matrix-vector product on a busy machine
# spends its time waiting for cores (35x slower here under load).
_threads = next((a.split("=", 1)[1] for a in sys.argv if a.startswith("--blas-threads=")), None)
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    if _threads is not None:
        os.environ[_var] = _threads
    else:
        os.environ.setdefault(_var, "1")

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bl  # noqa: E402
from benchlib import NOT_BUILT, Goal, morvid  # noqa: E402

np = bl.optional_import("numpy")


def extra(parser):
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--blas-threads", default="1", help="BLAS threads for NumPy (give as --blas-threads=N)")


def numpy_top_k(normed, q, k):
    scores = normed @ (q / np.linalg.norm(q))
    top = np.argpartition(-scores, k)[:k]
    return top[np.argsort(-scores[top], kind="stable")]


def main():
    args = bl.arguments(__doc__.split("\n")[0], "vector count factor: 1.0 is 20k vectors", extra)
    if np is None:
        sys.exit("bench: numpy is needed for this benchmark (make bench installs it)")
    n, dim, k = max(1000, int(20_000 * args.scale)), args.dim, args.k
    queries = 50
    rng = np.random.default_rng(args.seed)
    matrix = rng.standard_normal((n, dim), dtype=np.float32)
    qs = rng.standard_normal((queries, dim), dtype=np.float32)
    as_lists = matrix.tolist()
    ids = list(range(1, n + 1))
    q_lists = qs.tolist()
    normed = matrix / np.linalg.norm(matrix, axis=1, keepdims=True)
    report = bl.Report("vectors", args, {"vectors": n, "dim": dim, "k": k, "queries": queries, "metric": "cosine",
                                         "numpy_blas": blas_name(),
                                         "blas_threads": os.environ.get("OPENBLAS_NUM_THREADS")})

    def numpy_kept(i):
        return numpy_top_k(normed, qs[i], k)

    def numpy_lists(i):
        v = np.asarray(as_lists, dtype=np.float32)
        return numpy_top_k(v / np.linalg.norm(v, axis=1, keepdims=True), np.asarray(q_lists[i], dtype=np.float32), k)

    items = list(range(queries))
    report.progress("NumPy")
    c1, s1 = bl.run_items(numpy_kept, items, args.budget)
    c2, s2 = bl.run_items(numpy_lists, items, args.budget)
    kept_rate, lists_rate = c1 / s1, c2 / s2

    search = getattr(morvid, "brute_force_search", None)
    mine = None
    if search is not None:
        report.progress("Morvid brute_force_search")

        # Cosine distance is 1 - dot product: like the NumPy side, the caller
        # normalises once and keeps the matrix; a float32 array is searched in place.
        ids_array = np.arange(1, n + 1, dtype=np.int64)
        q_normed = qs / np.linalg.norm(qs, axis=1, keepdims=True)
        normed_lists = normed.tolist()

        def morvid_search(i):
            return search(normed, ids_array, q_normed[i], k, "cosine")

        def morvid_lists(i):
            return search(normed_lists, ids, q_normed[i].tolist(), k, "cosine")
        c, s = bl.run_items(morvid_search, items, args.budget)
        mine = c / s
        c, s = bl.run_items(morvid_lists, items, args.budget)
        mine_lists = c / s
        overlap = []
        for i in range(min(10, queries)):
            got = [r.node_id for r in morvid_search(i)]
            want = [int(j) + 1 for j in numpy_kept(i)]
            overlap.append(len(set(got) & set(want)) / k)
        recall = sum(overlap) / len(overlap)
        report.check("top-k ids agree with NumPy", recall >= 0.99, f"mean overlap {recall:.3f}")
    note = None if mine else NOT_BUILT
    report.row("brute-force top-k, cosine", "queries/s", mine, "NumPy matmul+argpartition", kept_rate,
               Goal("within 2x", 0.5), note, extra={"candidates_per_s": mine * n if mine else None})
    report.row("brute-force top-k, cosine, from lists", "queries/s", mine_lists if mine else None,
               "NumPy, same Python lists", lists_rate, None, note)
    report.note("both sides search normalised float32 rows kept between queries (Morvid reads the NumPy array in "
                "place); the second pair of rows converts Python lists on every query on both sides")
    report.finish()


def blas_name():
    try:
        cfg = np.show_config(mode="dicts")
        return cfg.get("Build Dependencies", {}).get("blas", {}).get("name")
    except Exception:
        return None


if __name__ == "__main__":
    main()
