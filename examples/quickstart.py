"""A first look at Morvid: open a database, write a small graph in
transactions, read it back, checkpoint it, and reopen the file. The same
graph as the README's first program, taken further."""
import os
import tempfile

import _morvid

P = _morvid.PropValue

print("Morvid", _morvid.version(), "-", _morvid.__doc__)

with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "people")  # opened as people.morvid
    options = _morvid.OpenOptions(sync_mode=_morvid.SyncMode.normal())

    with _morvid.Database(path, options) as db:
        print("opened", db.path, "read-only:", db.read_only)

        # Writes happen inside a transaction of the calling thread.
        db.begin()
        ada = db.create_node("ada")
        alan = db.create_node("alan")
        knows = db.get_or_create_etype("knows")
        db.add_edge(ada, knows, alan)
        db.set_node_prop_by_name(ada, "born", P.int(1815))
        db.set_edge_prop_by_name(ada, knows, alan, "since", P.float(1936.5))
        db.add_node_label_by_name(ada, "person")
        db.add_node_label_by_name(alan, "person")
        db.commit()

        # A rolled-back transaction leaves nothing behind.
        db.begin()
        ghost = db.create_node("ghost")
        db.rollback()
        print("ghost exists after rollback:", db.node_exists(ghost))

        # Batches: many writes in one log record, or a bulk load of its own.
        db.begin()
        more = db.create_nodes_batch(["grace", None, "edsger"])
        db.add_edges_batch([(ada, knows, n) for n in more])
        db.commit()
        loaded = db.batch_create_nodes([("barbara", [(db.get_or_create_propkey("born"), P.int(1939))])])
        print("batch ids:", more, "bulk ids:", loaded)

        # Upserts: make sure an edge exists, then set its properties.
        db.begin()
        added = db.upsert_edge(alan, knows, ada, [(db.get_or_create_propkey("since"), P.float(1937.0))])
        db.commit()
        print("edge alan->ada added by upsert:", added)

        # Vectors: one per node and property key; the store keeps them
        # normalised (cosine) from the commit on.
        embedding = db.get_or_create_propkey("embedding")
        db.begin()
        db.set_node_vector(ada, embedding, [3.0, 4.0])
        db.set_node_vector(alan, embedding, [1.0, 0.0])
        print("ada's vector before commit:", db.get_node_vector(ada, embedding))
        db.commit()
        print("ada's vector after commit:", db.get_node_vector(ada, embedding))

        # A checkpoint folds the log into a new snapshot in the same file.
        print("before checkpoint:", db.stats())
        db.checkpoint()
        stats = db.stats()
        print("after checkpoint: snapshot generation", stats.snapshot_gen, "nodes", stats.snapshot_nodes,
              "edges", stats.snapshot_edges, "log bytes", stats.wal_bytes)
        print("integrity:", db.check())

    # Closing wrote the log; reopening reads the snapshot and replays the log.
    with _morvid.open_database(path, options) as db:
        # Name lookups give None for a name never made.
        born = db.get_propkey_id("born")
        since = db.get_propkey_id("since")
        person = db.get_label_id("person")
        assert born is not None and since is not None
        print("after reopen:")
        print("  ada born", db.get_node_prop_int(ada, born), "labels", db.get_node_labels(ada),
              "(person =", str(person) + ")")
        known_since = db.get_edge_prop(ada, knows, alan, since)  # None where the edge has no such property
        assert known_since is not None
        print("  ada knows alan:", db.edge_exists(ada, knows, alan), "since", known_since.value())
        print("  barbara born", db.get_node_prop_int(loaded[0], born))
        print("  embedding keeps its id:", db.get_propkey_id("embedding") == embedding)
        ids = [ada, alan]
        vectors = []
        for n in ids:
            vector = db.get_node_vector(n, embedding)  # None for a node without one
            assert vector is not None
            vectors.append(vector)
        print("  ada's vector", vectors[0])
        for hit in _morvid.brute_force_search(vectors, ids, [0.0, 1.0], 2):
            print("  nearest to [0, 1]:", hit)

        # Graph queries: lookups, neighbours, walks, shortest paths, pages.
        print("  ada is node", db.get_node_by_key("ada"), "of", db.count_nodes(), "with", db.count_edges(), "edges")
        print("  ada knows:", db.traverse_out_with_keys(ada, knows))
        print("  traversal from ada, up to two hops:", db.traverse(ada, max_depth=2))
        print("  within two hops of alan:", db.reachable_nodes(alan, 2))
        route = db.find_path_bfs(alan, more[2])
        print("  alan to edsger:", route.path, "in", int(route.total_weight), "hops")
        page = db.get_nodes_page(_morvid.PaginationOptions(limit=3))
        rest = db.get_nodes_page(_morvid.PaginationOptions(limit=3, cursor=page.next_cursor))
        print("  pages of 3 nodes:", list(page), list(rest), "of", page.total)
        print("  edges streamed in batches of 2:",
              [[(e.src, e.dst) for e in batch] for batch in db.stream_edges(_morvid.StreamOptions(batch_size=2))])
