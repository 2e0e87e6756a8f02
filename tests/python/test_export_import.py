"""JSON and JSON Lines export, and JSON import."""
import json
import math
import os
import random
import re
import signal
import struct
import subprocess
import sys
import threading
import time

import pytest

import _morvid as m
from actors import from_each_thread_into_the_others_folder

P = m.PropValue


def build(db, rng=None):
    """A small graph with every value kind, keys, labels, names without use."""
    db.begin()
    a = db.create_node("alice")
    b = db.create_node(None)
    c = db.create_node("line\n\"quote\"\\ é")
    name, age, score, vec, flag, nothing = (db.get_or_create_propkey(n) for n in
                                            ("name", "age", "score", "vec", "flag", "nothing"))
    db.set_node_prop(a, name, P.string("Alice"))
    db.set_node_prop(a, age, P.int(-9223372036854775808))
    db.set_node_prop(a, score, P.float(2.0))
    db.set_node_prop(b, vec, P.vector([0.5, -1.25, 3.0]))
    db.set_node_prop(b, flag, P.bool(True))
    db.set_node_prop(c, nothing, P.null())
    db.set_node_prop(c, score, P.float(1e16))
    knows = db.get_or_create_etype("knows")
    likes = db.get_or_create_etype("likes")
    db.add_edge(a, knows, b)
    db.add_edge(b, likes, c)
    db.add_edge(c, knows, a)
    db.set_edge_prop(a, knows, b, score, P.float(0.25))
    db.set_edge_prop(b, likes, c, name, P.string("edge"))
    db.get_or_create_label("Person")
    db.add_node_label(a, db.get_or_create_label("Person"))
    db.commit()
    db.get_or_create_etype("unused_type")


def prop_py(v):
    t = v.prop_type
    return t, {"null": None, "bool": v.bool_value, "int": v.int_value, "float": v.float_value,
               "string": v.string_value, "vector": v.vector_value}[t]


def graph(db):
    """The graph by names: keys, properties by name, edges by type name."""
    pname = lambda k: db.get_propkey_name(k)
    ids = db.list_nodes()
    by_id = {n: (db.get_node_key(n), tuple(sorted((pname(p.key_id), prop_py(p.value))
                                                  for p in db.get_node_props(n) or []))) for n in ids}
    nodes = sorted(by_id.values(), key=repr)
    edges = sorted(((by_id[e.src], db.get_etype_name(e.etype), by_id[e.dst],
                     tuple(sorted((pname(p.key_id), prop_py(p.value))
                                  for p in db.get_edge_props(e.src, e.etype, e.dst) or [])))
                    for e in db.list_edges()), key=repr)
    return nodes, edges


def names(db):
    out = {}
    for kind in ("label", "etype", "propkey"):
        get = getattr(db, f"get_{kind}_name")
        out[kind] = {get(i) for i in range(1, 64) if get(i) is not None}
    return out


@pytest.mark.parametrize("pretty", [False, True])
def test_export_then_import_gives_the_same_graph(tmp_path, pretty):
    src = m.open_database(str(tmp_path / "src.morvid"))
    build(src)
    path = str(tmp_path / "out.json")
    result = src.export_to_json(path, m.ExportOptions(pretty=pretty))
    assert (result.node_count, result.edge_count) == (3, 3)
    dst = m.open_database(str(tmp_path / "dst.morvid"))
    imported = dst.import_from_json(path)
    assert (imported.node_count, imported.edge_count, imported.skipped) == (3, 3, 0)
    assert graph(dst) == graph(src)
    assert names(dst) == names(src)
    # What was imported is committed: it survives a reopen.
    dst.close()
    dst = m.open_database(str(tmp_path / "dst.morvid"))
    assert graph(dst) == graph(src)
    dst.close()
    src.close()


def test_document_form(tmp_path, db):
    build(db)
    db.export_to_json(str(tmp_path / "c.json"))
    text = (tmp_path / "c.json").read_text(encoding="utf-8")
    doc = json.loads(text)
    assert list(doc) == ["version", "exported_at", "schema", "nodes", "edges", "stats"]
    assert doc["version"] == 1 and doc["exported_at"].isdigit()
    assert doc["stats"] == {"node_count": 3, "edge_count": 3}
    assert [n["id"] for n in doc["nodes"]] == [1, 2, 3]
    assert list(doc["nodes"][0]) == ["id", "key", "props"]
    assert list(doc["edges"][0]) == ["src", "dst", "etype", "etype_name", "props"]
    # Every name of the dictionaries, also those no data uses.
    assert set(doc["schema"]["etypes"].values()) == {"knows", "likes", "unused_type"}
    assert set(doc["schema"]["labels"].values()) == {"Person"}
    assert "\n" not in text and ": " not in text and ", " not in text
    assert '"value":-9223372036854775808' in text
    assert '"value":2.0' in text and '"value":1e+16' in text
    assert '"key":"line\\n\\"quote\\"\\\\ é"' in text
    assert '"key":null' in text
    assert text.endswith("}}") and not text.endswith("\n")
    # The pretty layout: two spaces per level, empty containers inline.
    db.export_to_json(str(tmp_path / "p.json"), m.ExportOptions(pretty=True, include_edges=False))
    pretty = (tmp_path / "p.json").read_text(encoding="utf-8")
    assert pretty.startswith('{\n  "version": 1,\n  "exported_at": "')
    assert '\n  "edges": [],\n' in pretty
    assert pretty.endswith("\n  }\n}")
    assert json.loads(pretty)["nodes"] == doc["nodes"]


def test_non_finite_numbers_become_zero(tmp_path, db):
    db.begin()
    n = db.create_node(None)
    for i, v in enumerate([float("nan"), float("inf"), -float("inf")]):
        db.set_node_prop(n, db.get_or_create_propkey(f"f{i}"), P.float(v))
    db.set_node_prop(n, db.get_or_create_propkey("v"), P.vector([1.0, float("inf"), 0.1]))
    db.commit()
    db.export_to_json(str(tmp_path / "x.json"))
    props = json.loads((tmp_path / "x.json").read_text())["nodes"][0]["props"]
    assert [props[f"f{i}"] for i in range(3)] == [{"type": "float", "value": 0}] * 3
    assert props["v"]["value"] == [1.0, 0, 0.10000000149011612]


def test_include_switches_and_empty_database(tmp_path, db):
    db.export_to_json(str(tmp_path / "e.json"))
    empty = json.loads((tmp_path / "e.json").read_text())
    assert empty["schema"] == {"labels": {}, "etypes": {}, "prop_keys": {}}
    assert (empty["nodes"], empty["edges"], empty["stats"]) == ([], [], {"node_count": 0, "edge_count": 0})
    build(db)
    r = db.export_to_json(str(tmp_path / "x.json"), m.ExportOptions(include_nodes=False, include_schema=False))
    doc = json.loads((tmp_path / "x.json").read_text())
    assert (r.node_count, r.edge_count) == (0, 3)
    assert doc["nodes"] == [] and len(doc["edges"]) == 3
    assert doc["schema"] == {"labels": {}, "etypes": {}, "prop_keys": {}}


def test_json_lines(tmp_path, db):
    build(db)
    db.export_to_json(str(tmp_path / "doc.json"))
    doc = json.loads((tmp_path / "doc.json").read_text())
    r = db.export_to_jsonl(str(tmp_path / "a.jsonl"))
    assert (r.node_count, r.edge_count) == (3, 3)
    db.export_to_jsonl(str(tmp_path / "b.jsonl"), m.ExportOptions(pretty=True))
    raw = (tmp_path / "a.jsonl").read_bytes()
    text = raw.decode()
    assert text.endswith("\n")
    lines = [json.loads(line) for line in text.splitlines()]
    assert [line["type"] for line in lines] == ["header", "schema"] + ["node"] * 3 + ["edge"] * 3
    assert all(list(line) == ["type", "data"] for line in lines)
    assert lines[0]["data"]["version"] == 1
    # Members sorted by name at every level, the lines compact.
    for line in text.splitlines():
        data = json.loads(line)["data"]
        assert json.dumps(data, sort_keys=True, separators=(",", ":"), ensure_ascii=False) in line
    assert lines[1]["data"] == doc["schema"]
    assert [l["data"] for l in lines[2:5]] == doc["nodes"]
    assert [l["data"] for l in lines[5:]] == doc["edges"]
    # pretty has no effect on lines (the time of export aside).
    strip = lambda b: b.split(b"\n", 1)[1]
    assert strip(raw) == strip((tmp_path / "b.jsonl").read_bytes())
    db.export_to_jsonl(str(tmp_path / "c.jsonl"), m.ExportOptions(include_nodes=False, include_edges=False,
                                                                  include_schema=False))
    only = (tmp_path / "c.jsonl").read_text().splitlines()
    assert len(only) == 2 and json.loads(only[1])["data"] == {"etypes": {}, "labels": {}, "prop_keys": {}}


