"""Checkpoints between random small transactions over a snapshot, against a
plain Python model of the graph: a checkpoint copies the nodes and edges no
transaction touched straight from the old snapshot's rows and reads the rest
through the layers, so every read (keys, labels, every kind of property
value, edge properties, adjacency) must come out the same before and after
it, after a vacuum that resizes the log, and after a reopen."""
import random
import threading

import pytest

import _morvid as m

IDS = range(1, 61)
ETYPES = (1, 2)
LABELS = (1, 2, 3)
PROPKEYS = (1, 2, 3)
# Few texts, so that many holders share one string (and nodes and edges share some).
TEXTS = ["", "a", "shared", "ünï", "x" * 40]


def random_value(rng):
    kind = rng.choice(["null", "bool", "int", "float", "string", "string", "vector"])
    if kind == "null":
        return m.PropValue.null(), None
    if kind == "bool":
        v = rng.random() < 0.5
        return m.PropValue.bool(v), v
    if kind == "int":
        v = rng.randint(-2**63, 2**63 - 1)
        return m.PropValue.int(v), v
    if kind == "float":
        v = rng.choice([0.0, -0.0, 1.5, -1e300, rng.random()])
        return m.PropValue.float(v), v
    if kind == "string":
        v = rng.choice(TEXTS)
        return m.PropValue.string(v), v
    v = [float(rng.randint(-3, 3)) for _ in range(rng.randint(0, 3))]
    return m.PropValue.vector(v), v


class Model:
    def __init__(self):
        self.nodes = {}  # id -> {"key", "labels", "props"}
        self.edges = {}  # (src, etype, dst) -> props

    def copy(self):
        c = Model()
        c.nodes = {n: {"key": r["key"], "labels": set(r["labels"]), "props": dict(r["props"])}
                   for n, r in self.nodes.items()}
        c.edges = {e: dict(p) for e, p in self.edges.items()}
        return c


def value_of(p):
    v = p.value()
    return list(v) if isinstance(v, (list, tuple)) else v


def db_reads(db, ids):
    nodes = {}
    for n in ids:
        if not db.node_exists(n):
            continue
        nodes[n] = {
            "key": db.get_node_key(n),
            "labels": sorted(db.get_node_labels(n)),
            "props": sorted((p.key_id, value_of(p.value)) for p in db.get_node_props(n)),
            "out": sorted((e.etype, e.node_id) for e in db.get_out_edges(n)),
            "in": sorted((e.etype, e.node_id) for e in db.get_in_edges(n)),
        }
    edges = {}
    for e in db.list_edges():
        key = (e.src, e.etype, e.dst)
        edges[key] = sorted((p.key_id, value_of(p.value)) for p in db.get_edge_props(*key))
    keys = {r["key"]: db.get_node_by_key(r["key"]) for r in nodes.values() if r["key"]}
    return nodes, edges, keys


def model_reads(model):
    nodes = {}
    for n, r in sorted(model.nodes.items()):
        nodes[n] = {
            "key": r["key"],
            "labels": sorted(r["labels"]),
            "props": sorted(r["props"].items()),
            "out": sorted((t, d) for (s, t, d) in model.edges if s == n),
            "in": sorted((t, s) for (s, t, d) in model.edges if d == n),
        }
    edges = {e: sorted(p.items()) for e, p in model.edges.items()}
    # A key names the lowest live node holding it.
    keys = {}
    for n, r in sorted(model.nodes.items()):
        if r["key"]:
            keys.setdefault(r["key"], n)
    return nodes, edges, keys


def apply_random_write(db, model, rng, ids):
    n = rng.choice(ids)
    live = n in model.nodes
    kind = rng.choice(["create", "create", "delete", "label", "unlabel", "prop", "prop", "unprop",
                       "edge", "edge", "edge", "unedge", "edgeprop", "edgeprop"])
    if kind == "create":
        # Upserting an existing node keeps it; creating one whose id was
        # deleted makes a fresh node over the stored one.
        db.upsert_node_by_id(n, [])
        model.nodes.setdefault(n, {"key": None, "labels": set(), "props": {}})
    elif not live:
        return
    elif kind == "delete":
        db.delete_node(n)
        del model.nodes[n]
        model.edges = {e: p for e, p in model.edges.items() if n not in (e[0], e[2])}
    elif kind == "label":
        label = rng.choice(LABELS)
        db.add_node_label(n, label)
        model.nodes[n]["labels"].add(label)
    elif kind == "unlabel":
        label = rng.choice(LABELS)
        db.remove_node_label(n, label)
        model.nodes[n]["labels"].discard(label)
    elif kind == "prop":
        key = rng.choice(PROPKEYS)
        value, plain = random_value(rng)
        db.set_node_prop(n, key, value)
        model.nodes[n]["props"][key] = plain
    elif kind == "unprop":
        key = rng.choice(PROPKEYS)
        db.delete_node_prop(n, key)
        model.nodes[n]["props"].pop(key, None)
    elif kind in ("edge", "unedge", "edgeprop"):
        d = rng.choice(sorted(model.nodes))
        e = (n, rng.choice(ETYPES), d)
        if kind == "edge" and e not in model.edges:
            db.add_edge(*e)
            model.edges[e] = {}
        elif kind == "unedge" and e in model.edges:
            db.delete_edge(*e)
            del model.edges[e]
        elif kind == "edgeprop":
            if not model.edges:
                return
            e = rng.choice(sorted(model.edges))
            key = rng.choice(PROPKEYS)
            value, plain = random_value(rng)
            db.set_edge_prop(*e, key, value)
            model.edges[e][key] = plain


