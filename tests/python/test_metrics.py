"""Metrics and health: collect_metrics with its nine classes, the replication
metric set as Prometheus text, OTLP JSON and OTLP protobuf (read back by
prometheus_client and the published OTLP message classes), and health_check."""
import random
import time

import pytest
from google.protobuf import json_format
from opentelemetry.proto.collector.metrics.v1.metrics_service_pb2 import ExportMetricsServiceRequest
from prometheus_client.parser import text_string_to_metric_families

import _morvid as m

FUNCTIONS = ["collect_metrics", "collect_replication_metrics_prometheus", "collect_replication_metrics_otel_json",
             "collect_replication_metrics_otel_protobuf", "health_check"]
CLASSES = ["DatabaseMetrics", "DataMetrics", "CacheMetrics", "CacheLayerMetrics", "MvccMetrics", "ReplicationMetrics",
           "PrimaryReplicationMetrics", "ReplicaReplicationMetrics", "MemoryMetrics", "HealthCheckResult",
           "HealthCheckEntry"]


def graph(db, nodes=3, edges=((0, 1), (1, 2))):
    db.begin()
    ids = [db.create_node(f"n{i}") for i in range(nodes)]
    t = db.get_or_create_etype("knows")
    for a, b in edges:
        db.add_edge(ids[a], t, ids[b])
    db.commit()
    return ids


def test_prometheus_text_without_replication(db):
    text = m.collect_replication_metrics_prometheus(db)
    assert text == (
        "# HELP morvid_replication_enabled Whether replication is enabled for this database (1 enabled, 0 disabled).\n"
        "# TYPE morvid_replication_enabled gauge\n"
        'morvid_replication_enabled{role="disabled"} 0\n'
        "# HELP morvid_replication_auth_enabled Whether replication admin auth is enabled for this metrics exporter.\n"
        "# TYPE morvid_replication_auth_enabled gauge\n"
        "morvid_replication_auth_enabled 0\n")
    families = {f.name: f for f in text_string_to_metric_families(text)}
    assert set(families) == {"morvid_replication_enabled", "morvid_replication_auth_enabled"}
    enabled = families["morvid_replication_enabled"]
    assert enabled.type == "gauge"
    assert [(s.labels, s.value) for s in enabled.samples] == [({"role": "disabled"}, 0.0)]
    assert [(s.labels, s.value) for s in families["morvid_replication_auth_enabled"].samples] == [({}, 0.0)]


def decoded(db):
    """The JSON and protobuf renderings read back by the published OTLP classes."""
    from_json = json_format.Parse(m.collect_replication_metrics_otel_json(db), ExportMetricsServiceRequest())
    raw = m.collect_replication_metrics_otel_protobuf(db)
    assert isinstance(raw, bytes) and raw[0] == 0x0A
    return from_json, ExportMetricsServiceRequest.FromString(raw)


def test_otlp_json_and_protobuf_agree_field_by_field(tmp_path):
    path = str(tmp_path / "o'tlp.morvid")
    db = m.open_database(path)
    graph(db)
    before = time.time_ns()
    from_json, from_bytes = decoded(db)
    after = time.time_ns()
    for request in (from_json, from_bytes):
        assert len(request.resource_metrics) == 1
        rm = request.resource_metrics[0]
        assert [(a.key, a.value.string_value) for a in rm.resource.attributes] == [
            ("service.name", "morvid"), ("morvid.database.path", path), ("morvid.metrics.scope", "replication")]
        (scope,) = rm.scope_metrics
        assert (scope.scope.name, scope.scope.version) == ("morvid.metrics.replication", "0.2.18")
        metrics = scope.metrics
        assert [x.name for x in metrics] == ["morvid.replication.enabled", "morvid.replication.auth.enabled"]
        for metric in metrics:
            assert metric.unit == "1" and metric.WhichOneof("data") == "gauge"
            (point,) = metric.gauge.data_points
            assert point.WhichOneof("value") == "as_int" and point.as_int == 0
            assert point.start_time_unix_nano == 0 and point.flags == 0
            assert before // 10**6 * 10**6 <= point.time_unix_nano <= after
        assert [(a.key, a.value.string_value) for a in metrics[0].gauge.data_points[0].attributes] == [
            ("role", "disabled")]
        assert not metrics[1].gauge.data_points[0].attributes
    # The two collections may fall in different milliseconds; all else is equal.
    for request in (from_json, from_bytes):
        for metric in request.resource_metrics[0].scope_metrics[0].metrics:
            metric.gauge.data_points[0].time_unix_nano = 0
    assert from_json == from_bytes
    db.close()


