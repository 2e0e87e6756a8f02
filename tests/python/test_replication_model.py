"""A primary and a replica, each in a process of its own, killed at random
moments, against a plain Python model of the primary's acknowledged commits.

The primary's process writes random transactions (nodes with keys, labels and
properties, edges with properties, vectors, deletions of nodes and edges, and
node ids used again through upsert_node_by_id after their node was deleted,
which is where a replay over later state goes wrong) and logs each one before
its commit and again, with its token, once the commit returned. It
checkpoints now and then, and its log is small enough for automatic
checkpoints too: a checkpoint empties the database's log, the other copy of
the frames a primary at sync normal or off may still hold in memory. Its
segments are small and it runs retention now and then, keeping few frames, so
that rotation and retention also meet frames of commits a sync-off kill
loses. The replica's process catches up in batches of random sizes, checkpoints,
bootstraps and reseeds. Both are killed in random order.

Then, for each sync mode of the primary:
- full and normal: the primary holds every acknowledged commit (and the one
  in flight at most);
- off: it holds a prefix of them, at least those before its last finished
  checkpoint, and reopens in the next epoch, so that the tokens of the commits
  the kill lost name no other commit; a replica that applied frames of
  those commits asks for a reseed;
- tokens are given once and grow in commit order;
- a killed replica that does not ask for a reseed holds some prefix of the
  primary's commits, at least every commit whose token wait_for_token
  reports as reached;
- the replica, brought up to date, shows the primary's whole visible graph
  (names by id and vectors to the bit included), reports itself healthy and
  has reached the token of every commit the primary holds, and of none it
  lost (neither has the primary, once it commits again);
- a segment torn inside its last frame, or filled with zeros from any byte
  of one of its last two frames on (the magic, the header's fields, the
  payload), before the primary reopens (as a power loss or damage leaves it)
  leaves no hole: a new replica follows the whole log without a reseed (after
  a bootstrap when retention pruned the first frames);
- a copy of the primary's database from the round's start, restored under
  it after the kill (as an older backup), holds none of the round's commits:
  the primary goes on in the next epoch, their tokens are never reached, and
  a replica that applied them asks for a reseed;
- bootstrap and reseed never refuse a replica for being ahead of the copy;
- a damaged "replica-cursor.json" (a byte appended, or a FIFO, a folder, a
  link to the primary's manifest or another JSON document in its place)
  fails the replica's open naming the file; removed as the message says,
  the replica goes on from its database's position;
- data written while no primary's log saw them (before the first primary
  open, or between rounds with the database opened without a role: commits
  and imports, with or without a checkpoint or a vacuum) reach the replica, which is told to reseed where
  the next primary open breaks the history there."""
import json
import os
import random
import re
import signal
import struct
import subprocess
import sys
import time
import zlib

import pytest

import _morvid as m
from test_replication_replica import graph as graph_without_vectors

SEEDS = [1, 2, 3, 4]
ROUNDS = 4
WAL_SIZE = 64 << 10  # small: automatic checkpoints every few dozen commits
NAMES = {"label": ("A", "B", "C"), "etype": ("E", "F"), "propkey": ("p", "q", "vec")}

