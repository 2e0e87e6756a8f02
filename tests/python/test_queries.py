"""Graph queries through the Database methods: listings, counts, key lookups,
adjacency, traversals, multi-step walks and shortest paths over a fixture
graph with a committed part (in the snapshot after a checkpoint, or read back
from the log after a reopen) and a part of changes with deletions, either
still open in the calling thread's transaction or committed."""
import random
import threading

import pytest

import _morvid as m

KNOWS, LIKES = 1, 2


def build_fixture(path, pending, snapshot=True):
    """Committed (into the snapshot by a checkpoint when `snapshot`, else
    left in the log) and reopened: nodes 1 a, 2 b, 3 c, 4 d, 5 (no key), 6 e with
    1-K->2, 1-K->3, 1-L->4, 2-K->4, 3-K->4, 4-K->5, 5-L->1, 6-K->1. Then:
    node 6 and the edge 3-K->4 deleted, node 7 f created with 5-K->7, and
    node 1's property 1 set; left open when `pending`."""
    db = m.open_database(path)
    db.begin()
    for key in ["a", "b", "c", "d", None, "e"]:
        db.create_node(key)
    for s, t, d in [(1, KNOWS, 2), (1, KNOWS, 3), (1, LIKES, 4), (2, KNOWS, 4), (3, KNOWS, 4), (4, KNOWS, 5),
                    (5, LIKES, 1), (6, KNOWS, 1)]:
        db.add_edge(s, t, d)
    db.set_edge_prop(1, KNOWS, 2, 1, m.PropValue.string("since"))
    db.commit()
    if snapshot:
        db.checkpoint()
    db.close()
    db = m.open_database(path)
    db.begin()
    db.delete_node(6)
    db.delete_edge(3, KNOWS, 4)
    assert db.create_node("f") == 7
    db.add_edge(5, KNOWS, 7)
    db.set_node_prop(1, 1, m.PropValue.int(10))
    if not pending:
        db.commit()
    return db


FIXTURES = ["pending", "committed", "pending-log", "committed-log"]


@pytest.fixture(params=FIXTURES)
def g(request, tmp_path):
    db = build_fixture(str(tmp_path / "g.morvid"), request.param.startswith("pending"), "log" not in request.param)
    yield db
    if db.is_open:
        if db.has_transaction():
            db.rollback()
        db.close()


NODES = [1, 2, 3, 4, 5, 7]
EDGES = {(1, KNOWS, 2), (1, KNOWS, 3), (1, LIKES, 4), (2, KNOWS, 4), (4, KNOWS, 5), (5, KNOWS, 7), (5, LIKES, 1)}


def triples(edges):
    return [(e.src, e.etype, e.dst) for e in edges]


def pairs(edges):
    return [(e.etype, e.node_id) for e in edges]


def test_listings_and_counts(g):
    assert g.list_nodes() == NODES
    assert g.count_nodes() == 6
    assert sorted(triples(g.list_edges())) == sorted(EDGES)
    assert g.count_edges() == 7
    assert g.list_edges(None) == g.list_edges()
    assert sorted(triples(g.list_edges(LIKES))) == [(1, LIKES, 4), (5, LIKES, 1)]
    assert (g.count_edges_by_type(KNOWS), g.count_edges_by_type(LIKES), g.count_edges_by_type(9)) == (5, 2, 0)
    assert g.list_nodes_with_prefix("") == [1, 2, 3, 4, 7]  # node 5 has no key, node 6 is gone
    assert (g.count_nodes_with_prefix("f"), g.count_nodes_with_prefix("e"), g.list_nodes_with_prefix("fx")) == (1, 0, [])


@pytest.mark.parametrize("key, node", [("a", 1), ("d", 4), ("f", 7), ("e", None), ("", None), ("A", None)])
def test_key_lookup(g, key, node):
    assert g.get_node_by_key(key) == node
    if node is not None:
        assert g.get_node_key(node) == key


def test_keys_of_missing_and_keyless_nodes(g):
    assert [g.get_node_key(n) for n in (5, 6, 99, 2**63 - 1)] == [None] * 4