def test_collect_metrics_follows_the_database(tmp_path):
    db = m.open_database(str(tmp_path / "g.morvid"))
    ids = graph(db, 4, [(0, 1), (1, 2), (2, 3)])
    db.get_or_create_label("Person")
    metrics = m.collect_metrics(db)
    assert isinstance(metrics, m.DatabaseMetrics)
    data = metrics.data
    assert (data.node_count, data.edge_count) == (4, 3) == (db.count_nodes(), db.count_edges())
    assert (data.delta_nodes_created, data.delta_edges_added, data.snapshot_generation) == (4, 3, 0)
    assert (data.schema_labels, data.schema_etypes) == (1, 1)
    assert metrics.is_single_file is True and metrics.read_only is False
    assert metrics.mvcc is None
    assert abs(metrics.collected_at - time.time() * 1000) < 60_000
    replication = metrics.replication
    assert (replication.enabled, replication.role, replication.primary, replication.replica) == (
        False, "disabled", None, None)
    assert repr(replication) == "ReplicationMetrics(enabled=false, role='disabled')"

    db.checkpoint()
    after = m.collect_metrics(db)
    assert (after.data.schema_labels, after.data.schema_etypes, after.data.delta_nodes_created) == (0, 0, 0)
    assert (after.data.node_count, after.data.max_node_id, after.data.snapshot_generation) == (4, max(ids), 1)
    memory = after.memory
    assert memory.snapshot_bytes == 50 * 4 + 20 * 3
    assert memory.total_estimate_bytes == memory.delta_estimate_bytes + memory.cache_estimate_bytes + memory.snapshot_bytes
    assert memory.human_readable() == "260 B"
    db.close()
    # Objects collected before the close keep their values.
    assert after.data.node_count == 4 and after.memory is not after.memory


def delete_missing(db, ids, t):
    # An id drawn and rolled back, one never drawn, one below the counter
    # that never held a node: three commits, none with a node to delete.
    db.begin()
    drawn = db.create_node(None)
    db.rollback()
    for x in (drawn, 999, 5):
        db.begin()
        db.delete_node(x)
        db.commit()
    return 0, 0


def delete_twice(db, ids, t):
    db.begin()
    db.delete_node(ids[0])
    db.delete_node(ids[0])
    db.commit()
    return -1, -1


def add_twice(db, ids, t):
    db.begin()
    db.add_edge(ids[0], t, ids[1])  # there already
    db.add_edge(ids[2], t, ids[0])
    db.add_edge(ids[2], t, ids[0])
    db.commit()
    db.begin()
    db.add_edge(ids[2], t, ids[0])
    db.commit()
    return 0, 1


def remove_missing_edge(db, ids, t):
    db.begin()
    db.delete_edge(ids[2], t, ids[0])
    db.delete_edge(ids[1], t, ids[2])
    db.delete_edge(ids[1], t, ids[2])
    db.commit()
    db.begin()
    db.delete_edge(ids[1], t, ids[2])
    db.commit()
    return 0, -1


def delete_with_edges_and_make_again(db, ids, t):
    db.begin()
    db.delete_node(ids[1])
    db.upsert_node_by_id(ids[1], [])
    db.add_edge(ids[1], t, ids[1])
    db.commit()
    db.begin()
    db.delete_node(ids[3])  # deleting a missing node hides nothing
    db.delete_node(ids[2])
    db.delete_node(ids[2])
    db.commit()
    return -1, -1


@pytest.mark.parametrize("mvcc", [False, True], ids=["plain", "mvcc"])
@pytest.mark.parametrize("where", ["delta", "snapshot"])
@pytest.mark.parametrize("case", [delete_missing, delete_twice, add_twice, remove_missing_edge,
                                  delete_with_edges_and_make_again], ids=lambda f: f.__name__)
