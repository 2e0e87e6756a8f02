"""Getters, setters and deletion of attributes, and copies at the boundary."""
import pytest

import _morvid as m

# (factory, attribute, value assigned, value read back)
WRITABLE = [
    (m.VacuumOptions, "shrink_wal", True, True),
    (m.VacuumOptions, "min_wal_size", 1048576, 1048576),
    (m.CompressionOptions, "enabled", False, False),
    (m.CompressionOptions, "compression_type", "ZSTD", "ZSTD"),
    (m.CompressionOptions, "min_size", 0, 0),
    (m.CompressionOptions, "level", -5, -5),
    (m.PaginationOptions, "limit", -1, -1),
    (m.PaginationOptions, "cursor", "n:5", "n:5"),
    (m.StreamOptions, "batch_size", 0, 0),
    (m.ImportOptions, "skip_existing", False, False),
    (m.ImportOptions, "batch_size", 7, 7),
    (m.ExportOptions, "include_nodes", True, True),
    (m.ExportOptions, "include_edges", False, False),
    (m.ExportOptions, "include_schema", True, True),
    (m.ExportOptions, "pretty", True, True),
    (m.OpenOptions, "read_only", True, True),
    (m.OpenOptions, "cache_snapshot", True, True),
    (m.OpenOptions, "wal_size", 16777216, 16777216),
    (m.OpenOptions, "checkpoint_threshold", 7.5, 7.5),
    (m.OpenOptions, "mvcc_retention_ms", -3, -3),
    (m.OpenOptions, "replication_role", "no such role", "no such role"),
    (m.OpenOptions, "replication_sidecar_path", "dir/é", "dir/é"),
]


@pytest.mark.parametrize("factory, attr, value, expected", WRITABLE)
def test_setter_unset_and_delete(factory, attr, value, expected):
    obj = factory()
    assert getattr(obj, attr) is None
    setattr(obj, attr, value)
    assert getattr(obj, attr) == expected
    assert type(getattr(obj, attr)) is type(expected)
    with pytest.raises(AttributeError) as info:
        delattr(obj, attr)
    assert str(info.value) == "can't delete attribute"
    assert getattr(obj, attr) == expected
    setattr(obj, attr, None)
    assert getattr(obj, attr) is None


# (factory, attribute, refused value, exception, message)
REFUSED = [
    (m.VacuumOptions, "shrink_wal", 1, TypeError, "argument 'shrink_wal': 'int' object cannot be converted to 'bool'"),
    (m.ImportOptions, "skip_existing", 1, TypeError,
     "argument 'skip_existing': 'int' object cannot be converted to 'bool'"),
    (m.PaginationOptions, "limit", "10", TypeError, "argument 'limit': 'str' object cannot be interpreted as an integer"),
    (m.CompressionOptions, "min_size", 2**32, OverflowError, "argument 'min_size': int 4294967296 out of range for an unsigned 32-bit integer"),
    (m.OpenOptions, "checkpoint_compression", "zstd", TypeError,
     "argument 'checkpoint_compression': 'str' object cannot be converted to 'CompressionOptions'"),
    (m.OpenOptions, "snapshot_parse_mode", "salvage", TypeError,
     "argument 'snapshot_parse_mode': 'str' object cannot be converted to 'SnapshotParseMode'"),
    (m.SingleFileOptimizeOptions, "compression", 3, TypeError,
     "argument 'compression': 'int' object cannot be converted to 'CompressionOptions'"),
]


@pytest.mark.parametrize("factory, attr, value, error, message", REFUSED)
def test_failed_assignment_keeps_the_old_value(factory, attr, value, error, message):
    obj = factory()
    before = repr(obj), getattr(obj, attr)
    with pytest.raises(error) as info:
        setattr(obj, attr, value)
    assert str(info.value) == message
    assert (repr(obj), getattr(obj, attr)) == before


def test_open_options_has_no_sync_mode_attribute():
    options = m.OpenOptions(sync_mode=m.SyncMode.normal())
    with pytest.raises(AttributeError):
        options.sync_mode
    with pytest.raises(AttributeError):
        options.sync_mode = m.SyncMode.off()


