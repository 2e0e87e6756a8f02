"""An id names one node. Without MVCC a transaction that creates a node at
a chosen id (upsert_node_by_id) finds the id free when no committed node
holds it, while another thread's open transaction may have drawn that id
for a node of its own, or chosen it too. Whichever of the two commits
second is refused as a conflict naming the id, and nothing of it is kept;
group commit, which lets a commit wait between its log write and its merge,
changes nothing of that."""
import json
import random
import re
import sys
import threading

import pytest

import _morvid as m
from actors import Actor

P = m.PropValue
CONFLICT = r'Failed to commit: Transaction \d+ conflict on keys: \["node:%d"\]'
OPTIONS = {"own-writes": {}, "group-commit": {"group_commit_enabled": True, "sync_mode": m.SyncMode.normal()}}


def open_db(path, mode):
    return m.open_database(str(path), m.OpenOptions(**OPTIONS[mode]))


def node_state(db, n, k):
    prop = db.get_node_prop(n, k)
    return db.node_exists(n), db.get_node_key(n), prop.int_value if prop else None


# Each case runs on two threads, each with its transaction: "drawn" creates a
# node with a key and a property at the id the counter gives; "chosen" calls
# upsert_node_by_id at that id with another property value; "chosen again"
# is a second upsert_node_by_id at it; "deleted" deletes the node in a commit
# of its own. Steps are (actor, action); the last commit named in `refused`
# is refused, and `kept` is what node x holds afterwards.
CASES = [
    ("chosen commits first", [("a", "drawn"), ("b", "chosen"), ("b", "commit"), ("a", "commit")], "a",
     (True, None, 2)),
    ("drawn commits first", [("a", "drawn"), ("b", "chosen"), ("a", "commit"), ("b", "commit")], "b",
     (True, "drawn", 1)),
    ("two choose one id", [("a", "chosen"), ("b", "chosen again"), ("b", "commit"), ("a", "commit")], "a",
     (True, None, 3)),
    ("chosen, committed and deleted", [("a", "drawn"), ("b", "chosen"), ("b", "commit"), ("c", "deleted"),
                                       ("a", "commit")], "a", (False, None, None)),
    # The id given a node again after the transaction's own deletion:
    # another commit gave it a node first.
    # The id drawn by a batch, in a transaction or a bulk one.
    ("batch commits second", [("a", "batch"), ("b", "chosen"), ("b", "commit"), ("a", "commit")], "a",
     (True, None, 2)),
    ("bulk batch commits second", [("a", "bulk batch"), ("b", "chosen"), ("b", "commit"), ("a", "commit")], "a",
     (True, None, 2)),
    ("bulk batch commits first", [("a", "bulk batch"), ("b", "chosen"), ("a", "commit"), ("b", "commit")], "b",
     (True, "drawn", 1)),
    ("drawn and deleted", [("a", "drawn"), ("b", "chosen"), ("b", "commit"), ("a", "gone"), ("a", "commit")], "a",
     (True, None, 2)),
    ("drawn, deleted and chosen again", [("a", "drawn"), ("b", "chosen"), ("b", "commit"), ("a", "remade"),
                                         ("a", "commit")], "a", (True, None, 2)),
    ("chosen, deleted and chosen again", [("a", "chosen"), ("b", "chosen again"), ("b", "commit"), ("a", "remade"),
                                          ("a", "commit")], "a", (True, None, 3)),
]


