"""Docstrings and text signatures, as inspect sees them."""
import inspect
import re

import pytest

import _morvid as m

OPEN_OPTIONS_SIGNATURE = (
    "(read_only=None, create_if_missing=None, mvcc=None, mvcc_gc_interval_ms=None, mvcc_retention_ms=None, "
    "mvcc_max_chain_depth=None, page_size=None, wal_size=None, auto_checkpoint=None, checkpoint_threshold=None, "
    "background_checkpoint=None, checkpoint_compression=None, cache_snapshot=None, cache_enabled=None, "
    "cache_max_node_props=None, cache_max_edge_props=None, cache_max_traversal_entries=None, "
    "cache_max_query_entries=None, cache_query_ttl_ms=None, sync_mode=None, group_commit_enabled=None, "
    "group_commit_window_ms=None, snapshot_parse_mode=None, replication_role=None, replication_sidecar_path=None, "
    "replication_source_db_path=None, replication_source_sidecar_path=None, replication_segment_max_bytes=None, "
    "replication_retention_min_entries=None, replication_retention_min_ms=None)")

SYNC_MODE_DOC = (
    "Synchronization mode for WAL writes\n\nControls the durability vs performance trade-off for commits.\n"
    '- "full": Fsync on every commit (durable to OS, slowest)\n'
    '- "normal": Fsync only on checkpoint (~1000x faster, safe from app crash)\n'
    '- "off": No fsync (fastest, data may be lost on any crash)')
SNAPSHOT_PARSE_MODE_DOC = (
    "Snapshot parse behavior for single-file databases\n\n"
    '- "strict": Fail open if snapshot parsing fails\n'
    '- "salvage": Ignore snapshot parse errors and recover from WAL only')

CLASSES = [
    ("PathEdge", "An edge in a path result", None),
    ("PathResult", "Result of a pathfinding query", None),
    ("TraversalResult", "A single result from a traversal", None),
    ("ImportResult", "Import result information", "(node_count, edge_count, skipped)"),
    ("ExportResult", "Export result information", "(node_count, edge_count)"),
    ("EdgePage", "Page of edges (cursor-based pagination)", "(items, next_cursor=None, has_more=False, total=None)"),
    ("FullEdge", "Full edge representation (src, etype, dst)", "(src, etype, dst)"),
    ("NodePage", "Page of node IDs (cursor-based pagination)", "(items, next_cursor=None, has_more=False, total=None)"),
    ("EdgeWithProps", "Edge entry with properties (used in streaming)", "(src, etype, dst, props)"),
    ("NodeProp", "Node property key-value pair", "(key_id, value)"),
    ("PropValue", "Property value wrapper for Python", None),
    ("NodeWithProps", "Node entry with properties (used in streaming)", "(id, key=None, props=...)"),
    ("Edge", "Edge representation (neighbor style - used for traversal results)", "(etype, node_id)"),
    ("MvccStats", "MVCC stats (from stats())", None),
    ("CacheStats", "Cache statistics", None),
    ("CheckResult", "Database integrity check result", None),
    ("DbStats", "Database statistics", None),
    ("PaginationOptions", "Options for cursor-based pagination", "(limit=None, cursor=None)"),
    ("StreamOptions", "Options for streaming node/edge batches", "(batch_size=None)"),
    ("ImportOptions", "Options for importing into a database", "(skip_existing=None, batch_size=None)"),
    ("ExportOptions", "Options for exporting a database",
     "(include_nodes=None, include_edges=None, include_schema=None, pretty=None)"),
    ("VacuumOptions", "Options for vacuuming a single-file database", "(shrink_wal=None, min_wal_size=None)"),
    ("SingleFileOptimizeOptions", "Options for optimizing a single-file database", "(compression=None)"),
    ("CompressionOptions", "Compression options for database optimization",
     "(enabled=None, compression_type=None, min_size=None, level=None)"),
    ("SnapshotParseMode", SNAPSHOT_PARSE_MODE_DOC, None),
    ("SyncMode", SYNC_MODE_DOC, None),
    ("RuntimeProfile", "Runtime profile preset for open/close behavior.", None),
    ("OpenOptions", "Options for opening a database", OPEN_OPTIONS_SIGNATURE),
]


@pytest.mark.parametrize("name, doc, signature", CLASSES)
def test_class_docs_and_signatures(name, doc, signature):
    cls = getattr(m, name)
    assert cls.__doc__ == doc
    assert cls.__text_signature__ == signature
    if signature is not None:
        parameters = inspect.signature(cls).parameters
        assert "(" + ", ".join(parameters) + ")" == signature.replace("=None", "").replace("=False", "").replace("=...", "")


def test_multi_line_docs_keep_their_line_breaks():
    assert m.SyncMode.__doc__.count("\n") == 5
    assert m.SnapshotParseMode.__doc__.count("\n") == 3