def test_schema_ids_sorted_as_text_in_lines(tmp_path, db):
    for i in range(11):
        db.get_or_create_label(f"l{i}")
    db.export_to_jsonl(str(tmp_path / "x.jsonl"))
    schema_line = (tmp_path / "x.jsonl").read_text().splitlines()[1]
    assert schema_line.index('"10":') < schema_line.index('"2":')


def test_export_sees_the_open_transaction(tmp_path, db):
    db.begin()
    db.create_node("pending")
    assert db.export_to_json(str(tmp_path / "x.json")).node_count == 1
    db.rollback()
    assert db.export_to_json(str(tmp_path / "x.json")).node_count == 0


def test_failed_export_leaves_the_previous_file(tmp_path, db):
    db.export_to_json(str(tmp_path / "x.json"))
    before = (tmp_path / "x.json").read_bytes()
    # A directory that does not exist, and a directory standing at the path.
    for method in (db.export_to_json, db.export_to_jsonl):
        with pytest.raises(RuntimeError) as e:
            method(str(tmp_path / "missing" / "x.json"))
        assert str(e.value) == (f"IO error: cannot create {tmp_path / 'missing' / 'x.json'}: "
                                f"folder {tmp_path / 'missing'} does not exist")
    (tmp_path / "adir").mkdir()
    (tmp_path / "adir" / "f").write_text("x")
    with pytest.raises(RuntimeError, match="^IO error: "):
        db.export_to_jsonl(str(tmp_path / "adir"))
    assert (tmp_path / "adir" / "f").read_text() == "x"
    assert sorted(os.listdir(tmp_path)) == ["adir", "test.morvid", "x.json"]
    assert (tmp_path / "x.json").read_bytes() == before
    # The database's own file is never replaced by a document.
    for method in (db.export_to_json, db.export_to_jsonl):
        with pytest.raises(RuntimeError) as e:
            method(str(tmp_path / "test.morvid"))
        assert str(e.value) == "Invalid database path: Export path must differ from the database path"
    db.begin()
    db.create_node("still here")
    db.commit()


FILE_SIZE_LIMIT = r"""
import resource, signal, sys
import _morvid as m
db = m.open_database(sys.argv[1])
db.begin()
key = db.get_or_create_propkey("p")
for i in range(3000):
    db.set_node_prop(db.create_node(None), key, m.PropValue.string("x" * 40))
db.commit()
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (20000, resource.RLIM_INFINITY))
for method in ("export_to_json", "export_to_jsonl"):
    try:
        getattr(db, method)(sys.argv[2])
        print("no error")
    except RuntimeError as e:
        print(e)
"""


def test_failed_write_reports_and_keeps_the_previous_file(tmp_path):
    out = tmp_path / "x.json"
    out.write_text("previous")
    proc = subprocess.run([sys.executable, "-c", FILE_SIZE_LIMIT, str(tmp_path / "db.morvid"), str(out)],
                          capture_output=True, text=True, env=os.environ, timeout=120)
    assert proc.stdout.splitlines() == [f"IO error: cannot write {out}: File too large (os error 27)",
                                        f"IO error: cannot write {out}: File too large (os error 27)"], proc.stderr
    assert out.read_text() == "previous"
    assert sorted(os.listdir(tmp_path)) == ["db.morvid", "x.json"]


def write_doc(path, nodes=(), edges=(), prop_keys=None, etypes=None, labels=None):
    doc = {"version": 1, "exported_at": "0",
           "schema": {"labels": labels or {}, "etypes": etypes or {}, "prop_keys": prop_keys or {}},
           "nodes": list(nodes), "edges": list(edges), "stats": {"node_count": 0, "edge_count": 0}}
    path.write_text(json.dumps(doc))
    return str(path)


def node(id, key=None, **props):
    return {"id": id, "key": key, "props": {k: {"type": t, "value": v} for k, (t, v) in props.items()}}


def test_value_conversions(tmp_path, db):
    cases = {
        "a": (("int", 3.0), ("int", 0)),
        "b": (("int", 18446744073709551615), ("int", 0)),
        "c": (("int", -5), ("int", -5)),
        "d": (("float", 5), ("float", 5.0)),
        "e": (("bool", "true"), ("bool", False)),
        "f": (("bool", True), ("bool", True)),
        "g": (("string", 5), ("string", "")),
        "h": (("vector", [1, "x", 2.5]), ("vector", [1.0, 0.0, 2.5])),
        "i": (("Int", 1), ("null", None)),
        "j": (("vector", "no"), ("vector", [])),
        "k": (("null", 7), ("null", None)),
    }
    path = write_doc(tmp_path / "d.json", [node(1, **{k: v[0] for k, v in cases.items()})],
                     prop_keys={str(i): k for i, k in enumerate(cases, 1)})
    db.import_from_json(path)
    got = {db.get_propkey_name(p.key_id): prop_py(p.value) for p in db.get_node_props(db.list_nodes()[0])}
    assert got == {k: v[1] for k, v in cases.items()}


def test_skip_existing_and_edge_mapping(tmp_path, db):
    db.begin()
    existing = db.create_node("dup")
    db.commit()
    docs = [node(1, "dup", p=("int", 1)), node(2, "new"), node(2, "twice"), node(3), node(4, "new")]
    edges = [{"src": 1, "dst": 2, "etype": 99, "etype_name": "rel", "props": {"w": {"type": "int", "value": 7}}},
             {"src": 3, "dst": 1, "etype": 42, "etype_name": None, "props": {}},
             {"src": 3, "dst": 77, "etype": 1, "etype_name": "rel", "props": {}}]
    path = write_doc(tmp_path / "d.json", docs, edges, prop_keys={"1": "p"})
    r = db.import_from_json(path)
    assert (r.node_count, r.edge_count, r.skipped) == (3, 2, 2)
    by_key = {db.get_node_key(n): n for n in db.list_nodes()}
    assert by_key["dup"] == existing and db.get_node_props(existing) in (None, [])
    rel = db.get_etype_id("rel")
    twice = by_key["twice"]
    # The later node with id 2 is the one edges connect to; the type comes by
    # name, the number only when the name is null; edge properties come along.
    assert db.edge_exists(existing, rel, twice)
    assert [prop_py(p.value) for p in db.get_edge_props(existing, rel, twice)] == [("int", 7)]
    assert db.get_propkey_name(db.get_edge_props(existing, rel, twice)[0].key_id) == "w"
    keyless = [n for n in db.list_nodes() if db.get_node_key(n) is None][0]
    assert db.edge_exists(keyless, 42, existing)
    # skip_existing False creates every node.
    r = db.import_from_json(path, m.ImportOptions(skip_existing=False))
    assert (r.node_count, r.skipped) == (5, 0)


def test_names_missing_from_the_schema_are_defined(tmp_path, db):
    db.get_or_create_propkey("known")
    path = write_doc(tmp_path / "d.json", [node(1, known=("int", 1), fresh=("string", "s"))])
    db.import_from_json(path)
    props = {db.get_propkey_name(p.key_id): prop_py(p.value) for p in db.get_node_props(db.list_nodes()[0])}
    assert props == {"known": ("int", 1), "fresh": ("string", "s")}