@pytest.mark.parametrize("mode", OPTIONS)
@pytest.mark.parametrize("name,steps,refused,kept", CASES, ids=[c[0] for c in CASES])
def test_an_id_given_a_node_twice_refuses_the_second_commit(tmp_path, mode, name, steps, refused, kept):
    db = open_db(tmp_path / "ids.morvid", mode)
    db.begin()
    k = db.get_or_create_propkey("k")
    db.create_node("before")
    db.commit()
    x = 2  # the id the counter gives next
    actors = {name: Actor() for name in "abc"}
    actions = {
        "drawn": lambda: (db.begin(), db.create_node("drawn"), db.set_node_prop(x, k, P.int(1)))[1],
        "batch": lambda: (db.begin(), db.create_nodes_batch(["drawn"]), db.set_node_prop(x, k, P.int(1)))[1][0],
        "bulk batch": lambda: (db.begin_bulk(), db.create_nodes_batch(["drawn"]),
                               db.set_node_prop(x, k, P.int(1)))[1][0],
        "chosen": lambda: (db.begin(), db.upsert_node_by_id(x, [(k, P.int(2))]))[1],
        "chosen again": lambda: (db.begin(), db.upsert_node_by_id(x, [(k, P.int(3))]))[1],
        "deleted": lambda: (db.begin(), db.delete_node(x), db.commit()),
        "gone": lambda: db.delete_node(x),
        "remade": lambda: (db.delete_node(x), db.upsert_node_by_id(x, [(k, P.int(4))]))[1],
        "commit": db.commit,
    }
    try:
        for i, (actor, action) in enumerate(steps):
            last = i == len(steps) - 1
            if last and actor == refused:
                with pytest.raises(RuntimeError) as err:
                    actors[actor].run(actions[action])
                assert re.fullmatch(CONFLICT % x, str(err.value)), str(err.value)
                assert not actors[actor].run(db.has_transaction)
            else:
                result = actors[actor].run(actions[action])
                if action in ("drawn", "batch", "bulk batch", "chosen", "chosen again", "remade"):
                    assert result == x
        assert node_state(db, x, k) == kept
        assert db.count_nodes() == 1 + kept[0]
        assert db.check().errors == []
        db.close()
        db = open_db(tmp_path / "ids.morvid", mode)
        assert node_state(db, x, k) == kept
        assert db.count_nodes() == 1 + kept[0]
    finally:
        for a in actors.values():
            a.stop()
        db.close()


@pytest.mark.parametrize("seed", range(3))
def test_creating_and_upserting_threads_lose_no_acknowledged_node(tmp_path, seed):
    """One thread creates nodes with a key and a property, another upserts by
    id at the ids the first is about to draw, with group commit on. Every
    acknowledged creation is there with its key and property, and every
    acknowledged upsert's property is on its id, before and after a
    reopen."""
    path = tmp_path / "race.morvid"
    db = open_db(path, "group-commit")
    db.begin()
    c, u = db.get_or_create_propkey("c"), db.get_or_create_propkey("u")
    db.commit()
    last = [0]
    done = threading.Event()
    created, upserted, errors = {}, {}, []

    def creator():
        try:
            for i in range(1500):
                db.begin()
                x = db.create_node(f"c{i}")
                last[0] = x
                db.set_node_prop(x, c, P.int(i))
                try:
                    db.commit()
                    created[x] = i
                except RuntimeError as e:
                    if "conflict on keys" not in str(e):
                        errors.append(e)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)
        finally:
            done.set()

    def upserter():
        rng = random.Random(seed)
        j = 0
        while not done.is_set():
            target = last[0] + rng.choice((0, 1, 2))
            if db.node_exists(target):
                continue
            j += 1
            db.begin()
            try:
                db.upsert_node_by_id(target, [(u, P.int(j))])
                db.commit()
                upserted[target] = j
            except RuntimeError as e:
                if "conflict on keys" not in str(e):
                    errors.append(e)
                if db.has_transaction():
                    db.rollback()

    threads = [threading.Thread(target=creator), threading.Thread(target=upserter)]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
    finally:
        sys.setswitchinterval(interval)
    assert errors == []

    def seen(db):
        out = {}
        for n in db.list_nodes():
            cp, up = db.get_node_prop(n, c), db.get_node_prop(n, u)
            out[n] = (db.get_node_key(n), cp.int_value if cp else None, up.int_value if up else None)
        return out

    # An upsert that found the created node committed only set its property.
    expected = {x: (None, None, j) for x, j in upserted.items()}
    expected.update({x: (f"c{i}", i, upserted.get(x)) for x, i in created.items()})
    assert seen(db) == expected
    assert db.count_nodes() == len(expected)
    db.close()
    db = open_db(path, "group-commit")
    try:
        assert seen(db) == expected
    finally:
        db.close()


