"""Opening and closing a Database: path rules, open options, presets, the
lifecycle, the context manager and the close-time threshold."""
import math
import os
import struct
import zlib

import pytest

import _morvid as m


def parse_error(text):
    return "Failed to parse options: " + text


# --- path rules -----------------------------------------------------------

@pytest.mark.parametrize("given, opened", [
    ("data", "data.morvid"),
    ("data.morvid", "data.morvid"),
    ("a.b.morvid", "a.b.morvid"),
    (".morvid", ".morvid.morvid"),
])
def test_path_rules_choose_the_file(tmp_path, given, opened):
    db = m.open_database(str(tmp_path / given))
    try:
        assert db.path == str(tmp_path / opened)
    finally:
        db.close()
    assert (tmp_path / opened).is_file()


@pytest.mark.parametrize("name", ["data.MORVID", "data.db", "data."])
def test_other_extensions_are_refused(tmp_path, name):
    with pytest.raises(RuntimeError, match=r"^Single-file databases must use the \.morvid extension$"):
        m.open_database(str(tmp_path / name))
    assert list(tmp_path.iterdir()) == []


def test_a_directory_is_refused_before_the_options(tmp_path):
    (tmp_path / "d").mkdir()
    bad = m.OpenOptions(replication_role="nope")
    with pytest.raises(RuntimeError) as e:
        m.open_database(str(tmp_path / "d"), bad)
    assert str(e.value) == ("Failed to open database: Single-file databases require a file path, not a directory "
                            f"('{tmp_path / 'd'}' is a directory)")
    assert not (tmp_path / "d.morvid").exists()


@pytest.mark.parametrize("start, got", [
    (b"SQLite format 3\0" + bytes(4080), "0x694C5153"),
    (b"PK\x03\x04 an archive", "0x04034B50"),
    (b"hello", "0x6C6C6568"),
    (b'{"version": 1}', "0x6576227B"),
], ids=["sqlite", "zip", "short text", "export"])
def test_a_file_of_another_program_is_named_as_such(tmp_path, start, got):
    """A file that does not begin as this system's database files do is
    refused as one of another program, naming it, whatever its length (a
    short one too), and is left as it was."""
    path = tmp_path / "x.morvid"
    path.write_bytes(start)
    for options in (None, m.OpenOptions(read_only=True)):
        with pytest.raises(RuntimeError) as e:
            m.open_database(str(path), options)
        assert str(e.value) == (f"Failed to open database: '{path}' is not a Morvid database file "
                                f"(Invalid magic number: expected 0x76726F4D, got {got})")
    assert path.read_bytes() == start


def test_a_nul_byte_in_the_path_is_refused(tmp_path):
    with pytest.raises(RuntimeError, match="^Failed to open database: Invalid database path: "):
        m.open_database(str(tmp_path / "a\0b.morvid"))
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("opener", [m.open_database, m.Database, m.Database.open])
def test_the_empty_path_is_refused(tmp_path, monkeypatch, opener):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError, match="^Failed to open database: Invalid database path: the path is empty$"):
        opener("")
    assert list(tmp_path.iterdir()) == []


# --- open options ---------------------------------------------------------

REFUSED_OPTIONS = [
    (dict(replication_role="Primary"),
     "ValueError: Invalid replication_role 'Primary': invalid replication role: Primary"),
    (dict(replication_role="primary", replication_segment_max_bytes=-1),
     "ValueError: replication_segment_max_bytes must be non-negative"),
    (dict(replication_retention_min_entries=-1), "ValueError: replication_retention_min_entries must be non-negative"),
    (dict(replication_retention_min_ms=-1), "ValueError: replication_retention_min_ms must be non-negative"),
    (dict(checkpoint_compression=m.CompressionOptions(compression_type="lz4")),
     "RuntimeError: Unknown compression_type: lz4"),
    (dict(mvcc=True, mvcc_gc_interval_ms=-1), "ValueError: mvcc_gc_interval_ms must be non-negative"),
    (dict(mvcc_retention_ms=-5), "ValueError: mvcc_retention_ms must be non-negative"),
    (dict(mvcc_max_chain_depth=-1), "ValueError: mvcc_max_chain_depth must be non-negative"),
    (dict(cache_enabled=True, cache_max_node_props=-1), "ValueError: cache_max_node_props must be non-negative"),
    (dict(cache_enabled=True, cache_max_edge_props=-1), "ValueError: cache_max_edge_props must be non-negative"),
    (dict(cache_enabled=True, cache_max_traversal_entries=-1),
     "ValueError: cache_max_traversal_entries must be non-negative"),
    (dict(cache_enabled=True, cache_max_query_entries=-1), "ValueError: cache_max_query_entries must be non-negative"),
    (dict(cache_enabled=True, cache_query_ttl_ms=-1), "ValueError: cache_query_ttl_ms must be non-negative"),
]


