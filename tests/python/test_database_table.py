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
    ("create_node", "($self, key=None)", None),
    ("delete_node", "($self, node_id)", None),
    ("node_exists", "($self, node_id)", None),
    ("batch_create_nodes", "($self, input_nodes)", None),
    ("create_nodes_batch", "($self, keys)", "Create multiple nodes in a single WAL record (fast path)"),
    ("add_edges_batch", "($self, edges)", "Add multiple edges in a single WAL record (fast path)"),
    ("add_edges_with_props_batch", "($self, edges)", "Add multiple edges with props in a single WAL record (fast path)"),
    ("upsert_node_by_id", "($self, node_id, props)", None),
    ("add_edge", "($self, src, etype, dst)", None),
    ("add_edge_by_name", "($self, src, etype_name, dst)", None),
    ("delete_edge", "($self, src, etype, dst)", None),
    ("upsert_edge", "($self, src, etype, dst, props)", None),
    ("edge_exists", "($self, src, etype, dst)", None),
    ("set_node_prop", "($self, node_id, key_id, value)", None),
    ("set_node_prop_by_name", "($self, node_id, key_name, value)", None),
    ("get_node_prop", "($self, node_id, key_id)", None),
    ("delete_node_prop", "($self, node_id, key_id)", None),
    ("set_edge_prop", "($self, src, etype, dst, key_id, value)", None),
    ("set_edge_prop_by_name", "($self, src, etype, dst, key_name, value)", None),
    ("get_edge_prop", "($self, src, etype, dst, key_id)", None),
    ("delete_edge_prop", "($self, src, etype, dst, key_id)", None),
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