# The ids an operation of a transaction relies on (touches): those it
# names, the ends of an edge.
def relied_on(op):
    return (op[1], op[2]) if op[0] in ("edge", "unedge") else (op[1],)


class Graph:
    """The acknowledged graph: node -> (key, properties, labels, vector), and
    edges. Applying a commit asserts that it was sound where it was applied:
    a creation at a free id, a write or an edge on a node there, and, where
    the commits' order is known, no operation on an id that a commit begun
    after the operation gave a node or took it from (ops carry, last, the
    count of commits acknowledged when they were made, or None)."""

    def __init__(self):
        self.nodes, self.edges = {}, set()
        self.changed = {}  # id -> the last commit that gave it a node or deleted its node

    def apply(self, index, ops):
        for op in ops:
            mark = op[-1]
            for n in relied_on(op) if mark is not None else ():
                # Commit `mark` may have been under way at the operation; a
                # later one began after it.
                assert self.changed.get(n, -1) <= mark, f"an acknowledged {op} on {n}, changed by commit " \
                                                        f"{self.changed[n]} since"
        before, deleted = set(self.nodes), set()
        for op in ops:
            kind, n = op[0], op[1]
            if kind == "create":
                assert n not in self.nodes, f"an acknowledged creation at {n}, which held a node: {op}"
                self.nodes[n] = (op[2], {"tag": op[3]} if op[3] is not None else {}, set(), None)
            elif kind == "upsert":
                self.nodes.setdefault(n, (None, {}, set(), None))[1]["u"] = op[2]
            elif kind in ("prop", "label", "vector"):
                assert n in self.nodes, f"an acknowledged write on {n}, which held no node: {op}"
                if kind == "prop":
                    self.nodes[n][1]["p"] = op[2]
                elif kind == "label":
                    self.nodes[n][2].add(op[2])
                else:
                    self.nodes[n] = self.nodes[n][:3] + (op[2],)
            elif kind == "edge":
                assert n in self.nodes and op[2] in self.nodes, f"an acknowledged edge at a missing node: {op}"
                self.edges.add((n, 1, op[2]))
            elif kind == "unprop":
                self.nodes.get(n, (None, {}))[1].pop(op[2], None)
            elif kind == "unlabel":
                self.nodes.get(n, (None, {}, set()))[2].discard(op[2])
            elif kind == "unvector":
                if n in self.nodes:
                    self.nodes[n] = self.nodes[n][:3] + (None,)
            elif kind == "unedge":
                self.edges.discard((n, 1, op[2]))
            elif n in self.nodes:
                del self.nodes[n]
                deleted.add(n)
                self.edges = {e for e in self.edges if n not in (e[0], e[2])}
        # A node made and deleted within the commit changed nothing.
        for n in (deleted & before) | (set(self.nodes) - before):
            self.changed[n] = index

    def reads(self):
        nodes = {n: (key, props, sorted(labels), vector) for n, (key, props, labels, vector) in sorted(self.nodes.items())}
        return nodes, sorted(self.edges)


VECTORS = ([1.0, 0.0], [0.6, 0.8], [0.0, 1.0])


def graph_reads(db, keys, vk):
    nodes = {}
    for n in db.list_nodes():
        props = {name: db.get_node_prop(n, k).int_value for name, k in keys.items() if db.get_node_prop(n, k)}
        vector = db.get_node_vector(n, vk)
        nodes[n] = (db.get_node_key(n), props, db.get_node_labels(n), vector and [round(c, 5) for c in vector])
    return nodes, sorted((e.src, e.etype, e.dst) for e in db.list_edges())


ORDERS = {
    # A primary names every commit's place in its log: the commits run
    # freely, each writing the log itself (a logged commit waits for its
    # merge while others check), and the model applies them in log order.
    "log-order": {"replication_role": "primary"},
    # Group commit: the commits (and the model's) take turns.
    "group-commit": OPTIONS["group-commit"],
}