PRIMARY = r"""
import json, random, sys, time
import _morvid as m
src, ops_path, seed, k, sync = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
# A small log, so that automatic checkpoints run every few dozen commits.
# Small segments and retention that keeps few frames: rotations and prunings
# happen every few dozen commits, also of frames whose commits a sync-off
# kill loses.
db = m.open_database(src, m.OpenOptions(replication_role="primary", sync_mode=getattr(m.SyncMode, sync)(),
                                        wal_size=64 << 10, checkpoint_threshold=0.2,
                                        replication_segment_max_bytes=2048, replication_retention_min_entries=4))
rng = random.Random(seed)
log = open(ops_path, "a", buffering=1)
log.write(json.dumps({"epoch": db.primary_replication_status()["epoch"]}) + "\n")
labels = [db.get_or_create_label(n) for n in ("A", "B", "C")]
etypes = [db.get_or_create_etype(n) for n in ("E", "F")]
p, q, vec = (db.get_or_create_propkey(n) for n in ("p", "q", "vec"))
nodes = set(db.list_nodes())
edges = {(e.src, e.etype, e.dst) for e in db.list_edges()}
deleted = []
while True:
    ops = []
    db.begin()
    for _ in range(rng.randint(1, 4)):
        kind = rng.choice(["create", "create", "edge", "edge", "unedge", "delete", "reuse", "prop", "unprop",
                           "label", "unlabel", "vector", "unvector"])
        live = sorted(nodes)
        if kind == "create" or not live:
            n = db.create_node(f"s{seed}-{k}-{len(ops)}")
            nodes.add(n)
            ops.append(["create", n, f"s{seed}-{k}-{len(ops)}"])
        elif kind == "edge":
            a, b, e = rng.choice(live), rng.choice(live), rng.choice(etypes)
            v = rng.randint(0, 99)
            db.add_edge(a, e, b)
            db.set_edge_prop(a, e, b, q, m.PropValue.int(v))
            edges.add((a, e, b))
            ops.append(["edge", a, e, b, q, v])
        elif kind == "unedge" and edges:
            a, e, b = rng.choice(sorted(edges))
            db.delete_edge(a, e, b)
            edges.discard((a, e, b))
            ops.append(["unedge", a, e, b])
        elif kind == "delete":
            n = rng.choice(live)
            db.delete_node(n)
            nodes.discard(n)
            edges = {x for x in edges if n not in (x[0], x[2])}
            deleted.append(n)
            ops.append(["delete", n])
        elif kind == "reuse" and deleted:
            n = deleted.pop(rng.randrange(len(deleted)))
            if n not in nodes:
                db.upsert_node_by_id(n, [])
                nodes.add(n)
                ops.append(["reuse", n])
        elif kind == "prop":
            n, v = rng.choice(live), rng.randint(0, 99)
            db.set_node_prop(n, p, m.PropValue.int(v))
            ops.append(["prop", n, p, v])
        elif kind == "unprop":
            n = rng.choice(live)
            db.delete_node_prop(n, p)
            ops.append(["unprop", n, p])
        elif kind == "label":
            n, l = rng.choice(live), rng.choice(labels)
            db.add_node_label(n, l)
            ops.append(["label", n, l])
        elif kind == "unlabel":
            n, l = rng.choice(live), rng.choice(labels)
            db.remove_node_label(n, l)
            ops.append(["unlabel", n, l])
        elif kind == "vector":
            n = rng.choice(live)
            db.set_node_vector(n, vec, [rng.uniform(-2, 2) for _ in range(8)])
            ops.append(["vector", n, vec])
        elif kind == "unvector":
            n = rng.choice(live)
            db.delete_node_vector(n, vec)
            ops.append(["unvector", n, vec])
    log.write(json.dumps({"k": k, "ops": ops}) + "\n")
    token = db.commit_with_token()
    log.write(json.dumps({"ack": k, "token": token}) + "\n")
    if rng.random() < 0.05:
        db.checkpoint()
        log.write(json.dumps({"checkpointed": k}) + "\n")
    elif rng.random() < 0.05:
        # Writes the frames a sync-off primary keeps in memory, not its
        # commits: a replica that applies them is ahead of the file.
        db.export_replication_log_transport_json(max_frames=1)
    elif rng.random() < 0.2:
        db.primary_run_retention()
    k += 1
    time.sleep(rng.uniform(0, 0.002))  # a few hundred commits a round, also at sync off
"""

