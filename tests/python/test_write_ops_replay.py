"""Every kind of data record (node creation single, batched, by id and with
properties in a bulk load, node deletion and re-creation, labels, node and
edge properties of every value type, edges single and
batched with and without properties, node vectors, name definitions), in
normal and bulk transactions, against a plain model of the graph: inside a
transaction between its writes, after each commit and rollback, after
reopening (which replays the log through the same write operations the live
writes use) and after checkpoints."""
import math
import random

import pytest

import _morvid as m

P = m.PropValue
IDS = range(1, 31)
UNIT_VECTORS = ([1.0, 0.0], [0.0, 1.0], [0.6, 0.8], [0.8, -0.6])


def random_value(rng):
    """A property value of any type, and the form reads are compared in."""
    kind = rng.choice(["null", "bool", "int", "float", "string", "vector"])
    if kind == "null":
        return P.null(), ("null", None)
    if kind == "bool":
        b = rng.random() < 0.5
        return P.bool(b), ("bool", b)
    if kind == "int":
        i = rng.choice([rng.randrange(100), -(2**63), 2**63 - 1])
        return P.int(i), ("int", i)
    if kind == "float":
        f = rng.choice([rng.random(), -0.0, 1e300])
        return P.float(f), ("float", f)
    if kind == "string":
        # Empty, short (inline in a string object) and long texts, non-ASCII too.
        t = rng.choice(["", "é", "x" * rng.randrange(1, 40), f"s{rng.randrange(1000)}"])
        return P.string(t), ("string", t)
    v = [rng.choice([0.5, -1.25, 3.0]) for _ in range(rng.randrange(0, 4))]
    return P.vector(v), ("vector", v)


def seen(value):
    """A read property value in the model's form."""
    if value is None:
        return None
    kind = value.prop_type
    read = {"null": lambda: None, "bool": lambda: value.bool_value, "int": lambda: value.int_value,
            "float": lambda: value.float_value, "string": lambda: value.string_value,
            "vector": lambda: list(value.vector_value)}[kind]
    return (kind, read())


def normalized(vector):
    norm = math.sqrt(sum(x * x for x in vector))
    return [x / norm for x in vector]


class Graph:
    def __init__(self):
        self.nodes = {}  # id -> {"key", "labels", "props"}
        self.edges = {}  # (src, etype, dst) -> {key: int}
        self.vectors = {}  # (node, propkey) -> list
        self.dims = {}  # propkey -> the length of its vector store
        self.tx_sets = {}  # (node, propkey) -> a vector the open transaction set, as it reads until the commit
        self.next_id = [1]  # the node counter, shared by the copies: a rollback does not take ids back

    def copy(self):
        g = Graph()
        g.nodes = {n: {"key": v["key"], "labels": set(v["labels"]), "props": dict(v["props"])} for n, v in self.nodes.items()}
        g.edges = {e: dict(p) for e, p in self.edges.items()}
        g.vectors = dict(self.vectors)
        g.dims = dict(self.dims)
        g.next_id = self.next_id
        return g

    def vector_length_ok(self, key, vector):
        """The length the key's store, else the transaction's vectors of the
        key, fix."""
        length = self.dims.get(key)
        if length is None:
            length = next((len(v) for (_, k), v in self.tx_sets.items() if k == key), len(vector))
        return len(vector) == length

    def set_vector(self, n, key, vector):
        self.tx_sets[(n, key)] = list(vector)
        self.vectors[(n, key)] = list(vector)

    def set_prop(self, n, key, value, model):
        """A vector property sets the node's vector too, where its store takes
        it; any other value takes the node's vector out."""
        self.nodes[n]["props"][key] = model
        if model[0] == "vector" and model[1] and self.vector_length_ok(key, model[1]):
            self.set_vector(n, key, model[1])
        else:
            self.unset_vector(n, key)

    def unset_vector(self, n, key):
        self.vectors.pop((n, key), None)
        self.tx_sets.pop((n, key), None)

    def commit(self):
        """The stores keep normalised vectors, and a store takes the length of
        the first vector set under its key."""
        for (n, key), vector in self.tx_sets.items():
            self.vectors[(n, key)] = normalized(vector)
            self.dims.setdefault(key, len(vector))
        self.tx_sets = {}

    def create(self, n, key=None):
        self.nodes[n] = {"key": key, "labels": set(), "props": {}}
        self.next_id[0] = max(self.next_id[0], n + 1)

    def delete(self, n):
        del self.nodes[n]
        self.edges = {e: p for e, p in self.edges.items() if n not in (e[0], e[2])}
        self.vectors = {k: v for k, v in self.vectors.items() if k[0] != n}
        self.tx_sets = {k: v for k, v in self.tx_sets.items() if k[0] != n}

    def add_edge(self, e, props=()):
        self.edges.setdefault(e, {})
        self.edges[e].update(props)