READ_ONLY = [
    (lambda: m.PropValue.int(3), "int_value"),
    (lambda: m.PropValue.int(3), "prop_type"),
    (lambda: m.FullEdge(1, 2, 3), "src"),
    (lambda: m.Edge(1, 2), "etype"),
    (lambda: m.NodeProp(1, m.PropValue.null()), "value"),
    (lambda: m.NodeWithProps(1), "props"),
    (lambda: m.EdgeWithProps(1, 2, 3, []), "dst"),
    (lambda: m.NodePage([1]), "items"),
    (lambda: m.EdgePage([]), "total"),
    (lambda: m.ImportResult(1, 2, 3), "skipped"),
    (lambda: m.ExportResult(1, 2), "node_count"),
]


@pytest.mark.parametrize("factory, attr", READ_ONLY)
def test_read_only_attributes(factory, attr):
    obj = factory()
    before = repr(obj)
    with pytest.raises(AttributeError, match="not writable"):
        setattr(obj, attr, None)
    with pytest.raises(AttributeError, match="not writable"):
        delattr(obj, attr)
    assert repr(obj) == before


def compression():
    return m.CompressionOptions(True, "zstd", 64, 3)


# (factory, attribute, a change to the object the getter returned)
COPIED_ON_GET = [
    (lambda: m.SingleFileOptimizeOptions(compression()), "compression", lambda c: setattr(c, "level", 9)),
    (lambda: m.OpenOptions(checkpoint_compression=compression()), "checkpoint_compression",
     lambda c: setattr(c, "compression_type", "gzip")),
    (lambda: m.OpenOptions(snapshot_parse_mode=m.SnapshotParseMode.salvage()), "snapshot_parse_mode", None),
    (lambda: m.NodeProp(1, m.PropValue.int(5)), "value", None),
    (lambda: m.NodeWithProps(1, props=[m.NodeProp(2, m.PropValue.string("x"))]), "props", lambda l: l.clear()),
    (lambda: m.EdgeWithProps(1, 2, 3, [m.NodeProp(2, m.PropValue.null())]), "props", lambda l: l.append(1)),
    (lambda: m.EdgePage([m.FullEdge(1, 2, 3)]), "items", lambda l: l.pop()),
    (lambda: m.NodePage([1, 2]), "items", lambda l: l.append(3)),
    (lambda: m.PropValue.vector([1.0]), "vector_value", lambda l: l.append(2.0)),
    (lambda: m.PropValue.string("abc"), "string_value", None),
]


def describe(value):
    if isinstance(value, list):
        return [repr(item) for item in value]
    return repr(value)


@pytest.mark.parametrize("factory, attr, change", COPIED_ON_GET)
def test_getters_return_new_copies(factory, attr, change):
    obj = factory()
    first = getattr(obj, attr)
    second = getattr(obj, attr)
    assert describe(first) == describe(second)
    if not isinstance(first, str):
        assert first is not second
    if change:
        change(first)
        assert describe(getattr(obj, attr)) == describe(second)


def test_list_items_are_new_objects_on_every_read():
    page = m.EdgePage([m.FullEdge(1, 2, 3)])
    a, b = page.items[0], page.items[0]
    assert a is not b and a == b
    entry = m.NodeWithProps(1, props=[m.NodeProp(2, m.PropValue.int(5))])
    assert entry.props[0] is not entry.props[0]
    assert entry.props[0].value.int_value == 5


def test_arguments_are_taken_by_copy():
    given = compression()
    options = m.SingleFileOptimizeOptions(given)
    open_options = m.OpenOptions(checkpoint_compression=given)
    given.level = 9
    assert options.compression.level == 3
    assert open_options.checkpoint_compression.level == 3
    options.compression = given
    given.level = 1
    assert options.compression.level == 9


def test_subclass_instances_are_accepted_and_copied_out_as_the_base_class():
    class Sub(m.CompressionOptions):
        pass

    options = m.SingleFileOptimizeOptions(Sub(level=4))
    assert type(options.compression) is m.CompressionOptions
    assert options.compression.level == 4
    assert m.OpenOptions(snapshot_parse_mode=type("S", (m.SnapshotParseMode,), {}).salvage()).snapshot_parse_mode


def test_snapshot_parse_mode_round_trip():
    options = m.OpenOptions(snapshot_parse_mode=m.SnapshotParseMode.salvage())
    assert repr(options.snapshot_parse_mode) == "SnapshotParseMode.salvage()"
    assert type(options.snapshot_parse_mode) is m.SnapshotParseMode
    options.snapshot_parse_mode = m.SnapshotParseMode.strict()
    assert repr(options.snapshot_parse_mode) == "SnapshotParseMode.strict()"