@pytest.mark.parametrize("settings, refusal", REFUSED_OPTIONS)
def test_refused_settings_write_nothing(tmp_path, settings, refusal):
    with pytest.raises(RuntimeError) as info:
        m.open_database(str(tmp_path / "x.morvid"), m.OpenOptions(**settings))
    assert str(info.value) == parse_error(refusal)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("settings", [
    dict(cache_enabled=False, cache_max_node_props=-5),  # ignored without a cache
    dict(checkpoint_compression=m.CompressionOptions(compression_type="ZSTD")),
    dict(checkpoint_threshold=2.5, group_commit_window_ms=-5),
    dict(cache_enabled=True),
    dict(sync_mode=m.SyncMode.off(), snapshot_parse_mode=m.SnapshotParseMode.salvage()),
])
def test_accepted_settings_open(tmp_path, settings):
    db = m.open_database(str(tmp_path / "x.morvid"), m.OpenOptions(**settings))
    assert db.is_open
    db.close()


@pytest.mark.parametrize("settings", [dict(wal_size=0), dict(page_size=5000),
                                      dict(page_size=5000, replication_role="primary"),
                                      dict(replication_role="replica")])
def test_refused_core_settings_leave_no_file(tmp_path, settings):
    with pytest.raises(RuntimeError, match="^Failed to open database: "):
        m.open_database(str(tmp_path / "x.morvid"), m.OpenOptions(**settings))
    assert list(tmp_path.iterdir()) == []


def test_a_missing_folder_is_named(tmp_path):
    path = tmp_path / "no" / "such" / "x.morvid"
    with pytest.raises(RuntimeError) as e:
        m.open_database(str(path))
    assert str(e.value) == f"Failed to open database: IO error: cannot create {path}: folder {path.parent} does not exist"
    assert list(tmp_path.iterdir()) == []


def test_a_missing_file_is_not_created_on_request(tmp_path):
    with pytest.raises(RuntimeError, match="^Failed to open database: "):
        m.open_database(str(tmp_path / "x.morvid"), m.OpenOptions(create_if_missing=False))
    assert list(tmp_path.iterdir()) == []



def test_an_open_that_names_no_page_size_takes_the_files(tmp_path):
    """As with wal_size: an open (or a restored backup's) that names no page
    size takes the file's; one that names another is refused and told what
    to pass."""
    path = str(tmp_path / "big.morvid")
    db = m.open_database(path, m.OpenOptions(page_size=8192))
    db.begin()
    db.set_node_prop(db.create_node("a"), 1, m.PropValue.string("in the snapshot"))
    db.commit()
    db.checkpoint()
    db.begin()
    db.set_node_prop(db.create_node("b"), 1, m.PropValue.string("in the log"))
    db.commit()
    backup = m.create_backup(db, str(tmp_path / "backup.morvid")).path
    db.close()
    restored = m.restore_backup(backup, str(tmp_path / "restored.morvid"))
    for where in (path, restored):
        for options in (None, m.OpenOptions(), m.OpenOptions(read_only=True), m.OpenOptions(page_size=8192),
                        m.OpenOptions(wal_size=4 << 20)):
            db = m.open_database(where, options)
            assert db.get_node_prop_string(1, 1) == "in the snapshot"
            assert db.get_node_prop_string(2, 1) == "in the log"
            db.close()
    # Writes, checkpoints and a vacuum go on with the file's page size.
    db = m.open_database(path)
    db.begin()
    db.create_node("c")
    db.commit()
    db.checkpoint()
    db.vacuum(min_wal_size=64 << 10)
    db.close()
    db = m.open_database(path)
    assert (db.count_nodes(), db.get_node_prop_string(2, 1)) == (3, "in the log")
    db.close()
    before = open(path, "rb").read()
    with pytest.raises(RuntimeError) as e:
        m.open_database(path, m.OpenOptions(page_size=4096))
    assert str(e.value) == ("Failed to open database: Invalid snapshot: Page size mismatch: header has 8192 bytes, "
                            "options require 4096 bytes (open it with page_size=8192, or leave page_size unset to "
                            "take the file's)")
    assert open(path, "rb").read() == before
    # A new file without a page size gets 4096.
    db = m.open_database(str(tmp_path / "new.morvid"))
    db.close()
    with open(tmp_path / "new.morvid", "rb") as f:
        assert struct.unpack_from("<I", f.read(20), 16)[0] == 4096

@pytest.mark.parametrize("call", [
    lambda: m.open_database(b"x.morvid"),
    lambda: m.Database(b"x.morvid"),
    lambda: m.Database.open(1),
])
def test_path_must_be_a_str(call):
    with pytest.raises(TypeError, match=r"^argument 'path': '(bytes|int)' object cannot be converted to 'str'$"):
        call()


