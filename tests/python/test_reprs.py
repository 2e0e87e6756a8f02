"""Reprs in the plain and debug text forms."""
import pytest

import _morvid as m

P = m.PropValue
nan, inf = float("nan"), float("inf")

REPRS = [
    # PropValue: the plain form; floats shortest, never in exponent form.
    (P.null(), "PropValue(null)"),
    (P.bool(True), "PropValue(true)"),
    (P.bool(False), "PropValue(false)"),
    (P.int(-42), "PropValue(-42)"),
    (P.int(1), "PropValue(1)"),
    (P.float(1.0), "PropValue(1)"),
    (P.float(1.5), "PropValue(1.5)"),
    (P.float(0.1), "PropValue(0.1)"),
    (P.float(-0.0), "PropValue(-0)"),
    (P.float(1e20), "PropValue(100000000000000000000)"),
    (P.float(1e-7), "PropValue(0.0000001)"),
    (P.float(123456.789), "PropValue(123456.789)"),
    (P.float(nan), "PropValue(NaN)"),
    (P.float(inf), "PropValue(inf)"),
    (P.float(-inf), "PropValue(-inf)"),
    (P.string('a"b\n'), 'PropValue("a"b\n")'),
    (P.vector([]), "PropValue(vector, len=0)"),
    (P.vector([1, 2, 3]), "PropValue(vector, len=3)"),
    # Option classes: the debug form of optional values.
    (m.CompressionOptions(), "CompressionOptions(enabled=None, type=None, level=None)"),
    (m.CompressionOptions(True, "zstd", 64, 3), 'CompressionOptions(enabled=Some(true), type=Some("zstd"), level=Some(3))'),
    (m.VacuumOptions(), "VacuumOptions(shrink_wal=None, min_wal_size=None)"),
    (m.VacuumOptions(False, 0), "VacuumOptions(shrink_wal=Some(false), min_wal_size=Some(0))"),
    (m.VacuumOptions(min_wal_size=1048576), "VacuumOptions(shrink_wal=None, min_wal_size=Some(1048576))"),
    (m.SingleFileOptimizeOptions(), "SingleFileOptimizeOptions(compression=false)"),
    (m.SingleFileOptimizeOptions(m.CompressionOptions()), "SingleFileOptimizeOptions(compression=true)"),
    (m.PaginationOptions(), "PaginationOptions(limit=None, cursor=None)"),
    (m.PaginationOptions(10, "n:5"), 'PaginationOptions(limit=Some(10), cursor=Some("n:5"))'),
    (m.StreamOptions(-1), "StreamOptions(batch_size=Some(-1))"),
    (m.ImportOptions(False, 3), "ImportOptions(skip_existing=Some(false), batch_size=Some(3))"),
    (m.ExportOptions(pretty=True, include_schema=False), "ExportOptions(include_nodes=None, include_edges=None, pretty=Some(true))"),
    (m.OpenOptions(), "OpenOptions(read_only=None, create_if_missing=None, cache_enabled=None)"),
    (m.OpenOptions(True, cache_enabled=False), "OpenOptions(read_only=Some(true), create_if_missing=None, cache_enabled=Some(false))"),
    (m.SyncMode.full(), "SyncMode.full()"),
    (m.SyncMode.normal(), "SyncMode.normal()"),
    (m.SyncMode.off(), "SyncMode.off()"),
    (m.SnapshotParseMode.strict(), "SnapshotParseMode.strict()"),
    (m.SnapshotParseMode.salvage(), "SnapshotParseMode.salvage()"),
    # Entries, pages and results.
    (m.FullEdge(1, 2, -3), "FullEdge(src=1, etype=2, dst=-3)"),
    (m.Edge(1, 2), "Edge(etype=1, node_id=2)"),
    (m.NodeWithProps(5), "NodeWithProps(id=5, key=None, props_count=0)"),
    (m.NodeWithProps(5, "user:1", [m.NodeProp(1, P.null())]), 'NodeWithProps(id=5, key=Some("user:1"), props_count=1)'),
    (m.NodeWithProps(5, 'a"b'), 'NodeWithProps(id=5, key=Some("a\\"b"), props_count=0)'),
    (m.EdgeWithProps(1, 2, 3, []), "EdgeWithProps(src=1, etype=2, dst=3, props_count=0)"),
    (m.EdgePage([]), "EdgePage(count=0, has_more=false, total=None)"),
    (m.EdgePage([m.FullEdge(1, 2, 3)], has_more=True, total=5), "EdgePage(count=1, has_more=true, total=Some(5))"),
    (m.NodePage([1, 2], "n:3", True, 7), "NodePage(count=2, has_more=true, total=Some(7))"),
    (m.ImportResult(1, 2, 3), "ImportResult(node_count=1, edge_count=2, skipped=3)"),
    (m.ExportResult(-1, 0), "ExportResult(node_count=-1, edge_count=0)"),
]