def test_import_refusals_write_nothing(tmp_path, db):
    path = write_doc(tmp_path / "d.json", [node(1, "a")], prop_keys={"1": "p"})
    (tmp_path / "bad.json").write_text(open(path).read() + " x")
    with pytest.raises(RuntimeError) as e:
        db.import_from_json(str(tmp_path / "bad.json"))
    assert str(e.value).startswith("Serialization error: trailing characters at line 1 column ")
    # The file is named, and a missing folder is told from a missing file.
    missing = {tmp_path / "none.json": "No such file or directory (os error 2)",
               tmp_path / "nodir" / "d.json": f"folder {tmp_path / 'nodir'} does not exist"}
    for where, reason in missing.items():
        with pytest.raises(RuntimeError) as e:
            db.import_from_json(str(where))
        assert str(e.value) == f"IO error: cannot read {where}: {reason}"
    db.begin()
    with pytest.raises(RuntimeError) as e:
        db.import_from_json(path)
    assert str(e.value) == "Transaction already in progress"
    db.rollback()
    assert db.list_nodes() == [] and db.get_propkey_id("p") is None
    with pytest.raises(TypeError, match="^argument 'options'"):
        db.import_from_json(path, m.ExportOptions())
    with pytest.raises(TypeError, match="^argument 'path'"):
        db.export_to_json(tmp_path / "x.json")
    db.close()
    ro = m.open_database(str(tmp_path / "test.morvid"), m.OpenOptions(read_only=True))
    with pytest.raises(RuntimeError) as e:
        ro.import_from_json(path)
    assert str(e.value) == "Database is read-only"
    ro.close()
    with pytest.raises(RuntimeError, match="^Database is closed$"):
        ro.import_from_json(path)


def test_batches(tmp_path, db):
    path = write_doc(tmp_path / "d.json", [node(i) for i in range(1, 8)],
                     [{"src": i, "dst": i + 1, "etype": 1, "props": {}} for i in range(1, 7)])
    for size in (1, 3, 7, 0, -5, None):
        r = db.import_from_json(path, m.ImportOptions(batch_size=size))
        assert (r.node_count, r.edge_count) == (7, 6)
    assert not db.has_transaction()


def test_failed_batch_keeps_earlier_batches(tmp_path):
    path = tmp_path / "db.morvid"
    opts = m.OpenOptions(wal_size=1 << 20, auto_checkpoint=False)
    db = m.open_database(str(path), opts)
    nodes = [node(i, f"k{i}") for i in range(1, 26)]
    nodes[22]["props"] = {"big": {"type": "string", "value": "x" * (2 << 20)}}
    doc = write_doc(tmp_path / "d.json", nodes, prop_keys={"1": "big"})
    with pytest.raises(RuntimeError) as e:
        db.import_from_json(doc, m.ImportOptions(batch_size=10))
    # The import's batches are no transaction of the caller's to roll back.
    assert str(e.value) == ("WAL buffer full: checkpoint required before continuing writes (the batches before the "
                            "one that did not fit are committed, and that one is rolled back; import with a smaller "
                            "batch_size, or grow the log with checkpoint() and vacuum(min_wal_size=...))")
    assert not db.has_transaction()
    assert sorted(db.get_node_key(n) for n in db.list_nodes()) == sorted(f"k{i}" for i in range(1, 21))
    db.close()
    db = m.open_database(str(path), opts)
    assert len(db.list_nodes()) == 20
    assert db.check().valid
    # The names were defined for good before the first batch.
    assert db.get_propkey_id("big") is not None
    db.checkpoint()
    # Importing again maps the committed keyed nodes instead of duplicating them.
    nodes[22]["props"] = {}
    write_doc(tmp_path / "d.json", nodes, prop_keys={"1": "big"})
    r = db.import_from_json(doc, m.ImportOptions(batch_size=10))
    assert (r.node_count, r.skipped) == (5, 20)
    db.close()


def test_random_graphs_survive_export_and_import(tmp_path):
    """Random writes, deletes and re-creations against a plain model; the
    export of the database, imported into an empty one, gives the model."""
    rng = random.Random(25)
    for round_ in range(4):
        db = m.open_database(str(tmp_path / f"src{round_}.morvid"))
        model_nodes, model_edges = {}, {}
        keys = [db.get_or_create_propkey(f"p{i}") for i in range(4)]
        # Besides named types, one no name was ever given, and a named type
        # whose name is what an unnamed type once was exported as.
        types = [db.get_or_create_etype(f"t{i}") for i in range(3)] + [db.get_or_create_etype("etype_50"), 50]
        type_name = {t: db.get_etype_name(t) for t in types}
        db.begin()
        for step in range(300):
            op = rng.random()
            if op < 0.35 or not model_nodes:
                key = rng.choice([None, f"k{rng.randrange(40)}"])
                n = db.create_node(key)
                model_nodes[n] = [key, {}]
            elif op < 0.55:
                n = rng.choice(list(model_nodes))
                k = rng.choice(keys)
                v = rng.choice([P.int(rng.randrange(-10**12, 10**12)), P.float(rng.uniform(-1e9, 1e9)),
                                P.string("s" * rng.randrange(5)), P.bool(rng.random() < 0.5), P.null(),
                                P.vector([rng.randrange(-100, 100) / 8 for _ in range(3)])])
                db.set_node_prop(n, k, v)
                model_nodes[n][1][db.get_propkey_name(k)] = prop_py(v)
            elif op < 0.8:
                s, d = rng.choice(list(model_nodes)), rng.choice(list(model_nodes))
                t = rng.choice(types)
                db.add_edge(s, t, d)
                model_edges.setdefault((s, t, d), {})
                if rng.random() < 0.5:
                    v = P.int(rng.randrange(100))
                    db.set_edge_prop(s, t, d, keys[0], v)
                    model_edges[(s, t, d)]["p0"] = prop_py(v)
            elif op < 0.9:
                n = rng.choice(list(model_nodes))
                db.delete_node(n)
                del model_nodes[n]
                model_edges = {e: p for e, p in model_edges.items() if n not in (e[0], e[2])}
            else:
                db.commit()
                if rng.random() < 0.3:
                    db.checkpoint()
                db.begin()
        db.commit()
        out = str(tmp_path / f"x{round_}.json")
        db.export_to_json(out, m.ExportOptions(pretty=round_ % 2 == 1))
        db.close()

        dst = m.open_database(str(tmp_path / f"dst{round_}.morvid"))
        r = dst.import_from_json(out, m.ImportOptions(skip_existing=False, batch_size=rng.randrange(1, 50)))
        assert (r.node_count, r.edge_count) == (len(model_nodes), len(model_edges))
        expect_nodes = sorted(((k, tuple(sorted(p.items()))) for k, p in model_nodes.values()), key=repr)
        key_of = {n: (k, tuple(sorted(p.items()))) for n, (k, p) in model_nodes.items()}
        expect_edges = sorted(((key_of[s], type_name[t], key_of[d], tuple(sorted(p.items())))
                               for (s, t, d), p in model_edges.items()), key=repr)
        got_nodes, got_edges = graph(dst)
        approx = lambda x: json.loads(json.dumps(x, default=str))
        assert approx(got_nodes) == approx(expect_nodes)
        assert approx(got_edges) == approx(expect_edges)
        dst.close()


def export_by(db, fmt, path):
    return (db.export_to_json if fmt == "json" else db.export_to_jsonl)(str(path))


def exported_nodes(text, fmt):
    """The node ids a document or its lines list."""
    if fmt == "json":
        return [n["id"] for n in json.loads(text)["nodes"]]
    return [r["data"]["id"] for r in map(json.loads, text.splitlines()) if r["type"] == "node"]


@pytest.mark.parametrize("fmt", ["json", "jsonl"])
def test_export_through_a_link_writes_the_file_it_leads_to(tmp_path, db, fmt):
    build(db)
    real = tmp_path / "real.json"
    real.write_text("old")
    link = tmp_path / "link.json"
    link.symlink_to("real.json")
    chained = tmp_path / "chained.json"
    chained.symlink_to(link)
    dangling = tmp_path / "dangling.json"
    dangling.symlink_to(tmp_path / "fresh.json")
    for path, written in ((link, real), (chained, real), (dangling, tmp_path / "fresh.json")):
        export_by(db, fmt, path)
        assert path.is_symlink()
        assert exported_nodes(written.read_text(), fmt) == db.list_nodes()
    assert sorted(os.listdir(tmp_path)) == ["chained.json", "dangling.json", "fresh.json", "link.json", "real.json",
                                            "test.morvid"]