def reads(db, names):
    labels, etypes, propkeys = names
    out = {}
    for n in IDS:
        if not db.node_exists(n):
            out[n] = None
            continue
        out[n] = (
            db.get_node_key(n),
            sorted(db.get_node_labels(n)),
            sorted((p.key_id, seen(p.value)) for p in db.get_node_props(n)),
            {k: seen(db.get_node_prop(n, k)) for k in propkeys},
            sorted((e.etype, e.node_id) for e in db.get_out_edges(n)),
            sorted((e.etype, e.node_id) for e in db.get_in_edges(n)),
            {k: (v and [round(x, 4) for x in v]) for k in propkeys for v in [db.get_node_vector(n, k)]},
        )
    edges = sorted((e.src, e.etype, e.dst) for e in db.list_edges())
    out["edges"] = edges
    out["edge_props"] = {e: sorted((p.key_id, seen(p.value)) for p in db.get_edge_props(*e)) for e in edges}
    out["names"] = [db.get_label_name(i) for i in labels] + [db.get_etype_name(i) for i in etypes] + [
        db.get_propkey_name(i) for i in propkeys
    ]
    return out


def model_reads(g, names):
    labels, etypes, propkeys = names
    out = {}
    for n in IDS:
        if n not in g.nodes:
            out[n] = None
            continue
        v = g.nodes[n]
        out[n] = (
            v["key"],
            sorted(v["labels"]),
            sorted(v["props"].items()),
            {k: v["props"].get(k) for k in propkeys},
            sorted((t, d) for s, t, d in g.edges if s == n),
            sorted((t, s) for s, t, d in g.edges if d == n),
            {k: (g.vectors.get((n, k)) and [round(x, 4) for x in g.vectors[(n, k)]]) for k in propkeys},
        )
    out["edges"] = sorted(g.edges)
    out["edge_props"] = {e: sorted(p.items()) for e, p in g.edges.items()}
    out["names"] = [f"L{i}" for i in range(len(labels))] + [f"T{i}" for i in range(len(etypes))] + [
        f"p{i}" for i in range(len(propkeys))
    ]
    return out


def random_writes(db, rng, g, names, bulk):
    labels, etypes, propkeys = names
    live = lambda: sorted(g.nodes)
    for _ in range(rng.randrange(1, 8)):
        kind = rng.choice(["create", "batch", "by_id", "delete", "label", "unlabel", "prop", "unprop", "edge",
                           "edges", "edges_props", "unedge", "eprop", "unprop_edge", "vector", "unvector"])
        nodes = live()
        if kind in ("create", "batch", "by_id"):
            free = [n for n in IDS if n not in g.nodes]
            if not free:
                continue
            if kind == "by_id":
                n = rng.choice(free)
                db.upsert_node_by_id(n, [(propkeys[0], P.int(n))])
                g.create(n)
                g.nodes[n]["props"][propkeys[0]] = ("int", n)
                continue
            # New ids come from the counter: only while it is still in range.
            count = 1 if kind == "create" else rng.randrange(1, 3)
            if g.next_id[0] + count - 1 > IDS[-1]:
                continue
            keys = [rng.choice([None, f"k{rng.randrange(1000)}"]) for _ in range(count)]
            made = [db.create_node(keys[0])] if kind == "create" else db.create_nodes_batch(keys)
            for n, key in zip(made, keys):
                g.create(n, key)
        elif not nodes:
            continue
        elif kind == "delete":
            n = rng.choice(nodes)
            db.delete_node(n)
            g.delete(n)
        elif kind in ("label", "unlabel"):
            n, label = rng.choice(nodes), rng.choice(labels)
            if kind == "label":
                db.add_node_label(n, label)
                g.nodes[n]["labels"].add(label)
            else:
                db.remove_node_label(n, label)
                g.nodes[n]["labels"].discard(label)
        elif kind in ("prop", "unprop"):
            n, key = rng.choice(nodes), rng.choice(propkeys)
            if kind == "prop":
                value, model = random_value(rng)
                db.set_node_prop(n, key, value)
                g.set_prop(n, key, value, model)
            else:
                db.delete_node_prop(n, key)
                g.nodes[n]["props"].pop(key, None)
                g.unset_vector(n, key)
        elif kind in ("edge", "edges", "edges_props"):
            e = (rng.choice(nodes), rng.choice(etypes), rng.choice(nodes))
            if kind == "edge":
                db.add_edge(*e)
                g.add_edge(e)
            elif kind == "edges":
                db.add_edges_batch([e])
                g.add_edge(e)
            else:
                key, (value, model) = rng.choice(propkeys), random_value(rng)
                db.add_edges_with_props_batch([(*e, [(key, value)])])
                g.add_edge(e, {key: model})
        elif not bulk and kind in ("unedge", "eprop", "unprop_edge") and g.edges:
            e = rng.choice(sorted(g.edges))
            if kind == "unedge":
                db.delete_edge(*e)
                del g.edges[e]
            elif kind == "eprop":
                key, (value, model) = rng.choice(propkeys), random_value(rng)
                db.set_edge_prop(*e, key, value)
                g.edges[e][key] = model
            else:
                key = rng.choice(propkeys)
                db.delete_edge_prop(*e, key)
                g.edges[e].pop(key, None)
        elif not bulk and kind == "vector":
            n, key, v = rng.choice(nodes), rng.choice(propkeys), rng.choice(UNIT_VECTORS)
            if g.vector_length_ok(key, v):
                db.set_node_vector(n, key, v)
                g.set_vector(n, key, v)
            else:
                with pytest.raises(RuntimeError, match="dimension mismatch"):
                    db.set_node_vector(n, key, v)
        elif not bulk and kind == "unvector":
            n, key = rng.choice(nodes), rng.choice(propkeys)
            db.delete_node_vector(n, key)
            g.unset_vector(n, key)