@pytest.mark.parametrize("call", [
    lambda: m.open_database("x.morvid", {}),
    lambda: m.Database("x.morvid", options=3),
    lambda: m.Database.open("x.morvid", m.CompressionOptions()),
])
def test_options_must_be_open_options(call):
    with pytest.raises(TypeError, match=r"^argument 'options': '\w+' object cannot be converted to 'OpenOptions'$"):
        call()


def test_argument_list_errors_name_the_entry():
    with pytest.raises(TypeError, match=r"^Database\.__new__\(\) missing 1 required positional argument: 'path'$"):
        m.Database()
    with pytest.raises(TypeError, match=r"^Database\.open\(\) got an unexpected keyword argument 'mode'$"):
        m.Database.open("x", mode=1)
    with pytest.raises(TypeError, match=r"^open_database\(\) takes from 1 to 2 positional arguments but 3 were given$"):
        m.open_database("x", None, None)


# --- presets --------------------------------------------------------------

def test_presets():
    safe, balanced, heavy = (m.recommended_safe_profile(), m.recommended_balanced_profile(),
                             m.recommended_reopen_heavy_profile())
    assert [p.open_options.wal_size for p in (safe, balanced, heavy)] == [None, 67108864, 16777216]
    assert [p.open_options.checkpoint_threshold for p in (safe, balanced, heavy)] == [0.5, 0.5, 0.2]
    assert [p.open_options.group_commit_enabled for p in (safe, balanced, heavy)] == [False, True, True]
    assert [p.close_checkpoint_if_wal_usage_at_least for p in (safe, balanced, heavy)] == [None, None, 0.2]
    for p in (safe, balanced, heavy):
        o = p.open_options
        assert (o.read_only, o.create_if_missing, o.mvcc, o.replication_role) == (False, True, False, "disabled")
        assert (o.page_size, o.auto_checkpoint, o.cache_enabled, o.group_commit_window_ms) == (None, None, None, 2)
    assert repr(heavy) == "RuntimeProfile(close_checkpoint_if_wal_usage_at_least=Some(0.2))"
    assert repr(safe).endswith("=None)")
    first = m.recommended_safe_profile()
    first.close_checkpoint_if_wal_usage_at_least = 0.9
    assert m.recommended_safe_profile().close_checkpoint_if_wal_usage_at_least is None


def test_presets_open_and_close(tmp_path):
    for i, make in enumerate([m.recommended_safe_profile, m.recommended_balanced_profile,
                              m.recommended_reopen_heavy_profile]):
        profile = make()
        db = m.Database(str(tmp_path / f"p{i}"), profile.open_options)
        db.begin()
        db.create_node("a")
        db.commit()
        threshold = profile.close_checkpoint_if_wal_usage_at_least
        if threshold is None:
            db.close()
        else:
            db.close_with_checkpoint_if_wal_over(threshold)
        db = m.Database(str(tmp_path / f"p{i}"), profile.open_options)
        assert db.node_exists(1)
        db.close()


# --- lifecycle ------------------------------------------------------------

def test_three_ways_to_open(tmp_path):
    path = str(tmp_path / "x.morvid")
    first = m.Database(path)
    assert type(first) is m.Database and first.is_open and first.path == path and first.read_only is False
    first.close()
    second = m.Database.open(path)
    third = second.open(str(tmp_path / "y"))  # on an instance: a new, independent object
    assert third is not second and second.is_open and third.path == str(tmp_path / "y.morvid")
    third.close()
    assert second.is_open
    second.close()
    fourth = m.open_database(path, None)
    assert isinstance(fourth, m.Database)
    fourth.close()


def test_a_subclass_constructs_its_own_class(tmp_path):
    class Mine(m.Database):
        pass

    db = Mine(str(tmp_path / "x"))
    assert type(db) is Mine and db.is_open
    db.close()


def test_closed_database(tmp_path):
    db = m.open_database(str(tmp_path / "x"))
    assert db.close() is None
    assert db.close() is None
    assert db.close_with_checkpoint_if_wal_over(0.5) is None
    assert db.__exit__(None, None, None) is False
    assert db.__enter__() is db
    assert db.is_open is False
    for attribute in ("path", "read_only"):
        with pytest.raises(RuntimeError, match="^Database is closed$"):
            getattr(db, attribute)


def test_properties_are_read_only(tmp_path):
    with m.open_database(str(tmp_path / "x")) as db:
        for attribute in ("is_open", "path", "read_only"):
            with pytest.raises(AttributeError):
                setattr(db, attribute, True)


def test_context_manager(tmp_path):
    path = str(tmp_path / "x")
    created = m.Database(path)
    with created as db:
        assert db is created
        db.begin()
        db.create_node("kept")
        db.commit()
        db.begin()
        db.create_node("lost")  # left open: closed uncommitted
    assert not created.is_open
    with pytest.raises(ZeroDivisionError):
        with m.Database(path) as db:
            assert db.node_exists(1) and not db.node_exists(2)
            1 / 0
    assert not db.is_open