READ_FIFO = "import sys; sys.stdout.write(open(sys.argv[1]).read())"

EXPORT_TO = """
import sys
import _morvid as m
db = m.open_database(sys.argv[1])
getattr(db, sys.argv[3])(sys.argv[2])
db.close()
"""


@pytest.mark.parametrize("fmt", ["json", "jsonl"])
def test_export_into_a_fifo_reaches_its_reader(tmp_path, db, fmt):
    build(db)
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    reader = subprocess.Popen([sys.executable, "-c", READ_FIFO, str(fifo)], stdout=subprocess.PIPE, text=True)
    export_by(db, fmt, fifo)
    out, _ = reader.communicate(timeout=60)
    assert exported_nodes(out, fmt) == db.list_nodes()
    assert fifo.is_fifo()


# Sends a file into a FIFO in pieces, pausing between them.
WRITE_FIFO_SLOWLY = """
import sys, time
data = open(sys.argv[1], "rb").read()
with open(sys.argv[2], "wb", buffering=0) as f:
    for i in range(0, len(data), 4096):
        f.write(data[i:i + 4096])
        time.sleep(0.02)
"""

IMPORT_FROM = """
import sys
import _morvid as m
db = m.open_database(sys.argv[1])
r = db.import_from_json(sys.argv[2])
print(r.node_count, r.edge_count, sorted(db.get_node_key(n) for n in db.list_nodes()) == sorted(sys.argv[3:]))
db.close()
"""