REPLICA = r"""
import random, sys, time
import _morvid as m
dst, src, seed, errors_path = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
r = m.open_database(dst, m.OpenOptions(replication_role="replica", replication_source_db_path=src))
rng = random.Random(seed)
errors = open(errors_path, "a", buffering=1)
while True:
    try:
        if r.replica_replication_status()["needs_reseed"]:
            r.replica_reseed_from_snapshot()
        x = rng.random()
        if x < 0.03:
            r.replica_bootstrap_from_snapshot()
        elif x < 0.08:
            r.checkpoint()
        else:
            r.replica_catch_up_once(rng.choice([1, 3, 40, 10000]))
    except RuntimeError as e:
        errors.write(str(e).replace("\n", " ") + "\n")
    time.sleep(rng.uniform(0, 0.005))
"""


def vector_keys(db):
    key = db.get_propkey_id("vec")
    return [] if key is None else [key]


def graph(db):
    """Everything a reader sees (test_replication_replica.graph) and the
    vectors' floats."""
    vkeys = vector_keys(db)
    nodes, edges, names = graph_without_vectors(db)
    for n, seen in nodes.items():
        vectors = {k: db.get_node_vector(n, k) for k in vkeys}
        nodes[n] = seen + ({k: list(v) for k, v in vectors.items() if v is not None},)
    return nodes, edges, names


class Model:
    """The primary's graph after its acknowledged commits: vectors as present
    or not (the store may scale them)."""

    def __init__(self):
        self.nodes, self.edges = {}, {}

    def copy(self):
        c = Model()
        c.nodes = {n: {"key": v["key"], "labels": set(v["labels"]), "props": dict(v["props"]), "vectors": set(v["vectors"])}
                   for n, v in self.nodes.items()}
        c.edges = {e: dict(p) for e, p in self.edges.items()}
        return c

    def apply(self, ops):
        for op in ops:
            kind, args = op[0], op[1:]
            if kind in ("create", "reuse"):
                self.nodes[args[0]] = {"key": args[1] if kind == "create" else None, "labels": set(), "props": {},
                                       "vectors": set()}
            elif kind == "edge":
                a, e, b, key, v = args
                self.edges.setdefault((a, e, b), {})[key] = repr(m.PropValue.int(v))
            elif kind == "unedge":
                self.edges.pop(tuple(args), None)
            elif kind == "delete":
                n = args[0]
                self.nodes.pop(n, None)
                self.edges = {x: p for x, p in self.edges.items() if n not in (x[0], x[2])}
            elif kind == "prop":
                self.nodes[args[0]]["props"][args[1]] = repr(m.PropValue.int(args[2]))
            elif kind == "unprop":
                self.nodes[args[0]]["props"].pop(args[1], None)
            elif kind == "label":
                self.nodes[args[0]]["labels"].add(args[1])
            elif kind == "unlabel":
                self.nodes[args[0]]["labels"].discard(args[1])
            elif kind == "vector":
                self.nodes[args[0]]["vectors"].add(args[1])
            elif kind == "unvector":
                self.nodes[args[0]]["vectors"].discard(args[1])

    def view(self):
        nodes = {n: (v["key"], sorted(v["labels"]), v["props"], sorted(v["vectors"])) for n, v in self.nodes.items()}
        return nodes, self.edges


def model_view_of(g):
    nodes, edges, _ = g
    return {n: (key, labels, props, sorted(vectors)) for n, (key, labels, props, vectors) in nodes.items()}, edges


def read_log(path):
    """What the primary's process logged in one round: the epoch it opened
    in (None when it was killed before), its transactions in order as
    (k, ops, token), the token None for a commit that never returned, and the
    last k a finished checkpoint came after. A line the kill cut short is
    left out."""
    epoch, entries, tokens, checkpointed = None, [], {}, None
    if os.path.exists(path):
        with open(path, "rb") as f:
            data = f.read()
        for line in data[:data.rfind(b"\n") + 1].decode().splitlines():
            rec = json.loads(line)
            if "epoch" in rec:
                epoch = rec["epoch"]
            elif "ack" in rec:
                tokens[rec["ack"]] = rec["token"]
            elif "checkpointed" in rec:
                checkpointed = rec["checkpointed"]
            else:
                entries.append((rec["k"], rec["ops"]))
    return epoch, [(k, ops, tokens.get(k)) for k, ops in entries], checkpointed


