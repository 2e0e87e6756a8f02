import importlib
import os
import sys

import pytest

import _morvid

# The full registration order: 51 classes, then 20 functions. Names join
# `__all__` as their subsystems land; the order never changes.
CLASS_ORDER = [
    "Database", "OpenOptions", "RuntimeProfile", "SyncMode", "SnapshotParseMode", "CompressionOptions",
    "SingleFileOptimizeOptions", "VacuumOptions", "ExportOptions", "ImportOptions", "StreamOptions",
    "PaginationOptions", "BackupOptions", "RestoreOptions", "OfflineBackupOptions", "DbStats", "CheckResult",
    "CacheStats", "CacheLayerMetrics", "CacheMetrics", "DataMetrics", "MvccMetrics", "PrimaryReplicationMetrics",
    "ReplicaReplicationMetrics", "ReplicationMetrics", "MvccStats", "MemoryMetrics", "DatabaseMetrics",
    "HealthCheckEntry", "HealthCheckResult", "PropValue", "Edge", "FullEdge", "NodeProp", "NodeWithProps",
    "EdgeWithProps", "NodePage", "EdgePage", "ExportResult", "ImportResult", "BackupResult", "TraversalResult",
    "PathResult", "PathEdge", "IvfIndex", "IvfPqIndex", "IvfConfig", "PqConfig", "SearchOptions", "SearchResult",
    "IvfStats",
]
FUNCTION_ORDER = [
    "open_database", "recommended_safe_profile", "recommended_balanced_profile",
    "recommended_reopen_heavy_profile", "collect_metrics", "collect_replication_metrics_prometheus",
    "collect_replication_metrics_otel_json", "collect_replication_metrics_otel_protobuf",
    "collect_replication_snapshot_transport_json", "collect_replication_log_transport_json",
    "push_replication_metrics_otel_json", "push_replication_metrics_otel_protobuf",
    "push_replication_metrics_otel_grpc", "health_check", "create_backup", "restore_backup", "backup_info",
    "create_offline_backup", "version", "brute_force_search",
]

# What the module, its value classes and their machinery provide so far.
REGISTERED_NOW = [
    "OpenOptions", "RuntimeProfile", "SyncMode", "SnapshotParseMode", "CompressionOptions",
    "SingleFileOptimizeOptions", "VacuumOptions", "ExportOptions", "ImportOptions", "StreamOptions",
    "PaginationOptions", "DbStats", "CheckResult", "CacheStats", "MvccStats", "PropValue", "Edge", "FullEdge",
    "NodeProp", "NodeWithProps", "EdgeWithProps", "NodePage", "EdgePage", "ExportResult", "ImportResult",
    "TraversalResult", "PathResult", "PathEdge", "IvfIndex", "IvfPqIndex", "IvfConfig", "PqConfig", "SearchOptions",
    "SearchResult", "IvfStats", "version",
]


def test_module_identity():
    assert _morvid.__name__ == "_morvid"
    assert _morvid.__doc__ == "Morvid Python module"
    assert _morvid.version() == "0.2.18"
    assert _morvid.version.__doc__ == "Get Morvid version"
    assert _morvid.version.__text_signature__ == "()"


def test_all_follows_the_registration_order():
    names = _morvid.__all__
    assert len(names) == len(set(names))
    full = CLASS_ORDER + FUNCTION_ORDER
    positions = [full.index(name) for name in names]
    assert positions == sorted(positions), "registered out of order"
    for name in names:
        obj = getattr(_morvid, name)
        assert obj.__name__ == name
        assert isinstance(obj, type) == (name in CLASS_ORDER)
    for name in REGISTERED_NOW:
        assert name in names


def test_classes_report_builtins_as_their_module():
    for name in _morvid.__all__:
        obj = getattr(_morvid, name)
        if isinstance(obj, type):
            assert obj.__module__ == "builtins"
            assert obj.__qualname__ == name


def test_iterator_class_is_not_registered():
    iterator = iter(_morvid.NodePage([1]))
    assert type(iterator).__name__ == "NodePageIterator"
    assert not hasattr(_morvid, "NodePageIterator")
    assert "NodePageIterator" not in _morvid.__all__


def test_functions_without_parameters_refuse_arguments():
    with pytest.raises(TypeError, match="takes no arguments"):
        _morvid.version(1)


def test_second_initialisation_returns_the_same_module():
    first = sys.modules["_morvid"]
    del sys.modules["_morvid"]
    try:
        second = importlib.import_module("_morvid")
    finally:
        sys.modules["_morvid"] = first
    assert second is first
    assert second.__all__ == first.__all__


def run_in_legacy_subinterpreter(code):
    """Runs code in a sub-interpreter that shares the process's extension
    modules (Python 3.13 names that module _interpreters, 3.11 and 3.12
    _xxsubinterpreters)."""
    try:
        import _interpreters as interpreters
        interp = interpreters.create(interpreters.new_config("legacy"))
    except ImportError:
        interpreters = pytest.importorskip("_xxsubinterpreters")
        interp = interpreters.create(isolated=False)
    try:
        return interpreters.run_string(interp, code)
    finally:
        interpreters.destroy(interp)


def test_second_interpreter_is_refused():
    read_end, write_end = os.pipe()
    try:
        failure = run_in_legacy_subinterpreter(
            "import os\n"
            "try:\n"
            "    import _morvid\n"
            "    message = 'imported'\n"
            "except ImportError as e:\n"
            "    message = 'ImportError: ' + str(e)\n"
            f"os.write({write_end}, message.encode())\n"
        )
        assert failure is None
        message = os.read(read_end, 1000).decode()
    finally:
        os.close(read_end)
        os.close(write_end)
    assert message.startswith("ImportError: ")
    assert "sub-interpreters" in message
    # The first interpreter keeps its module.
    assert _morvid.version() == "0.2.18"
