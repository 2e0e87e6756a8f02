"""Node transactions of two threads against a plain model of the graph:
keys (the lowest live holder), labels and properties read inside each
transaction after every write, after every commit and rollback, after
checkpoints and reopens, with and without MVCC (under MVCC a transaction
reads the graph of its start, and the first committer wins). A write that
sets something on an id the transaction does not see is refused and changes
nothing; deleting what is not there is accepted. Then the key lookups of a
reader whose holders a newer commit deleted."""
import random

import pytest

import _morvid as m
from actors import Actor

P = m.PropValue
IDS = list(range(1, 13))
KEYS = ["a", "b", "c"]
PROPKEYS = (1, 2)
LABELS = (1, 2)


class G:
    """The nodes: id -> key, labels, properties. Applying a transaction's
    writes in order gives what it sees and, at commit, what everyone sees."""

    def __init__(self, nodes=None):
        self.nodes = {n: {"key": r["key"], "labels": set(r["labels"]), "props": dict(r["props"])} for n, r in (nodes or {}).items()}

    def copy(self):
        return G(self.nodes)

    def apply(self, op, n, *rest):
        if op == "create":
            key, props = rest
            self.nodes[n] = {"key": key, "labels": set(), "props": dict(props)}
        elif n not in self.nodes:
            return
        elif op == "delete":
            del self.nodes[n]
        elif op == "set":
            self.nodes[n]["props"][rest[0]] = rest[1]
        elif op == "unset":
            self.nodes[n]["props"].pop(rest[0], None)
        elif op == "label":
            self.nodes[n]["labels"].add(rest[0])
        elif op == "unlabel":
            self.nodes[n]["labels"].discard(rest[0])

    def after(self, ops):
        g = self.copy()
        for op in ops:
            g.apply(*op)
        return g

    def reads(self):
        out = {}
        for n in IDS:
            r = self.nodes.get(n)
            out[n] = None if r is None else (r["key"], sorted(r["labels"]), dict(r["props"]),
                                             [r["props"].get(k) for k in PROPKEYS], [l in r["labels"] for l in LABELS])
        live = sorted(n for n in self.nodes)
        out["keys"] = {k: min([n for n in live if self.nodes[n]["key"] == k], default=None) for k in KEYS}
        out["count"] = len(live)
        out["list"] = [n for n in live if n in IDS]
        return out


def db_reads(db):
    out = {}
    for n in IDS:
        if not db.node_exists(n):
            out[n] = None
            continue
        props = {p.key_id: p.value.int_value for p in db.get_node_props(n)}
        out[n] = (db.get_node_key(n), sorted(db.get_node_labels(n)), props,
                  [(lambda v: v and v.int_value)(db.get_node_prop(n, k)) for k in PROPKEYS],
                  [db.node_has_label(n, l) for l in LABELS])
    out["keys"] = {k: db.get_node_by_key(k) for k in KEYS}
    out["count"] = db.count_nodes()
    out["list"] = [n for n in db.list_nodes() if n in IDS]
    return out


def touched(ops, looks):
    """Without MVCC: the ids a transaction touched (set something on,
    removed something from, deleted or gave a node), each as it was when
    the transaction first did while its own changes did not name the id yet
    (`looks`: at each op, the count of committed deletions and whether the
    committed graph held the id)."""
    created, deleted, out = set(), set(), {}
    for op, look in zip(ops, looks):
        kind, n = op[0], op[1]
        if n not in created and n not in deleted:
            out.setdefault(n, look)
        if kind == "create":
            created.add(n)
        elif kind == "delete" and n in created:
            created.discard(n)  # made and deleted here: its own changes name it no more
        elif kind == "delete":
            deleted.add(n)
    return out