def test_import_from_a_fifo_reads_what_its_writer_sends(tmp_path, db):
    """A FIFO has no offsets: the document is read as it comes, however the
    writer splits it. In processes of their own, so that a fault cannot hang
    the tests."""
    db.begin()
    keys = [f"node {i} " + "x" * 60 for i in range(300)]
    ids = [db.create_node(k) for k in keys]
    for a, b in zip(ids, ids[1:]):
        db.add_edge(a, 1, b)
    db.commit()
    doc = tmp_path / "doc.json"
    db.export_to_json(str(doc))
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    importer = subprocess.Popen([sys.executable, "-c", IMPORT_FROM, str(tmp_path / "into.morvid"), str(fifo), *keys],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    writer = subprocess.run([sys.executable, "-c", WRITE_FIFO_SLOWLY, str(doc), str(fifo)], timeout=60)
    out, err = importer.communicate(timeout=60)
    assert out.split() == ["300", "299", "True"], err[-2000:]
    assert writer.returncode == 0


# Calls a FIFO method while another thread counts, until SIGINT ends it; then
# reports what the counter did meanwhile and what the database holds, before
# and after a reopen.
WAIT_THEN_INTERRUPT = """
import json, sys, threading, time
import _morvid as m
db_path, fifo, method = sys.argv[1:4]
db = m.open_database(db_path)
before = sorted(db.get_node_key(n) for n in db.list_nodes())
inside = False
ticks = 0
def count():
    global ticks
    while True:
        time.sleep(0.01)
        if inside:
            ticks += 1
threading.Thread(target=count, daemon=True).start()
print("calling", flush=True)
inside = True
try:
    getattr(db, method)(fifo)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
inside = False
after = sorted(db.get_node_key(n) for n in db.list_nodes())
db.close()
db = m.open_database(db_path)
reopened = sorted(db.get_node_key(n) for n in db.list_nodes())
db.close()
print(json.dumps({"outcome": outcome, "ticks": ticks, "same": before == after == reopened}))
"""

# The other end of the FIFO, connected but silent: a writer that sent the
# first part of a document, or a reader that takes nothing.
STALLED_WRITER = """
import sys, time
f = open(sys.argv[1], "wb", buffering=0)
f.write(open(sys.argv[2], "rb").read()[:5000])
time.sleep(120)
"""
STALLED_READER = "import sys, time; f = open(sys.argv[1], 'rb'); time.sleep(120)"


def document_and_fifo(tmp_path, db):
    """Fills `db` with a document well past what a pipe buffers, exports it
    to doc.json, closes the database and makes a FIFO: (document, FIFO)."""
    db.begin()
    for i in range(2000):
        db.create_node(f"node {i} " + "x" * 60)
    db.commit()
    doc = tmp_path / "doc.json"
    db.export_to_json(str(doc))
    db.close()
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    return doc, fifo


@pytest.mark.parametrize("peer", ["none", "stalled"])
@pytest.mark.parametrize("method", ["import_from_json", "export_to_json", "export_to_jsonl"])
def test_a_fifo_wait_lets_threads_run_and_ends_on_ctrl_c(tmp_path, db, method, peer):
    """Whether the other end never comes or comes and goes silent, other
    threads run during the wait and SIGINT ends it with KeyboardInterrupt,
    leaving the database as it was. Each process has a hang limit."""
    doc, fifo = document_and_fifo(tmp_path, db)
    caller = subprocess.Popen([sys.executable, "-c", WAIT_THEN_INTERRUPT, str(tmp_path / "test.morvid"), str(fifo),
                               method], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    other_end = None
    try:
        assert caller.stdout.readline() == "calling\n"
        if peer == "stalled":
            script = STALLED_WRITER if method == "import_from_json" else STALLED_READER
            other_end = subprocess.Popen([sys.executable, "-c", script, str(fifo), str(doc)])
        time.sleep(1)
        caller.send_signal(signal.SIGINT)
        out, err = caller.communicate(timeout=60)
    finally:
        caller.kill()
        if other_end:
            other_end.kill()
            other_end.wait()
    report = json.loads(out.strip().splitlines()[-1])
    assert report["outcome"] == "KeyboardInterrupt", err[-2000:]
    assert report["ticks"] > 1
    assert report["same"]
    assert fifo.is_fifo()


# Exports into a FIFO while another thread commits and checkpoints the same
# database, and says how many nodes the export counted.
EXPORT_WHILE_COMMITTING = """
import sys, threading
import _morvid as m
db = m.open_database(sys.argv[1])
done = False
def commit_and_checkpoint():
    while not done:
        db.begin()
        db.create_node(None)
        db.commit()
        db.checkpoint()
t = threading.Thread(target=commit_and_checkpoint)
t.start()
try:
    print(db.export_to_json(sys.argv[2]).node_count)
finally:
    done = True
    t.join()
    db.close()
"""

# Reads a FIFO only after a while, then reports the document's node count.
READ_FIFO_LATE = """
import json, sys, time
f = open(sys.argv[1])
time.sleep(1)
doc = json.load(f)
print(len(doc["nodes"]), doc["stats"]["node_count"])
"""


def test_export_into_a_lagging_fifo_lets_other_threads_use_the_database(tmp_path, db):
    """The export waits for its reader without holding what a commit or a
    checkpoint of another thread needs, so that both go on."""
    db.begin()
    for i in range(2000):  # a document well past what a pipe buffers
        db.create_node(f"node {i} " + "x" * 60)
    db.commit()
    db.close()
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    reader = subprocess.Popen([sys.executable, "-c", READ_FIFO_LATE, str(fifo)], stdout=subprocess.PIPE, text=True)
    try:
        exporter = subprocess.run([sys.executable, "-c", EXPORT_WHILE_COMMITTING, str(tmp_path / "test.morvid"),
                                   str(fifo)], capture_output=True, text=True, timeout=60)
        got, _ = reader.communicate(timeout=60)
    finally:
        reader.kill()
    assert exporter.returncode == 0, exporter.stderr[-2000:]
    counted = int(exporter.stdout)
    assert counted >= 2000
    assert got.split() == [str(counted)] * 2


# The issue's own line: a program exporting to standard output among other
# output, into a log the shell appends to, truncates, or a pipe feeds.
EXPORT_AMONG_OUTPUT = """
import sys
import _morvid as m
db = m.open_database(sys.argv[1])
getattr(db, sys.argv[2])(sys.argv[3])
print("after")
"""


# Every spelling of a name of descriptor 1; "link" and "dotlink" are links in
# the program's own folder.
STDOUT_NAMES = ["/dev/stdout", "/proc/self/fd/1", "/dev/fd/1", "link", "/dev/./stdout", "/dev/fd/./1", "/dev//fd/1",
                "/proc/self/fd//1", "/proc/self/./fd/1", "dotlink"]


@pytest.mark.parametrize("fmt", ["json", "jsonl"])
@pytest.mark.parametrize("redirect, name", [(">", "/dev/stdout"), ("| cat >>", "/dev/stdout"), ("| cat >>", "/dev/fd/./1"),
                                            ("| cat >>", "dotlink")] + [(">>", n) for n in STDOUT_NAMES])
def test_export_to_standard_output_goes_through_its_descriptor(tmp_path, db, fmt, redirect, name):
    """A name of a descriptor is written through it, wherever it leads and
    however it is spelled: the log keeps what it held and what the program
    wrote around the document, in order, and stays the file the shell
    opened; a pipe gets the document in its place among the lines."""
    build(db)
    expected = db.list_nodes()
    db.close()
    (tmp_path / "link").symlink_to("/dev/stdout")
    (tmp_path / "dotlink").symlink_to("/dev/fd/./1")
    log = tmp_path / "log.txt"
    log.write_text("old\n")
    inode = log.stat().st_ino
    method = "export_to_json" if fmt == "json" else "export_to_jsonl"
    line = f'( echo before; "$PY" -c "$SCRIPT" "$DB" {method} "$NAME"; echo after ) {redirect} "$LOG"'
    env = dict(os.environ, PY=sys.executable, SCRIPT=EXPORT_AMONG_OUTPUT, DB=str(tmp_path / "test.morvid"),
               NAME=name if name.startswith("/") else str(tmp_path / name), LOG=str(log))
    proc = subprocess.run(["sh", "-c", line], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    text = log.read_text()
    head = "before\n" if redirect == ">" else "old\nbefore\n"
    assert text.startswith(head) and text.endswith("after\nafter\n"), text[:200]
    assert exported_nodes(text[len(head):-len("after\nafter\n")], fmt) == expected
    assert log.stat().st_ino == inode
    assert sorted(os.listdir(tmp_path)) == ["dotlink", "link", "log.txt", "test.morvid"]


@pytest.mark.parametrize("fmt", ["json", "jsonl"])
def test_a_descriptor_not_open_for_writing_is_refused_by_every_name(tmp_path, db, fmt):
    """A descriptor the program opened for reading is no place for the
    document, by any of its names: the export fails naming it, and the file
    behind it keeps what it held."""
    build(db)
    held = tmp_path / "ro.txt"
    held.write_text("mine")
    method = db.export_to_json if fmt == "json" else db.export_to_jsonl
    with open(held, "rb") as f:
        fd = f.fileno()
        (tmp_path / "link").symlink_to(f"/dev/fd/./{fd}")
        for name in [f"/dev/fd/{fd}", f"/dev/fd/./{fd}", f"/proc/self/fd//{fd}", f"/proc/{os.getpid()}/fd/{fd}",
                     str(tmp_path / "link")]:
            with pytest.raises(RuntimeError) as e:
                method(name)
            assert str(e.value) == f"IO error: cannot write {name}: descriptor {fd} of this program is open for reading only"
    assert held.read_text() == "mine"
    assert sorted(os.listdir(tmp_path)) == ["link", "ro.txt", "test.morvid"]


@pytest.mark.parametrize("fmt", ["json", "jsonl"])
def test_the_descriptor_folder_of_another_thread_is_the_programs(tmp_path, db, fmt):
    """Threads share the program's descriptors: a name in the descriptor
    folder of any of its threads, given from another thread, is the
    program's descriptor, and the document goes into the log it leads to."""
    build(db)
    expected = db.list_nodes()
    logs = [tmp_path / "first.log", tmp_path / "second.log"]
    files = []
    for log in logs:
        log.write_text("old\n")
        files.append(open(log, "a"))
    try:
        fds = iter([f.fileno() for f in files])
        outcomes = from_each_thread_into_the_others_folder(lambda folder: export_by(db, fmt, f"{folder}/{next(fds)}"))
    finally:
        for f in files:
            f.close()
    assert [type(o).__name__ for o in outcomes] == ["ExportResult"] * 2, outcomes
    for log in logs:
        text = log.read_text()
        assert text.startswith("old\n")
        assert exported_nodes(text[len("old\n"):], fmt) == expected
    assert sorted(os.listdir(tmp_path)) == ["first.log", "second.log", "test.morvid"]


# A FIFO import or export waits in a thread for the other end while the main
# thread tries the exclusive calls and closes; then the other end comes.
CLOSE_WHILE_WAITING = """
import json, os, sys, threading, time
import _morvid as m
db_path, fifo, method, peer, doc = sys.argv[1:6]
db = m.open_database(db_path)
report = {}
lagging = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK) if peer == "lagging" else None
def call():
    try:
        getattr(db, method)(fifo)
        report["call"] = "returned"
    except RuntimeError as e:
        report["call"] = str(e)
caller = threading.Thread(target=call)
caller.start()
time.sleep(0.5)
for name, call in (("optimize", db.optimize), ("vacuum", lambda: db.vacuum(shrink_wal=False))):
    try:
        call()
        report[name] = "ran"
    except RuntimeError as e:
        report[name] = str(e)
db.close()
report["closed"] = True
if method == "import_from_json":
    with open(fifo, "wb") as f:
        f.write(open(doc, "rb").read())
elif lagging is None:
    report["read"] = open(fifo).read()
else:
    os.set_blocking(lagging, True)
    with os.fdopen(lagging) as f:
        report["read"] = f.read()
caller.join(60)
print(json.dumps(report))
"""

@pytest.mark.parametrize("method, peer", [("import_from_json", "none"), ("export_to_json", "none"),
                                          ("export_to_jsonl", "none"), ("export_to_json", "lagging"),
                                          ("export_to_jsonl", "lagging")])
def test_close_gets_in_while_a_fifo_call_waits_for_its_other_end(tmp_path, db, method, peer):
    """The waits for a FIFO's other end (before an import's first write, and
    before and after an export's walk) hold no lock of the database: close()
    returns at once. A call that had yet to touch the database then finds it
    closed; an export that had walked it hands its reader the whole document.
    optimize() and vacuum() meanwhile run, as nothing holds the lock."""
    doc, fifo = document_and_fifo(tmp_path, db)
    proc = subprocess.run([sys.executable, "-c", CLOSE_WHILE_WAITING, str(tmp_path / "test.morvid"), str(fifo), method,
                           peer, str(doc)], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    report = json.loads(proc.stdout)
    assert report["optimize"] == report["vacuum"] == "ran"
    assert report["closed"]
    if peer == "none":
        assert report["call"] == "Database is closed"
        assert report.get("read", "") == ""
    else:
        assert report["call"] == "returned"
        assert len(exported_nodes(report["read"], "json" if method == "export_to_json" else "jsonl")) == 2000
    reopened = m.open_database(str(tmp_path / "test.morvid"))
    assert len(reopened.list_nodes()) == 2000
    reopened.close()


def test_failures_of_the_system_name_their_place(tmp_path, db, monkeypatch):
    """A folder given as the document, a device that is full, a reader that
    leaves, and a temporary folder that cannot take a lagging reader's part:
    each message names the path or the folder concerned. Rows that need a
    small or read-only mount are in test_backup.py."""
    db.begin()
    for i in range(2000):  # past the export's buffer and what a pipe holds
        db.create_node(f"node {i} " + "x" * 60)
    db.commit()
    folder = tmp_path / "folder"
    folder.mkdir()
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    (tmp_path / "plain").write_text("")

    def lagging_reader(leaves):
        fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        if leaves:
            threading.Timer(0.3, os.close, (fd,)).start()
        return fd

    spill = f"IO error: cannot spill what the reader of {fifo} has not taken yet into $TMPDIR "
    rows = [
        (db.export_to_json, folder, None, None, f"IO error: cannot create {folder}: Is a directory (os error 21)"),
        (db.export_to_jsonl, folder, None, None, f"IO error: cannot create {folder}: Is a directory (os error 21)"),
        (db.import_from_json, folder, None, None, f"IO error: cannot read {folder}: Is a directory (os error 21)"),
        (db.export_to_json, "/dev/full", None, None,
         "IO error: cannot write /dev/full: No space left on device (os error 28)"),
        (db.export_to_jsonl, "/dev/full", None, None,
         "IO error: cannot write /dev/full: No space left on device (os error 28)"),
        (db.export_to_json, fifo, "stays", tmp_path / "missing",
         spill + f"{tmp_path / 'missing'}: No such file or directory (os error 2)"),
        (db.export_to_jsonl, fifo, "stays", tmp_path / "plain",
         spill + f"{tmp_path / 'plain'}: Not a directory (os error 20)"),
        (db.export_to_jsonl, fifo, "leaves", None, f"IO error: cannot write {fifo}: Broken pipe (os error 32)"),
    ]
    for call, path, reader, tmpdir, message in rows:
        if tmpdir:
            monkeypatch.setenv("TMPDIR", str(tmpdir))
        else:
            monkeypatch.delenv("TMPDIR", raising=False)
        fd = lagging_reader(reader == "leaves") if reader else None
        with pytest.raises(RuntimeError) as e:
            call(str(path))
        assert str(e.value) == message
        if reader == "stays":
            os.close(fd)
    assert sorted(os.listdir(tmp_path)) == ["folder", "pipe", "plain", "test.morvid"]
    assert os.listdir(folder) == []
    assert len(db.list_nodes()) == 2000


@pytest.mark.parametrize("target_names", [0, 45])
def test_an_unnamed_edge_type_stays_a_type_of_its_own(tmp_path, db, target_names):
    db.begin()
    a, b = db.create_node("a"), db.create_node("b")
    db.add_edge(a, 40, b)  # a type no name was ever given
    named = db.get_or_create_etype("etype_40")
    db.add_edge(a, named, b)
    db.commit()
    doc = tmp_path / "doc.json"
    db.export_to_json(str(doc))
    by_type = {e["etype"]: e["etype_name"] for e in json.loads(doc.read_text())["edges"]}
    assert by_type == {40: None, named: "etype_40"}
    # Into a database that already names as many types as the number (it
    # names 40 too), and into an empty one.
    other = m.open_database(str(tmp_path / "other.morvid"))
    for i in range(target_names):
        other.get_or_create_etype(f"t{i}")
    result = other.import_from_json(str(doc))
    assert result.edge_count == 2
    edges = other.list_edges()
    assert len(edges) == 2 and len({e.etype for e in edges}) == 2
    assert sorted((other.get_etype_name(e.etype) or "") for e in edges) == ["", "etype_40"]
    other.close()


def test_a_type_error_names_a_long_value_without_carrying_it(tmp_path, db):
    doc = tmp_path / "doc.json"
    doc.write_text('{"version": "' + "v" * 1_000_000 + '"}')
    with pytest.raises(RuntimeError) as e:
        db.import_from_json(str(doc))
    text = str(e.value)
    assert len(text) < 300
    assert text.startswith('Serialization error: invalid type: string "' + "v" * 64 + '"... (1000000 bytes)')


IMPORT_UNDER_LIMIT = r"""
import os, resource, signal, sys
import _morvid as m
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
db = m.open_database(sys.argv[1], m.OpenOptions(wal_size=1 << 20))
resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(sys.argv[1]), resource.RLIM_INFINITY))
try:
    db.import_from_json(sys.argv[2])
    print("no error")
except RuntimeError as e:
    print(e)
"""


def test_failing_automatic_checkpoints_are_the_error_an_import_raises(tmp_path):
    doc = tmp_path / "doc.json"
    nodes = [{"id": i, "key": f"k{i}", "props": {"p": {"type": "string", "value": "x" * 100}}} for i in range(20000)]
    doc.write_text(json.dumps({"version": 1, "exported_at": "0", "schema": {"labels": {}, "etypes": {},
                               "prop_keys": {}}, "nodes": nodes, "edges": [],
                               "stats": {"node_count": len(nodes), "edge_count": 0}}))
    proc = subprocess.run([sys.executable, "-c", IMPORT_UNDER_LIMIT, str(tmp_path / "t.morvid"), str(doc)],
                          capture_output=True, text=True, timeout=300)
    assert proc.stdout.splitlines() == ["IO error: File too large (os error 27)"], proc.stderr[-2000:]


# With the default options an import writes its batches into one bulk
# transaction and folds them into the file with one checkpoint; otherwise (the
# conditions below) each batch is an ordinary commit. Both give the same
# database.

def dump(db):
    """Everything reads show, by id: keys, properties (floats by their bits),
    edges with properties, and the names."""
    def value(v):
        t, x = prop_py(v)
        if t == "float":
            x = struct.pack("<d", x)
        elif t == "vector":
            x = tuple(struct.pack("<f", c) for c in x)
        return t, x

    def props(ps):
        return tuple(sorted((p.key_id, value(p.value)) for p in ps or []))

    nodes = [(n, db.get_node_key(n), props(db.get_node_props(n)), tuple(db.get_node_labels(n)))
             for n in db.list_nodes()]
    edges = sorted((e.src, e.etype, e.dst, props(db.get_edge_props(e.src, e.etype, e.dst))) for e in db.list_edges())
    named = {kind: [(i, getattr(db, f"get_{kind}_name")(i)) for i in range(1, 80)]
             for kind in ("label", "etype", "propkey")}
    return nodes, edges, named


def random_value(rng):
    kind = rng.choice(["null", "bool", "int", "float", "string"])
    if kind == "null":
        return {"type": "null", "value": None}
    if kind == "bool":
        return {"type": "bool", "value": rng.random() < 0.5}
    if kind == "int":
        return {"type": "int", "value": rng.choice([0, -1, 2**63 - 1, -2**63, rng.randrange(-1000, 1000)])}
    if kind == "float":
        return {"type": "float", "value": rng.choice([0.0, -0.0, 1e-310, 2.5e300, rng.uniform(-1e6, 1e6)])}
    return {"type": "string", "value": rng.choice(["", "é\n\"", "x" * rng.randrange(200)])}


def random_document(rng, path):
    """Nodes with shared, empty and missing keys and properties named in the
    schema or not; edges of named and unnamed types, some to nodes the
    document does not hold, some repeated."""
    count = rng.randrange(1, 60)
    nodes = []
    for i in range(count):
        key = rng.choice([None, "", f"k{rng.randrange(25)}", f"u{i}"])
        props = {f"p{rng.randrange(6)}": random_value(rng) for _ in range(rng.randrange(4))}
        nodes.append({"id": 1000 + i, "key": key, "props": props})
    edges = []
    for _ in range(rng.randrange(0, 120)):
        edge = {"src": 1000 + rng.randrange(count + 3), "dst": 1000 + rng.randrange(count + 3),
                "etype": rng.choice([1, 2, 7, 40]),
                "props": {f"p{rng.randrange(6)}": random_value(rng) for _ in range(rng.randrange(3))}}
        if edge["etype"] != 40:
            edge["etype_name"] = f"t{edge['etype']}"
        edges.append(edge)
    doc = {"version": 1, "exported_at": "0",
           "schema": {"labels": {"1": "L"}, "etypes": {"1": "t1", "2": "t2"}, "prop_keys": {"1": "p1", "3": "p3"}},
           "nodes": nodes, "edges": edges, "stats": {"node_count": len(nodes), "edge_count": len(edges)}}
    path.write_text(json.dumps(doc))
    return str(path)


def seed(db, rng):
    """The same committed content in both databases: keyed nodes (some keys
    the documents use), names, edges, some of it left in the log."""
    db.begin()
    ids = [db.create_node(rng.choice([None, f"k{rng.randrange(25)}"])) for _ in range(rng.randrange(0, 12))]
    p = db.get_or_create_propkey("p2")
    for n in ids:
        db.set_node_prop(n, p, P.int(n))
    t = db.get_or_create_etype("t7")
    for a, b in zip(ids, ids[1:]):
        db.add_edge(a, t, b)
    db.commit()
    if rng.random() < 0.5:
        db.checkpoint()


def test_folded_import_equals_committed_import_on_random_documents(tmp_path):
    rng = random.Random(42)
    for round_ in range(30):
        doc = random_document(rng, tmp_path / f"d{round_}.json")
        options = m.ImportOptions(skip_existing=rng.choice([None, True, False]),
                                  batch_size=rng.choice([None, 1, 3, 7, 1000]))
        seed_state = rng.getstate()
        results = []
        for folded in (True, False):
            path = str(tmp_path / f"{'f' if folded else 'c'}{round_}.morvid")
            opts = m.OpenOptions(auto_checkpoint=folded)
            db = m.open_database(path, opts)
            rng.setstate(seed_state)
            seed(db, rng)
            generation = db.stats().snapshot_gen
            r = db.import_from_json(doc, options)
            counts = (r.node_count, r.edge_count, r.skipped)
            # The folded import left its batches in a snapshot, none in the log.
            assert (db.stats().snapshot_gen > generation) == (folded and (r.node_count + r.edge_count) > 0)
            if folded and r.node_count + r.edge_count > 0:
                assert db.stats().delta_nodes_created == 0
            before = dump(db)
            db.close()
            db = m.open_database(path, opts)
            assert dump(db) == before
            assert db.check().valid
            db.close()
            results.append((counts, before))
        assert results[0] == results[1], round_


class _OtherThreadTransaction:
    def __init__(self, db):
        import threading
        self.begun, self.done = threading.Event(), threading.Event()

        def run():
            db.begin(read_only=True)
            self.begun.set()
            self.done.wait()
            db.rollback()
        self.thread = threading.Thread(target=run)

    def __enter__(self):
        self.thread.start()
        self.begun.wait()

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()


@pytest.mark.parametrize("case", ["default", "auto_checkpoint off", "mvcc", "primary", "other thread's transaction",
                                  "vector property"])
def test_which_imports_fold_their_batches(tmp_path, case):
    """A folded import leaves its batches in a new snapshot; one that commits
    them leaves them in the log (the document is too small to fill it)."""
    options = {"auto_checkpoint off": dict(auto_checkpoint=False), "mvcc": dict(mvcc=True),
               "primary": dict(replication_role="primary",
                               replication_sidecar_path=str(tmp_path / "db.morvid.repl"))}.get(case, {})
    db = m.open_database(str(tmp_path / "db.morvid"), m.OpenOptions(**options))
    nodes = [node(i, f"k{i}", p=("int", i)) for i in range(1, 31)]
    if case == "vector property":
        nodes[5]["props"]["v"] = {"type": "vector", "value": [1.0, 2.0]}
    doc = write_doc(tmp_path / "d.json", nodes, [{"src": 1, "dst": 2, "etype": 1, "etype_name": "t", "props": {}}])
    generation = db.stats().snapshot_gen
    if case == "other thread's transaction":
        with _OtherThreadTransaction(db):
            r = db.import_from_json(doc, m.ImportOptions(batch_size=10))
    else:
        r = db.import_from_json(doc, m.ImportOptions(batch_size=10))
    assert (r.node_count, r.edge_count, r.skipped) == (30, 1, 0)
    folded = case == "default"
    assert (db.stats().snapshot_gen == generation + 1, db.stats().wal_bytes == 0) == (folded, folded)
    assert db.count_nodes() == 30 and db.count_edges() == 1
    if case == "vector property":
        assert db.has_node_vector(db.get_node_by_key("k6"), db.get_propkey_id("v"))
    db.close()


@pytest.mark.parametrize("auto_checkpoint", [True, False], ids=["folded", "committed"])
def test_a_failing_batch_keeps_the_batches_before_it(tmp_path, auto_checkpoint):
    """The third batch names a property that cannot be defined: the two
    before it are kept, also after a reopen, on either path."""
    path = str(tmp_path / "db.morvid")
    opts = m.OpenOptions(auto_checkpoint=auto_checkpoint)
    db = m.open_database(path, opts)
    nodes = [node(i, f"k{i}", p=("int", i)) for i in range(1, 31)]
    nodes[24]["props"][""] = {"type": "int", "value": 0}
    edges = [{"src": i, "dst": i + 1, "etype": 1, "etype_name": "t", "props": {}} for i in range(1, 30)]
    doc = write_doc(tmp_path / "d.json", nodes, edges)
    with pytest.raises(RuntimeError) as e:
        db.import_from_json(doc, m.ImportOptions(batch_size=10))
    assert str(e.value) == "Invalid schema: property key name must not be empty"
    assert not db.has_transaction()
    expected = sorted(f"k{i}" for i in range(1, 21))
    assert sorted(db.get_node_key(n) for n in db.list_nodes()) == expected
    assert db.count_edges() == 0
    db.close()
    db = m.open_database(path, opts)
    assert sorted(db.get_node_key(n) for n in db.list_nodes()) == expected
    assert db.check().valid
    db.close()



@pytest.mark.parametrize("group_commit", [True, False], ids=["group commit", "own log writes"])
def test_imports_beside_committing_threads_all_go_through(tmp_path, group_commit):
    """Two threads commit one node at a time while the main thread imports a
    document again and again: every import goes through whole (it waits its
    turn as the other writers do, whichever way it writes its batches), and
    every acknowledged commit of the other threads is there."""
    db = m.open_database(str(tmp_path / "db.morvid"),
                         m.OpenOptions(group_commit_enabled=group_commit, sync_mode=m.SyncMode.normal()))
    nodes = [node(i, f"k{i}", p=("int", i)) for i in range(1, 51)]
    edges = [{"src": i, "dst": i + 1, "etype": 1, "etype_name": "t", "props": {}} for i in range(1, 50)]
    doc = write_doc(tmp_path / "d.json", nodes, edges)
    stop, committed, problems = threading.Event(), [[], []], []

    def commit_nodes(mine):
        try:
            while not stop.is_set():
                db.begin()
                n = db.create_node(None)
                db.commit()
                mine.append(n)
        except RuntimeError as e:
            problems.append(str(e))

    threads = [threading.Thread(target=commit_nodes, args=(mine,)) for mine in committed]
    for t in threads:
        t.start()
    refused = []
    rounds = 40
    try:
        for _ in range(rounds):
            try:
                r = db.import_from_json(doc, m.ImportOptions(batch_size=10, skip_existing=False))
                assert (r.node_count, r.edge_count, r.skipped) == (50, 49, 0)
            except RuntimeError as e:
                refused.append(str(e))
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert refused == [] and problems == []
    assert db.count_nodes_with_prefix("k") == 50 * rounds
    assert db.count_edges() == 49 * rounds
    assert all(db.node_exists(n) for mine in committed for n in mine)
    assert db.count_nodes() == 50 * rounds + sum(map(len, committed))
    db.close()


def large_document(path, count=30000):
    """A document of `count` keyed nodes with a property each and a ring of
    `count` edges: long enough to import that another thread gets on."""
    nodes = [node(i, f"k{i}", p=("int", i)) for i in range(1, count + 1)]
    edges = [{"src": i, "dst": i % count + 1, "etype": 1, "etype_name": "t", "props": {}}
             for i in range(1, count + 1)]
    return write_doc(path, nodes, edges)


@pytest.mark.parametrize("call", ["import", "import committing", "export_to_json", "export_to_jsonl"])
def test_imports_and_exports_let_other_threads_run(tmp_path, ticks_during, call):
    """Their file and graph work runs with the interpreter lock let go: a
    thread that needs it ticks while the call works (an import that commits
    its batches one by one takes the lock back for each item it writes, and
    lets it go between them)."""
    count = 30000
    doc = large_document(tmp_path / "d.json", count)
    if call.startswith("import"):
        db = m.open_database(str(tmp_path / "db.morvid"), m.OpenOptions(mvcc=call == "import committing"))
        r, during = ticks_during(lambda: db.import_from_json(doc))
        assert (r.node_count, r.edge_count) == (count, count)
    else:
        db = m.open_database(str(tmp_path / "db.morvid"))
        db.import_from_json(doc)
        out = str(tmp_path / "out")
        r, during = ticks_during(lambda: getattr(db, call)(out))
        assert (r.node_count, r.edge_count) == (count, count)
        with open(out) as f:
            lines = f.read().splitlines()
        assert (len(json.loads(lines[0])["nodes"]) if call == "export_to_json" else len(lines)) == \
            (count if call == "export_to_json" else 2 + 2 * count)
    assert during > 0
    assert db.count_nodes() == count and db.count_edges() == count
    db.close()


IMPORT_CONFLICT = re.compile(
    r"^Failed to import from JSON: Transaction \d+ conflict on keys: \[.*\] \((?:the import's first batch conflicted "
    r"and is rolled back; nothing of it is committed|the import's first (\d+) batch(?:es are| is) committed, with "
    r"(\d+) nodes created and (\d+) edges added; the batch that conflicted is rolled back)\)$")


def test_two_imports_at_once_under_mvcc_name_the_call_and_what_it_kept(tmp_path):
    """Two imports at once on an MVCC database of the same keyed nodes, one
    in the other's reverse order: where they meet, a batch that meets the
    other import's commit of the same keys fails as the import's failure,
    not as a transaction of the caller's, and says which batches it kept;
    what the database holds is what the calls say they committed."""
    keyed = [node(i, f"k{i}", p=("int", i)) for i in range(1, 601)]
    docs = [write_doc(tmp_path / "d.json", keyed), write_doc(tmp_path / "r.json", keyed[::-1])]
    conflicts = 0
    for round_ in range(40):
        db = m.open_database(str(tmp_path / f"db{round_}.morvid"), m.OpenOptions(mvcc=True))
        start = threading.Barrier(2)
        outcomes = [None, None]

        def run(i):
            start.wait()
            try:
                r = db.import_from_json(docs[i], m.ImportOptions(batch_size=5))
                outcomes[i] = (r.node_count, r.edge_count)
            except RuntimeError as e:
                outcomes[i] = str(e)

        threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        nodes = edges = 0
        for outcome in outcomes:
            if isinstance(outcome, tuple):
                nodes, edges = nodes + outcome[0], edges + outcome[1]
                continue
            conflicts += 1
            kept = IMPORT_CONFLICT.match(outcome)
            assert kept, outcome
            if kept.group(1):
                nodes, edges = nodes + int(kept.group(2)), edges + int(kept.group(3))
        assert not db.has_transaction()
        assert (db.count_nodes(), db.count_edges()) == (nodes, edges), outcomes
        # No key twice: what one import committed, the other found.
        assert len({db.get_node_key(n) for n in db.list_nodes()}) == nodes
        if any(isinstance(outcome, tuple) for outcome in outcomes):
            assert nodes == len(keyed)
        db.close()
        if conflicts >= 3:
            break
    assert conflicts > 0


@pytest.mark.parametrize("options", [dict(mvcc=True), dict(), dict(background_checkpoint=False)],
                         ids=["mvcc", "plain", "blocking checkpoints"])
def test_an_import_leaves_the_automatic_checkpoints_of_both_sides_to_run(tmp_path, capfd, options):
    """An import runs beside a thread that writes in transactions of its
    own, and the commits of both start automatic checkpoints (a small log,
    a low threshold), each carrying the other side's open transaction
    over. No write lands in a transaction while such a checkpoint runs, so
    none is refused ("Auto-checkpoint failed" on standard error), and every
    import and every commit of the other thread is there."""
    db = m.open_database(str(tmp_path / "db.morvid"),
                         m.OpenOptions(wal_size=1 << 20, checkpoint_threshold=0.3, **options))
    doc = large_document(tmp_path / "d.json", 10000)
    key = db.get_or_create_propkey("w")
    stop, made, problems = threading.Event(), [], []

    def writer():
        try:
            while not stop.is_set():
                db.begin()
                n = db.create_node(f"w{len(made)}")
                for value in range(5):
                    db.set_node_prop(n, key, P.int(value))
                db.commit()
                made.append(n)
        except RuntimeError as e:
            problems.append(str(e))

    thread = threading.Thread(target=writer)
    capfd.readouterr()
    thread.start()
    rounds = 3
    try:
        for _ in range(rounds):
            r = db.import_from_json(doc, m.ImportOptions(batch_size=300, skip_existing=False))
            assert (r.node_count, r.edge_count) == (10000, 10000)
    finally:
        stop.set()
        thread.join()
    assert "Auto-checkpoint failed" not in capfd.readouterr().err
    assert problems == [] and made
    assert db.count_nodes() == rounds * 10000 + len(made) and db.count_edges() == rounds * 10000
    assert all(db.get_node_prop(n, key).int_value == 4 for n in made)
    assert db.check().valid
    db.close()


CTRL_C_SCENE = """
import json, os, signal, sys, threading
import _morvid as m

sys.setswitchinterval(60)  # the other thread runs only where a call lets it
folder = sys.argv[1]
db = m.open_database(os.path.join(folder, "db.morvid"), m.OpenOptions(wal_size=64 << 20))
count = 30000
db.begin()
ids = db.create_nodes_batch([f"n{i}" for i in range(count)])
db.add_edges_batch([(ids[i], 1, ids[(i * 7919 + 1) % count]) for i in range(count)])
db.commit()
doc = os.path.join(folder, "doc.json")
target = m.open_database(os.path.join(folder, "target.morvid"))
calls = [("export", lambda: db.export_to_json(doc)), ("import", lambda: target.import_from_json(doc)),
         ("check", db.check), ("backup", lambda: m.create_backup(db, os.path.join(folder, "b")))]
for name, call in calls:
    calling = threading.Event()
    sender = threading.Thread(target=lambda: (calling.wait(), os.kill(os.getpid(), signal.SIGINT)))
    sender.start()
    try:
        calling.set()
        call()
        print(name, "returned")
    except KeyboardInterrupt:
        print(name, "interrupted")
    sender.join()
with open(doc) as f:
    print("exported", len(json.load(f)["nodes"]))
print("imported", target.count_nodes(), target.count_edges())
target.close()
db.close()
copy = m.open_database(os.path.join(folder, "b.morvid"))
print("backup", copy.count_nodes(), copy.count_edges(), copy.stats().wal_bytes)
"""


def test_ctrl_c_during_an_export_import_check_or_backup_lets_it_finish(tmp_path):
    """Their file and graph work cannot stop midway, and Ctrl-C keeps the
    meaning it had while they held the interpreter lock throughout: the call
    finishes, and KeyboardInterrupt is raised as it returns, the work done.
    (The other thread sends the signal while the call runs, which it can
    only as the call lets go of the lock.)"""
    proc = subprocess.run([sys.executable, "-c", CTRL_C_SCENE, str(tmp_path)], capture_output=True, text=True,
                          timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.splitlines() == ["export interrupted", "import interrupted", "check interrupted",
                                        "backup interrupted", "exported 30000", "imported 30000 30000",
                                        "backup 30000 30000 0"]


def test_an_export_names_the_properties_other_threads_add_meanwhile(tmp_path):
    """An export runs beside a thread that defines a new property name and
    commits a node holding it, over and over. Every node the export holds
    has its property under its own name, never a stand-in ("prop_N"): the
    names are read once the export's view of the graph is taken. (Many
    names make reading them take long, the window the other thread could
    commit in.)"""
    db = m.open_database(str(tmp_path / "db.morvid"), m.OpenOptions(wal_size=64 << 20, sync_mode=m.SyncMode.off()))
    for i in range(50000):
        db.get_or_create_propkey(f"filler{i}")
    stop, made, problems = threading.Event(), [], []

    def writer():
        try:
            while not stop.is_set() and len(made) < 3000:
                i = len(made)
                key = db.get_or_create_propkey(f"p{i}")
                db.begin()
                db.set_node_prop(db.create_node(f"w{i}"), key, m.PropValue.int(i))
                db.commit()
                made.append(i)
        except RuntimeError as e:
            problems.append(str(e))

    thread = threading.Thread(target=writer)
    thread.start()
    out, seen = str(tmp_path / "out.json"), 0
    try:
        while thread.is_alive():
            db.export_to_json(out)
            with open(out) as f:
                nodes = json.load(f)["nodes"]
            for n in nodes:
                assert n["props"] == {f"p{n['key'][1:]}": {"type": "int", "value": int(n["key"][1:])}}, n
            seen += len(nodes)
    finally:
        stop.set()
        thread.join()
    assert problems == [] and made and seen
    db.close()