ADJACENCY = [
    # (node, out as (etype, dst), in as (etype, src))
    (1, [(KNOWS, 2), (KNOWS, 3), (LIKES, 4)], [(LIKES, 5)]),  # 6-K->1 went with node 6
    (3, [], [(KNOWS, 1)]),
    (4, [(KNOWS, 5)], [(KNOWS, 2), (LIKES, 1)]),
    (5, [(KNOWS, 7), (LIKES, 1)], [(KNOWS, 4)]),
    (6, [], []),
    (2**63 - 1, [], []),
]


@pytest.mark.parametrize("node, out, inc", ADJACENCY)
def test_adjacency(g, node, out, inc):
    assert pairs(g.get_out_edges(node)) == out
    assert pairs(g.get_in_edges(node)) == inc
    assert (g.get_out_degree(node), g.get_in_degree(node)) == (len(out), len(inc))
    assert g.traverse_out(node) == [n for _, n in out]
    assert g.traverse_in(node) == [n for _, n in inc]
    assert g.traverse_out_count(node) == len(out)
    assert g.traverse_in_count(node, KNOWS) == len([1 for t, _ in inc if t == KNOWS])
    assert g.traverse_out(node, LIKES) == [n for t, n in out if t == LIKES]
    keys = {1: "a", 2: "b", 3: "c", 4: "d", 5: None, 7: "f"}
    assert g.traverse_out_with_keys(node) == [(n, keys[n]) for _, n in out]
    assert g.traverse_in_with_keys(node, KNOWS) == [(n, keys[n]) for t, n in inc if t == KNOWS]


def test_neighbours_by_two_types_are_listed_per_edge(tmp_path):
    db = m.open_database(str(tmp_path / "t.morvid"))
    db.begin()
    a, b, c = db.create_node(), db.create_node(), db.create_node()
    db.add_edge(a, 2, c)
    db.add_edge(a, 1, c)
    db.add_edge(a, 1, b)
    assert (db.traverse_out(a), db.traverse_out_count(a)) == ([b, c, c], 3)
    assert (db.traverse_out(a, 2), db.traverse_out_count(a, 2)) == ([c], 1)
    db.commit()
    db.close()


def test_property_lists(g):
    assert [(p.key_id, p.value.int_value) for p in g.get_node_props(1)] == [(1, 10)]
    assert g.get_node_props(2) == []
    assert g.get_node_props(6) is None
    assert [(p.key_id, p.value.string_value) for p in g.get_edge_props(1, KNOWS, 2)] == [(1, "since")]
    assert g.get_edge_props(1, LIKES, 4) == []
    assert g.get_edge_props(3, KNOWS, 4) is None  # deleted


def hits(results):
    return [(r.node_id, r.depth) for r in results]


TRAVERSALS = [
    # (start, max_depth, keyword arguments, (node, depth) hits)
    (1, 2, {}, [(2, 1), (3, 1), (4, 1), (5, 2)]),
    (1, 3, {"min_depth": 2}, [(5, 2), (7, 3)]),
    (1, 5, {"etype": KNOWS}, [(2, 1), (3, 1), (4, 2), (5, 3), (7, 4)]),
    (1, 0, {}, []),
    (1, 2, {"min_depth": 3}, []),
    (4, 2, {"direction": "in"}, [(2, 1), (1, 1), (5, 2)]),
    (4, 2, {"direction": "IN"}, [(5, 1), (7, 2), (1, 2)]),  # unknown texts go out
    (4, 2, {"direction": "in "}, [(5, 1), (7, 2), (1, 2)]),
    (4, 2, {"direction": "out"}, [(5, 1), (7, 2), (1, 2)]),
    (7, 2, {"direction": "both"}, [(5, 1), (1, 2), (4, 2)]),
    (7, 2, {"direction": "Both"}, []),
    (1, 2, {"unique": False}, [(2, 1), (3, 1), (4, 1), (5, 2)]),
    (6, 3, {}, []),
]


@pytest.mark.parametrize("start, depth, kwargs, expected", TRAVERSALS)
def test_traverse(g, start, depth, kwargs, expected):
    assert hits(g.traverse(start, depth, **kwargs)) == expected


