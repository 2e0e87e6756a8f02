"""Argument binding and conversion, shared by every constructor, method and function."""
import collections.abc

import pytest

import _morvid as m

LIST_ERRORS = [
    (lambda: m.VacuumOptions(1, 2, 3),
     "VacuumOptions.__new__() takes from 0 to 2 positional arguments but 3 were given"),
    (lambda: m.StreamOptions(1, 2),
     "StreamOptions.__new__() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: m.OpenOptions(*[None] * 31),
     "OpenOptions.__new__() takes from 0 to 30 positional arguments but 31 were given"),
    (lambda: m.FullEdge(1, 2, 3, 4), "FullEdge.__new__() takes 3 positional arguments but 4 were given"),
    (lambda: m.PropValue.int(1, 2), "PropValue.int() takes 1 positional arguments but 2 were given"),
    (lambda: m.NodeWithProps(1, None, [], 4),
     "NodeWithProps.__new__() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda: m.VacuumOptions(True, shrink_wal=False),
     "VacuumOptions.__new__() got multiple values for argument 'shrink_wal'"),
    (lambda: m.FullEdge(1, 2, 3, src=1), "FullEdge.__new__() got multiple values for argument 'src'"),
    (lambda: m.VacuumOptions(foo=1), "VacuumOptions.__new__() got an unexpected keyword argument 'foo'"),
    (lambda: m.PropValue.int(val=1), "PropValue.int() got an unexpected keyword argument 'val'"),
    (lambda: m.FullEdge(1, etype=2), "FullEdge.__new__() missing 1 required positional argument: 'dst'"),
    (lambda: m.Edge(), "Edge.__new__() missing 2 required positional arguments: 'etype' and 'node_id'"),
    (lambda: m.ImportResult(),
     "ImportResult.__new__() missing 3 required positional arguments: 'node_count', 'edge_count', and 'skipped'"),
    (lambda: m.EdgeWithProps(etype=1, props=[]),
     "EdgeWithProps.__new__() missing 2 required positional arguments: 'src' and 'dst'"),
    (lambda: m.PropValue.string(), "PropValue.string() missing 1 required positional argument: 'value'"),
    (lambda: m.EdgePage(has_more=True), "EdgePage.__new__() missing 1 required positional argument: 'items'"),
]


@pytest.mark.parametrize("call, message", LIST_ERRORS)
def test_argument_list_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_binding_checks_positional_count_before_keywords():
    with pytest.raises(TypeError, match="takes from 0 to 2 positional arguments"):
        m.VacuumOptions(1, 2, 3, foo=1)


def test_keyword_names_that_are_not_interned_still_bind():
    src = "".join(["s", "r", "c"])  # a fresh string object, equal but not identical
    assert m.FullEdge(**{src: 1, "etype": 2, "dst": 3}).src == 1


NO_CONSTRUCTOR = ["RuntimeProfile", "SyncMode", "SnapshotParseMode", "DbStats", "CheckResult", "CacheStats",
                  "MvccStats", "PropValue", "TraversalResult", "PathResult", "PathEdge"]


@pytest.mark.parametrize("name", NO_CONSTRUCTOR)
def test_classes_without_constructor(name):
    cls = getattr(m, name)
    with pytest.raises(TypeError) as info:
        cls()
    assert str(info.value) == f"No constructor defined for {name}"
    with pytest.raises(TypeError, match="No constructor defined"):
        cls(1, key=2)


def test_iterator_class_has_no_constructor():
    with pytest.raises(TypeError, match="^No constructor defined for NodePageIterator$"):
        type(iter(m.NodePage([])))()


