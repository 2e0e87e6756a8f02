"""Behaviour of the value classes of their own: PropValue, equality, pages."""
import pytest

import _morvid as m

P = m.PropValue

# (value, prop_type, field, stored, value())
PROP_VALUES = [
    (P.null(), "null", None, None, None),
    (P.bool(True), "bool", "bool_value", True, True),
    (P.int(-5), "int", "int_value", -5, -5),
    (P.int(True), "int", "int_value", 1, 1),
    (P.float(5), "float", "float_value", 5.0, 5.0),
    (P.string("héllo"), "string", "string_value", "héllo", "héllo"),
    (P.vector((1, 2.5)), "vector", "vector_value", [1.0, 2.5], [1.0, 2.5]),
    (P.vector([]), "vector", "vector_value", [], []),
]
SLOTS = ["bool_value", "int_value", "float_value", "string_value", "vector_value"]


@pytest.mark.parametrize("value, prop_type, field, stored, plain", PROP_VALUES)
def test_prop_value_static_constructors(value, prop_type, field, stored, plain):
    assert type(value) is P
    assert value.prop_type == prop_type
    for slot in SLOTS:
        if slot == field:
            assert getattr(value, slot) == stored
            assert type(getattr(value, slot)) is type(stored)
        else:
            assert getattr(value, slot) is None
    assert value.value() == plain
    assert type(value.value()) is type(plain)


def test_prop_value_lists_are_fresh():
    value = P.vector([1.0])
    value.value().append(2.0)
    value.vector_value.append(3.0)
    assert value.value() == [1.0]


def test_static_constructors_work_on_instances():
    assert repr(m.SyncMode.full().off()) == "SyncMode.off()"
    assert P.null().int(3).int_value == 3


def test_enumerations_compare_by_identity():
    a, b = m.SyncMode.full(), m.SyncMode.full()
    assert a != b and a == a
    assert len({a, b}) == 2


@pytest.mark.parametrize("make", [lambda *a: m.FullEdge(*a), lambda *a: m.Edge(*a[1:])])
def test_value_equality_without_hash(make):
    assert make(1, 2, 3) == make(1, 2, 3)
    assert not (make(1, 2, 3) != make(1, 2, 3))
    assert make(1, 2, 3) != make(1, 2, 4)
    with pytest.raises(TypeError):
        hash(make(1, 2, 3))
    with pytest.raises(TypeError):
        make(1, 2, 3) < make(1, 2, 3)


def test_equality_never_crosses_classes():
    assert m.FullEdge(1, 2, 3) != (1, 2, 3)
    assert m.Edge(2, 3) != m.FullEdge(1, 2, 3)
    assert not (m.FullEdge(1, 2, 3) == m.Edge(2, 3))

    class Sub(m.FullEdge):
        pass

    assert Sub(1, 2, 3) == m.FullEdge(1, 2, 3)


def test_identity_classes_are_hashable():
    value = P.int(1)
    assert value == value and value != P.int(1)
    assert {value: 1}[value] == 1


def test_node_page_iteration():
    page = m.NodePage([3, 1, 2])
    first, second = iter(page), iter(page)
    assert next(first) == 3
    assert list(second) == [3, 1, 2]
    assert list(first) == [1, 2]
    with pytest.raises(StopIteration):
        next(first)
    with pytest.raises(StopIteration):
        next(first)
    assert iter(first) is first
    assert list(page) == [3, 1, 2]


def test_page_lengths_and_defaults():
    page = m.EdgePage([])
    assert (len(page), page.next_cursor, page.has_more, page.total) == (0, None, False, None)
    assert len(m.NodePage([1, 2, 3], total=9)) == 3
    with pytest.raises(TypeError):
        iter(m.EdgePage([]))


def test_node_with_props_defaults():
    entry = m.NodeWithProps(5)
    assert (entry.id, entry.key, entry.props) == (5, None, [])
    entry = m.NodeWithProps(id=5, key="k", props=(m.NodeProp(1, P.int(2)),))
    assert entry.key == "k" and [p.key_id for p in entry.props] == [1]


def test_results_accept_any_signed_counts():
    result = m.ExportResult(node_count=-4, edge_count=2**63 - 1)
    assert (result.node_count, result.edge_count) == (-4, 2**63 - 1)
    assert m.ImportResult(1, 2, 3).skipped == 3


def test_compression_options_keep_text_unchanged():
    options = m.CompressionOptions(True, "ZSTD", 64, 3)
    assert (options.enabled, options.compression_type, options.min_size, options.level) == (True, "ZSTD", 64, 3)
    assert m.CompressionOptions(compression_type="brotli", level=-1, min_size=0).compression_type == "brotli"


def test_open_options_store_every_setting():
    values = dict(
        read_only=False, create_if_missing=True, mvcc=True, mvcc_gc_interval_ms=1, mvcc_retention_ms=2,
        mvcc_max_chain_depth=3, page_size=8192, wal_size=4096, auto_checkpoint=False, checkpoint_threshold=0.25,
        background_checkpoint=True, cache_snapshot=False, cache_enabled=True, cache_max_node_props=4,
        cache_max_edge_props=5, cache_max_traversal_entries=6, cache_max_query_entries=7, cache_query_ttl_ms=8,
        group_commit_enabled=True, group_commit_window_ms=-1, replication_role="primary",
        replication_sidecar_path="a", replication_source_db_path="b", replication_source_sidecar_path="c",
        replication_segment_max_bytes=9, replication_retention_min_entries=10, replication_retention_min_ms=11,
    )
    options = m.OpenOptions(**values, sync_mode=m.SyncMode.off(),
                            checkpoint_compression=m.CompressionOptions(level=1),
                            snapshot_parse_mode=m.SnapshotParseMode.salvage())
    for name, value in values.items():
        assert getattr(options, name) == value, name
    assert options.checkpoint_compression.level == 1
    assert m.OpenOptions(True).read_only is True
