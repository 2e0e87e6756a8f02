"""Page walks against a plain model of the graph, with commits, deletions
and checkpoints of every kind between the pages: a walk returns its items in
ascending order, each once; every item that exists throughout the walk
(also the one a cursor names and a later commit deletes); and only items
that exist when their page is read. Inside an MVCC read transaction the walk
returns exactly the graph of the transaction's start, whatever is committed
and checkpointed meanwhile."""
import random

import pytest

import _morvid as m
from actors import Actor

PO = m.PaginationOptions
CHECKPOINTS = [
    lambda db: db.checkpoint(),
    lambda db: db.background_checkpoint(),
    lambda db: db.optimize(),
    lambda db: db.vacuum(),
]


def commit_changes(db, rng, nodes, edges, count):
    """`count` random changes in one transaction, applied to the model."""
    db.begin()
    make_changes(db, rng, nodes, edges, count)
    db.commit()


def make_changes(db, rng, nodes, edges, count):
    """`count` random changes in the calling thread's transaction, applied to the model."""
    for _ in range(count):
        roll = rng.random()
        live = sorted(nodes)
        if roll < 0.25 or len(live) < 2:
            nodes.add(db.create_node(None))
        elif roll < 0.35:
            n = rng.choice(live)
            db.delete_node(n)
            nodes.discard(n)
            edges.difference_update({e for e in edges if n in (e[0], e[2])})
        elif roll < 0.75:
            e = (rng.choice(live), rng.randint(1, 3), rng.choice(live))
            if e not in edges:
                db.add_edge(*e)
                edges.add(e)
        elif edges:
            e = rng.choice(sorted(edges))
            db.delete_edge(*e)
            edges.discard(e)


def walk_step(db, kind, cursor, limit):
    page = (db.get_nodes_page if kind == "n" else db.get_edges_page)(PO(limit=limit, cursor=cursor))
    items = list(page.items) if kind == "n" else [(e.src, e.etype, e.dst) for e in page.items]
    return items, page.next_cursor, page.has_more, page.total


@pytest.mark.parametrize("mvcc", [False, True], ids=["plain", "mvcc"])
@pytest.mark.parametrize("seed", range(6))
def test_walks_between_commits_and_checkpoints(tmp_path, mvcc, seed):
    rng = random.Random(seed)
    db = m.open_database(str(tmp_path / "p.morvid"), m.OpenOptions(mvcc=mvcc, mvcc_gc_interval_ms=60000))
    db.begin()
    for name in ("A", "B", "C"):
        db.get_or_create_etype(name)
    db.commit()
    nodes, edges = set(), set()
    for _ in range(4):
        commit_changes(db, rng, nodes, edges, 12)
        if rng.random() < 0.5:
            db.checkpoint()
    try:
        for walk in range(30):
            kind = rng.choice("ne")
            current = (lambda: nodes) if kind == "n" else (lambda: edges)
            throughout = set(current())
            seen, cursor, limit = [], None, rng.randint(1, 4)
            while True:
                items, cursor, more, total = walk_step(db, kind, cursor, limit)
                assert set(items) <= current() and total == len(current()), f"walk {walk}"
                seen += items
                if not more:
                    break
                roll = rng.random()
                if roll < 0.4:
                    commit_changes(db, rng, nodes, edges, rng.randint(1, 3))
                elif roll < 0.55:
                    rng.choice(CHECKPOINTS)(db)
                throughout &= current()
            assert seen == sorted(set(seen)), f"walk {walk}: out of order or repeated"
            assert throughout <= set(seen), f"walk {walk}: skipped {sorted(throughout - set(seen))}"
    finally:
        db.close()


@pytest.mark.parametrize("own_writes", [False, True], ids=["read", "write"])
@pytest.mark.parametrize("background", [False, True], ids=["blocking", "background"])
@pytest.mark.parametrize("seed", range(4))
def test_walks_inside_a_read_transaction_see_its_start(tmp_path, background, seed, own_writes):
    """With `own_writes` the walking transaction also writes between its
    pages: it sees its start and its own changes, and every page's total
    counts exactly that, while other commits and checkpoints go on."""
    rng = random.Random(seed)
    db = m.open_database(str(tmp_path / "r.morvid"), m.OpenOptions(
        mvcc=True, mvcc_gc_interval_ms=1, mvcc_retention_ms=0, wal_size=64 << 10, checkpoint_threshold=0.2,
        background_checkpoint=background))
    db.begin()
    for name in ("A", "B", "C"):
        db.get_or_create_etype(name)
    pad = db.get_or_create_propkey("pad")
    db.commit()
    nodes, edges = set(), set()
    reader = Actor()
    try:
        for walk in range(12):
            commit_changes(db, rng, nodes, edges, 15)
            if rng.random() < 0.5:
                db.checkpoint()
            reader.run(lambda: db.begin(read_only=not own_writes))
            start = {"n": sorted(nodes), "e": sorted(edges)}
            own = {"n": set(nodes), "e": set(edges)}  # what the walking transaction sees
            for kind in "ne":
                seen, cursor, limit = [], None, rng.randint(1, 3)
                throughout = set(own[kind])
                while True:
                    items, cursor, more, total = reader.run(lambda: walk_step(db, kind, cursor, limit))
                    assert total == len(own[kind]) and set(items) <= own[kind], f"walk {walk}"
                    seen += items
                    if not more:
                        break
                    commit_changes(db, rng, nodes, edges, rng.randint(1, 3))
                    if nodes:
                        # Fills the log: the automatic checkpoint folds between pages.
                        db.begin()
                        db.set_node_prop(min(nodes), pad, m.PropValue.string("x" * 4000))
                        db.commit()
                    if own_writes and rng.random() < 0.5:
                        reader.run(lambda: make_changes(db, rng, own["n"], own["e"], rng.randint(1, 2)))
                        throughout &= own[kind]
                if own_writes:
                    assert seen == sorted(set(seen)) and throughout <= set(seen), f"walk {walk}"
                else:
                    assert seen == start[kind], f"walk {walk}"
            reader.run(db.rollback)
    finally:
        reader.stop()
        db.close()