@pytest.mark.parametrize("call, message", [
    (lambda: m.SyncMode.full(1), "SyncMode.full() takes no arguments (1 given)"),
    (lambda: m.PropValue.null(value=None), "PropValue.null() takes no keyword arguments"),
    (lambda: m.PropValue.int(1).value(2), "PropValue.value() takes no arguments (1 given)"),
])
def test_parameterless_functions_use_the_interpreters_error(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


# (callable, arguments, message): TypeErrors become "argument '{}': {}".
TYPE_ERRORS = [
    (m.VacuumOptions, {"shrink_wal": 1}, "argument 'shrink_wal': 'int' object cannot be converted to 'bool'"),
    (m.VacuumOptions, {"shrink_wal": "yes"}, "argument 'shrink_wal': 'str' object cannot be converted to 'bool'"),
    (m.VacuumOptions, {"min_wal_size": 1.5},
     "argument 'min_wal_size': 'float' object cannot be interpreted as an integer"),
    (m.CompressionOptions, {"compression_type": 1},
     "argument 'compression_type': 'int' object cannot be converted to 'str'"),
    (m.CompressionOptions, {"enabled": "yes", "level": 2**40},
     "argument 'enabled': 'str' object cannot be converted to 'bool'"),
    (m.PaginationOptions, {"limit": "10"}, "argument 'limit': 'str' object cannot be interpreted as an integer"),
    (m.PaginationOptions, {"cursor": 5}, "argument 'cursor': 'int' object cannot be converted to 'str'"),
    (m.ImportOptions, {"skip_existing": 1}, "argument 'skip_existing': 'int' object cannot be converted to 'bool'"),
    (m.SingleFileOptimizeOptions, {"compression": "zstd"},
     "argument 'compression': 'str' object cannot be converted to 'CompressionOptions'"),
    (m.OpenOptions, {"sync_mode": "full"}, "argument 'sync_mode': 'str' object cannot be converted to 'SyncMode'"),
    (m.OpenOptions, {"snapshot_parse_mode": "salvage"},
     "argument 'snapshot_parse_mode': 'str' object cannot be converted to 'SnapshotParseMode'"),
    (m.OpenOptions, {"snapshot_parse_mode": m.SyncMode.full()},
     "argument 'snapshot_parse_mode': 'SyncMode' object cannot be converted to 'SnapshotParseMode'"),
    (m.OpenOptions, {"page_size": 4096.0}, "argument 'page_size': 'float' object cannot be interpreted as an integer"),
    (m.OpenOptions, {"checkpoint_threshold": "0.5"}, "argument 'checkpoint_threshold': must be real number, not str"),
    (m.OpenOptions, {"replication_role": b"primary"},
     "argument 'replication_role': 'bytes' object cannot be converted to 'str'"),
    (m.NodeProp, {"key_id": 1, "value": 5}, "argument 'value': 'int' object cannot be converted to 'PropValue'"),
    (m.NodeProp, {"key_id": "1", "value": None}, "argument 'key_id': 'str' object cannot be interpreted as an integer"),
    (m.EdgePage, {"items": "abc"}, "argument 'items': 'str' object cannot be converted to 'list'"),
    (m.EdgePage, {"items": 5}, "argument 'items': 'int' object cannot be converted to 'Sequence'"),
    (m.EdgePage, {"items": [(1, 2, 3)]}, "argument 'items': 'tuple' object cannot be converted to 'FullEdge'"),
    (m.EdgePage, {"items": [], "has_more": None}, "argument 'has_more': 'NoneType' object cannot be converted to 'bool'"),
    (m.EdgePage, {"items": [], "next_cursor": 1}, "argument 'next_cursor': 'int' object cannot be converted to 'str'"),
    (m.NodePage, {"items": [1, "a"]}, "argument 'items': 'str' object cannot be interpreted as an integer"),
    (m.NodePage, {"items": [], "total": 1.0}, "argument 'total': 'float' object cannot be interpreted as an integer"),
    (m.NodeWithProps, {"id": 5, "props": None}, "argument 'props': 'NoneType' object cannot be converted to 'Sequence'"),
    (m.NodeWithProps, {"id": 5, "key": 1}, "argument 'key': 'int' object cannot be converted to 'str'"),
    (m.NodeWithProps, {"id": 5, "props": [1]}, "argument 'props': 'int' object cannot be converted to 'NodeProp'"),
    (m.EdgeWithProps, {"src": 1, "etype": 2, "dst": 3, "props": "x"}, "argument 'props': 'str' object cannot be converted to 'list'"),
    (m.ExportResult, {"node_count": 1, "edge_count": "2"},
     "argument 'edge_count': 'str' object cannot be interpreted as an integer"),
    (m.FullEdge, {"src": None, "etype": 1, "dst": 1},
     "argument 'src': 'NoneType' object cannot be interpreted as an integer"),
    (m.PropValue.bool, {"value": 1}, "argument 'value': 'int' object cannot be converted to 'bool'"),
    (m.PropValue.int, {"value": 1.5}, "argument 'value': 'float' object cannot be interpreted as an integer"),
    (m.PropValue.float, {"value": "1"}, "argument 'value': must be real number, not str"),
    (m.PropValue.string, {"value": b"x"}, "argument 'value': 'bytes' object cannot be converted to 'str'"),
    (m.PropValue.vector, {"value": "ab"}, "argument 'value': 'str' object cannot be converted to 'list'"),
    (m.PropValue.vector, {"value": 3}, "argument 'value': 'int' object cannot be converted to 'Sequence'"),
    (m.PropValue.vector, {"value": [1, "a"]}, "argument 'value': must be real number, not str"),
]


@pytest.mark.parametrize("fn, kwargs, message", TYPE_ERRORS)
def test_conversion_errors_name_the_argument(fn, kwargs, message):
    with pytest.raises(TypeError) as info:
        fn(**kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == message


# Integer range failures are OverflowErrors naming their argument:
# (callable, arguments, the argument named, message after the name or None).
OVERFLOWS = [
    (m.CompressionOptions, {"min_size": -1}, "min_size", "can't convert negative int to unsigned"),
    (m.CompressionOptions, {"min_size": 2**32}, "min_size", "int 4294967296 out of range for an unsigned 32-bit integer"),
    (m.CompressionOptions, {"min_size": 2**64}, "min_size", None),
    (m.CompressionOptions, {"level": 2**31}, "level", "int 2147483648 out of range for a signed 32-bit integer"),
    (m.CompressionOptions, {"level": -(2**31) - 1}, "level", "int -2147483649 out of range for a signed 32-bit integer"),
    (m.OpenOptions, {"page_size": 4294967296}, "page_size", "int 4294967296 out of range for an unsigned 32-bit integer"),
    (m.OpenOptions, {"page_size": -1}, "page_size", None),
    (m.OpenOptions, {"cache_max_node_props": 2**63}, "cache_max_node_props", None),
    (m.VacuumOptions, {"min_wal_size": -1}, "min_wal_size", None),
    (m.VacuumOptions, {"min_wal_size": 2**64}, "min_wal_size", None),
    (m.PaginationOptions, {"limit": -(2**63) - 1}, "limit", None),
    (m.FullEdge, {"src": 1, "etype": -1, "dst": 2}, "etype", None),
    (m.FullEdge, {"src": 1, "etype": 2**32, "dst": 2}, "etype",
     "int 4294967296 out of range for an unsigned 32-bit integer"),
    (m.FullEdge, {"src": 2**63, "etype": 1, "dst": 2}, "src", None),
    (m.Edge, {"etype": 4294967296, "node_id": 2}, "etype", "int 4294967296 out of range for an unsigned 32-bit integer"),
    (m.NodeProp, {"key_id": -1, "value": None}, "key_id", None),
    (m.NodePage, {"items": [2**64]}, "items", None),
    (m.PropValue.int, {"value": 2**63}, "value", None),
    (m.PropValue.float, {"value": 10**400}, "value", None),
    (m.PropValue.vector, {"value": [1.0, 10**400]}, "value", None),
]


@pytest.mark.parametrize("fn, kwargs, name, message", OVERFLOWS)
def test_overflow_errors_name_their_argument(fn, kwargs, name, message):
    with pytest.raises(OverflowError) as info:
        fn(**kwargs)
    assert type(info.value) is OverflowError
    assert str(info.value).startswith(f"argument '{name}': ")
    if message is not None:
        assert str(info.value) == f"argument '{name}': {message}"


def test_accepted_integer_bounds():
    assert m.CompressionOptions(min_size=2**32 - 1, level=-(2**31)).min_size == 2**32 - 1
    assert m.VacuumOptions(min_wal_size=2**64 - 1).min_wal_size == 2**64 - 1
    assert m.FullEdge(-(2**63), 2**32 - 1, 2**63 - 1).src == -(2**63)
    assert m.PropValue.int(True).int_value == 1


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Failing:
    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error

    def __float__(self):
        raise self.error


def test_integers_convert_through_index():
    assert m.FullEdge(Index(7), Index(8), Index(9)).dst == 9
    assert m.VacuumOptions(min_wal_size=Index(5)).min_wal_size == 5
    with pytest.raises(OverflowError, match="^argument 'etype': int 4294967296 out of range for an unsigned 32-bit"):
        m.FullEdge(1, Index(2**32), 1)


def test_errors_of_an_objects_own_conversion():
    with pytest.raises(ValueError, match="^boom$"):
        m.FullEdge(Failing(ValueError("boom")), 1, 1)
    with pytest.raises(ValueError, match="^boom$"):
        m.PropValue.float(Failing(ValueError("boom")))
    # A TypeError is renamed after the argument; its cause carries over.
    cause = KeyError("inner cause")
    inner = TypeError("bad index")
    inner.__cause__ = cause
    with pytest.raises(TypeError) as info:
        m.FullEdge(1, Failing(inner), 1)
    assert str(info.value) == "argument 'etype': bad index"
    assert info.value.__cause__ is cause


def test_floats_accept_ints_and_float_conversions():
    class Real:
        def __float__(self):
            return 2.5

    assert m.OpenOptions(checkpoint_threshold=1).checkpoint_threshold == 1.0
    assert type(m.OpenOptions(checkpoint_threshold=1).checkpoint_threshold) is float
    assert m.PropValue.float(Real()).float_value == 2.5
    assert m.PropValue.float(5).value() == 5.0


def test_sequences_of_any_kind():
    class Seq:
        def __len__(self):
            raise RuntimeError("length is only a hint")

        def __getitem__(self, i):
            if i >= 3:
                raise IndexError(i)
            return i * 10

    assert m.NodePage(Seq()).items == [0, 10, 20]
    assert m.NodePage(range(3)).items == [0, 1, 2]
    assert m.PropValue.vector((1, 2.5)).vector_value == [1.0, 2.5]
    assert m.NodePage([]).items == []


def test_numpy_bool_is_a_bool():
    np = pytest.importorskip("numpy")
    assert m.VacuumOptions(shrink_wal=np.bool_(True)).shrink_wal is True
    assert m.PropValue.bool(np.bool_(False)).bool_value is False


def test_python_subclasses_bind_through_new():
    class Sub(m.FullEdge):
        pass

    edge = Sub(1, etype=2, dst=3)
    assert type(edge) is Sub and edge.dst == 3
    with pytest.raises(TypeError, match=r"^FullEdge.__new__\(\) missing 1 required positional argument: 'dst'$"):
        Sub(1, 2)
    with pytest.raises(TypeError, match="got an unexpected keyword argument 'x'"):
        Sub(1, 2, 3, x=4)


class LyingSequence(collections.abc.Sequence):
    """A sequence whose reported length is far beyond what it delivers."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return 2**60

    def __getitem__(self, i):
        return self.items[i]  # IndexError past the real items ends the iteration

    def __iter__(self):
        return iter(self.items)


@pytest.mark.parametrize("call, expected", [
    (lambda db: db.create_nodes_batch(LyingSequence([None, "a"])), [1, 2]),
    (lambda db: db.create_nodes_batch([None, None]) and db.add_edges_batch(LyingSequence([(1, 1, 2)])), None),
    (lambda db: db.create_nodes_batch([None, None]) and db.add_edges_with_props_batch(
        LyingSequence([(1, 1, 2, LyingSequence([(1, m.PropValue.int(3))]))])), None),
    (lambda db: db.upsert_node("k", LyingSequence([(1, m.PropValue.int(3))])), 1),
    (lambda db: db.create_nodes_batch([None, None]) and db.upsert_edge(1, 1, 2, LyingSequence([(1, m.PropValue.int(3))])),
     True),
    (lambda db: db.traverse_multi(LyingSequence([1]), LyingSequence([])), [(1, None)]),
    (lambda db: m.PropValue.vector(LyingSequence([1.0, 2.0])).vector_value, [1.0, 2.0]),
], ids=["create_nodes_batch", "add_edges_batch", "add_edges_with_props_batch", "upsert_node", "upsert_edge",
        "traverse_multi", "PropValue.vector"])
def test_a_reported_length_is_not_trusted(db, call, expected):
    db.begin()
    assert call(db) == expected
    db.rollback()


def test_bulk_load_of_a_lying_sequence(db):
    assert db.batch_create_nodes(LyingSequence([("a", LyingSequence([]))])) == [1]


@pytest.mark.parametrize("call", [
    lambda db: db.create_nodes_batch(range(2**40)),
    lambda db: db.add_edges_batch(range(2**40)),
    lambda db: db.batch_create_nodes(range(2**40)),
])
def test_a_huge_input_gets_an_ordinary_error(db, call):
    db.begin()
    with pytest.raises(TypeError):
        call(db)
    db.rollback()