def test_released_without_close_recovers_from_the_log(tmp_path):
    path = str(tmp_path / "x")
    db = m.open_database(path)
    db.begin()
    node = db.create_node("a")
    db.set_node_prop(node, 1, m.PropValue.string("v"))
    db.commit()
    del db
    db = m.open_database(path)
    assert db.get_node_prop_string(node, 1) == "v"
    db.close()


@pytest.mark.parametrize("threshold, shown", [(math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf")])
def test_a_threshold_that_is_not_finite_still_closes_without_loss(tmp_path, threshold, shown):
    path = str(tmp_path / "x")
    db = m.open_database(path, m.OpenOptions(sync_mode=m.SyncMode.off()))
    db.begin()
    node = db.create_node("a")
    db.commit()
    with pytest.raises(RuntimeError) as info:
        db.close_with_checkpoint_if_wal_over(threshold)
    assert str(info.value) == f"Failed to close: Invalid query: invalid close checkpoint threshold: {shown}"
    assert not db.is_open
    db = m.open_database(path)
    assert db.node_exists(node)
    db.close()


def test_a_threshold_that_is_not_a_number_leaves_the_database_open(tmp_path):
    db = m.open_database(str(tmp_path / "x"))
    with pytest.raises(TypeError, match="^argument 'threshold': "):
        db.close_with_checkpoint_if_wal_over("0.5")
    assert db.is_open
    assert db.close_with_checkpoint_if_wal_over(True) is None  # a bool converts to a float
    assert not db.is_open


def test_read_only_database(tmp_path):
    path = str(tmp_path / "x")
    m.open_database(path).close()
    before = os.stat(path + ".morvid")
    data = (tmp_path / "x.morvid").read_bytes()
    db = m.open_database(path, m.OpenOptions(read_only=True))
    assert db.read_only is True
    with pytest.raises(RuntimeError, match="^Failed to begin transaction: Database is read-only$"):
        db.begin()
    with pytest.raises(RuntimeError, match="^Failed to begin bulk transaction: Database is read-only$"):
        db.begin_bulk()
    db.begin(read_only=True)
    with pytest.raises(RuntimeError, match="^Failed to create node: Database is read-only$"):
        db.create_node()
    db.rollback()
    db.close()
    assert (tmp_path / "x.morvid").read_bytes() == data
    assert os.stat(path + ".morvid").st_size == before.st_size


# A second writable handle on one file, in this process or another, is refused
# at once, naming the path; read-only handles work beside the writer.
def test_one_writer_per_file(tmp_path):
    import subprocess
    import sys
    import textwrap

    path = str(tmp_path / "locked.morvid")
    writer = m.open_database(path)
    writer.begin()
    node = writer.create_node("n")
    writer.commit()
    with pytest.raises(RuntimeError, match="^Failed to open database: Failed to acquire lock: database .*locked\\.morvid"):
        m.open_database(path)
    reader = m.open_database(path, m.OpenOptions(read_only=True))
    assert reader.node_exists(node)
    other = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import sys
        import _morvid as m
        try:
            m.open_database(sys.argv[1])
        except RuntimeError as e:
            print(e)
    """), path], capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert "already open for writing" in other.stdout, other.stdout + other.stderr
    reader.close()
    writer.close()
    with m.open_database(path) as again:
        assert again.node_exists(node)


# A read-only handle keeps reading what it opened while the writer goes on:
# checkpoints leave the pages of the handle's snapshot alone (the file grows
# instead), and a vacuum, which would move them, is refused until it closes.
def test_a_read_only_handle_outlives_the_writers_checkpoints(tmp_path):
    path = str(tmp_path / "shared.morvid")
    writer = m.open_database(path, m.OpenOptions(auto_checkpoint=False))
    key = writer.get_or_create_propkey("p")
    writer.begin()
    nodes = [writer.create_node(f"n{i}") for i in range(3000)]
    for n in nodes:
        writer.set_node_prop(n, key, m.PropValue.string(f"value of {n} " * 4))
    writer.commit()
    writer.checkpoint()
    reader = m.open_database(path, m.OpenOptions(read_only=True))
    for round in range(4):  # each snapshot smaller: without care the next ones land on the reader's
        writer.begin()
        for n in nodes[round * 700:(round + 1) * 700]:
            writer.delete_node(n)
        writer.create_node(f"new{round}")
        writer.commit()
        writer.checkpoint()
    assert all(reader.get_node_prop(n, key).string_value == f"value of {n} " * 4 for n in nodes)
    assert [reader.get_node_by_key(f"n{i}") for i in (0, 2999)] == [nodes[0], nodes[2999]]
    with pytest.raises(RuntimeError, match="is open read-only elsewhere: vacuum would move the pages it reads"):
        writer.vacuum(shrink_wal=False)
    reader.close()
    size = os.path.getsize(path)
    writer.vacuum(shrink_wal=False)
    writer.close()
    assert os.path.getsize(path) < size
    with m.open_database(path) as again:
        assert [again.node_exists(n) for n in (nodes[0], nodes[2799], nodes[2800])] == [False, False, True]
        assert again.get_node_prop(nodes[2999], key).string_value == f"value of {nodes[2999]} " * 4


# Read-only opens beside a writer in another process that checkpoints every
# few commits (the crash tests' writer): each open sees every commit acknowledged before it, whole, and
# nothing partly applied, never an error (an open that read while the writer
# replaced the snapshot or the log starts again).
@pytest.mark.parametrize("flavour", ["blocking", "background"])
def test_read_only_opens_beside_a_checkpointing_writer(tmp_path, flavour):
    import subprocess
    import sys
    import threading
    import time

    from test_crash_safety import CHECKPOINTING_WRITER

    path = str(tmp_path / "busy.morvid")
    sync = "full" if flavour == "blocking" else "normal"
    writer = subprocess.Popen([sys.executable, "-c", CHECKPOINTING_WRITER, path, sync, flavour], stdout=subprocess.PIPE,
                              text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert writer.stdout.readline().strip() == "ready"
    acknowledged = []
    pump = threading.Thread(target=lambda: acknowledged.extend(int(line) for line in writer.stdout), daemon=True)
    pump.start()
    try:
        while len(acknowledged) < 20:
            assert writer.poll() is None, "the writer stopped"
            time.sleep(0.01)
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            known = list(acknowledged)
            with m.open_database(path, m.OpenOptions(read_only=True, wal_size=64 << 10)) as db:
                whole = lambda n: [db.node_exists(n), db.get_node_prop_int(n, 1) == n * 7,
                                   db.node_has_label(n, 2), db.edge_exists(n, 3, n)]
                assert all(whole(n) == [True] * 4 for n in known[-30:])
                assert all(whole(n) in ([True] * 4, [False] * 4) for n in range(known[-1], known[-1] + 30))
    finally:
        writer.kill()
        writer.wait()

# The writer lock goes with the process that held it: a writer that ran
# threads and then died without closing (its snapshot mapped) leaves a file
# the next process opens at once, not some time after it was reaped.
@pytest.mark.parametrize("ending", ["os._exit(0)", "os.kill(os.getpid(), signal.SIGKILL)"])
def test_a_dead_multithreaded_writer_leaves_the_file_free_at_once(tmp_path, ending):
    import subprocess
    import sys
    import textwrap

    path = str(tmp_path / "dead.morvid")
    writer = textwrap.dedent(f"""
        import hashlib, os, signal, sys, threading
        import _morvid as m
        db = m.open_database(sys.argv[1], m.OpenOptions(auto_checkpoint=False))
        db.begin()
        db.create_node("n" + sys.argv[2])
        db.commit()
        db.checkpoint()  # the snapshot is mapped from here on
        data = bytes(1 << 22)  # hashed without the GIL: the threads run at once
        threads = [threading.Thread(target=hashlib.sha256, args=(data,)) for _ in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        {ending}
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for round in range(8):
        subprocess.run([sys.executable, "-c", writer, path, str(round)], env=env)
        with m.open_database(path) as db:  # refused while the dead writer's lock lingered
            assert db.get_node_by_key(f"n{round}") is not None


# --- short and crafted files ----------------------------------------------

@pytest.mark.parametrize("size", [0, 1, 100, 4095])
@pytest.mark.parametrize("read_only", [False, True], ids=["writable", "read-only"])
def test_a_file_shorter_than_a_header_is_named(tmp_path, size, read_only):
    """A file too short for a header, an empty one among them (as a
    temporary-file call leaves it), is named as another program's file is,
    and left as it was."""
    path = tmp_path / "short.morvid"
    m.open_database(str(path)).close()
    path.write_bytes(path.read_bytes()[:size])
    kept = path.read_bytes()
    what = "is an empty file" if size == 0 else "is shorter than a header"
    with pytest.raises(RuntimeError) as info:
        m.open_database(str(path), m.OpenOptions(read_only=read_only))
    assert str(info.value) == (f"Failed to open database: Invalid snapshot: '{path}' {what}, not a Morvid "
                               f"database file (Header too small: {size} bytes)")
    assert path.read_bytes() == kept


def test_a_snapshot_start_page_without_pages_loses_nothing_silently(tmp_path, capfd):
    path = tmp_path / "crafted.morvid"
    db = m.open_database(str(path))
    db.begin()
    db.create_nodes_batch([None] * 30)
    db.commit()
    db.checkpoint()
    db.close()
    page = bytearray(path.read_bytes()[:4096])
    start, = struct.unpack_from("<Q", page, 48)
    assert start != 0
    struct.pack_into("<Q", page, 56, 0)  # snapshot page count
    struct.pack_into("<I", page, 176, zlib.crc32(page[:176]))
    struct.pack_into("<I", page, 4092, zlib.crc32(page[:4092]))
    with open(path, "r+b") as f:
        f.write(page)
    crafted = path.read_bytes()

    problem = (f"Invalid snapshot: Snapshot of 0 pages from page {start}: "
               "the snapshot page count is 0 while the snapshot start page is set")
    with pytest.raises(RuntimeError) as info:
        m.open_database(str(path))
    assert str(info.value) == "Failed to open database: " + problem
    assert path.read_bytes() == crafted

    capfd.readouterr()
    db = m.open_database(str(path), m.OpenOptions(snapshot_parse_mode=m.SnapshotParseMode.salvage()))
    assert capfd.readouterr().err == f"Warning: Failed to parse snapshot: {problem}\n"
    assert db.count_nodes() == 0
    db.close()


# --- crafted node ids and id maps ------------------------------------------

def crafted_layout(tmp_path, layout):
    """A database of 100 nodes checkpointed with its sections stored as they
    are (no compression), so that their bytes can be changed in place:
    "dense" ids 1-100; "sparse" ids 100,000 apart, whose id map is stored
    whole; "searched" the same ids after optimize(), which compresses their
    map and finds them by a search of the ascending ids instead; "compressed
    ids" ids 1-100 whose 800 bytes are compressed, their map's 404 not. Gives
    the path and the ids."""
    path = tmp_path / f"{layout}.morvid"
    compression = m.CompressionOptions(enabled=layout == "compressed ids", min_size=500)
    db = m.open_database(str(path), m.OpenOptions(checkpoint_compression=compression))
    db.begin()
    if layout in ("dense", "compressed ids"):
        ids = db.create_nodes_batch([None] * 100)
    else:
        ids = [db.upsert_node_by_id(1000 + 100_000 * i, []) for i in range(100)]
    db.commit()
    db.checkpoint()
    if layout == "searched":
        db.optimize(m.SingleFileOptimizeOptions(compression=m.CompressionOptions(enabled=False)))
    db.close()
    return path, ids


class Snapshot:
    """The snapshot of a database file, to change and seal again with a valid
    checksum."""

    def __init__(self, path):
        self.file = open(path, "r+b")
        self.start = struct.unpack_from("<Q", self.file.read(4096), 48)[0] * 4096

    def entry(self, section):
        self.file.seek(self.start + 88 + 24 * section)
        return list(struct.unpack("<QQII", self.file.read(24)))

    def set_entry(self, section, entry):
        self.file.seek(self.start + 88 + 24 * section)
        self.file.write(struct.pack("<QQII", *entry))

    def put(self, at, fmt, value):
        """Writes `value` at byte `at` of the snapshot."""
        self.file.seek(self.start + at)
        self.file.write(struct.pack(fmt, value))

    def get(self, at, fmt):
        self.file.seek(self.start + at)
        return struct.unpack(fmt, self.file.read(struct.calcsize(fmt)))[0]

    def seal(self):
        end = 88 + 24 * 29
        for section in range(29):
            offset, length, _, _ = self.entry(section)
            if length:
                end = max(end, offset + length)
        trailer = (end + 63) // 64 * 64
        self.file.seek(self.start)
        crc = zlib.crc32(self.file.read(trailer))
        self.put(trailer, "<I", crc)
        self.file.close()


def set_map_entry(id_, slot):
    def change(s, ids):
        offset, _, compression, _ = s.entry(1)
        assert compression == 0
        s.put(offset + 4 * ids[id_], "<i", slot if slot != "next" else id_ + 1)
    return change


def set_id(slot, id_):
    def change(s, ids):
        offset, _, compression, _ = s.entry(0)
        assert compression == 0
        s.put(offset + 8 * slot, "<Q", id_(ids))
    return change


def swap_ids(s, ids):
    set_id(50, lambda ids: ids[51])(s, ids)
    set_id(51, lambda ids: ids[50])(s, ids)


def dense_ids(problem):
    return {"dense": problem, "compressed ids": problem}


# (a change of the snapshot, what is wrong with it by layout; None: nothing.
# A searched layout's map is compressed and never read by reads, but check()
# decodes it to compare; a strict open checks the ids against their map only
# where neither is compressed.)
CRAFTED_MAPS = {
    "an entry of -1": (set_map_entry(50, -1), {
        **dense_ids("Snapshot node-id map has no entry for id 51 (slot 50)"),
        "sparse": "Snapshot node-id map has no entry for id 5001000 (slot 50)"}),
    "an entry naming another slot": (set_map_entry(50, "next"), {
        **dense_ids("Snapshot node-id map names slot 51 for id 51, which holds id 52"),
        "sparse": "Snapshot node-id map names slot 51 for id 5001000, which holds id 5101000"}),
    "an entry past the slots": (set_map_entry(50, 1000), {
        **dense_ids("Snapshot node-id map names slot 1000 for id 51, past its 100 slots"),
        "sparse": "Snapshot node-id map names slot 1000 for id 5001000, past its 100 slots"}),
    "an id changed": (set_id(50, lambda ids: ids[50] + 1), {
        "dense": "Snapshot node ids are not ascending: slot 51 holds id 52 after id 52",
        "sparse": "Snapshot node-id map names slot 50 for id 5001000, which holds id 5001001",
        # Reads search the ids, which still ascend: the node is found under
        # its new id only, and what named the old one lost it.
        "searched": "Snapshot node-id map names slot 50 for id 5001000, which holds id 5001001"}),
    "an id changed to a lower one": (set_id(50, lambda ids: ids[50] - 7), {
        "sparse": "Snapshot node-id map names slot 50 for id 5001000, which holds id 5000993",
        "searched": "Snapshot node-id map names slot 50 for id 5001000, which holds id 5000993"}),
    "an id repeated": (set_id(50, lambda ids: ids[49]), {
        "dense": "Snapshot node ids are not ascending: slot 50 holds id 50 after id 50",
        "sparse": "Snapshot node ids are not ascending: slot 50 holds id 4901000 after id 4901000",
        "searched": "Snapshot node ids are not ascending: slot 50 holds id 4901000 after id 4901000"}),
    "ids out of order": (swap_ids, {
        "dense": "Snapshot node ids are not ascending: slot 51 holds id 51 after id 52",
        "sparse": "Snapshot node ids are not ascending: slot 51 holds id 5001000 after id 5101000",
        "searched": "Snapshot node ids are not ascending: slot 51 holds id 5001000 after id 5101000"}),
    "an id past the max node id": (set_id(99, lambda ids: ids[99] + 7), {
        "dense": "Snapshot node id 107 (slot 99) lies beyond the max node id 100",
        "sparse": "Snapshot node id 9901007 (slot 99) lies beyond the max node id 9901000",
        "searched": "Snapshot node id 9901007 (slot 99) lies beyond the max node id 9901000"}),
}


def assert_counts_agree(db):
    listed = db.list_nodes()
    assert db.stats().node_count() == db.count_nodes() == len(listed) == len(set(listed))
    assert m.collect_metrics(db).data.node_count == len(listed)
    assert all(db.node_exists(n) for n in listed)


@pytest.mark.parametrize("case, layout", [(case, layout) for case, (_, problems) in CRAFTED_MAPS.items()
                                          for layout in problems])
def test_node_ids_and_an_id_map_that_disagree_are_refused_or_named(tmp_path, case, layout):
    """A snapshot whose node ids and id map disagree loses a node for every
    read. A strict open refuses it naming the first disagreement, unless the
    ids or the map are compressed (the open would have to decompress them);
    an open keeps what reads, its counts agreeing with its listings, and
    check() names the disagreement."""
    change, problems = CRAFTED_MAPS[case]
    problem = problems[layout]
    path, ids = crafted_layout(tmp_path, layout)
    s = Snapshot(path)
    change(s, ids)
    s.seal()
    map_compressed = layout == "searched" and problem is not None and problem.startswith("Snapshot node-id map")
    if problem is None or layout == "compressed ids" or map_compressed:
        db = m.open_database(str(path))
    else:
        with pytest.raises(RuntimeError) as e:
            m.open_database(str(path))
        assert str(e.value) == "Failed to open database: Invalid snapshot: " + problem
        db = m.open_database(str(path), m.OpenOptions(snapshot_parse_mode=m.SnapshotParseMode.salvage()))
    try:
        assert_counts_agree(db)
        result = db.check()
        assert result.errors == ([problem] if problem else [])
        assert result.valid == (problem is None)
    finally:
        db.close()


@pytest.mark.parametrize("max_node_id", [0, 61])
def test_an_id_map_declaring_more_than_its_max_node_id_allows_is_never_read(tmp_path, max_node_id):
    """Nodes 1-62, whose id map is made to declare nearly 4 GiB (compressed)
    while the header's max node id is 0 or 61. A strict open refuses it; a
    salvage open never reads the map (nor reserves what it declares): it
    finds the nodes by their ids, loses those past the max node id, counts
    what it finds and check() names the first one lost."""
    path = tmp_path / "db.morvid"
    db = m.open_database(str(path), m.OpenOptions(checkpoint_compression=m.CompressionOptions(enabled=False)))
    db.begin()
    ids = db.create_nodes_batch([None] * 62)
    db.commit()
    db.checkpoint()
    db.close()
    assert ids == list(range(1, 63))
    s = Snapshot(path)
    offset, length, _, _ = s.entry(1)
    s.set_entry(1, [offset, length, 1, 0xFFFFFFFC])
    s.put(48, "<Q", max_node_id)
    s.seal()
    with pytest.raises(RuntimeError) as e:
        m.open_database(str(path))
    assert str(e.value) == ("Failed to open database: Invalid snapshot: Snapshot node-id map holds 1073741823 "
                            f"entries, more than the {max_node_id + 1} its max node id {max_node_id} allows")
    db = m.open_database(str(path), m.OpenOptions(snapshot_parse_mode=m.SnapshotParseMode.salvage()))
    try:
        assert db.list_nodes() == ids[:max_node_id]
        assert_counts_agree(db)
        assert db.check().errors == [f"Snapshot node id {max_node_id + 1} (slot {max_node_id}) lies beyond the max "
                                     f"node id {max_node_id}"]
        # A node made now takes an id of its own, none of the lost ones.
        db.begin()
        made = db.create_node()
        db.commit()
        assert made == 63 and db.node_exists(made)
        assert_counts_agree(db)
        # A checkpoint writes what reads: a strict open takes the new snapshot.
        db.checkpoint()
    finally:
        db.close()
    with m.open_database(str(path)) as db:
        assert db.list_nodes() == ids[:max_node_id] + [63] and db.check().valid


def test_random_damage_to_node_ids_and_their_map_against_a_model(tmp_path):
    """Random changes to the ids and the id map of a snapshot (entries set to
    -1, to a slot, past the slots; ids set to another, past the max node id,
    swapped), checked against a plain model of the two arrays: a strict open
    refuses exactly the snapshots the model finds inconsistent; a salvage
    open lists exactly the nodes whose id's entry names their slot, its
    counts agree, and check() is valid exactly when nothing disagrees. In the
    searched layout (its map compressed, left as written) reads search the
    ids: a strict open refuses ids out of order or past the max node id, an
    open lists every id while they ascend, and check() compares the map
    too."""
    import random
    import shutil
    rng = random.Random(97)
    bases = {layout: crafted_layout(tmp_path, layout) for layout in ("dense", "sparse", "searched")}
    for round_ in range(40):
        layout = rng.choice(sorted(bases))
        base, ids = bases[layout]
        path = tmp_path / f"round-{round_}.morvid"
        shutil.copy(base, path)
        s = Snapshot(path)
        ids_at, map_at = s.entry(0)[0], s.entry(1)[0]
        n, max_id = len(ids), ids[-1]
        touched = set()  # map entries changed: the others are as written
        searched = layout == "searched"
        for _ in range(rng.randint(1, 3)):
            kind = rng.choice(["id", "swap", "nudge"] if searched else ["map", "map", "id", "swap", "nudge"])
            if kind == "map":
                id_ = rng.choice(ids + [rng.randrange(max_id + 1)])
                touched.add(id_)
                s.put(map_at + 4 * id_, "<i", rng.choice([-1, rng.randrange(n), n + rng.randrange(5)]))
            elif kind == "id":
                slot = rng.randrange(n)
                s.put(ids_at + 8 * slot, "<Q", rng.choice([rng.randrange(max_id + 1), max_id + rng.randrange(1, 9)]))
            elif kind == "nudge":
                # Another id between its neighbours: the ids still ascend.
                slot = rng.randrange(1, n - 1)
                low, high = s.get(ids_at + 8 * (slot - 1), "<Q"), s.get(ids_at + 8 * (slot + 1), "<Q")
                if high - low > 2:
                    s.put(ids_at + 8 * slot, "<Q", rng.randrange(low + 1, high))
            else:
                a, b = rng.sample(range(n), 2)
                first, second = s.get(ids_at + 8 * a, "<Q"), s.get(ids_at + 8 * b, "<Q")
                s.put(ids_at + 8 * a, "<Q", second)
                s.put(ids_at + 8 * b, "<Q", first)
        now_ids = [s.get(ids_at + 8 * p, "<Q") for p in range(n)]
        if searched:
            now_map = {i: p for p, i in enumerate(ids)}
        else:
            now_map = {i: s.get(map_at + 4 * i, "<i") for i in set(ids) | set(now_ids) | touched if i <= max_id}
        s.seal()
        # The model: the slots whose id's entry names them hold the nodes.
        held = {now_ids[p] for p in range(n) if now_map.get(now_ids[p], -1) == p}
        entries = [(i, e) for i, e in now_map.items() if e >= 0]
        ids_sound = all(a < b for a, b in zip(now_ids, now_ids[1:])) and now_ids[-1] <= max_id
        consistent = ids_sound and len(held) == n and all(e < n and now_ids[e] == i for i, e in entries)
        case = (round_, layout)
        try:
            m.open_database(str(path)).close()
            refused = False
        except RuntimeError as e:
            assert str(e).startswith("Failed to open database: Invalid snapshot: Snapshot node"), case
            refused = True
        assert refused == (not (ids_sound if searched else consistent)), case
        with m.open_database(str(path), m.OpenOptions(snapshot_parse_mode=m.SnapshotParseMode.salvage())) as db:
            if not searched:
                assert set(db.list_nodes()) == held, case
            elif ids_sound:
                assert db.list_nodes() == now_ids, case
            assert_counts_agree(db)
            assert db.check().valid == consistent, case