def test_traversal_hits_carry_the_edge_as_stored(g):
    first = g.traverse(4, 1, direction="in")[0]
    assert (first.node_id, first.edge_src, first.edge_type, first.edge_dst) == (2, 2, KNOWS, 4)


@pytest.mark.parametrize("source, depth, etype, expected", [
    (1, 2, None, [2, 3, 4, 5]),
    (4, 10, None, [5, 7, 1, 2, 3]),
    (4, 10, LIKES, []),
    (5, 1, None, [7, 1]),
])
def test_reachable_nodes(g, source, depth, etype, expected):
    assert g.reachable_nodes(source, depth, etype) == expected


MULTI_STEPS = [
    # (start ids, steps, resulting ids)
    ([1], [("out", None), ("out", None)], [4, 5]),
    ([5, 5], [], [5, 5]),
    ([4], [("in", KNOWS)], [2]),
    ([4], [("in", None)], [2, 1]),
    ([4], [("both", None)], [5, 2, 1]),  # out-edges first
    ([4], [("OUT", None)], [5, 2, 1]),   # any other text is both
    ([4], [("", None)], [5, 2, 1]),
    ([2, 1], [("out", None)], [4, 2, 3]),  # 4 reached twice, listed once
    ([5], [("out", None), ("out", None)], [2, 3, 4]),  # 7 is a dead end; 1 goes on
    ([1], [("out", 9), ("both", None)], []),
    ([1], [("out", LIKES), ("out", None), ("out", None)], [7, 1]),
]


@pytest.mark.parametrize("start, steps, expected", MULTI_STEPS)
def test_traverse_multi(g, start, steps, expected):
    keys = {1: "a", 2: "b", 3: "c", 4: "d", 5: None, 7: "f"}
    assert g.traverse_multi(start, steps) == [(n, keys[n]) for n in expected]
    assert g.traverse_multi_count(start, steps) == len(expected)


PATHS = [
    # (source, target, keyword arguments, path)
    (1, 5, {}, [1, 4, 5]),
    (1, 7, {}, [1, 4, 5, 7]),
    (1, 7, {"etype": KNOWS}, [1, 2, 4, 5, 7]),
    (1, 7, {"max_depth": 2}, None),
    (1, 1, {"max_depth": 0}, [1]),
    (7, 1, {}, None),
    (7, 1, {"direction": "in"}, [7, 5, 4, 1]),  # against the edges: 5-L->1 points the other way
    (7, 4, {"direction": "both"}, [7, 5, 4]),
    (7, 1, {"direction": "IN"}, None),
    (1, 6, {}, None),
    (99, 99, {}, [99]),
]


@pytest.mark.parametrize("source, target, kwargs, path", PATHS)
def test_shortest_paths(g, source, target, kwargs, path):
    for method in (g.find_path_bfs, g.find_path_dijkstra):
        r = method(source, target, **kwargs)
        if path is None:
            assert (r.found, r.path, r.edges, r.total_weight) == (False, [], [], float("inf"))
        else:
            assert (r.found, r.path, r.total_weight) == (True, path, float(len(path) - 1))
            assert len(r.edges) == len(path) - 1
            for e, a, b in zip(r.edges, path, path[1:]):
                assert {e.src, e.dst} == {a, b}
    assert g.has_path(source, target, **kwargs) == (path is not None)


def test_a_path_against_the_direction_keeps_edges_as_stored(g):
    r = g.find_path_bfs(7, 1, direction="in")
    assert [(e.src, e.etype, e.dst) for e in r.edges] == [(5, KNOWS, 7), (4, KNOWS, 5), (1, LIKES, 4)]


def test_equal_paths_are_decided_by_the_heap_order(tmp_path):
    # Hub 10 with four neighbours 11..14; 12 and 13 both lead to 20. A first
    # in, first out walk would go through 12; the heap hands out 13 first.
    db = m.open_database(str(tmp_path / "tie.morvid"))
    db.begin()
    for n in (10, 11, 12, 13, 14, 20):
        db.upsert_node_by_id(n, [])
    for d in (11, 12, 13, 14):
        db.add_edge(10, 1, d)
    db.add_edge(12, 1, 20)
    db.add_edge(13, 1, 20)
    db.commit()
    assert db.find_path_bfs(10, 20).path == [10, 13, 20]
    assert db.find_path_dijkstra(10, 20).path == [10, 13, 20]
    db.close()