def open_with_names(path, options):
    """The database at path with the labels, edge types and property keys
    the random writes use."""
    db = m.open_database(path, options)
    for name in ("l1", "l2", "l3"):
        db.get_or_create_label(name)
    for name in ("t1", "t2"):
        db.get_or_create_etype(name)
    for name in ("p1", "p2", "p3"):
        db.get_or_create_propkey(name)
    return db


def checkpoint_or_reopen_now_and_then(db, path, options, rng, check, step, p_checkpoint, p_reopen):
    """A checkpoint with chance p_checkpoint, then a reopen with chance
    p_reopen, each checked by check(db, when); returns the database open
    afterwards."""
    if rng.random() < p_checkpoint:
        db.checkpoint()
        check(db, f"step {step}: after the checkpoint")
    if rng.random() < p_reopen:
        db.close()
        db = m.open_database(path, options)
        check(db, f"step {step}: after a reopen")
    return db


@pytest.mark.parametrize("compressed", [False, True], ids=["stored", "compressed"])
@pytest.mark.parametrize("seed", range(3))
def test_checkpoints_of_small_deltas_read_like_the_model(tmp_path, seed, compressed):
    rng = random.Random(seed)
    path = str(tmp_path / "g.morvid")
    options = m.OpenOptions(auto_checkpoint=False,
                            checkpoint_compression=m.CompressionOptions(enabled=compressed))
    db = open_with_names(path, options)
    model = Model()

    # A first graph with keys, labels, values of every kind and edge
    # properties, checkpointed: later steps change little of it, so most of
    # each later checkpoint is copied as stored.
    db.begin()
    for i in range(50):
        key = rng.choice([None, f"k{i}", f"k{i}", "x" * 30 + str(i)])
        n = db.create_node(key)
        model.nodes[n] = {"key": key, "labels": set(), "props": {}}
        for label in rng.sample(LABELS, rng.randint(0, 2)):
            db.add_node_label(n, label)
            model.nodes[n]["labels"].add(label)
        for key_id in rng.sample(PROPKEYS, rng.randint(0, 3)):
            value, plain = random_value(rng)
            db.set_node_prop(n, key_id, value)
            model.nodes[n]["props"][key_id] = plain
    db.commit()
    ids = list(IDS)
    db.begin()
    live = sorted(model.nodes)
    for _ in range(150):
        e = (rng.choice(live), rng.choice(ETYPES), rng.choice(live))
        if e in model.edges:
            continue
        db.add_edge(*e)
        model.edges[e] = {}
        if rng.random() < 0.3:
            value, plain = random_value(rng)
            db.set_edge_prop(*e, 1, value)
            model.edges[e][1] = plain
    db.commit()

    def check(when):
        assert db_reads(db, ids) == model_reads(model), when

    check("after the load")
    db.checkpoint()
    check("after the first checkpoint")
    for step in range(40):
        db.begin()
        pending = model.copy()
        for _ in range(rng.randint(1, 6)):
            apply_random_write(db, pending, rng, ids)
        if rng.random() < 0.15:
            db.rollback()
        else:
            db.commit()
            model = pending
        check(f"step {step}: before the checkpoint")
        if rng.random() < 0.6:
            db.checkpoint()
            check(f"step {step}: after the checkpoint")
        if rng.random() < 0.2:
            # Resizes an empty log (smaller or larger); the reopens below
            # name no log size and take the file's.
            db.vacuum(min_wal_size=rng.choice([None, 64 << 10, 256 << 10, 4 << 20]))
            check(f"step {step}: after a vacuum")
        if rng.random() < 0.1:
            db.close()
            db = m.open_database(path, options)
            check(f"step {step}: after a reopen")
    db.checkpoint()
    db.close()
    db = m.open_database(path, options)
    check("after the last reopen")
    db.close()