def token_order(token):
    epoch, index = token.split(":")
    return int(epoch), int(index)


def primary_options(sync, **extra):
    return m.OpenOptions(replication_role="primary", sync_mode=getattr(m.SyncMode, sync)(), wal_size=WAL_SIZE,
                         checkpoint_threshold=0.2, replication_segment_max_bytes=2048,
                         replication_retention_min_entries=4, **extra)


def settle_primary(src, sync, ops_path, model, k, tokens, lost_tokens, restored=False):
    """Reopens the killed primary and checks it against the model of the
    round that started from `model` at transaction index `k`. Returns the
    transactions of the round the primary holds, their tokens (None for the
    one in flight at the kill), and how many of them it surely holds.
    `tokens`, the acknowledged tokens of earlier rounds, gets this round's;
    `lost_tokens` those of acknowledged commits the primary lost, which it
    never reports as reached (here after one commit of its own). `restored`:
    the database file was set back to its copy from the round's start, as a
    backup restored under the primary leaves it."""
    epoch, entries, checkpointed = read_log(ops_path)
    for i, (idx, _, token) in enumerate(entries):
        assert idx == k + i, (idx, k + i)
        assert token is not None or i == len(entries) - 1, "a commit after one that never returned"
        if token is not None:
            assert not tokens or token_order(token) > token_order(tokens[-1]), f"token {token} after {tokens[-1:]}"
            tokens.append(token)
    acked = sum(1 for entry in entries if entry[2] is not None)
    # At sync off a kill loses the commits after the last flush: only those a
    # finished checkpoint came after must be there.
    must = acked if sync != "off" else (0 if checkpointed is None else checkpointed - k + 1)
    if restored:
        must = 0
    p = m.open_database(src, primary_options(sync))
    seen = model_view_of(graph(p))
    reopened = p.primary_replication_status()["epoch"]
    if epoch is not None:
        # A sync-off primary killed may have given out the indexes of commits
        # the kill lost: it goes on in the next epoch. So does one whose
        # database lost commits the log holds.
        if restored and not acked and sync != "off":
            assert reopened in (epoch, epoch + 1), (epoch, reopened)
        else:
            assert reopened == epoch + (sync == "off" or restored), (epoch, reopened)
    held = prefixes_seen(model, [ops for _, ops, _ in entries], seen)
    assert held and held[-1] >= must, \
        f"the primary lost or changed an acknowledged commit: it holds prefixes {held} of {acked}, at least {must}"
    kept = entries[:held[-1]]
    # Where commits show nothing (an absent label removed), the primary holds
    # one of several prefixes: at least the shortest one allowed.
    surely = min(j for j in held if j >= must)
    lost_tokens += [token for _, _, token in entries[held[-1]:] if token is not None]
    p.begin()
    p.commit()
    assert [t for t in lost_tokens if p.wait_for_token(t, 0)] == [], "a lost commit's token is reached"
    unreached = [token for _, _, token in kept[:surely] if token is not None and not p.wait_for_token(token, 0)]
    assert not unreached, f"the primary holds commits whose tokens it does not reach: {unreached}"
    p.close()
    return [ops for _, ops, _ in kept], [token for _, _, token in kept], surely


def prefixes_seen(model, transactions, seen):
    """The numbers j for which `model` after the first j `transactions`
    shows `seen`."""
    state, held = model.copy(), []
    for j in range(len(transactions) + 1):
        if j:
            state.apply(transactions[j - 1])
        if len(state.nodes) == len(seen[0]) and len(state.edges) == len(seen[1]) and state.view() == seen:
            held.append(j)
    return held


def after(model, transactions):
    state = model.copy()
    for t in transactions:
        state.apply(t)
    return state


