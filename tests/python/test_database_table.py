"""The Database method table: entries in their fixed order, with their text
signatures and docstrings. Later subsystems insert their entries in place."""
import _morvid as m

# (name, stored signature, docstring) of the registered entries, in table order.
ENTRIES = [
    ("open", "(path, options=None)", None),
    ("close", "($self)", None),
    ("close_with_checkpoint_if_wal_over", "($self, threshold)", None),
    ("__enter__", "($self)", None),
    ("__exit__", "($self, _exc_type=None, _exc_value=None, _traceback=None)", None),
    ("begin", "($self, read_only=None)", None),
    ("begin_bulk", "($self)", "Begin a bulk-load transaction (fast path, MVCC disabled)"),
    ("commit", "($self)", None),
    ("rollback", "($self)", None),
    ("has_transaction", "($self)", None),
    ("commit_with_token", "($self)", 'Commit and return replication commit token (e.g. "2:41") when available.'),
    ("wait_for_token", "($self, token, timeout_ms)", "Wait until this DB has observed at least the provided commit token."),
    ("primary_replication_status", "($self)", "Primary replication status dictionary when role=primary, else None."),
    ("replica_replication_status", "($self)", "Replica replication status dictionary when role=replica, else None."),
    ("primary_promote_to_next_epoch", "($self)", "Promote this primary to the next replication epoch."),
    ("primary_report_replica_progress", "($self, replica_id, epoch, applied_log_index)",
     "Report replica progress cursor to primary."),
    ("primary_run_retention", "($self)", "Run primary retention and return (pruned_segments, retained_floor)."),
    ("create_node", "($self, key=None)", None),
    ("delete_node", "($self, node_id)", None),
    ("node_exists", "($self, node_id)", None),
    ("get_node_by_key", "($self, key)", None),
    ("get_node_key", "($self, node_id)", None),
    ("list_nodes", "($self)", None),
    ("count_nodes", "($self)", None),
    ("list_nodes_with_prefix", "($self, prefix)", None),
    ("count_nodes_with_prefix", "($self, prefix)", None),
    ("batch_create_nodes", "($self, input_nodes)", None),
    ("create_nodes_batch", "($self, keys)", "Create multiple nodes in a single WAL record (fast path)"),
    ("add_edges_batch", "($self, edges)", "Add multiple edges in a single WAL record (fast path)"),
    ("add_edges_with_props_batch", "($self, edges)", "Add multiple edges with props in a single WAL record (fast path)"),
    ("upsert_node", "($self, key, props)", None),
    ("upsert_node_by_id", "($self, node_id, props)", None),
    ("add_edge", "($self, src, etype, dst)", None),
    ("add_edge_by_name", "($self, src, etype_name, dst)", None),
    ("delete_edge", "($self, src, etype, dst)", None),
    ("upsert_edge", "($self, src, etype, dst, props)", None),
    ("edge_exists", "($self, src, etype, dst)", None),
    ("get_out_edges", "($self, node_id)", None),
    ("get_in_edges", "($self, node_id)", None),
    ("get_out_degree", "($self, node_id)", None),
    ("get_in_degree", "($self, node_id)", None),
    ("count_edges", "($self)", None),
    ("count_edges_by_type", "($self, etype)", None),
    ("list_edges", "($self, etype=None)", None),
    ("set_node_prop", "($self, node_id, key_id, value)", None),
    ("set_node_prop_by_name", "($self, node_id, key_name, value)", None),
    ("get_node_prop", "($self, node_id, key_id)", None),
    ("delete_node_prop", "($self, node_id, key_id)", None),
    ("get_node_props", "($self, node_id)", None),
    ("set_edge_prop", "($self, src, etype, dst, key_id, value)", None),
    ("set_edge_prop_by_name", "($self, src, etype, dst, key_name, value)", None),
    ("get_edge_prop", "($self, src, etype, dst, key_id)", None),
    ("delete_edge_prop", "($self, src, etype, dst, key_id)", None),
    ("get_edge_props", "($self, src, etype, dst)", None),
    ("get_node_prop_string", "($self, node_id, key_id)", None),
    ("get_node_prop_int", "($self, node_id, key_id)", None),
    ("get_node_prop_float", "($self, node_id, key_id)", None),
    ("get_node_prop_bool", "($self, node_id, key_id)", None),
    ("get_or_create_label", "($self, name)", None),
    ("get_label_id", "($self, name)", None),
    ("get_label_name", "($self, id)", None),
    ("get_or_create_etype", "($self, name)", None),
    ("get_etype_id", "($self, name)", None),
    ("get_etype_name", "($self, id)", None),
    ("get_or_create_propkey", "($self, name)", None),
    ("get_propkey_id", "($self, name)", None),
    ("get_propkey_name", "($self, id)", None),
    ("define_label", "($self, name)", None),
    ("add_node_label", "($self, node_id, label_id)", None),
    ("add_node_label_by_name", "($self, node_id, label_name)", None),
    ("remove_node_label", "($self, node_id, label_id)", None),
    ("node_has_label", "($self, node_id, label_id)", None),
    ("get_node_labels", "($self, node_id)", None),
    ("traverse_out", "($self, node_id, etype=None)", None),
    ("traverse_out_with_keys", "($self, node_id, etype=None)", None),
    ("traverse_out_count", "($self, node_id, etype=None)", None),
    ("traverse_in", "($self, node_id, etype=None)", None),
    ("traverse_in_with_keys", "($self, node_id, etype=None)", None),
    ("traverse_in_count", "($self, node_id, etype=None)", None),
    ("traverse_multi", "($self, start_ids, steps)", None),
    ("traverse_multi_count", "($self, start_ids, steps)", None),
    ("traverse", "($self, node_id, max_depth, etype=None, min_depth=None, direction=None, unique=None)", None),
    ("find_path_bfs", "($self, source, target, etype=None, max_depth=None, direction=None)", None),
    ("find_path_dijkstra", "($self, source, target, etype=None, max_depth=None, direction=None)", None),
    ("has_path", "($self, source, target, etype=None, max_depth=None, direction=None)", None),
    ("reachable_nodes", "($self, source, max_depth, etype=None)", None),
    ("cache_is_enabled", "($self)", None),
    ("cache_invalidate_node", "($self, node_id)", None),
    ("cache_invalidate_edge", "($self, src, etype, dst)", None),
    ("cache_invalidate_key", "($self, key)", None),
    ("cache_clear", "($self)", None),
    ("cache_clear_query", "($self)", None),
    ("cache_clear_key", "($self)", None),
    ("cache_clear_property", "($self)", None),
    ("cache_clear_traversal", "($self)", None),
    ("cache_stats", "($self)", None),
    ("cache_reset_stats", "($self)", None),
    ("stream_nodes", "($self, options=None)", None),
    ("stream_nodes_with_props", "($self, options=None)", None),
    ("stream_edges", "($self, options=None)", None),
    ("stream_edges_with_props", "($self, options=None)", None),
    ("get_nodes_page", "($self, options=None)", None),
    ("get_edges_page", "($self, options=None)", None),
]


def test_entries_in_order_with_signatures_and_docs():
    methods = [name for name, value in vars(m.Database).items() if callable(value) or isinstance(value, staticmethod)]
    registered = [name for name in methods if name in {entry[0] for entry in ENTRIES}]
    assert registered == [entry[0] for entry in ENTRIES]
    for name, signature, doc in ENTRIES:
        method = getattr(m.Database, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__ == doc, name


def test_class_and_properties():
    assert m.Database.__text_signature__ == "(path, options=None)"
    assert m.Database.__doc__.startswith("Single-file database handle.")
    assert m.Database.__module__ == "builtins"
    for name in ("is_open", "path", "read_only"):
        assert type(vars(m.Database)[name]).__name__ == "getset_descriptor"
        assert vars(m.Database)[name].__doc__ is None


def test_module_registers_the_database_entry_points():
    names = m.__all__
    assert names[0] == "Database"
    assert names.index("open_database") < names.index("recommended_safe_profile") < names.index(
        "recommended_balanced_profile") < names.index("recommended_reopen_heavy_profile") < names.index("version")
    assert m.open_database.__text_signature__ == "(path, options=None)"