@pytest.mark.parametrize("seed", range(3))
def test_many_small_commits_between_rare_checkpoints_read_like_the_model(tmp_path, seed):
    """Many small commits with checkpoints far apart stack the delta's node
    records up at several depths: nodes deleted and created again by id,
    keys moving from deleted holders to newer ones, changes to nodes whose
    records were sealed many commits before."""
    rng = random.Random(100 + seed)
    path = str(tmp_path / "g.morvid")
    options = m.OpenOptions(auto_checkpoint=False)
    db = open_with_names(path, options)
    model = Model()
    ids = list(IDS)
    keys = ["ka", "kb", "kc", "x" * 30]

    def check(db, when):
        assert db_reads(db, ids) == model_reads(model), when

    for step in range(300):
        db.begin()
        pending = model.copy()
        for _ in range(rng.randint(1, 3)):
            if rng.random() < 0.2:
                key = rng.choice(keys)
                n = db.create_node(key)
                pending.nodes[n] = {"key": key, "labels": set(), "props": {}}
                if n not in ids:
                    ids.append(n)
            else:
                apply_random_write(db, pending, rng, ids)
        if rng.random() < 0.1:
            db.rollback()
        else:
            db.commit()
            model = pending
        check(db, f"step {step}")
        db = checkpoint_or_reopen_now_and_then(db, path, options, rng, check, step, 0.03, 0.02)
    db.close()
    db = m.open_database(path, options)
    check(db, "after the last reopen")
    db.close()


@pytest.mark.parametrize("seed", range(3))
def test_batches_among_small_commits_read_like_the_model(tmp_path, seed):
    """Nodes made by batches (bulk loads with properties, keys-only batches
    inside a transaction) among small commits: the batch's nodes are written
    to again in their own transaction and in later ones (labels, properties,
    deletion, creation again by id), keys repeat within and across batches,
    a node's property list may name one key twice (the last one counts)."""
    rng = random.Random(200 + seed)
    path = str(tmp_path / "g.morvid")
    options = m.OpenOptions(auto_checkpoint=False)
    db = open_with_names(path, options)
    model = Model()
    ids = list(IDS)
    keys = ["", "ka", "kb", "x" * 30]

    def check(db, when):
        assert db_reads(db, ids) == model_reads(model), when

    large_at = rng.randrange(20, 120)
    for step in range(160):
        what = rng.random()
        if what < 0.25 or step == large_at:
            count = 1500 if step == large_at else rng.randint(1, 30)
            nodes, plain = [], []
            for _ in range(count):
                key = rng.choice(keys)
                props = {}
                items = []
                for _ in range(rng.randint(0, 4)):
                    key_id = rng.choice(PROPKEYS)
                    value, v = random_value(rng)
                    items.append((key_id, value))
                    props[key_id] = v
                nodes.append((key, items))
                plain.append((key or None, props))
            made = db.batch_create_nodes(nodes)
            for n, (key, props) in zip(made, plain):
                model.nodes[n] = {"key": key, "labels": set(), "props": props}
                ids.append(n)
        else:
            db.begin()
            pending = model.copy()
            if what < 0.45:
                batch_keys = [rng.choice(keys[1:] + [None]) for _ in range(rng.randint(1, 20))]
                for n, key in zip(db.create_nodes_batch(batch_keys), batch_keys):
                    pending.nodes[n] = {"key": key, "labels": set(), "props": {}}
                    ids.append(n)
            for _ in range(rng.randint(1, 6)):
                # Writes fall on recent nodes (those of the batches) half the time.
                apply_random_write(db, pending, rng, ids[-40:] if rng.random() < 0.5 else ids)
            if rng.random() < 0.1:
                db.rollback()
            else:
                db.commit()
                model = pending
        check(db, f"step {step}")
        db = checkpoint_or_reopen_now_and_then(db, path, options, rng, check, step, 0.04, 0.04)
    db.close()
    db = m.open_database(path, options)
    check(db, "after the last reopen")
    db.close()