def import_doc(path, uid, hub_key):
    """Two new nodes, keyed and tagged, an edge between them and one from
    the first to the node keyed `hub_key` when there is one (found by its key,
    not made)."""
    nodes = [{"id": i, "key": f"k{uid}-{i}", "props": {"tag": {"type": "int", "value": uid + i}}} for i in (1, 2)]
    edges = [{"src": 1, "dst": 2, "etype": 1, "etype_name": None, "props": {}}]
    if hub_key:
        nodes.append({"id": 3, "key": hub_key, "props": {}})
        edges.append({"src": 1, "dst": 3, "etype": 1, "etype_name": None, "props": {}})
    doc = {"version": 1, "exported_at": "0", "schema": {"labels": {}, "etypes": {}, "prop_keys": {}},
           "nodes": nodes, "edges": edges, "stats": {"node_count": 0, "edge_count": 0}}
    path.write_text(json.dumps(doc))
    return str(path)


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("order", ORDERS)
def test_threads_that_create_upsert_write_and_delete_follow_the_model(tmp_path, order, seed):
    """Four threads, each of whose transactions (plain or bulk) may create
    nodes (one by one or in a batch), upsert at ids near the counter, write
    properties, add edges and delete nodes (or ids that hold none) on the
    same few ids, while a fifth checkpoints now and then. With group commit
    the threads also load nodes with batch_create_nodes and import_from_json
    (its edges reach nodes found by key). A refused commit changes nothing;
    the acknowledged ones, applied to the model in the order they took, were
    each sound where they took it, and leave what the database holds, before
    and after a reopen and a checkpoint: no acknowledged creation is lost."""
    path = tmp_path / "model.morvid"
    options = ORDERS[order]
    db = m.open_database(str(path), m.OpenOptions(**options))
    db.begin()
    keys = {name: db.get_or_create_propkey(name) for name in ("tag", "u", "p")}
    vk, lb = db.get_or_create_propkey("vec"), db.get_or_create_label("L")
    db.commit()
    acknowledged, errors = [], []
    turn = threading.Lock()
    stop = threading.Event()
    uids = iter(range(1, 1 << 30))
    last = [1]

    def load(rng, wid):
        """A bulk load outside any transaction of the thread's, taking the
        commits' turn: what it committed goes to the model."""
        uid = next(uids)
        with turn:
            if rng.random() < 0.5:
                ids = db.batch_create_nodes([(f"k{uid}-{i}", [(keys["tag"], P.int(uid + i))]) for i in (1, 2)])
                acknowledged.append((len(acknowledged), [("create", n, f"k{uid}-{i}", uid + i, None)
                                                         for n, i in zip(ids, (1, 2))]))
                last[0] = ids[-1]
                return
            hub = db.get_node_key(last[0]) if db.node_exists(last[0]) else None
            try:
                db.import_from_json(import_doc(tmp_path / f"doc{wid}.json", uid, hub),
                                    m.ImportOptions(skip_existing=True))
            except RuntimeError as e:
                if "conflict on keys" not in str(e) and "in progress" not in str(e).lower():
                    raise
            # Batch by batch: what the import committed is what its keys find.
            ops = []
            for i in (1, 2):
                n = db.get_node_by_key(f"k{uid}-{i}")
                if n is not None:
                    ops.append(("create", n, f"k{uid}-{i}", uid + i, None))
            for e in db.get_out_edges(ops[0][1]) if ops else []:
                ops.append(("edge", ops[0][1], e.node_id, None))
            acknowledged.append((len(acknowledged), ops))

    def worker(wseed):
        rng = random.Random(wseed)
        for _ in range(250):
            path = rng.choice(("plain", "plain", "plain", "bulk", "load"))
            if path == "load" and order == "group-commit":
                try:
                    load(rng, wseed)
                except Exception as e:  # noqa: BLE001 - reported below
                    errors.append(e)
                continue
            db.begin_bulk() if path == "bulk" else db.begin()
            ops = []
            try:
                for _ in range(rng.randrange(1, 5)):
                    hot = lambda: rng.choice((last[0] + rng.choice((-1, 0, 1, 2)), rng.randrange(1, 12)))  # noqa: E731
                    kind = rng.choice(("create", "batch", "upsert", "prop", "edge", "delete", "delete", "label",
                                       "vector", "unprop", "unlabel", "unvector", "unedge"))
                    uid = next(uids)
                    try:
                        if kind == "batch":
                            ids = db.create_nodes_batch([f"k{uid}", None])
                            last[0] = ids[-1]
                            ops.extend([("create", ids[0], f"k{uid}", None), ("create", ids[1], None, None)])
                        elif kind == "create":
                            n = db.create_node(f"k{uid}")
                            last[0] = n
                            db.set_node_prop(n, keys["tag"], P.int(uid))
                            ops.append(("create", n, f"k{uid}", uid))
                        elif kind in ("edge", "unedge"):
                            a, b = max(1, hot()), max(1, hot())
                            db.add_edge(a, 1, b) if kind == "edge" else db.delete_edge(a, 1, b)
                            ops.append((kind, a, b))
                        else:
                            # A write or removal on one node: the call, and
                            # what its op records past the node.
                            n, vector, name = max(1, hot()), rng.choice(VECTORS), rng.choice(("u", "p"))
                            call, recorded = {
                                "upsert": (lambda: db.upsert_node_by_id(n, [(keys["u"], P.int(uid))]), (uid,)),
                                "prop": (lambda: db.set_node_prop(n, keys["p"], P.int(uid)), (uid,)),
                                "label": (lambda: db.add_node_label(n, lb), (lb,)),
                                "vector": (lambda: db.set_node_vector(n, vk, vector), (vector,)),
                                "unprop": (lambda: db.delete_node_prop(n, keys[name]), (name,)),
                                "unlabel": (lambda: db.remove_node_label(n, lb), (lb,)),
                                "unvector": (lambda: db.delete_node_vector(n, vk), ()),
                                "delete": (lambda: db.delete_node(n), ()),
                            }[kind]
                            call()
                            ops.append((kind, n) + recorded)
                        # Each op made here carries the count of commits
                        # acknowledged so far, where their order is known.
                        mark = len(acknowledged) if order == "group-commit" else None
                        for i in range(-2 if kind == "batch" else -1, 0):
                            ops[i] += (mark,)
                    except RuntimeError as e:
                        if "Node not found" not in str(e):  # the call did nothing: the transaction goes on
                            raise
                if order == "log-order":
                    token = db.commit_with_token()
                    acknowledged.append((int(token.split(":")[1]), ops))
                else:
                    with turn:
                        db.commit()
                        acknowledged.append((len(acknowledged), ops))
            except RuntimeError as e:
                if "conflict on keys" not in str(e):
                    errors.append(e)
                if db.has_transaction():
                    db.rollback()
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)
                if db.has_transaction():
                    db.rollback()

    def checkpointer():
        while not stop.wait(0.05):
            try:
                db.checkpoint()
            except RuntimeError as e:
                if "in progress" not in str(e).lower():
                    errors.append(e)

    workers = [threading.Thread(target=worker, args=(seed * 10 + i,)) for i in range(4)]
    helper = threading.Thread(target=checkpointer)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        helper.start()
        for t in workers:
            t.start()
        for t in workers:
            t.join(300)
    finally:
        stop.set()
        helper.join(60)
        sys.setswitchinterval(interval)
    assert errors == []
    model = Graph()
    for index, ops in sorted(acknowledged, key=lambda a: a[0]):
        model.apply(index, ops)
    assert graph_reads(db, keys, vk) == model.reads()
    assert db.count_nodes() == len(model.nodes)
    assert db.check().errors == []
    db.close()
    db = m.open_database(str(path), m.OpenOptions(**options))
    try:
        assert graph_reads(db, keys, vk) == model.reads()
        db.checkpoint()
        assert graph_reads(db, keys, vk) == model.reads()
    finally:
        db.close()