def test_counts_after_writes_that_find_nothing_to_change(tmp_path, mvcc, where, case, reported_counts):
    """Three nodes and two edges, in the delta or the snapshot, then writes
    that meet no node or edge, or the same one twice: every figure moves by
    what the graph did, and stays so through a checkpoint and a reopen."""
    path = str(tmp_path / "c.morvid")
    db = m.open_database(path, m.OpenOptions(mvcc=mvcc))
    ids = graph(db)
    ids.append(ids[-1] + 1000)  # never a node
    if where == "snapshot":
        db.checkpoint()
    assert reported_counts(db) == (3, 2)
    dn, de = case(db, ids, db.get_or_create_etype("knows"))
    expected = (3 + dn, 2 + de)
    assert reported_counts(db) == expected
    db.close()
    db = m.open_database(path, m.OpenOptions(mvcc=mvcc))
    assert reported_counts(db) == expected
    db.checkpoint()
    assert reported_counts(db) == expected
    db.close()


@pytest.mark.parametrize("mvcc", [False, True])
def test_edge_count_after_deleting_a_snapshot_node_with_edges(tmp_path, mvcc):
    """The deleted node's snapshot edges go with it, though no edge deletion
    is recorded: both figures count as count_edges() does, through further
    checkpoints and a reopen."""
    path = str(tmp_path / "e.morvid")
    db = m.open_database(path, m.OpenOptions(mvcc=mvcc))
    a, b, c = graph(db, 3, [(0, 1), (0, 2), (1, 2)])
    db.checkpoint()
    db.begin()
    db.delete_node(a)
    db.commit()

    def counts():
        return m.collect_metrics(db).data.edge_count, db.stats().edge_count(), db.count_edges()
    assert counts() == (1, 1, 1)
    assert "edges=1" in repr(db.stats()) and "edges=1" in repr(m.collect_metrics(db))
    db.checkpoint()
    assert counts() == (1, 1, 1)
    db.begin()
    db.add_edge(c, db.get_or_create_etype("knows"), b)
    db.commit()
    assert counts() == (2, 2, 2)
    db.checkpoint()
    assert counts() == (2, 2, 2)
    db.close()
    db = m.open_database(path, m.OpenOptions(mvcc=mvcc))
    assert counts() == (2, 2, 2)
    db.close()


def test_caches_and_mvcc(tmp_path):
    db = m.open_database(str(tmp_path / "c.morvid"),
                         m.OpenOptions(cache_enabled=True, mvcc=True, cache_max_node_props=30,
                                       cache_max_edge_props=10))
    metrics = m.collect_metrics(db)
    cache = metrics.cache
    assert cache.enabled is True
    layer = cache.property_cache
    assert (layer.hits, layer.misses, layer.hit_rate, layer.max_size) == (0, 0, 0.0, 40)
    assert cache.traversal_cache.max_size == 5000 and cache.query_cache.max_size == 1000
    assert repr(cache) == "CacheMetrics(enabled=true, property=0.0%, traversal=0.0%, query=0.0%)"
    mvcc = metrics.mvcc
    assert isinstance(mvcc, m.MvccMetrics) and mvcc.enabled is True and mvcc.active_transactions == 0
    assert repr(mvcc) == f"MvccMetrics(enabled=true, active_tx=0, gc_runs={mvcc.gc_runs})"
    health = m.health_check(db)
    assert [(c.name, c.passed, c.message) for c in health.checks] == [
        ("database_open", True, "Database handle is valid"),
        ("delta_size", True, "Delta size is reasonable (0 entries)"),
        ("cache_efficiency", True, "Cache hit rate: 100.0%")]
    db.close()


def test_health_check_entries(tmp_path):
    path = str(tmp_path / "h.morvid")
    db = m.open_database(path)
    health = m.health_check(db)
    assert repr(health) == "HealthCheckResult(healthy=true, passed=2/2)"
    assert bool(health) and health.healthy
    assert [repr(c) for c in health.checks] == [
        "HealthCheckEntry(database_open: PASS - Database handle is valid)",
        "HealthCheckEntry(delta_size: PASS - Delta size is reasonable (0 entries))"]
    assert health.failed_checks() == [] and (health.passed_count(), health.failed_count()) == (2, 0)
    assert health.checks is not health.checks and health.checks[0] and health.checks[0] is not health.checks[0]
    graph(db, 3, [(0, 1), (1, 2)])
    assert m.health_check(db).checks[1].message == "Delta size is reasonable (7 entries)"
    db.close()

    readonly = m.open_database(path, m.OpenOptions(read_only=True))
    checks = m.health_check(readonly).checks
    assert [(c.name, c.passed, c.message) for c in checks][2:] == [("write_access", True, "Database is read-only")]
    assert m.collect_metrics(readonly).read_only is True
    readonly.close()