@pytest.mark.parametrize("mvcc", [False, True], ids=["plain", "mvcc"])
@pytest.mark.parametrize("seed", range(2))
def test_commits_and_reads_beside_checkpoints_lose_nothing(tmp_path, seed, mvcc):
    """checkpoint() and background_checkpoint() let the interpreter lock go:
    other threads begin, write, define names, commit, roll back and read
    while they run. Each writer keeps its own nodes in a model; a reader
    checks that no value it reads goes back and no deleted node comes back.
    Every acknowledged commit is there afterwards and after a reopen, names
    included; a checkpoint refuses only for a transaction it finds open."""
    path = str(tmp_path / "db.morvid")
    options = dict(mvcc=mvcc, auto_checkpoint=False)
    db = m.open_database(path, m.OpenOptions(**options))
    vkey, etype = db.get_or_create_propkey("v"), db.get_or_create_etype("e")
    writers, rounds = 3, 60
    models = [{} for _ in range(writers)]  # key -> None (deleted) or {"id", "v", "names", "out"}
    acked = []  # ids of committed creations, for the reader
    done = threading.Event()
    failures = []

    def writer(w):
        rng = random.Random(seed * 100 + w)
        model = models[w]
        made = 0
        try:
            for _ in range(rounds):
                staged = {k: r and {"id": r["id"], "v": r["v"], "names": dict(r["names"]), "out": set(r["out"])}
                          for k, r in model.items()}
                created = []
                db.begin()
                for _ in range(rng.randint(1, 4)):
                    live = [k for k, r in staged.items() if r is not None]
                    op = rng.choice(["create", "set", "set", "name", "edge", "delete"] if live else ["create"])
                    if op == "create":
                        key = f"w{w}-{made}"
                        made += 1
                        staged[key] = {"id": db.create_node(key), "v": 0, "names": {}, "out": set()}
                        created.append(staged[key]["id"])
                    elif op == "set":
                        r = staged[rng.choice(live)]
                        r["v"] += 1
                        db.set_node_prop(r["id"], vkey, m.PropValue.int(r["v"]))
                    elif op == "name":
                        r = staged[rng.choice(live)]
                        name = f"p{w}-{rng.randint(0, 30)}"
                        r["names"][name] = r["v"]
                        db.set_node_prop_by_name(r["id"], name, m.PropValue.int(r["v"]))
                    elif op == "edge":
                        a, b = rng.choice(live), rng.choice(live)
                        db.add_edge(staged[a]["id"], etype, staged[b]["id"])
                        staged[a]["out"].add(b)
                    else:
                        key = rng.choice(live)
                        db.delete_node(staged[key]["id"])
                        staged[key] = None
                        for r in staged.values():
                            if r is not None:
                                r["out"].discard(key)
                if rng.random() < 0.2:
                    db.rollback()
                    continue
                try:
                    db.commit()
                except RuntimeError as e:
                    assert mvcc and "conflict" in str(e), str(e)
                    continue
                model.clear()
                model.update(staged)
                acked.extend(created)
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(f"writer {w}: {e!r}")
            if db.has_transaction():
                db.rollback()

    def reader():
        rng = random.Random(seed)
        seen = {}  # id -> the last value read, None once deleted
        while not done.is_set():
            if not acked:
                continue
            node = acked[rng.randrange(len(acked))]
            # The value first: a node that exists after it was read existed
            # when it was read (ids are never reused).
            value = db.get_node_prop_int(node, vkey)
            value = (value or 0) if db.node_exists(node) else None
            last = seen.get(node, 0)
            if last is None and value is not None:
                failures.append(f"node {node} came back")
            elif value is not None and value < last:
                failures.append(f"node {node} went back from {last} to {value}")
            seen[node] = value

    threads = [threading.Thread(target=writer, args=(w,)) for w in range(writers)]
    read = threading.Thread(target=reader)
    for t in threads + [read]:
        t.start()
    made = 0
    while any(t.is_alive() for t in threads) or made == 0:
        try:
            (db.checkpoint if made % 2 else db.background_checkpoint)()
            made += 1
        except RuntimeError as e:
            assert "Transaction already in progress" in str(e), str(e)
    for t in threads:
        t.join()
    done.set()
    read.join()
    assert failures == []

    def matches(db):
        for model in models:
            for key, r in model.items():
                node = db.get_node_by_key(key)
                if r is None:
                    assert node is None, key
                    continue
                assert node == r["id"], key
                assert (db.get_node_prop_int(node, vkey) or 0) == r["v"], key
                for name, v in r["names"].items():
                    assert db.get_node_prop_int(node, db.get_propkey_id(name)) == v, (key, name)
                assert set(db.traverse_out(node, etype)) == {model[k]["id"] for k in r["out"]}, key

    matches(db)
    db.close()
    db = m.open_database(path, m.OpenOptions(**options))
    matches(db)
    assert db.check().errors == []
    db.close()