@pytest.mark.parametrize("mvcc", [False, True], ids=["plain", "mvcc"])
@pytest.mark.parametrize("seed", range(6))
def test_every_record_kind_replays_as_it_was_written(tmp_path, seed, mvcc):
    rng = random.Random(seed)
    path = tmp_path / "g.morvid"
    options = m.OpenOptions(auto_checkpoint=False, mvcc=mvcc)
    db = m.open_database(str(path), options)
    # Names are defined in groups of their own; the reopen must bring back
    # those defined after the last checkpoint.
    names = ([db.get_or_create_label(f"L{i}") for i in range(2)], [db.get_or_create_etype(f"T{i}") for i in range(2)],
             [db.get_or_create_propkey(f"p{i}") for i in range(2)])
    g = Graph()

    def check(when):
        assert reads(db, names) == model_reads(g, names), when

    for step in range(150):
        roll = rng.random()
        if roll < 0.04:
            db.checkpoint()
            check(f"step {step}: after a checkpoint")
            continue
        if roll < 0.12:
            db.close()
            db = m.open_database(str(path), options)
            check(f"step {step}: after a reopen")
            continue
        if roll < 0.24:
            # A bulk load of nodes with keys and properties (its own transaction).
            count = rng.randrange(1, 4)
            if g.next_id[0] + count - 1 <= IDS[-1]:
                keys = [rng.choice(["", f"k{rng.randrange(1000)}"]) for _ in range(count)]
                # A key may come twice in one node's list: the later value holds.
                props = [[(rng.choice(names[2]), *random_value(rng)) for _ in range(rng.randrange(0, 4))]
                         for _ in range(count)]
                load = [(key, [(k, v) for k, v, _ in ps]) for key, ps in zip(keys, props)]
                if mvcc:
                    # A bulk transaction needs MVCC off: refused, nothing written.
                    with pytest.raises(RuntimeError, match="^Failed to begin bulk: .*MVCC disabled$"):
                        db.batch_create_nodes(load)
                    check(f"step {step}: after a refused bulk load")
                    continue
                made = db.batch_create_nodes(load)
                for n, key, ps in zip(made, keys, props):
                    g.create(n, key or None)
                    for k, value, model in ps:
                        g.set_prop(n, k, value, model)
                g.commit()
                check(f"step {step}: after a bulk load of nodes")
            continue
        bulk = rng.random() < 0.15 and not mvcc
        db.begin_bulk() if bulk else db.begin()
        pending = g.copy()
        random_writes(db, rng, pending, names, bulk)
        if not bulk:
            # The transaction reads its own writes, and writes on after that.
            assert reads(db, names) == model_reads(pending, names), f"step {step}: inside the transaction"
            random_writes(db, rng, pending, names, bulk)
        if not bulk and rng.random() < 0.15:
            db.rollback()
            check(f"step {step}: after a rollback")
        else:
            db.commit()
            g = pending
            g.commit()
            check(f"step {step}: after a commit")
    db.close()
    db = m.open_database(str(path), options)
    check("after the last reopen")
    db.checkpoint()
    check("after the last checkpoint")
    db.close()


