"""The cache methods: with the cache manager (cache_enabled) and without it.
No read is served from the cache, so its sizes, hits and misses stay 0."""
import pytest

import _morvid as m

FIELDS = ["property_cache_hits", "property_cache_misses", "property_cache_size", "traversal_cache_hits",
          "traversal_cache_misses", "traversal_cache_size", "query_cache_hits", "query_cache_misses",
          "query_cache_size"]

CALLS = [
    ("cache_invalidate_node", (1,)), ("cache_invalidate_node", (2**63 - 1,)), ("cache_invalidate_edge", (1, 2, 3)),
    ("cache_invalidate_key", ("never cached",)), ("cache_clear", ()), ("cache_clear_query", ()),
    ("cache_clear_key", ()), ("cache_clear_property", ()), ("cache_clear_traversal", ()), ("cache_reset_stats", ()),
]


@pytest.fixture
def cached(tmp_path):
    db = m.open_database(str(tmp_path / "c.morvid"), m.OpenOptions(cache_enabled=True, cache_max_node_props=1))
    yield db
    if db.is_open:
        db.close()


def exercise(db):
    """Writes of every invalidating kind, a bulk commit and reads of every kind."""
    db.begin()
    a, b = db.create_node("a"), db.create_node("b")
    db.add_edge(a, 1, b)
    db.set_node_prop(a, 1, m.PropValue.int(1))
    db.set_edge_prop(a, 1, b, 1, m.PropValue.int(2))
    db.add_node_label(a, 1)
    db.add_edges_batch([(b, 1, a)])
    db.commit()
    db.begin_bulk()
    db.create_nodes_batch(["c"])
    db.commit()
    db.get_node_props(a), db.get_node_prop(a, 1), db.get_edge_props(a, 1, b), db.traverse_out(a)
    db.get_node_by_key("a"), db.find_path_bfs(a, b), db.stream_nodes_with_props(), db.get_nodes_page()


def test_without_a_manager_everything_is_a_silent_no_op(db):
    assert db.cache_is_enabled() is False
    assert db.cache_stats() is None
    for name, args in CALLS:
        assert getattr(db, name)(*args) is None
    exercise(db)
    assert db.cache_stats() is None


def test_with_a_manager_every_figure_stays_zero(cached):
    assert cached.cache_is_enabled() is True
    stats = cached.cache_stats()
    assert isinstance(stats, m.CacheStats)
    assert [getattr(stats, f) for f in FIELDS] == [0] * 9
    exercise(cached)
    assert [getattr(cached.cache_stats(), f) for f in FIELDS] == [0] * 9
    cached.cache_reset_stats()
    for name, args in CALLS:
        assert getattr(cached, name)(*args) is None
        assert [getattr(cached.cache_stats(), f) for f in FIELDS] == [0] * 9, name
    assert cached.cache_stats().property_hit_rate() == 0.0


def test_reads_no_layer_answers_are_not_judged_and_stay_exact(cached):
    """A read that no layer can answer is no miss: counting it made the
    health check call a healthy database unhealthy and advise a cache size
    that cannot help. Reads after writes see the writes."""
    cached.begin()
    a, b = cached.create_node("a"), cached.create_node("b")
    cached.add_edge(a, 1, b)
    cached.set_node_prop(a, 1, m.PropValue.int(1))
    cached.set_edge_prop(a, 1, b, 1, m.PropValue.int(2))
    cached.commit()
    edge_prop = cached.get_edge_prop
    reads = [lambda: cached.get_node_prop(a, 1).int_value, lambda: cached.get_node_prop_int(a, 1),
             lambda: (edge_prop(a, 1, b, 1) or m.PropValue.null()).int_value, lambda: cached.traverse_out(a),
             lambda: cached.traverse_in(b, 1)]
    for _ in range(30):
        assert [read() for read in reads] == [1, 1, 2, [b], [a]]
    assert [getattr(cached.cache_stats(), f) for f in FIELDS] == [0] * 9
    layers = m.collect_metrics(cached).cache
    assert (layers.property_cache.misses, layers.traversal_cache.misses, layers.query_cache.misses) == (0, 0, 0)
    health = m.health_check(cached)
    assert health.healthy
    assert [(c.name, c.passed, c.message) for c in health.checks][2] == ("cache_efficiency", True,
                                                                          "Cache hit rate: 100.0%")
    cached.begin()
    c = cached.create_node("c")
    cached.set_node_prop(a, 1, m.PropValue.int(3))
    cached.set_edge_prop(a, 1, b, 1, m.PropValue.int(4))
    assert [read() for read in reads] == [3, 3, 4, [b], [a]]
    cached.add_edge(a, 1, c)
    cached.delete_edge(a, 1, b)
    cached.commit()
    assert [read() for read in reads] == [3, 3, None, [c], []]


def test_a_reopened_database_keeps_caching_by_its_options(tmp_path):
    path = str(tmp_path / "c.morvid")
    m.open_database(path, m.OpenOptions(cache_enabled=True)).close()
    db = m.open_database(path)
    assert db.cache_is_enabled() is False
    db.close()


@pytest.mark.parametrize("setting", ["cache_max_node_props", "cache_max_edge_props", "cache_max_traversal_entries",
                                     "cache_max_query_entries"])
def test_a_zero_maximum_refuses_the_open(tmp_path, setting):
    path = tmp_path / "z.morvid"
    with pytest.raises(RuntimeError,
                       match="^Failed to open database: Invalid query: LRU cache max_size must be greater than 0$"):
        m.open_database(str(path), m.OpenOptions(cache_enabled=True, **{setting: 0}))
    assert not path.exists()
    db = m.open_database(str(path), m.OpenOptions(cache_enabled=True, **{setting: 1}))
    assert db.cache_is_enabled()
    db.close()


def test_huge_maxima_reserve_nothing_up_front(tmp_path):
    db = m.open_database(str(tmp_path / "h.morvid"), m.OpenOptions(
        cache_enabled=True, cache_max_node_props=2**63 - 1, cache_max_edge_props=2**62,
        cache_max_traversal_entries=2**62, cache_max_query_entries=2**62, cache_query_ttl_ms=2**63 - 1))
    assert db.cache_stats().query_cache_size == 0
    db.close()


@pytest.mark.parametrize("closed", [False, True])
@pytest.mark.parametrize("name, args, error, text", [
    ("cache_invalidate_edge", (1, -1, 2), OverflowError, None),
    ("cache_invalidate_edge", (1, 2**32, 2), OverflowError, r"^argument 'etype': int 4294967296 out of range for an unsigned 32-bit integer$"),
    ("cache_invalidate_node", ("1",), TypeError, r"^argument 'node_id': "),
    ("cache_invalidate_key", (1,), TypeError, r"^argument 'key': 'int' object cannot be converted to 'str'$"),
])
def test_argument_errors(cached, closed, name, args, error, text):
    if closed:
        cached.close()
    with pytest.raises(error, match=text):
        getattr(cached, name)(*args)


@pytest.mark.parametrize("name, args", CALLS + [("cache_is_enabled", ()), ("cache_stats", ())])
def test_a_closed_database(cached, name, args):
    cached.close()
    with pytest.raises(RuntimeError, match="^Database is closed$"):
        getattr(cached, name)(*args)