def test_health_check_fails_write_access_while_every_commit_fails(tmp_path):
    """A primary whose sidecar folder became a file fails every commit: the
    health check says so until the database is reopened with its folder back."""
    path = tmp_path / "p.morvid"
    options = m.OpenOptions(replication_role="primary", replication_segment_max_bytes=2048,
                            sync_mode=m.SyncMode.full())
    db = m.open_database(str(path), options)
    graph(db, 3, [])
    sidecar, aside = tmp_path / "p.morvid.replication", tmp_path / "aside"
    sidecar.rename(aside)
    sidecar.write_text("not a folder")
    gone = (f"IO error: the replication sidecar folder {sidecar} is gone: it was moved or removed while this "
            "primary had it open, and its log with it; reopen the database to go on with a new log there")
    for _ in range(2):
        with pytest.raises(RuntimeError) as e:
            graph(db, 1, [])
        assert str(e.value) == f"Failed to commit: {gone}"
        health = m.health_check(db)
        assert repr(health) == "HealthCheckResult(healthy=false, passed=2/3)" and not health
        assert [repr(c) for c in health.failed_checks()] == [
            f"HealthCheckEntry(write_access: FAIL - Commits are failing ({gone}) - reopen the database)"]
    sidecar.unlink()
    aside.rename(sidecar)
    db.close()
    db = m.open_database(str(path), options)
    graph(db, 1, [])
    assert repr(m.health_check(db)) == "HealthCheckResult(healthy=true, passed=2/2)"
    db.close()


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_errors(db, name):
    fn = getattr(m, name)
    assert fn.__text_signature__ == "(db)" and not fn.__doc__
    assert fn(db=db) is not None
    with pytest.raises(TypeError, match=r"^argument 'db': 'str' object cannot be converted to 'Database'$"):
        fn("x")
    with pytest.raises(TypeError):
        fn()
    db.close()
    with pytest.raises(RuntimeError, match=r"^Database is closed$"):
        fn(db)


@pytest.mark.parametrize("name", CLASSES)
def test_classes_have_no_constructor(name):
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        getattr(m, name)()


def test_attributes_are_read_only_and_copied(db):
    metrics = m.collect_metrics(db)
    for obj, attribute in [(metrics, "path"), (metrics.data, "node_count"), (metrics.memory, "snapshot_bytes"),
                           (m.health_check(db), "healthy")]:
        with pytest.raises(AttributeError):
            setattr(obj, attribute, 1)
        with pytest.raises(AttributeError):
            delattr(obj, attribute)
    assert metrics.data is not metrics.data
    assert m.DataMetrics.__doc__ == "Data metrics (node/edge counts)"
    assert m.MemoryMetrics.human_readable.__doc__ == "Get memory in human-readable format"
    assert m.MemoryMetrics.human_readable.__text_signature__ == "($self)"
    assert m.HealthCheckResult.failed_checks.__text_signature__ == "($self)"


def test_reprs(tmp_path):
    path = str(tmp_path / "it's.morvid")
    db = m.open_database(path)
    graph(db, 2, [(0, 1)])
    metrics = m.collect_metrics(db)
    total = metrics.memory.total_estimate_bytes
    assert repr(metrics) == f"DatabaseMetrics(path='{path}', nodes=2, edges=1, memory={total} B)"
    assert str(metrics.data) == "DataMetrics(nodes=2, edges=1, gen=0)"
    memory = metrics.memory
    assert repr(memory) == (f"MemoryMetrics(total={total} B, delta={memory.delta_estimate_bytes}, cache=0, "
                            f"snapshot=0)")
    assert repr(metrics.cache.query_cache) == "CacheLayerMetrics(hit_rate=0.00%, size=0/0)"
    db.close()