def test_a_path_may_be_a_hundred_edges_long(tmp_path):
    db = m.open_database(str(tmp_path / "chain.morvid"))
    db.begin()
    ids = db.create_nodes_batch([None] * 102)
    db.add_edges_batch([(a, 1, b) for a, b in zip(ids, ids[1:])])
    db.commit()
    assert db.find_path_bfs(ids[0], ids[100]).total_weight == 100.0
    assert not db.has_path(ids[0], ids[101])
    assert db.has_path(ids[0], ids[101], max_depth=101)
    db.close()


def test_other_threads_see_only_committed_changes(tmp_path):
    db = build_fixture(str(tmp_path / "g.morvid"), pending=True)
    seen = {}

    def read():
        seen["nodes"] = db.list_nodes()
        seen["in1"] = db.traverse_in(1)
        seen["a"] = db.get_node_by_key("e")

    t = threading.Thread(target=read)
    t.start()
    t.join()
    assert seen == {"nodes": [1, 2, 3, 4, 5, 6], "in1": [6, 5], "a": 6}
    db.commit()
    t = threading.Thread(target=read)
    t.start()
    t.join()
    assert seen == {"nodes": NODES, "in1": [5], "a": None}
    db.close()


def test_a_recreated_node_id_has_none_of_the_old_edges(tmp_path):
    db = build_fixture(str(tmp_path / "g.morvid"), pending=False)
    db.begin()
    db.delete_node(4)
    db.upsert_node_by_id(4, [])
    assert (db.get_in_edges(4), db.get_out_edges(4), db.get_node_key(4)) == ([], [], None)
    assert db.traverse_multi([1], [("out", LIKES)]) == []
    assert 4 not in db.reachable_nodes(2, 5)
    db.commit()
    assert (db.get_in_edges(4), db.count_edges()) == ([], 4)
    db.close()


def test_upsert_node_finds_its_node_by_key(tmp_path):
    db = build_fixture(str(tmp_path / "g.morvid"), pending=False)
    assert db.upsert_node("a", []) == 1  # found: needs no transaction
    with pytest.raises(RuntimeError, match="^Failed to create node: No active transaction$"):
        db.upsert_node("new", [])
    with pytest.raises(RuntimeError, match="^Failed to set prop: No active transaction$"):
        db.upsert_node("a", [(3, m.PropValue.int(1))])
    db.begin()
    assert db.upsert_node("e", []) == 8  # node 6 had the key and is gone
    assert db.upsert_node("e", [(3, m.PropValue.int(7)), (1, None)]) == 8
    assert db.upsert_node("a", [(1, None), (2, m.PropValue.null())]) == 1
    assert [(p.key_id, p.value.prop_type) for p in db.get_node_props(1)] == [(2, "null")]
    assert db.get_node_prop_int(8, 3) == 7
    db.commit()
    with pytest.raises(TypeError, match="^argument 'props': 'str' object cannot be converted to 'list'$"):
        db.upsert_node("a", "ab")
    with pytest.raises(TypeError, match="^argument 'key': "):
        db.upsert_node(1, [])
    db.close()