@pytest.mark.parametrize("mvcc", [True, False], ids=["mvcc", "plain"])
@pytest.mark.parametrize("seed", range(8))
def test_node_transactions_of_two_threads_match_the_model(tmp_path, mvcc, seed):
    rng = random.Random(seed)
    path = str(tmp_path / "n.morvid")
    opts = lambda: m.OpenOptions(mvcc=mvcc, mvcc_gc_interval_ms=60000, auto_checkpoint=False)
    h = {"db": m.open_database(path, opts())}
    actors = [Actor(), Actor()]
    committed = G()
    txs = [None, None]
    deletions, deleted_at = 0, {}  # committed deletions of live nodes: their count, and when each node went last
    try:
        for step in range(220):
            who = rng.randrange(2)
            run = lambda call: actors[who].run(lambda: call(h["db"]))
            if txs[who] is None:
                if rng.random() < 0.08 and txs[1 - who] is None:
                    if rng.random() < 0.5:
                        h["db"].checkpoint()
                    else:
                        h["db"].close()
                        h["db"] = m.open_database(path, opts())
                    assert db_reads(h["db"]) == committed.reads(), f"step {step}: after a checkpoint or reopen"
                    continue
                run(lambda d: d.begin())
                txs[who] = (committed.copy() if mvcc else None, [], [])
                continue
            base, ops, since = txs[who]
            roll = rng.random()
            if roll < 0.12:
                # Without MVCC a commit is refused when an id it touched holds
                # something else than at its first touch: a node deleted
                # since (even if the id holds a node again), or a node where
                # there was none.
                gone = sorted(n for n, (count, held) in touched(ops, since).items()
                              if (n in committed.nodes) != held or deleted_at.get(n, 0) > count)
                try:
                    run(lambda d: d.commit())
                    assert not gone, gone
                    went = {op[1] for op in ops if op[0] == "delete" and op[1] in committed.nodes}
                    if went:
                        deletions += 1
                        deleted_at.update({n: deletions for n in went})
                    committed = committed.after(ops)
                except RuntimeError as err:
                    assert "conflict" in str(err), err
                    if not mvcc:
                        assert str(err).endswith("[%s]" % ", ".join('"node:%d"' % n for n in gone)), (err, gone)
                txs[who] = None
                assert db_reads(h["db"]) == committed.reads(), f"step {step}: after a commit"
                continue
            if roll < 0.16:
                run(lambda d: d.rollback())
                txs[who] = None
                assert db_reads(h["db"]) == committed.reads(), f"step {step}: after a rollback"
                continue
            view = (base or committed).after(ops)
            visible = sorted(view.nodes)
            kind = rng.choice(["create", "create", "delete", "set", "set", "unset", "label", "unlabel", "missing"])
            if kind == "missing":
                # An id this transaction does not see: never created, deleted,
                # or (under MVCC) created by a commit after it began.
                n = rng.choice([n for n in IDS if n not in view.nodes] + [2**30 + 1])
                write = rng.choice(["set", "set_by_name", "label", "label_by_name", "unset", "unlabel", "delete"])
                refused = {
                    "set": lambda d: d.set_node_prop(n, 1, P.int(7)),
                    "set_by_name": lambda d: d.set_node_prop_by_name(n, "p", P.int(7)),
                    "label": lambda d: d.add_node_label(n, 1),
                    "label_by_name": lambda d: d.add_node_label_by_name(n, "l"),
                }
                if write in refused:
                    with pytest.raises(RuntimeError, match=f": Node not found: {n}$"):
                        run(refused[write])
                    op = None
                elif write == "delete":
                    run(lambda d: d.delete_node(n))
                    op = ("delete", n)
                else:
                    run(lambda d: d.delete_node_prop(n, 1) if write == "unset" else d.remove_node_label(n, 1))
                    op = (write, n, 1)
            elif kind == "create" or not visible:
                # Without MVCC nothing settles two open transactions' creations
                # of one id: the ids the other one wrote are left alone.
                other = txs[1 - who][1] if txs[1 - who] else []
                taken = {o[1] for o in other} if not mvcc else set()
                free = [n for n in IDS if n not in view.nodes and n not in taken]
                if not free:
                    continue
                n = rng.choice(free)
                key = rng.choice(KEYS + [None])
                props = {k: rng.randrange(100) for k in PROPKEYS if rng.random() < 0.5}
                if key is None:
                    run(lambda d: d.upsert_node_by_id(n, [(k, P.int(v)) for k, v in props.items()]))
                    op = ("create", n, None, props)
                else:
                    # A keyed node takes the next id the database gives out.
                    n = run(lambda d: d.create_node(key))
                    for k, v in props.items():
                        run(lambda d: d.set_node_prop(n, k, P.int(v)))
                    op = ("create", n, key, props)
            else:
                n = rng.choice(visible)
                if kind == "delete":
                    run(lambda d: d.delete_node(n))
                    op = ("delete", n)
                elif kind in ("set", "unset"):
                    k = rng.choice(PROPKEYS)
                    if kind == "set":
                        v = rng.randrange(100)
                        run(lambda d: d.set_node_prop(n, k, P.int(v)))
                        op = ("set", n, k, v)
                    else:
                        run(lambda d: d.delete_node_prop(n, k))
                        op = ("unset", n, k)
                else:
                    l = rng.choice(LABELS)
                    run(lambda d: d.add_node_label(n, l) if kind == "label" else d.remove_node_label(n, l))
                    op = (kind, n, l)
            if op is not None:
                ops.append(op)
                since.append((deletions, op[1] in committed.nodes))
            seen = (base or committed).after(ops)
            got = run(lambda d: db_reads(d))
            assert got == seen.reads(), f"step {step}: {op}"
        for who in range(2):
            if txs[who] is not None:
                actors[who].run(lambda: h["db"].rollback())
        h["db"].checkpoint()
        assert db_reads(h["db"]) == committed.reads(), "after the last checkpoint"
        h["db"].close()
        h["db"] = m.open_database(path, opts())
        assert db_reads(h["db"]) == committed.reads(), "after the last reopen"
    finally:
        for a in actors:
            a.stop()
        h["db"].close()


@pytest.mark.parametrize("holders", [1, 40])
def test_a_reader_finds_the_lowest_holder_a_newer_commit_deleted(tmp_path, holders):
    # The holders live on only in the version chains (which come in no
    # order), below a holder the reader creates itself.
    db = m.open_database(str(tmp_path / "k.morvid"), m.OpenOptions(mvcc=True, mvcc_gc_interval_ms=60000))
    db.begin()
    ids = [db.create_node("k") for _ in range(holders)]
    db.commit()
    a, b = Actor(), Actor()
    try:
        a.run(db.begin)
        b.run(db.begin)
        for n in ids:
            b.run(lambda: db.delete_node(n))
        b.run(db.commit)
        assert a.run(lambda: db.get_node_by_key("k")) == ids[0]
        mine = a.run(lambda: db.create_node("k"))
        assert mine > ids[-1] and a.run(lambda: db.get_node_by_key("k")) == ids[0]
        assert db.get_node_by_key("k") is None
        a.run(db.rollback)
    finally:
        a.stop()
        b.stop()
        db.close()