def test_counts_against_a_model(tmp_path):
    """Random writes, rollbacks, checkpoints and reopens: the metric counts
    always equal a plain model of the graph."""
    rng = random.Random(22)
    path = str(tmp_path / "model.morvid")
    db = m.open_database(path)
    t = db.get_or_create_etype("e")
    nodes, edges = set(), set()
    for step in range(300):
        db.begin()
        n2, e2 = set(nodes), set(edges)
        for _ in range(rng.randint(1, 6)):
            op = rng.random()
            if op < 0.35 or len(n2) < 2:
                n2.add(db.create_node())
            elif op < 0.7:
                a, b = rng.sample(sorted(n2), 2)
                db.add_edge(a, t, b)
                e2.add((a, b))
            elif op < 0.85 and e2:
                a, b = rng.choice(sorted(e2))
                db.delete_edge(a, t, b)
                e2.discard((a, b))
            else:
                victim = rng.choice(sorted(n2))
                db.delete_node(victim)
                n2.discard(victim)
                e2 = {e for e in e2 if victim not in e}
        if rng.random() < 0.8:
            db.commit()
            nodes, edges = n2, e2
        else:
            db.rollback()
        if rng.random() < 0.05:
            db.checkpoint()
        if rng.random() < 0.03:
            db.close()
            db = m.open_database(path)
        data = m.collect_metrics(db).data
        stats = db.stats()
        assert data.node_count == len(nodes) == db.count_nodes(), step
        assert data.edge_count == stats.edge_count() == len(edges) == db.count_edges(), step
        assert (stats.delta_edges_added, stats.delta_edges_deleted) == (data.delta_edges_added,
                                                                        data.delta_edges_deleted)
    db.close()


@pytest.mark.parametrize("checkpoint_beside", [False, True])
def test_other_threads_run_while_collect_metrics_checks_a_new_snapshot(tmp_path, checkpoint_beside, ticks_during):
    """The counts are kept through commits, but the first call after a
    checkpoint checks the new snapshot's arrays once, which walks them all:
    the call lets other threads run meanwhile, and its figures are still
    those of one state, also when a checkpoint switches the snapshot again
    beside it."""
    db = m.open_database(str(tmp_path / "big.morvid"), m.OpenOptions(wal_size=64 << 20, auto_checkpoint=False))
    rng = random.Random(85)
    db.begin()
    ids = db.create_nodes_batch([None] * 50_000)
    db.commit()
    t = db.get_or_create_etype("e")
    pairs = set()
    while len(pairs) < 200_000:
        pairs.add((rng.choice(ids), rng.choice(ids)))
    pairs = sorted(pairs)
    for half in (pairs[::2], pairs[1::2]):
        db.begin()
        db.add_edges_batch([(a, t, b) for a, b in half])
        db.commit()
        if half[0] == pairs[0]:
            db.checkpoint()
    checkpointed = []

    def checkpoint_once():
        if checkpoint_beside and not checkpointed:
            checkpointed.append(1)
            db.checkpoint()

    data, during = ticks_during(lambda: m.collect_metrics(db).data, checkpoint_once)
    assert during > 0
    assert (data.node_count, data.edge_count) == (db.count_nodes(), db.count_edges()) == (50_000, 200_000)
    # The delta's figures and the snapshot's belong together: all in one or
    # all in the other.
    assert (data.snapshot_generation, data.delta_edges_added) in ((1, 100_000), (2, 0))
    db.close()


def test_primary_after_two_commits_through_the_published_parsers(tmp_path):
    db = m.open_database(str(tmp_path / "p.morvid"), m.OpenOptions(replication_role="primary"))
    for _ in range(2):
        db.begin()
        db.create_node()
        db.commit_with_token()
    from_json, from_bytes = decoded(db)
    families = {f.name: f for f in text_string_to_metric_families(m.collect_replication_metrics_prometheus(db))}
    for request in (from_json, from_bytes):
        metrics = request.resource_metrics[0].scope_metrics[0].metrics
        by_name = {x.name: x for x in metrics}
        enabled = by_name["morvid.replication.enabled"].gauge.data_points[0]
        assert (enabled.as_int, [(a.key, a.value.string_value) for a in enabled.attributes]) == (1, [("role", "primary")])
        head = next(x for name, x in by_name.items() if name.endswith("head_log_index"))
        assert head.gauge.data_points[0].as_int == 2
        # Every OTLP metric carries the value of its Prometheus family.
        for metric in metrics:
            family = families[metric.name.replace(".", "_").removesuffix("_total")]
            points = metric.sum.data_points if metric.WhichOneof("data") == "sum" else metric.gauge.data_points
            assert [p.as_int for p in points] == [int(s.value) for s in family.samples], metric.name
    for request in (from_json, from_bytes):
        for metric in request.resource_metrics[0].scope_metrics[0].metrics:
            points = metric.sum.data_points if metric.WhichOneof("data") == "sum" else metric.gauge.data_points
            for point in points:
                point.time_unix_nano = 0
    assert from_json == from_bytes
    db.close()