def difference(seen, expected):
    """The nodes and edges where two views differ, as (seen, expected)."""
    return {x: (part.get(x), other.get(x)) for part, other in zip(seen, expected)
            for x in part.keys() | other.keys() if part.get(x) != other.get(x)}


# Where zeros a power loss leaves may begin in a frame: in its magic, its
# version, its epoch, its index (the low byte kept), its length, its CRC.
ZEROS_FROM = (0, 1, 2, 3, 4, 8, 9, 16, 17, 24, 28)


def tear_last_frame(sidecar, rng):
    """Cuts the primary's active segment inside its last whole frame, or
    fills it with zeros from a byte of its last or second-to-last frame on,
    as a power loss or damage can leave it, the manifest naming the last
    frame or not; False when the segment holds no frame past the manifest's
    head. (A checkpoint brings the manifest up to its frames: a frame past it
    carries a commit after the last checkpoint, which the database's log
    holds when the database holds it at all.)"""
    with open(os.path.join(sidecar, "manifest.json")) as f:
        manifest = json.load(f)["manifest"]
    active = manifest["active_segment_id"]
    path = os.path.join(sidecar, f"segment-{active:020}.rlog")
    if not os.path.exists(path):
        return False
    with open(path, "rb") as f:
        data = f.read()
    at, starts = 0, []
    while at + 32 <= len(data) and data[at:at + 4] == b"RLOG":
        end = at + 32 + struct.unpack_from("<I", data, at + 24)[0]
        if end > len(data):
            break
        starts.append(at)
        at = end
    past_head = [start for start in starts[-2:] if struct.unpack_from("<Q", data, start + 16)[0] > manifest["head_log_index"]]
    if not past_head:
        return False
    last = starts[-1]
    index = struct.unpack_from("<Q", data, last + 16)[0]
    with open(path, "r+b") as f:
        if rng.random() < 0.5:
            f.truncate(last + rng.randint(1, at - last - 1))
        else:
            start = rng.choice(past_head)
            length = (starts + [at])[starts.index(start) + 1] - start
            zeros_from = start + rng.choice(ZEROS_FROM + (rng.randrange(32, length),))
            f.seek(zeros_from)
            f.write(bytes(at - zeros_from))
    if rng.random() < 0.5:
        manifest["head_log_index"] = index
        for segment in manifest["segments"]:
            if segment["id"] == active:
                segment["end_log_index"] = index
        text = json.dumps(manifest, separators=(",", ":"))
        with open(os.path.join(sidecar, "manifest.json"), "w") as f:
            f.write('{"version":1,"payload_crc32":%d,"manifest":%s}' % (zlib.crc32(text.encode()), text))
    return True


CURSOR_DAMAGE = ("a byte appended", "fifo", "directory", "link to the primary's manifest", "progress JSON")


def damage_cursor(dst, src, rng):
    """Damages the replica's cursor file in one of the CURSOR_DAMAGE ways;
    None when there is none, else whether the file marked a snapshot
    bootstrap as unfinished."""
    cursor = dst + ".replication/replica-cursor.json"
    if not os.path.exists(cursor):
        return None
    with open(cursor) as f:
        unfinished = '"bootstrap_unfinished":true' in f.read()
    how = rng.choice(CURSOR_DAMAGE)
    if how == "a byte appended":
        with open(cursor, "a") as f:
            f.write("x")
        return unfinished
    os.remove(cursor)
    if how == "fifo":
        os.mkfifo(cursor)
    elif how == "directory":
        os.mkdir(cursor)
    elif how == "link to the primary's manifest":
        os.symlink(src + ".replication/manifest.json", cursor)
    else:
        with open(cursor, "w") as f:
            f.write('{"version":1,"replicas":{}}')
    return unfinished