@pytest.mark.parametrize("obj, text", REPRS)
def test_repr(obj, text):
    assert repr(obj) == text
    assert str(obj) == text


def debug_of(value):
    """The debug text of a PropValue, as a NodeProp shows it."""
    text = repr(m.NodeProp(1, value))
    assert text.startswith("NodeProp(key_id=1, value=PropValue { ") and text.endswith(" })")
    return text[len("NodeProp(key_id=1, value="):-1]


def test_node_prop_shows_the_debug_text_of_its_value():
    assert repr(m.NodeProp(7, P.int(5))) == (
        'NodeProp(key_id=7, value=PropValue { prop_type: "int", bool_value: None, int_value: Some(5), '
        "float_value: None, string_value: None, vector_value: None })")


# Floats in the debug form: at least one fractional digit; exponent form from
# 1e16 up and below 1e-4.
DEBUG_FLOATS = [
    (0.0, "0.0"), (-0.0, "-0.0"), (1.0, "1.0"), (0.25, "0.25"), (0.1, "0.1"), (-2.5, "-2.5"),
    (1e15, "1000000000000000.0"), (1e16, "1e16"), (1.5e16, "1.5e16"), (-1e300, "-1e300"),
    (0.0001, "0.0001"), (0.00001, "1e-5"), (-2.5e-7, "-2.5e-7"), (5e-324, "5e-324"),
    (123456.789, "123456.789"), (nan, "NaN"), (inf, "inf"), (-inf, "-inf"),
]


@pytest.mark.parametrize("value, text", DEBUG_FLOATS)
def test_debug_floats(value, text):
    assert f"float_value: Some({text})," in debug_of(P.float(value))


def test_debug_vectors():
    assert "vector_value: Some([1.0, 2.5])" in debug_of(P.vector([1, 2.5]))
    assert "vector_value: Some([])" in debug_of(P.vector([]))


# Texts in the debug form: quoted, with escapes.
DEBUG_TEXTS = [
    ("plain text", '"plain text"'),
    ('say "hi"', '"say \\"hi\\""'),
    ("back\\slash", '"back\\\\slash"'),
    ("tab\tcr\rlf\nnul\0", '"tab\\tcr\\rlf\\nnul\\0"'),
    ("it's", '"it\'s"'),
    ("\x01\x1f\x7f", '"\\u{1}\\u{1f}\\u{7f}"'),
    ("e\u0301", '"e\\u{301}"'),                  # combining acute accent: Grapheme_Extend
    ("\u0300x", '"\\u{300}x"'),
    ("\u200c", '"\\u{200c}"'),                  # zero width non-joiner: Grapheme_Extend
    ("\u00a0", '"\\u{a0}"'),                    # no-break space: not printable
    ("\u00ad", '"\\u{ad}"'),                    # soft hyphen: a format character
    ("\u2028", '"\\u{2028}"'),
    ("\ue000", '"\\u{e000}"'),                  # private use
    ("é日本😀", '"é日本😀"'),
    (" ", '" "'),
]


@pytest.mark.parametrize("text, shown", DEBUG_TEXTS)
def test_debug_texts(text, shown):
    assert f"string_value: Some({shown})," in debug_of(P.string(text))
    assert repr(m.PaginationOptions(cursor=text)) == f"PaginationOptions(limit=None, cursor=Some({shown}))"


def test_prop_value_plain_text_is_not_escaped():
    value = P.string('a"b')
    assert repr(value) == 'PropValue("a"b")'
    assert 'string_value: Some("a\\"b")' in debug_of(value)