class PickableSet:
    """A set with a uniform random pick in constant time."""

    def __init__(self):
        self.items, self.at = [], {}

    def __contains__(self, x):
        return x in self.at

    def __len__(self):
        return len(self.items)

    def add(self, x):
        if x not in self.at:
            self.at[x] = len(self.items)
            self.items.append(x)

    def discard(self, x):
        i = self.at.pop(x, None)
        if i is None:
            return
        last = self.items.pop()
        if i < len(self.items):
            self.items[i] = last
            self.at[last] = i

    def pick(self, rng):
        return self.items[rng.randrange(len(self.items))]


@pytest.mark.parametrize("seed", range(2))
def test_many_small_transactions_replay_as_written(tmp_path, seed):
    """Thousands of small commits (more edges than the replay settles before
    sealing them together), each adding, deleting and re-adding edges that
    earlier commits wrote, with edge properties, and in the later part a node
    deleted and created again under its id now and then: a reopen replays
    them all into what was read before it."""
    rng = random.Random(seed)
    path = tmp_path / "g.morvid"
    options = m.OpenOptions(sync_mode=m.SyncMode.off(), auto_checkpoint=False, wal_size=64 << 20)
    db = m.open_database(str(path), options)
    etypes = [db.get_or_create_etype("a"), db.get_or_create_etype("b")]
    key = db.get_or_create_propkey("w")
    db.begin()
    nodes = db.create_nodes_batch([None] * 300)
    db.commit()
    edges = PickableSet()
    weight = {}  # edge -> the weight it holds
    gone = PickableSet()  # edges deleted, to be added again

    def add(e):
        db.add_edge(*e)
        edges.add(e)
        gone.discard(e)
        weight.pop(e, None)  # a fresh edge holds no property

    def delete(e):
        db.delete_edge(*e)
        edges.discard(e)
        gone.add(e)

    for step in range(6000):
        db.begin()
        # More writes a commit in the first part, which deletes no node: the
        # settled edges pile up past what the replay seals at once.
        for _ in range(rng.randrange(5, 12) if step < 4500 else rng.randrange(1, 5)):
            roll = rng.random()
            if roll < 0.55 or not edges:
                e = (rng.choice(nodes), rng.choice(etypes), rng.choice(nodes))
                if e not in edges:
                    add(e)
            elif roll < 0.7 and gone:
                add(gone.pick(rng))
            elif roll < 0.85:
                delete(edges.pick(rng))
            elif roll < 0.98 or step < 4500:
                e = edges.pick(rng)
                weight[e] = rng.randrange(1000)
                db.set_edge_prop(*e, key, m.PropValue.int(weight[e]))
            else:
                # Deleting a node seals what is open.
                n = rng.choice(nodes)
                db.delete_node(n)
                for e in [e for e in edges.items if n in (e[0], e[2])]:
                    edges.discard(e)
                    gone.add(e)
                db.upsert_node_by_id(n, [])
        db.commit()

    def check(when):
        assert sorted((e.src, e.etype, e.dst) for e in db.list_edges()) == sorted(edges.items), when
        for n in rng.sample(nodes, 40):
            assert sorted((e.etype, e.node_id) for e in db.get_out_edges(n)) == sorted(
                (t, d) for s, t, d in edges.items if s == n), when
            assert sorted((e.etype, e.node_id) for e in db.get_in_edges(n)) == sorted(
                (t, s) for s, t, d in edges.items if d == n), when
        for e in rng.sample(sorted(edges.items), 300):
            got = db.get_edge_prop(*e, key)
            assert (got.int_value if got is not None else None) == weight.get(e), (when, e)

    check("before the reopen")
    db.close()
    db = m.open_database(str(path), options)
    check("after the reopen")
    db.checkpoint()
    check("after a checkpoint")
    db.close()
    db = m.open_database(str(path), options)
    check("after the last reopen")
    db.close()