def open_replica(dst, src, damaged=None):
    """The replica; with a cursor file damaged, the open first fails naming
    it, and the file is removed (and the replica reseeded after a bootstrap
    cut short) as the message says."""
    options = m.OpenOptions(replication_role="replica", replication_source_db_path=src)
    if damaged is not None:
        cursor = dst + ".replication/replica-cursor.json"
        with pytest.raises(RuntimeError, match=re.escape(cursor)):
            m.open_database(dst, options)
        if os.path.isdir(cursor) and not os.path.islink(cursor):
            os.rmdir(cursor)
        else:
            os.remove(cursor)
    r = m.open_database(dst, options)
    if damaged:
        r.replica_reseed_from_snapshot()
    return r


def check_killed_replica(dst, src, model, transactions, tokens, damaged):
    """A killed replica that does not ask for a reseed shows `model` after
    some prefix of the primary's `transactions` of the round, at least after
    every one whose token it reports as reached."""
    r = open_replica(dst, src, damaged)
    try:
        if r.replica_replication_status()["needs_reseed"]:
            return
        least = max((i + 1 for i, token in enumerate(tokens) if token is not None and r.wait_for_token(token, 0)),
                    default=0)
        seen = model_view_of(graph(r))
        held = prefixes_seen(model, transactions, seen)
        assert held and held[-1] >= least, \
            f"a replica reporting {least} commits of the round reached holds prefixes {held} of {len(transactions)}" \
            f" ({r.replica_replication_status()}); beside the primary after all of them: " \
            f"{difference(seen, after(model, transactions).view())}"
    finally:
        r.close()


def converge(dst, src):
    r = m.open_database(dst, m.OpenOptions(replication_role="replica", replication_source_db_path=src))
    for _ in range(50):
        try:
            if r.replica_catch_up_once(10000) == 0:
                break
        except RuntimeError as e:
            assert "needs reseed" in str(e), str(e)
            r.replica_reseed_from_snapshot()
    return r


def import_document(src, prefix, n):
    """An export of a database of `n` nodes keyed `prefix`-imported-i, beside
    the primary's file."""
    path = f"{src}.{prefix}.morvid"
    db = m.open_database(path)
    for i in range(n):
        db.begin()
        db.create_node(f"{prefix}-imported-{i}")
        db.commit()
    document = f"{src}.{prefix}.json"
    db.export_to_json(document)
    db.close()
    return document


def write_without_role(src, model, rng, prefix):
    """Data changed while the database is opened without a role: nodes
    created, a document imported, or both; then maybe a checkpoint or a
    vacuum, each of which folds the log where no primary's log sees it.
    Applied to the model."""
    document = import_document(src, prefix, rng.randrange(1, 4)) if rng.random() < 0.4 else None
    db = m.open_database(src, m.OpenOptions(wal_size=WAL_SIZE))
    ops = []
    for i in range(rng.randrange(0 if document else 1, 4)):
        db.begin()
        key = f"{prefix}-{i}"
        ops.append(["create", db.create_node(key), key])
        db.commit()
    if document:
        db.import_from_json(document)
        keys = {db.get_node_key(n): n for n in db.list_nodes()}
        ops += [["create", n, key] for key, n in keys.items() if key and key.startswith(f"{prefix}-imported-")]
    fold = rng.choice([None, "checkpoint", "vacuum"])
    if fold == "checkpoint":
        db.checkpoint()
    elif fold == "vacuum":
        db.vacuum()
    db.close()
    model.apply(ops)