ARGUMENT_ERRORS = [
    ("get_node_by_key", (1,), TypeError, r"^argument 'key': 'int' object cannot be converted to 'str'$"),
    ("traverse_out", (1, -1), OverflowError, None),
    ("traverse_in_count", (1, 2**32), OverflowError, r"^argument 'etype': int 4294967296 out of range for an unsigned 32-bit integer$"),
    ("count_edges_by_type", (2**32,), OverflowError, r"^argument 'etype': int 4294967296 out of range for an unsigned 32-bit integer$"),
    ("list_edges", ("1",), TypeError, r"^argument 'etype': "),
    ("traverse", (1, 2, None, None, None, 1), TypeError, r"^argument 'unique': .*'bool'$"),
    ("traverse", (1, -1), OverflowError, r"^argument 'max_depth': can't convert negative int to unsigned$"),
    ("traverse", (1, 1, None, None, 5), TypeError, r"^argument 'direction': "),
    ("find_path_bfs", ("1", 2), TypeError, r"^argument 'source': "),
    ("has_path", (1, 2, None, 2**32), OverflowError, r"^argument 'max_depth': int 4294967296 out of range for an unsigned 32-bit integer$"),
    ("traverse_multi", ([1], "out"), TypeError, r"^argument 'steps': 'str' object cannot be converted to 'list'$"),
    ("traverse_multi", ([1], [("out",)]), ValueError, r"^expected tuple of length 2, but got tuple of length 1$"),
    ("traverse_multi", ([1], [(1, None)]), TypeError, r"^argument 'steps': "),
    ("traverse_multi_count", ("12", []), TypeError, r"^argument 'start_ids': 'str' object cannot be converted to 'list'$"),
    ("traverse_multi_count", ([2**63], []), OverflowError, None),
    ("node_exists", (2**63,), OverflowError, None),
    ("get_edge_props", (1, -1, 2), OverflowError, None),
]


@pytest.mark.parametrize("closed", [False, True])
@pytest.mark.parametrize("name, args, error, text", ARGUMENT_ERRORS)
def test_argument_errors(db, closed, name, args, error, text):
    if closed:
        db.close()
    with pytest.raises(error, match=text):
        getattr(db, name)(*args)


CALLS = [
    ("get_node_by_key", ("a",)), ("get_node_key", (1,)), ("list_nodes", ()), ("count_nodes", ()),
    ("list_nodes_with_prefix", ("a",)), ("count_nodes_with_prefix", ("a",)), ("upsert_node", ("a", [])),
    ("get_out_edges", (1,)), ("get_in_edges", (1,)), ("get_out_degree", (1,)), ("get_in_degree", (1,)),
    ("count_edges", ()), ("count_edges_by_type", (1,)), ("list_edges", ()), ("get_node_props", (1,)),
    ("get_edge_props", (1, 2, 3)), ("traverse_out", (1,)), ("traverse_out_with_keys", (1,)),
    ("traverse_out_count", (1,)), ("traverse_in", (1,)), ("traverse_in_with_keys", (1,)), ("traverse_in_count", (1,)),
    ("traverse_multi", ([1], [])), ("traverse_multi_count", ([1], [])), ("traverse", (1, 1)),
    ("find_path_bfs", (1, 2)), ("find_path_dijkstra", (1, 2)), ("has_path", (1, 2)), ("reachable_nodes", (1, 1)),
    ("stream_nodes", ()), ("stream_nodes_with_props", ()), ("stream_edges", ()), ("stream_edges_with_props", ()),
    ("get_nodes_page", ()), ("get_edges_page", ()),
]


@pytest.mark.parametrize("name, args", CALLS)
def test_every_method_reports_a_closed_database(db, name, args):
    db.close()
    with pytest.raises(RuntimeError, match="^Database is closed$"):
        getattr(db, name)(*args)


def test_an_empty_database(db):
    assert (db.list_nodes(), db.count_nodes(), db.list_edges(), db.count_edges()) == ([], 0, [], 0)
    assert (db.traverse(1, 3), db.reachable_nodes(1, 3), db.traverse_multi([], [("out", None)])) == ([], [], [])


def test_counts_follow_checkpoints_and_later_commits(tmp_path):
    db = build_fixture(str(tmp_path / "g.morvid"), pending=False)
    for round in range(3):
        assert (db.count_nodes(), db.count_edges()) == (6 + 2 * round, 7 + round)
        db.begin()
        a, b = db.create_node(), db.create_node()
        db.add_edge(a, KNOWS, b)
        db.commit()
        assert (db.count_nodes(), db.count_edges()) == (8 + 2 * round, 8 + round)
        db.checkpoint()
        assert db.list_nodes()[-2:] == [a, b]
    assert db.get_out_edges(a)[0].node_id == b
    db.close()


