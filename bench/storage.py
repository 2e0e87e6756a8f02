"""Storage: checkpoint throughput and open time of a large database.

A database is loaded through the batch API (N nodes with a key and an int
property, M edges of three types), then:
- checkpoint: the time of the first `checkpoint` (the whole graph in the
  delta) and the bytes it wrote (the growth of the file), against a plain
  sequential write of the same number of bytes to a new file in the same
  folder (1 MiB writes, then fsync); then the same for a second checkpoint
  after a small transaction (a snapshot with a 1% delta over it);
  The checkpoint's peak memory is noted beside it: the process's resident
  high-water mark during the checkpoint, and its growth above the resident
  size before it (which depends on what the process held before);
- open: the time to open the closed database, against one CRC-32 pass
  (zlib.crc32) over the file's bytes read from the page cache. Without a
  checkpoint the open replays the whole log, and the row says so.

    python bench/storage.py [--quick] [--scale S] [--dir FOLDER]
"""
import os
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bl  # noqa: E402
from benchlib import NOT_BUILT, Goal, has, morvid  # noqa: E402
from procfs import MIB, reset_peak_rss, sequential_write, status_kib  # noqa: E402

np = bl.optional_import("numpy")
OPENS = 5


def crc_pass(path):
    t0 = time.perf_counter()
    crc = 0
    with open(path, "rb", buffering=0) as f:
        while True:
            block = f.read(8 * MIB)
            if not block:
                break
            crc = zlib.crc32(block, crc)
    return time.perf_counter() - t0


def main():
    args = bl.arguments(__doc__.split("\n")[0], "database size factor: 1.0 is 1M nodes and 4M edges")
    if np is None:
        sys.exit("bench: numpy is needed to generate the data (make bench installs it)")
    n, m = max(10_000, int(1_000_000 * args.scale)), max(40_000, int(4_000_000 * args.scale))
    wal = bl.wal_size_for(n * 60 + m * 40)
    rng = np.random.default_rng(args.seed)
    src = rng.integers(1, n + 1, size=m).tolist()
    dst = rng.integers(1, n + 1, size=m).tolist()
    ety = rng.integers(1, 4, size=m).tolist()
    with bl.Workdir(args.dir) as work:
        report = bl.Report("storage", args, {"nodes": n, "edges": m, "wal_size": wal,
                                             "filesystem": bl.filesystem(work.path)})
        path = work.file("big")
        options = morvid.OpenOptions(wal_size=wal, sync_mode=morvid.SyncMode.normal(), auto_checkpoint=False)
        db = morvid.open_database(path, options)
        file = db.path
        report.progress(f"loading {n:,} nodes and {m:,} edges through the batch API")
        key = db.get_or_create_propkey("rank")
        types = [db.get_or_create_etype(f"t{t}") for t in (1, 2, 3)]
        nodes = [(f"node{i}", [(key, morvid.PropValue.int(i))]) for i in range(1, n + 1)]
        t_nodes, _ = bl.timed(db.batch_create_nodes, nodes)
        del nodes
        edges = [(s, types[t - 1], d) for s, t, d in zip(src, ety, dst)]

        def load_edges():
            db.begin_bulk()
            db.add_edges_batch(edges)
            db.commit()
        t_edges, _ = bl.timed(load_edges)
        del edges
        report.params["load_seconds"] = {"nodes": t_nodes, "edges": t_edges}
        report.params["file_bytes_before_checkpoint"] = os.path.getsize(file)

        checkpointed = has(db, "checkpoint")
        if checkpointed:
            def timed_checkpoint(op, stage):
                """Times one checkpoint, its bytes (the file's growth) against a
                sequential write of as many, and notes its peak memory."""
                size_before = os.path.getsize(file)
                report.progress(op)
                peak_known = reset_peak_rss()
                rss_before = status_kib("VmRSS")
                t_ckpt, _ = bl.timed(db.checkpoint)
                peak = status_kib("VmHWM") if peak_known else None
                written = os.path.getsize(file) - size_before
                if written <= 0:  # the snapshot went into space the file already had
                    written = os.path.getsize(file)
                    report.note(f"{op}: the file did not grow: bytes counted as the whole file")
                report.progress(f"sequential write of {written:,} bytes")
                t_seq = min(sequential_write(work.file("seq.bin"), written) for _ in range(2))
                report.row(op, "MB/s", written / t_ckpt / 1e6, "sequential write+fsync", written / t_seq / 1e6,
                           Goal(">=0.5x", 0.5), extra={"bytes": written, "morvid_seconds": t_ckpt,
                                                       "baseline_seconds": t_seq})
                if peak is not None and rss_before is not None:
                    grown = max(0, peak - rss_before) * 1024
                    report.params[f"{stage}_checkpoint_peak_growth_bytes"] = grown
                    report.params[f"{stage}_checkpoint_peak_bytes"] = max(peak, rss_before) * 1024
                    report.note(f"{op}: peak memory {max(peak, rss_before) / 1024:,.1f} MiB resident, "
                                f"{grown / MIB:,.1f} MiB above the {rss_before / 1024:,.1f} MiB resident before it; "
                                f"snapshot of {written / MIB:,.1f} MiB")

            timed_checkpoint("checkpoint", "first")
            # The steady state: a snapshot with a small delta over it (1% of
            # the nodes get a new property value, 1% more edges).
            few = max(1, n // 100)
            db.begin()
            for i in range(few):
                node = 1 + (i * 97) % n
                db.set_node_prop(node, key, morvid.PropValue.int(-node))
                db.add_edge(node, types[i % 3], 1 + (i * 31) % n)
            db.commit()
            timed_checkpoint("checkpoint (snapshot + 1% delta)", "second")
        else:
            report.row("checkpoint", "MB/s", None, "sequential write+fsync", None, Goal(">=0.5x", 0.5), NOT_BUILT)
        db.close()

        size = os.path.getsize(file)
        report.progress(f"opening the {size:,}-byte file {OPENS} times")
        t_open = []
        for _ in range(OPENS):
            t, opened = bl.timed(morvid.open_database, path, options)
            t_open.append(t)
            assert opened.node_exists(n), "the reopened database lost nodes"
            opened.close()
        t_crc = min(crc_pass(file) for _ in range(OPENS))
        label = "open (snapshot)" if checkpointed else "open (replays the log: checkpoint not built yet)"
        report.row(label, "MB/s", size / min(t_open) / 1e6, "CRC-32 pass (zlib)", size / t_crc / 1e6,
                   extra={"file_bytes": size, "open_seconds": sorted(t_open), "crc_seconds": t_crc})
        report.note(f"file of {size / MIB:,.0f} MiB; open is the best of {OPENS}, with the file in the page cache")
    report.finish()


if __name__ == "__main__":
    main()