@pytest.mark.parametrize("sync", ["full", "normal", "off"])
@pytest.mark.parametrize("seed", SEEDS)
def test_killed_primary_and_replica_converge_to_the_model(tmp_path, seed, sync):
    rng = random.Random(seed)
    src, dst = str(tmp_path / "p.morvid"), str(tmp_path / "r.morvid")
    model, k, tokens, lost_tokens = Model(), 0, [], []
    if seed % 2:
        write_without_role(src, model, rng, "before")  # data older than the log
    m.open_database(src, primary_options(sync)).close()
    for round_ in range(ROUNDS):
        ops = str(tmp_path / f"ops-{round_}.jsonl")
        errors = str(tmp_path / f"replica-errors-{round_}.txt")
        with open(src, "rb") as f:
            start_copy = f.read()
        writer = subprocess.Popen([sys.executable, "-c", PRIMARY, src, ops, str(seed * 100 + round_), str(k), sync])
        follower = subprocess.Popen([sys.executable, "-c", REPLICA, dst, src, str(seed * 100 + round_), errors])
        time.sleep(rng.uniform(0.5, 1.0))
        first, second = (writer, follower) if rng.random() < 0.5 else (follower, writer)
        first.send_signal(signal.SIGKILL)
        time.sleep(rng.uniform(0.0, 0.15))
        second.send_signal(signal.SIGKILL)
        writer.wait()
        follower.wait()
        torn = rng.random() < 0.5 and tear_last_frame(src + ".replication", rng)
        # A backup from the round's start restored under the primary. (Not
        # before the names exist: a replica keeps the names it was given.)
        restored = round_ > 0 and rng.random() < 0.25
        if restored:
            with open(src, "wb") as f:
                f.write(start_copy)
        transactions, kept, surely = settle_primary(src, sync, ops, model, k, tokens, lost_tokens, restored)
        k += len(read_log(ops)[1])
        damaged = damage_cursor(dst, src, rng) if rng.random() < 0.3 else None
        check_killed_replica(dst, src, model, transactions, kept, damaged)
        for t in transactions:
            model.apply(t)
        r = converge(dst, src)
        p = m.open_database(src, m.OpenOptions(read_only=True, wal_size=WAL_SIZE))
        status = r.replica_replication_status()
        assert (status["last_error"], status["needs_reseed"]) == (None, False), status
        assert graph(r) == graph(p), \
            f"round {round_}: the replica differs from its primary: {difference(graph(r), graph(p))}"
        unreached = [token for token in kept[:surely] if token is not None and not r.wait_for_token(token, 0)]
        assert not unreached, f"round {round_}: commits the primary holds are not reached: {unreached} ({status})"
        reached = [token for token in lost_tokens if r.wait_for_token(token, 0)]
        assert not reached, f"round {round_}: tokens of commits the primary lost are reached: {reached}"
        if torn:
            fresh = m.open_database(str(tmp_path / f"fresh-{round_}.morvid"), m.OpenOptions(
                replication_role="replica", replication_source_db_path=src))
            with open(src + ".replication/manifest.json") as f:
                if json.load(f)["manifest"]["retained_floor"]:
                    fresh.replica_bootstrap_from_snapshot()  # the first frames were pruned
            while fresh.replica_catch_up_once(10000):  # a hole would raise
                pass
            fresh_status = fresh.replica_replication_status()
            assert (fresh_status["last_error"], fresh_status["needs_reseed"]) == (None, False), fresh_status
            assert graph(fresh) == graph(p), f"round {round_}: {difference(graph(fresh), graph(p))}"
            fresh.close()
        if os.path.exists(errors):
            with open(errors) as f:
                refused = [line for line in f if "backwards" in line]
            assert not refused, f"round {round_}: a copy refused a replica ahead of it: {refused[:3]}"
        p.close()
        r.close()
        if rng.random() < 0.4:
            # Between rounds, without a role; the next primary open frames
            # the commits, or begins a new history where a checkpoint folded
            # them (and the tokens before it are answered no more).
            write_without_role(src, model, rng, f"plain{round_}")
            m.open_database(src, primary_options(sync)).close()
            r = converge(dst, src)
            p = m.open_database(src, m.OpenOptions(read_only=True, wal_size=WAL_SIZE))
            assert model_view_of(graph(p)) == model.view()
            assert graph(r) == graph(p), f"round {round_}: {difference(graph(r), graph(p))}"
            p.close()
            r.close()
    assert tokens