def model_distance(edges, source, target, direction, etype, max_depth):
    """Hop count of a shortest path in a plain model of the graph, or None."""
    step = {}
    for s, t, d in edges:
        if etype is not None and t != etype:
            continue
        if direction in ("out", "both"):
            step.setdefault(s, set()).add(d)
        if direction in ("in", "both"):
            step.setdefault(d, set()).add(s)
    depth, frontier, seen = 0, {source}, {source}
    while frontier:
        if target in frontier:
            return depth
        if depth == max_depth:
            return None
        frontier = {n for f in frontier for n in step.get(f, ()) if n not in seen}
        seen |= frontier
        depth += 1
    return None


@pytest.mark.parametrize("seed", range(3))
def test_paths_over_the_snapshot_are_the_paths_over_the_log(tmp_path, seed):
    # Random graphs with hubs, parallel edges of several types and self-loops:
    # the search reads the snapshot's arrays directly after a checkpoint and
    # the merged layers before it; both must hand out the very same path
    # (ties included), and its length must be the model's distance.
    rng = random.Random(seed)
    db = m.open_database(str(tmp_path / "paths.morvid"))
    db.begin()
    ids = db.create_nodes_batch([None] * 60)
    edges = set()
    for _ in range(240):
        s = rng.choice(ids[:8]) if rng.random() < 0.3 else rng.choice(ids)
        edges.add((s, rng.randint(1, 3), rng.choice(ids)))
    db.add_edges_batch(sorted(edges))
    db.commit()
    asks = [(rng.choice(ids), rng.choice(ids), rng.choice(["out", "in", "both"]), rng.choice([None, None, 2]),
             rng.choice([None, None, 3])) for _ in range(150)]

    def answers():
        out = []
        for s, t, direction, etype, depth in asks:
            r = db.find_path_bfs(s, t, etype=etype, max_depth=depth, direction=direction)
            out.append((r.found, r.path, [(e.src, e.etype, e.dst) for e in r.edges], r.total_weight))
        return out
    before = answers()
    db.checkpoint()
    assert answers() == before
    for (s, t, direction, etype, depth), (found, path, _, weight) in zip(asks, before):
        expected = model_distance(edges, s, t, direction, etype, 100 if depth is None else depth)
        assert found == (expected is not None)
        if found:
            assert len(path) - 1 == expected == weight
    db.close()