# (callable, text signature, docstring)
MEMBERS = [
    (m.version, "()", "Get Morvid version"),
    (m.SyncMode.full, "()", "Full durability: fsync on every commit"),
    (m.SyncMode.normal, "()",
     "Normal: fsync on checkpoint only (~1000x faster)\nSafe from application crashes, but not OS crashes."),
    (m.SyncMode.off, "()", "No fsync (fastest, for testing only)"),
    (m.SnapshotParseMode.strict, "()", "Strict: snapshot parse errors are fatal"),
    (m.SnapshotParseMode.salvage, "()", "Salvage: ignore snapshot parse errors and recover from WAL only"),
    (m.PropValue.null, "()", "Create a null value"),
    (m.PropValue.bool, "(value)", "Create a boolean value"),
    (m.PropValue.int, "(value)", "Create an integer value"),
    (m.PropValue.float, "(value)", "Create a float value"),
    (m.PropValue.string, "(value)", "Create a string value"),
    (m.PropValue.vector, "(value)", "Create a vector value"),
    (m.PropValue.value, "($self)", "Get the Python value"),
    (m.CacheStats.property_hit_rate, "($self)", "Get property cache hit rate"),
    (m.CacheStats.traversal_hit_rate, "($self)", "Get traversal cache hit rate"),
    (m.CacheStats.query_hit_rate, "($self)", "Get query cache hit rate"),
    (m.CheckResult.is_valid, "($self)", "Check if the database is valid (no errors)"),
    (m.CheckResult.has_warnings, "($self)", "Check if there are any warnings"),
    (m.CheckResult.error_count, "($self)", "Get error count"),
    (m.CheckResult.warning_count, "($self)", "Get warning count"),
    (m.DbStats.node_count, "($self)", "Get the current node count (snapshot + delta)"),
    (m.DbStats.edge_count, "($self)", "Get the current edge count (snapshot + delta)"),
]


@pytest.mark.parametrize("fn, signature, doc", MEMBERS)
def test_member_docs_and_signatures(fn, signature, doc):
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc
    inspect.signature(fn)  # parses


def test_static_constructors_are_named_by_inspect():
    assert list(inspect.signature(m.PropValue.int).parameters) == ["value"]
    assert m.PropValue.int(value=3).int_value == 3


ATTRIBUTE_DOCS = [
    ("OpenOptions", "read_only", "Open in read-only mode"),
    ("OpenOptions", "page_size", "Page size in bytes (default 4096)"),
    ("OpenOptions", "wal_size", "WAL size in bytes (default: an existing file's own, 4 MiB for a new one)"),
    ("OpenOptions", "snapshot_parse_mode", 'Snapshot parse mode: "strict" or "salvage" (single-file only)'),
    ("OpenOptions", "replication_role", 'Replication role: "disabled", "primary", or "replica"'),
    ("OpenOptions", "replication_retention_min_ms", "Minimum retained segment age in milliseconds (primary role only)"),
    ("RuntimeProfile", "open_options", "Open-time options for Database(path, options)"),
    ("RuntimeProfile", "close_checkpoint_if_wal_usage_at_least", "Optional close-time checkpoint threshold"),
    ("PathResult", "path", "Nodes in order from source to target"),
    ("PathResult", "edges", "Edges as PathEdge objects"),
    ("PathResult", "total_weight", "Sum of edge weights along the path"),
    ("PathResult", "found", "Whether a path was found"),
    ("TraversalResult", "edge_type", "Edge type used (if any)"),
    ("CompressionOptions", "level", None),
    ("FullEdge", "src", None),
]


@pytest.mark.parametrize("cls, attr, doc", ATTRIBUTE_DOCS)
def test_attribute_docs(cls, attr, doc):
    assert getattr(getattr(m, cls), attr).__doc__ == doc


def test_open_options_has_29_attributes():
    names = [n for n, v in vars(m.OpenOptions).items() if type(v).__name__ == "getset_descriptor"]
    assert len(names) == 29
    assert "sync_mode" not in names


def module_docs():
    """(owner class or None, where, text) for the docstring of the module and
    of every class, method, static method, attribute and function in it."""
    yield None, "_morvid", m.__doc__
    for name, obj in vars(m).items():
        if name.startswith("__"):
            continue
        if isinstance(obj, type):
            yield obj, name, obj.__doc__
            for attr in dir(obj):
                if not attr.startswith("__"):
                    yield obj, f"{name}.{attr}", getattr(getattr(obj, attr), "__doc__", None)
        else:
            yield None, name, getattr(obj, "__doc__", None)


# A method named on a database object or the class; a module function named
# on the module; a name in backquotes, with or without its call parentheses.
ON_DATABASE = re.compile(r"\b(?:db|database|Database)\.([A-Za-z_]\w*)")
ON_MODULE = re.compile(r"\b(?:m|_morvid)\.([A-Za-z_]\w*)")
QUOTED = re.compile(r"`([A-Za-z_]\w*)(?:\(\))?`")


def test_every_name_a_docstring_gives_exists():
    checked = 0
    for owner, where, doc in module_docs():
        for name in ON_DATABASE.findall(doc or ""):
            assert hasattr(m.Database, name), f"{where} names Database.{name}, which does not exist"
            checked += 1
        for name in ON_MODULE.findall(doc or ""):
            assert hasattr(m, name), f"{where} names _morvid.{name}, which does not exist"
            checked += 1
        for name in QUOTED.findall(doc or ""):
            homes = [h for h in (owner, m.Database, m) if h is not None]
            assert any(hasattr(h, name) for h in homes), f"{where} names `{name}`, which does not exist"
            checked += 1
    assert checked > 10  # the walk reaches the documentation that names methods

