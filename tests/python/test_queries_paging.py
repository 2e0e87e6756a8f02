"""Cursor pages and streams through the Database methods."""
import pytest

import _morvid as m

from test_queries import FIXTURES, NODES, build_fixture

PO, SO = m.PaginationOptions, m.StreamOptions


@pytest.fixture(params=FIXTURES)
def g(request, tmp_path):
    db = build_fixture(str(tmp_path / "g.morvid"), request.param.startswith("pending"), "log" not in request.param)
    yield db
    if db.is_open:
        if db.has_transaction():
            db.rollback()
        db.close()


def page_tuple(p):
    return (list(p.items), p.next_cursor, p.has_more, p.total)


NODE_PAGES = [
    # (options, items, next cursor, has_more)
    (None, NODES, None, False),
    (PO(limit=0), NODES, None, False),
    (PO(limit=2), [1, 2], "n:2", True),
    (PO(limit=2, cursor="n:2"), [3, 4], "n:4", True),
    (PO(limit=2, cursor="n:4"), [5, 7], None, False),  # exactly the limit left
    (PO(limit=2, cursor="n:+3"), [4, 5], "n:5", True),
    (PO(limit=2, cursor="n:003"), [4, 5], "n:5", True),
    (PO(limit=2, cursor="n:6"), [7], None, False),  # a deleted node: resumes after its id
    (PO(limit=2, cursor="n:7"), [], None, False),
    (PO(limit=2, cursor="n:-3"), [1, 2], "n:2", True),
    (PO(limit=2, cursor="n: 3"), [1, 2], "n:2", True),
    (PO(limit=2, cursor="N:3"), [1, 2], "n:2", True),
    (PO(limit=2, cursor="n:"), [1, 2], "n:2", True),
    (PO(limit=2, cursor="e:1:1:2"), [1, 2], "n:2", True),
    (PO(limit=2, cursor="n:18446744073709551616"), [1, 2], "n:2", True),
    (PO(limit=2**62), NODES, None, False),
]


@pytest.mark.parametrize("options, items, cursor, more", NODE_PAGES)
def test_node_pages(g, options, items, cursor, more):
    assert page_tuple(g.get_nodes_page(options)) == (items, cursor, more, 6)


def test_a_node_page_iterates_its_items(g):
    page = g.get_nodes_page(PO(limit=3))
    assert (list(page), len(page)) == ([1, 2, 3], 3)


def walk(get_page, limit):
    items, cursor, pages = [], None, 0
    while True:
        page = get_page(PO(limit=limit, cursor=cursor))
        items.extend(page.items)
        pages += 1
        if not page.has_more:
            return items, pages
        cursor = page.next_cursor