def model_reads_hold(db, nodes, edges, rng, directions=("out", "in", "both")):
    """Compares the adjacency, listings, page walks and path searches of `db`
    with a plain model (a node set and an edge set); returns what a
    checkpoint must leave as it is: the paths found and the 2-hop traversals."""
    assert db.list_nodes() == sorted(nodes)
    listed = triples(db.list_edges())
    assert len(listed) == len(edges) and set(listed) == edges
    for limit in (1, 7):
        items, cursor = [], None
        while True:
            page = db.get_nodes_page(m.PaginationOptions(limit=limit, cursor=cursor))
            items.extend(page.items)
            if not page.has_more:
                break
            cursor = page.next_cursor
        assert items == sorted(nodes)
        walked, cursor = [], None
        while True:
            page = db.get_edges_page(m.PaginationOptions(limit=limit, cursor=cursor))
            walked.extend(triples(page.items))
            if not page.has_more:
                break
            cursor = page.next_cursor
        assert walked == sorted(listed)
    for n in sorted(nodes):
        out = sorted((t, d) for s, t, d in edges if s == n)
        inc = sorted((t, s) for s, t, d in edges if d == n)
        assert pairs(db.get_out_edges(n)) == out
        assert pairs(db.get_in_edges(n)) == inc
        assert db.traverse_out(n) == [d for _, d in out]
    ids = sorted(nodes)
    kept = {"traverse": [hits(db.traverse(n, 2, direction=rng.choice(directions))) for n in ids[:: max(1, len(ids) // 8)]]}
    asks = [(rng.choice(ids), rng.choice(ids), rng.choice(directions), rng.choice([None, None, 2]),
             rng.choice([None, None, 3])) for _ in range(40)]
    found = []
    for s, t, direction, etype, depth in asks:
        r = db.find_path_bfs(s, t, etype=etype, max_depth=depth, direction=direction)
        expected = model_distance(edges, s, t, direction, etype, 100 if depth is None else depth)
        assert r.found == (expected is not None), (s, t, direction, etype, depth)
        if r.found:
            assert len(r.path) - 1 == expected == r.total_weight
            assert r.path[0] == s and r.path[-1] == t
            for a, b, e in zip(r.path, r.path[1:], r.edges):
                hop = (e.src, e.etype, e.dst)
                assert hop in edges and (etype is None or e.etype == etype)
                assert (hop[0], hop[2]) == (a, b) and direction != "in" or \
                    (hop[0], hop[2]) == (b, a) and direction != "out"
        found.append((r.found, r.path, triples(r.edges)))
    kept["paths"] = (asks, found)
    return kept


@pytest.mark.parametrize("seed", range(5))
def test_reads_over_delta_snapshot_and_both_follow_a_model(tmp_path, seed):
    # Commits that only add edges (the searches then read the delta's sealed
    # runs beside the snapshot's arrays), commits that delete edges and nodes
    # (merged reads), a large first load and small later ones (several runs
    # at a node), rollbacks, reads inside an open transaction and
    # checkpoints, against a plain model after every step. A checkpoint must
    # not change a path (ties included) or a traversal.
    rng = random.Random(seed)
    db = m.open_database(str(tmp_path / "reads.morvid"))
    nodes, edges = set(), set()
    # Later ids follow the highest, beyond what a search keeps bits for; seed
    # 4 keeps a low id beside them, so that the delta's runs hold ids too far
    # apart to index by id.
    firsts = {1: [2**27 + 1], 3: [2**27 + 3], 4: [7, 2**29 + 4]}.get(seed, [])
    if firsts:
        db.begin()
        for first in firsts:
            db.upsert_node_by_id(first, [])
        db.commit()
        nodes.update(firsts)

    def new_edges(count):
        live = sorted(nodes)
        made = set()
        for _ in range(count):
            s = rng.choice(live[:6]) if rng.random() < 0.3 else rng.choice(live)
            e = (s, rng.randint(1, 3), rng.choice(live))
            if e not in edges:
                made.add(e)
        return made

    for step in range(24):
        kind = "load" if step == 0 else rng.choice(["add", "add", "add", "delete", "rollback", "checkpoint"])
        if kind == "checkpoint":
            before = model_reads_hold(db, nodes, edges, random.Random(step))
            db.checkpoint()
            assert model_reads_hold(db, nodes, edges, random.Random(step)) == before
            continue
        db.begin()
        pending_nodes, pending_edges = set(nodes), set(edges)
        if kind in ("load", "add", "rollback"):
            created = db.create_nodes_batch([None] * (40 if kind == "load" else rng.randint(0, 4)))
            pending_nodes |= set(created)
            nodes, saved = pending_nodes, nodes
            made = new_edges(160 if kind == "load" else rng.randint(1, 12))
            nodes = saved
            if rng.random() < 0.5:
                db.add_edges_batch(sorted(made))
            else:
                for e in sorted(made):
                    db.add_edge(*e)
            pending_edges |= made
        else:
            for e in rng.sample(sorted(edges), min(len(edges), rng.randint(1, 6))):
                db.delete_edge(*e)
                pending_edges.discard(e)
            if rng.random() < 0.3:
                gone = rng.choice(sorted(pending_nodes))
                db.delete_node(gone)
                pending_nodes.discard(gone)
                pending_edges = {e for e in pending_edges if gone not in (e[0], e[2])}
        if kind == "delete" or rng.random() < 0.3:
            model_reads_hold(db, pending_nodes, pending_edges, rng)
            point_reads_hold(db, pending_nodes, pending_edges, rng)
        if kind == "rollback":
            db.rollback()
        else:
            db.commit()
            nodes, edges = pending_nodes, pending_edges
        model_reads_hold(db, nodes, edges, rng)
        point_reads_hold(db, nodes, edges, rng)
    db.close()


def point_reads_hold(db, nodes, edges, rng):
    """Every edge of the model exists, and edges it does not hold (between
    its nodes, of its types, deleted ones among them) do not: point reads
    that pass over the sealed runs which cannot hold an edge."""
    for e in edges:
        assert db.edge_exists(*e), e
    live = sorted(nodes)
    for _ in range(60):
        e = (rng.choice(live), rng.randint(1, 3), rng.choice(live))
        assert db.edge_exists(*e) == (e in edges), e