@pytest.mark.parametrize("limit", [1, 2, 3, 6, 7])
def test_page_walks_visit_every_item_once(g, limit):
    edges = sorted((e.src, e.etype, e.dst) for e in g.list_edges())
    nodes, _ = walk(g.get_nodes_page, limit)
    assert nodes == NODES
    walked, pages = walk(g.get_edges_page, limit)
    assert [(e.src, e.etype, e.dst) for e in walked] == edges
    assert pages == max(1, -(-len(edges) // limit))
    assert g.get_edges_page(PO(limit=limit)).total == 7


@pytest.mark.parametrize("cursor", ["e:1:1", "e:1:1:2:", "e:1:4294967296:2", "e:a:1:2", "n:1", "E:1:1:2"])
def test_bad_edge_cursors_restart(g, cursor):
    assert page_tuple(g.get_edges_page(PO(limit=2, cursor=cursor))) == page_tuple(g.get_edges_page(PO(limit=2)))


def test_an_edge_cursor_resumes_after_its_edge(g):
    edges = sorted((e.src, e.etype, e.dst) for e in g.list_edges())
    s, t, d = edges[2]
    page = g.get_edges_page(PO(limit=2, cursor=f"e:{s}:{t}:{d}"))
    assert [(e.src, e.etype, e.dst) for e in page.items] == edges[3:5]
    assert page.next_cursor == "e:{}:{}:{}".format(*edges[4])
    gone = g.get_edges_page(PO(cursor="e:3:1:4"))  # deleted: resumes after its place
    assert [(e.src, e.etype, e.dst) for e in gone.items] == [e for e in edges if e > (3, 1, 4)]
    assert (gone.next_cursor, gone.has_more, gone.total) == (None, False, 7)


@pytest.mark.parametrize("checkpoint", [False, True])
def test_a_walk_goes_on_across_commits_and_checkpoints(g, checkpoint):
    if g.has_transaction():
        g.commit()
    first = g.get_nodes_page(PO(limit=3))
    edges = g.get_edges_page(PO(limit=3))
    expected_edges = sorted((e.src, e.etype, e.dst) for e in g.list_edges())[3:]
    if checkpoint:
        g.checkpoint()
    else:
        g.begin()
        g.delete_node(5)
        g.create_node("z")
        g.commit()
        expected_edges = [e for e in expected_edges if 5 not in (e[0], e[2])]
    second = g.get_nodes_page(PO(limit=3, cursor=first.next_cursor))
    expected = [4, 5, 7] if checkpoint else [4, 7, 8]
    assert (first.items, second.items, second.total, second.has_more) == ([1, 2, 3], expected, 6, False)
    rest = g.get_edges_page(PO(cursor=edges.next_cursor))
    assert [(e.src, e.etype, e.dst) for e in rest.items] == expected_edges


def test_an_empty_database_has_one_empty_page(db):
    for page in (db.get_nodes_page(), db.get_edges_page(PO(limit=5))):
        assert page_tuple(page) == ([], None, False, 0)


@pytest.mark.parametrize("size, shape", [
    (None, [6]), (0, [6]), (1, [1] * 6), (2, [2, 2, 2]), (4, [4, 2]), (6, [6]), (7, [6]), (2**62, [6]), (2**63 - 1, [6]),
])
def test_stream_batch_sizes(g, size, shape):
    options = None if size is None else SO(batch_size=size)
    batches = g.stream_nodes(options)
    assert [len(b) for b in batches] == shape
    assert [n for b in batches for n in b] == NODES
    records = g.stream_nodes_with_props(options)
    assert [[r.id for r in b] for b in records] == batches
    edges = g.stream_edges(options)
    assert [(e.src, e.etype, e.dst) for b in edges for e in b] == [(e.src, e.etype, e.dst) for e in g.list_edges()]
    with_props = g.stream_edges_with_props(options)
    assert [[(e.src, e.etype, e.dst) for e in b] for b in with_props] == [[(e.src, e.etype, e.dst) for e in b]
                                                                          for b in edges]


def test_stream_records_carry_keys_and_properties(g):
    records = {r.id: r for b in g.stream_nodes_with_props() for r in b}
    assert (records[1].key, [(p.key_id, p.value.int_value) for p in records[1].props]) == ("a", [(1, 10)])
    assert (records[5].key, records[5].props) == (None, [])
    edges = {(e.src, e.etype, e.dst): e for b in g.stream_edges_with_props() for e in b}
    assert [(p.key_id, p.value.string_value) for p in edges[(1, 1, 2)].props] == [(1, "since")]
    assert edges[(5, 1, 7)].props == []


def test_streams_of_an_empty_database(db):
    assert [db.stream_nodes(), db.stream_nodes_with_props(), db.stream_edges(), db.stream_edges_with_props()] == [[]] * 4


def test_a_large_stream_is_cut_at_the_default_size(db):
    db.begin()
    db.create_nodes_batch([None] * 2500)
    assert [len(b) for b in db.stream_nodes()] == [1000, 1000, 500]
    assert [len(b) for b in db.stream_nodes(SO(batch_size=0))] == [1000, 1000, 500]
    db.commit()


@pytest.mark.parametrize("closed", [False, True])
@pytest.mark.parametrize("name, options, text", [
    ("get_nodes_page", PO(limit=-1), "limit must be non-negative"),
    ("get_edges_page", PO(limit=-1, cursor="n:1"), "limit must be non-negative"),
    ("stream_nodes", SO(batch_size=-1), "batch_size must be non-negative"),
    ("stream_nodes_with_props", SO(batch_size=-1), "batch_size must be non-negative"),
    ("stream_edges", SO(batch_size=-(2**63)), "batch_size must be non-negative"),
    ("stream_edges_with_props", SO(batch_size=-1), "batch_size must be non-negative"),
])
def test_negative_sizes_are_refused_before_the_database(db, closed, name, options, text):
    if closed:
        db.close()
    with pytest.raises(RuntimeError, match=f"^{text}$"):
        getattr(db, name)(options)


@pytest.mark.parametrize("name, options", [
    ("get_nodes_page", SO()), ("get_edges_page", 5), ("stream_nodes", PO()), ("stream_edges_with_props", "x"),
])
def test_wrong_option_classes(db, name, options):
    with pytest.raises(TypeError, match="^argument 'options': "):
        getattr(db, name)(options)
