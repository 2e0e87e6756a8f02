"""Backup, offline backup, restore and backup inspection."""
import errno
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import _morvid as m
from actors import from_each_thread_into_the_others_folder

def exists_text(path, options="BackupOptions", what="Backup already exists at path"):
    return f"IO error: {what} '{path}' (use {options}(overwrite=True))"


def make_db(path, keys=("a", "b")):
    db = m.open_database(str(path))
    db.begin()
    for k in keys:
        db.create_node(k)
    db.commit()
    return db


def node_keys(path):
    db = m.open_database(str(path))
    try:
        return sorted(db.get_node_key(n) for n in db.list_nodes())
    finally:
        db.close()


def test_online_backup_round_trip(tmp_path):
    db = make_db(tmp_path / "src.morvid")
    target = tmp_path / "new" / "dir" / "snap"
    result = m.create_backup(db, str(target))
    assert result.path == str(target) + ".morvid"
    assert result.type == "single-file"
    assert result.size == os.path.getsize(result.path) == os.path.getsize(tmp_path / "src.morvid")
    assert repr(result) == f"BackupResult(path='{result.path}', size={result.size}, type='single-file')"
    db.close()
    assert node_keys(result.path) == ["a", "b"]

    info = m.backup_info(result.path)
    assert (info.path, info.size, info.type) == (result.path, result.size, "single-file")
    assert info.timestamp == os.stat(result.path).st_mtime_ns // 1_000_000

    restored = m.restore_backup(result.path, str(tmp_path / "restored"))
    assert restored == str(tmp_path / "restored.morvid")
    assert node_keys(restored) == ["a", "b"]


@pytest.mark.parametrize("kind", ["online", "offline"])
def test_a_restored_copy_of_a_larger_log_opens_with_the_default_options(tmp_path, kind):
    """A copy keeps its source's log size, and an open that names none takes it."""
    db = m.open_database(str(tmp_path / "big.morvid"), m.OpenOptions(wal_size=64 << 20))
    db.begin()
    db.create_node("a")
    db.commit()
    if kind == "online":
        backup = m.create_backup(db, str(tmp_path / "b")).path
        db.close()
    else:
        db.close()
        backup = str(tmp_path / "b.morvid")
        m.create_offline_backup(str(tmp_path / "big.morvid"), backup)
    restored = m.restore_backup(backup, str(tmp_path / "restored"))
    assert node_keys(restored) == ["a"]
    with m.open_database(restored) as again:  # the large log stays: big transactions still fit
        again.begin()
        for i in range(100_000):
            again.create_node(f"n{i}")
        again.commit()
        assert again.count_nodes() == 100_001


@pytest.mark.parametrize("name, written", [("x.morvid", "x.morvid"), ("x.MORVID", "x.MORVID.morvid"), ("x", "x.morvid")])
def test_extension_rule(tmp_path, name, written):
    db = make_db(tmp_path / "src.morvid")
    assert m.create_backup(db, str(tmp_path / name)).path == str(tmp_path / written)
    db.close()
    # The offline backup uses its path exactly as given.
    assert m.create_offline_backup(str(tmp_path / "src.morvid"), str(tmp_path / ("off-" + name))).path == str(
        tmp_path / ("off-" + name))


def test_overwrite_rules(tmp_path):
    db = make_db(tmp_path / "src.morvid")
    first = m.create_backup(db, str(tmp_path / "b")).path
    before = open(first, "rb").read()
    db.begin()
    db.create_node("c")
    db.commit()
    with pytest.raises(RuntimeError) as e:
        m.create_backup(db, str(tmp_path / "b"))
    assert str(e.value) == exists_text(first)
    assert open(first, "rb").read() == before
    m.create_backup(db, str(tmp_path / "b"), m.BackupOptions(overwrite=True))
    db.close()
    assert node_keys(first) == ["a", "b", "c"]

    restore_target = tmp_path / "r.morvid"
    restore_target.write_bytes(b"old")
    with pytest.raises(RuntimeError) as e:
        m.restore_backup(first, str(tmp_path / "r"))
    assert str(e.value) == exists_text(restore_target, "RestoreOptions", "Database already exists at restore path")
    assert m.restore_backup(first, str(tmp_path / "r"), m.RestoreOptions(overwrite=True)) == str(restore_target)
    assert node_keys(restore_target) == ["a", "b", "c"]


def test_same_file_is_refused_before_anything_changes(tmp_path):
    src = tmp_path / "src.morvid"
    db = make_db(src)
    size = os.path.getsize(src)
    link = tmp_path / "alias.morvid"
    link.symlink_to(src)
    over = m.BackupOptions(overwrite=True, checkpoint=False)
    for target in (str(src), str(tmp_path / "src"), str(link), str(tmp_path / "." / "src.morvid")):
        with pytest.raises(RuntimeError) as e:
            m.create_backup(db, target, over)
        assert str(e.value) == "Invalid database path: Backup path must differ from the database path"
    with pytest.raises(RuntimeError, match="Restore path must differ from the backup path"):
        m.restore_backup(str(src), str(tmp_path / "src"), m.RestoreOptions(overwrite=True))
    assert os.path.getsize(src) == size
    db.close()
    with pytest.raises(RuntimeError, match="Backup path must differ from the database path"):
        m.create_offline_backup(str(src), str(link), m.OfflineBackupOptions(overwrite=True))
    assert node_keys(src) == ["a", "b"]


def test_symlink_at_target_is_replaced_not_followed(tmp_path):
    src = tmp_path / "src.morvid"
    make_db(src).close()
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    link = tmp_path / "link.morvid"
    link.symlink_to(victim)
    m.create_offline_backup(str(src), str(link), m.OfflineBackupOptions(overwrite=True))
    assert victim.read_text() == "keep me"
    assert not link.is_symlink()
    assert node_keys(link) == ["a", "b"]
    # A link to nothing is replaced too; one to a directory is how others
    # reach it (/dev/fd): it is refused, and it and the directory stay.
    broken = tmp_path / "broken.morvid"
    broken.symlink_to(tmp_path / "nowhere")
    m.restore_backup(str(src), str(broken), m.RestoreOptions(overwrite=True))
    assert broken.is_file() and not broken.is_symlink() and not (tmp_path / "nowhere").exists()
    d = tmp_path / "kept"
    d.mkdir()
    (d / "f").write_text("x")
    dlink = tmp_path / "dlink.morvid"
    dlink.symlink_to(d)
    with pytest.raises(RuntimeError) as e:
        m.restore_backup(str(src), str(dlink), m.RestoreOptions(overwrite=True))
    assert str(e.value) == (f"Invalid database path: Restore path '{dlink}' is a symbolic link to a folder, "
                            "not a regular file to replace")
    assert (d / "f").read_text() == "x"
    assert dlink.is_symlink() and os.readlink(dlink) == str(d)


def test_no_temporary_files_are_left(tmp_path):
    src = tmp_path / "src.morvid"
    make_db(src).close()
    m.create_offline_backup(str(src), str(tmp_path / "b1"))
    m.create_offline_backup(str(src), str(tmp_path / "b1"), m.OfflineBackupOptions(overwrite=True))
    m.restore_backup(str(tmp_path / "b1"), str(tmp_path / "r"))
    assert sorted(os.listdir(tmp_path)) == ["b1", "r.morvid", "src.morvid"]


def test_checkpoint_and_transactions(tmp_path):
    db = make_db(tmp_path / "src.morvid")
    db.begin()
    db.create_node("open")
    with pytest.raises(RuntimeError) as e:
        m.create_backup(db, str(tmp_path / "b"))
    assert str(e.value) == "Transaction already in progress"
    assert not (tmp_path / "b.morvid").exists()
    # Without the checkpoint the copy is the file as it stands: the committed
    # nodes, recovered from its log, and nothing of the open transaction.
    m.create_backup(db, str(tmp_path / "b"), m.BackupOptions(checkpoint=False))
    db.rollback()
    db.close()
    assert node_keys(tmp_path / "b.morvid") == ["a", "b"]

    ro = m.open_database(str(tmp_path / "src.morvid"), m.OpenOptions(read_only=True))
    assert m.create_backup(ro, str(tmp_path / "ro"), m.BackupOptions(checkpoint=True)).size > 0
    ro.close()
    with pytest.raises(RuntimeError) as e:
        m.create_backup(ro, str(tmp_path / "closed"))
    assert str(e.value) == "Database is closed"
    assert not (tmp_path / "closed.morvid").exists()


def test_errors(tmp_path):
    (tmp_path / "d").mkdir()
    (tmp_path / "f").write_bytes(b"not a database")
    cases = [
        (lambda: m.backup_info(str(tmp_path / "none")), f"Invalid database path: Backup not found at path '{tmp_path / 'none'}'"),
        (lambda: m.backup_info(str(tmp_path / "d")), "Invalid database path: Backup path must be a single-file .morvid backup"),
        (lambda: m.restore_backup(str(tmp_path / "none"), str(tmp_path / "f")),
         f"Invalid database path: Backup not found at path '{tmp_path / 'none'}'"),
        (lambda: m.restore_backup(str(tmp_path / "d"), str(tmp_path / "x")),
         "Invalid database path: Backup path must be a single-file .morvid backup"),
        (lambda: m.create_offline_backup(str(tmp_path / "none"), str(tmp_path / "x")),
         f"Invalid database path: Database not found at path '{tmp_path / 'none'}'"),
        (lambda: m.create_offline_backup(str(tmp_path / "d"), str(tmp_path / "x")),
         "Invalid database path: Database path must be a single-file .morvid database"),
        (lambda: m.create_offline_backup(str(tmp_path / "f"), str(tmp_path / "f")),
         exists_text(tmp_path / "f", "OfflineBackupOptions")),
    ]
    for call, message in cases:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == message
    # A parent that is a file makes the copy fail with the system's error.
    with pytest.raises(RuntimeError, match="^IO error: "):
        m.create_offline_backup(str(tmp_path / "f"), str(tmp_path / "f" / "x"))


def not_a_database(tmp_path, what):
    """A regular file that is no complete database file, and the reason the
    refusal gives for it."""
    path = tmp_path / "not-a-db.morvid"
    if what == "export":
        db = make_db(tmp_path / "exported.morvid")
        db.export_to_json(str(path))
        db.close()
        return path, "Invalid magic number: expected 0x76726F4D, got 0x6576227B"
    if what == "empty":
        path.write_bytes(b"")
        return path, "Invalid snapshot: Header too small: 0 bytes"
    make_db(path).close()
    data = bytearray(path.read_bytes())
    if what == "truncated":
        del data[len(data) // 2:]
        path.write_bytes(bytes(data))
        return path, "Invalid snapshot: Database file truncated: "
    data[40] ^= 1  # a counter in the header: its checksum no longer matches
    path.write_bytes(bytes(data))
    return path, "CRC mismatch: "


@pytest.mark.parametrize("what", ["export", "empty", "truncated", "damaged header"])
def test_a_backup_that_is_no_database_file_is_refused(tmp_path, what):
    """An export or any other file passed for a backup: reported as one, it
    would then be restored into a file no open accepts."""
    path, reason = not_a_database(tmp_path, what)
    expected = ("Invalid database path: Backup path must be a single-file .morvid backup: "
                f"'{path}' is not a database file ({reason}")
    old = tmp_path / "old.morvid"
    old.write_bytes(b"previous")
    calls = [lambda: m.backup_info(str(path)),
             lambda: m.restore_backup(str(path), str(tmp_path / "new")),
             lambda: m.restore_backup(str(path), str(old), m.RestoreOptions(overwrite=True))]
    for call in calls:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value).startswith(expected)
    assert old.read_bytes() == b"previous"
    assert not (tmp_path / "new.morvid").exists()


NOT_REGULAR = {
    "offline": (lambda src, out: m.create_offline_backup(src, out),
                "Invalid database path: Database path must be a single-file .morvid database"),
    "restore": (lambda src, out: m.restore_backup(src, out),
                "Invalid database path: Backup path must be a single-file .morvid backup"),
    "info": (lambda src, out: m.backup_info(src), "Invalid database path: Backup path must be a single-file .morvid backup"),
}


class FifoWriter:
    """Writes a few bytes into a FIFO once a reader opens it, so that a copy
    that opens the FIFO ends instead of waiting for a writer."""

    def __init__(self, path):
        self.path = path
        self.thread = threading.Thread(target=self._write)
        self.thread.start()

    def _write(self):
        with open(self.path, "wb") as f:
            f.write(b"not a database")

    def stop(self):
        # A reader of our own lets the writer's open return if nobody came.
        fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
        self.thread.join()
        os.close(fd)


@pytest.mark.parametrize("kind", sorted(NOT_REGULAR))
@pytest.mark.parametrize("source", ["fifo", "/dev/null", "/dev/zero"])
def test_a_source_that_is_no_regular_file_is_refused(tmp_path, kind, source):
    """A FIFO would hold the copy (or pass what a writer sends for a backup),
    /dev/zero feed it without end, /dev/null pass for an empty backup."""
    call, message = NOT_REGULAR[kind]
    writer = None
    if source == "fifo":
        source = str(tmp_path / "fifo")
        os.mkfifo(source)
        writer = FifoWriter(source)
    try:
        with pytest.raises(RuntimeError) as e:
            call(source, str(tmp_path / "out.morvid"))
        assert str(e.value) == message
    finally:
        if writer:
            writer.stop()
    assert not (tmp_path / "out.morvid").exists()


def test_a_nul_byte_in_any_transfer_path_is_refused_before_any_file_is_touched(tmp_path):
    """The system reads a path up to its first NUL: each call would work on
    the file named by the part before it."""
    db = make_db(tmp_path / "s.morvid")
    db.export_to_json(str(tmp_path / "other.json"))
    m.create_backup(db, str(tmp_path / "other.morvid"))
    calls = [
        lambda: db.export_to_json(str(tmp_path / "new.json\0.bak")),
        lambda: db.export_to_jsonl(str(tmp_path / "other.json\0.bak")),
        lambda: db.import_from_json(str(tmp_path / "other.json\0x")),
        lambda: m.create_offline_backup(str(tmp_path / "other.morvid\0x"), str(tmp_path / "copy.morvid")),
        lambda: m.create_offline_backup(str(tmp_path / "other.morvid"), str(tmp_path / "victim\0x")),
        lambda: m.restore_backup(str(tmp_path / "other.morvid\0x"), str(tmp_path / "r")),
        lambda: m.restore_backup(str(tmp_path / "other.morvid"), str(tmp_path / "victim\0x")),
        lambda: m.create_backup(db, str(tmp_path / "victim\0x")),
        lambda: m.backup_info(str(tmp_path / "s.morvid\0x")),
    ]
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    for i, call in enumerate(calls):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == "Invalid database path: path contains a NUL byte", i
        assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before, i
    assert len(db.list_nodes()) == 2
    db.close()


@pytest.mark.parametrize("kind, role", [("online", "backup"), ("offline", "backup"), ("restore", "restore")])
@pytest.mark.parametrize("folder", ["existing", "missing"])
def test_a_target_that_ends_with_a_separator_is_refused(tmp_path, kind, role, folder):
    src = tmp_path / "src.morvid"
    db = make_db(src)
    if folder == "existing":
        (tmp_path / folder).mkdir()
    target = str(tmp_path / folder) + "/"
    calls = {"online": lambda: m.create_backup(db, target),
             "offline": lambda: m.create_offline_backup(str(src), target),
             "restore": lambda: m.restore_backup(str(src), target)}
    with pytest.raises(RuntimeError) as e:
        calls[kind]()
    assert str(e.value) == f"Invalid database path: {role} path must name a file, not a folder (it ends with '/')"
    assert sorted(os.listdir(tmp_path)) == sorted(["src.morvid"] + (["existing"] if folder == "existing" else []))
    if folder == "existing":
        assert os.listdir(tmp_path / folder) == []
    db.close()


def test_only_leftovers_of_this_code_are_swept(tmp_path):
    """A write removes the temporary files that killed writes to the same
    target left: names it marks as its own, with the id of a process that
    is gone, that are regular files of this user. Nothing else."""
    db = make_db(tmp_path / "s.morvid")
    gone = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True,
                          text=True, check=True)
    dead = int(gone.stdout)
    pid_max = int(open("/proc/sys/kernel/pid_max").read())
    kept = ["report.json.tmp.20240101.1", "nightly.morvid.tmp.20240101.2", "report.json.tmp.%d.1" % dead,
            "report.json.morvid-tmp.%d.1" % pid_max, "report.json.morvid-tmp.0.1", "report.json.morvid-tmp.%d.x" % dead]
    for name in kept:
        (tmp_path / name).write_text("the user's own")
    (tmp_path / ("report.json.morvid-tmp.%d.2" % dead)).symlink_to(tmp_path / kept[0])
    (tmp_path / ("report.json.morvid-tmp.%d.3" % dead)).mkdir()
    kept += ["report.json.morvid-tmp.%d.2" % dead, "report.json.morvid-tmp.%d.3" % dead]
    for name in ("report.json.morvid-tmp.%d.4" % dead, "nightly.morvid.morvid-tmp.%d.5" % dead):
        (tmp_path / name).write_text("left by a killed write")
    db.export_to_json(str(tmp_path / "report.json"))
    m.create_backup(db, str(tmp_path / "nightly"))
    db.close()
    assert sorted(os.listdir(tmp_path)) == sorted(kept + ["s.morvid", "report.json", "nightly.morvid"])
    assert (tmp_path / kept[0]).read_text() == "the user's own"


def test_argument_types_and_option_classes(tmp_path, db):
    with pytest.raises(TypeError, match="^argument 'options'"):
        m.create_backup(db, str(tmp_path / "b"), m.RestoreOptions())
    with pytest.raises(TypeError, match="^argument 'backup_path'"):
        m.create_backup(db, tmp_path / "b")
    with pytest.raises(TypeError, match="^argument 'db'"):
        m.create_backup(object(), str(tmp_path / "b"))
    with pytest.raises(TypeError, match="^argument 'db_path'"):
        m.create_offline_backup(b"x", "y")
    assert not (tmp_path / "b.morvid").exists()

    o = m.BackupOptions()
    assert repr(o) == "BackupOptions(checkpoint=None, overwrite=None)"
    assert repr(m.BackupOptions(checkpoint=True)) == "BackupOptions(checkpoint=Some(true), overwrite=None)"
    assert repr(m.OfflineBackupOptions(overwrite=False)) == "OfflineBackupOptions(overwrite=Some(false))"
    assert repr(m.RestoreOptions(True)) == "RestoreOptions(overwrite=Some(true))"
    o.overwrite = True
    o.overwrite = None
    assert o.overwrite is None
    with pytest.raises(TypeError):
        o.checkpoint = 1
    assert o.checkpoint is None
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del o.checkpoint
    with pytest.raises(TypeError, match="No constructor defined for BackupResult"):
        m.BackupResult()
    r = m.create_backup(db, str(tmp_path / "b"))
    with pytest.raises(AttributeError):
        r.size = 1
    assert m.create_backup.__text_signature__ == "(db, backup_path, options=None)"
    assert m.backup_info.__text_signature__ == "(backup_path)"


COPY_OVER_LIMIT = r"""
import resource, signal, sys
import _morvid as m
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, resource.RLIM_INFINITY))
for call in (lambda: m.create_offline_backup(sys.argv[1], sys.argv[2], m.OfflineBackupOptions(overwrite=True)),
             lambda: m.restore_backup(sys.argv[1], sys.argv[2], m.RestoreOptions(overwrite=True))):
    try:
        call()
        print("no error")
    except RuntimeError as e:
        print(e)
"""


def test_failed_copy_leaves_the_old_target(tmp_path):
    big = tmp_path / "big.morvid"
    make_db(big).close()
    with open(big, "ab") as f:
        f.write(b"\1" * (3 << 20))
    old = tmp_path / "old.morvid"
    old.write_bytes(b"previous backup")
    proc = subprocess.run([sys.executable, "-c", COPY_OVER_LIMIT, str(big), str(old)], capture_output=True,
                          text=True, timeout=120)
    assert proc.stdout.splitlines() == [f"IO error: cannot write {old}: File too large (os error 27)"] * 2, proc.stderr
    assert old.read_bytes() == b"previous backup"
    assert sorted(os.listdir(tmp_path)) == ["big.morvid", "old.morvid"]


HOLD_OPEN = """
import sys
import threading
import _morvid as m
db = m.open_database(sys.argv[1], m.OpenOptions(read_only=sys.argv[2] == "ro"))
print("open", flush=True)
sys.stdin.read()
db.close()
"""


class HeldOpen:
    """A database held open by another process until the block ends."""

    def __init__(self, path, mode="rw"):
        self.proc = subprocess.Popen([sys.executable, "-c", HOLD_OPEN, str(path), mode], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline() == "open\n"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def call_over(kind, source, target, db=None):
    """Overwrites `target` with a copy of `source` by one of the three copies."""
    if kind == "online":
        return m.create_backup(db, str(target), m.BackupOptions(overwrite=True, checkpoint=False))
    if kind == "offline":
        return m.create_offline_backup(str(source), str(target), m.OfflineBackupOptions(overwrite=True))
    return m.restore_backup(str(source), str(target), m.RestoreOptions(overwrite=True))


# Each call runs in a process of its own: a call that opened a FIFO target
# would wait for a writer for ever.
OVERWRITE_INTO = r"""
import sys
import _morvid as m
kind, src, target = sys.argv[1:4]
db = m.open_database(src) if kind == "online" else None
for overwrite in (False, True):
    try:
        if kind == "online":
            m.create_backup(db, target, m.BackupOptions(overwrite=overwrite))
        elif kind == "offline":
            m.create_offline_backup(src, target, m.OfflineBackupOptions(overwrite=overwrite))
        else:
            m.restore_backup(src, target, m.RestoreOptions(overwrite=overwrite))
        print("no error")
    except RuntimeError as e:
        print(e)
"""


def make_folder(path):
    (path / "sub").mkdir(parents=True)
    (path / "precious.txt").write_text("x")
    (path / "sub" / "deeper.txt").write_text("y")


def make_device(path):
    null = os.stat("/dev/null")
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, null.st_rdev)
    except PermissionError:
        pytest.skip("making a device node is not permitted here")


def make_socket(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path.name)  # relative: the test runs in the target's folder, so a long tmp_path fits the limit
    return s


STANDING = {
    "folder": (make_folder, "a folder"),
    "device": (make_device, "a device"),
    "fifo": (os.mkfifo, "a FIFO"),
    "fifo with a reader waiting": (os.mkfifo, "a FIFO"),
    "socket": (make_socket, "a socket"),
}


def state_of(root):
    """Every name under `root` with what identifies it, and file contents."""
    seen = {}
    for dirpath, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            body = open(p, "rb").read() if stat.S_ISREG(st.st_mode) else None
            seen[os.path.relpath(p, root)] = (st.st_mode, st.st_ino, st.st_rdev, body)
    return seen


@pytest.mark.parametrize("kind", ["online", "offline", "restore"])
@pytest.mark.parametrize("standing", sorted(STANDING))
def test_overwrite_replaces_only_a_regular_file(tmp_path, monkeypatch, kind, standing):
    monkeypatch.chdir(tmp_path)
    make_db(tmp_path / "src.morvid").close()
    target = tmp_path / "t.morvid"
    make, noun = STANDING[standing]
    keep = make(target)
    reader = None
    if standing == "fifo with a reader waiting":
        reader = subprocess.Popen([sys.executable, "-c", "import sys; print(len(open(sys.argv[1], 'rb').read()))",
                                   str(target)], stdout=subprocess.PIPE, text=True)
    before = state_of(tmp_path)
    try:
        proc = subprocess.run([sys.executable, "-c", OVERWRITE_INTO, kind, "src.morvid", "t.morvid"],
                              capture_output=True, text=True, timeout=60)
    finally:
        if reader:
            # Ends the reader's wait: a writer of our own comes and goes
            # (once the reader has the FIFO open: it may still be starting).
            while True:
                try:
                    os.close(os.open(target, os.O_WRONLY | os.O_NONBLOCK))
                    break
                except OSError as e:
                    if e.errno != errno.ENXIO or reader.poll() is not None:
                        raise
                    time.sleep(0.01)
            assert reader.communicate(timeout=60)[0] == "0\n"
        if keep:
            keep.close()
    role = "Restore" if kind == "restore" else "Backup"
    refusal = f"Invalid database path: {role} path 't.morvid' is {noun}, not a regular file to replace"
    assert proc.stdout.splitlines() == [refusal, refusal], proc.stderr[-2000:]
    assert state_of(tmp_path) == before


def folder_refusal(kind, target):
    role = "Restore" if kind == "restore" else "Backup"
    return f"Invalid database path: {role} path '{target}' is a folder, not a regular file to replace"


# A random run of backups and restores onto targets of every kind, checked
# against a plain model: a copy lands only where nothing, a regular file or
# a link stood (a file or link only with overwrite), and holds the source's
# bytes; everywhere else the target is left exactly as it was. An offline
# backup copies a closed database, and refuses one open for writing. In a
# process of its own, so that a call that waits on a FIFO cannot hang the
# tests.
RANDOM_TARGETS = r"""
import os, random, socket, stat, sys
import _morvid as m
root, seed = sys.argv[1], int(sys.argv[2])
rng = random.Random(seed)
os.chdir(root)
db = m.open_database("src.morvid")
db.begin(); db.create_node("a"); db.commit()
db.checkpoint()
m.create_backup(db, "closed.morvid")
socks = []

def state(path):
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    body = open(path, "rb").read() if stat.S_ISREG(st.st_mode) else None
    inside = sorted(os.listdir(path)) if stat.S_ISDIR(st.st_mode) else None
    return (stat.S_IFMT(st.st_mode), st.st_ino, body, inside)

for step in range(int(sys.argv[3])):
    target = f"t{rng.randrange(6)}.morvid"
    if state(target) is None:
        make = rng.choice(["none", "file", "link", "folder", "fifo", "socket"])
        if make == "file":
            open(target, "wb").write(b"old %d" % step)
        elif make == "link":
            os.symlink(rng.choice(["src.morvid", "missing", "."]), target)
        elif make == "folder":
            os.makedirs(target + "/sub"); open(target + "/sub/f", "w").write("x")
        elif make == "fifo":
            os.mkfifo(target)
        elif make == "socket":
            s = socket.socket(socket.AF_UNIX); s.bind(target); socks.append(s)
    before = state(target)
    kind = stat.S_IFMT(os.lstat(target).st_mode) if before else None
    overwrite = rng.random() < 0.7
    call = rng.choice(["online", "offline", "restore"])
    if kind == stat.S_IFLNK and os.readlink(target) == "src.morvid":
        overwrite = False  # the source itself: refused, as another test shows
    source = rng.choice(["src.morvid", "closed.morvid"]) if call == "offline" else "src.morvid"
    src = open(source, "rb").read()
    in_the_way = os.path.lexists(target)  # a link to nothing too: only overwrite replaces it
    try:
        if call == "online":
            m.create_backup(db, target, m.BackupOptions(overwrite=overwrite, checkpoint=False))
        elif call == "offline":
            m.create_offline_backup(source, target, m.OfflineBackupOptions(overwrite=overwrite))
        else:
            m.restore_backup("src.morvid", target, m.RestoreOptions(overwrite=overwrite))
        outcome = "copied"
    except RuntimeError as e:
        outcome = str(e)
    replaceable = kind in (None, stat.S_IFREG, stat.S_IFLNK)
    open_for_writing = call == "offline" and source == "src.morvid"
    copies = replaceable and (overwrite or not in_the_way)
    expected = "copied" if copies and not open_for_writing else "refused"
    got = "copied" if outcome == "copied" else "refused"
    assert got == expected, (step, target, kind, overwrite, call, source, outcome)
    if copies and open_for_writing:
        assert "is a database open for writing (use create_backup" in outcome, outcome
    if got == "copied":
        assert stat.S_ISREG(os.lstat(target).st_mode) and open(target, "rb").read() == src, (step, target)
    else:
        assert state(target) == before, (step, target, outcome)
        if not replaceable:
            assert "not a regular file to replace" in outcome, outcome
    if rng.random() < 0.2 and state(target) and stat.S_ISREG(os.lstat(target).st_mode):
        os.unlink(target)
assert not [n for n in os.listdir(".") if ".morvid-tmp." in n]
print("ok")
"""


@pytest.mark.parametrize("seed", range(4))
def test_random_targets_against_a_model(tmp_path, seed):
    proc = subprocess.run([sys.executable, "-c", RANDOM_TARGETS, str(tmp_path), str(seed), "120"],
                          capture_output=True, text=True, timeout=120)
    assert proc.stdout.strip() == "ok", proc.stderr[-3000:]


@pytest.mark.parametrize("kind", ["online", "offline", "restore"])
@pytest.mark.parametrize("depth", ["top", "nested"])
def test_a_folder_that_holds_the_source_is_refused(tmp_path, kind, depth):
    target = tmp_path / "data.morvid"
    holder = target if depth == "top" else target / "deeper"
    holder.mkdir(parents=True)
    src = holder / "main.morvid"
    db = make_db(src)
    (target / "other").write_text("x")
    with pytest.raises(RuntimeError) as e:
        call_over(kind, src, target, db)
    assert str(e.value) == folder_refusal(kind, target)
    assert (target / "other").read_text() == "x"
    db.close()
    assert node_keys(src) == ["a", "b"]


@pytest.mark.parametrize("kind", ["online", "offline", "restore"])
@pytest.mark.parametrize("holder", ["this process", "another process", "another process read-only"])
def test_a_folder_that_holds_an_open_database_is_refused(tmp_path, kind, holder):
    src = tmp_path / "src.morvid"
    db = make_db(src)
    target = tmp_path / "dir.morvid"
    target.mkdir()
    live = target / "live.morvid"
    make_db(live, keys=("live",)).close()
    expected = folder_refusal(kind, target)
    if holder == "this process":
        other = m.open_database(str(live))
        with pytest.raises(RuntimeError) as e:
            call_over(kind, src, target, db)
        other.close()
    else:
        with HeldOpen(live, "ro" if holder.endswith("read-only") else "rw"):
            with pytest.raises(RuntimeError) as e:
                call_over(kind, src, target, db)
    assert str(e.value) == expected
    assert node_keys(live) == ["live"]
    # Closed, it is still a folder, not a file to replace.
    with pytest.raises(RuntimeError) as e:
        call_over(kind, src, target, db)
    assert str(e.value) == expected
    assert node_keys(live) == ["live"]
    db.close()


@pytest.mark.parametrize("kind", ["online", "offline", "restore"])
def test_replacing_a_database_open_for_writing_is_refused(tmp_path, kind):
    src = tmp_path / "src.morvid"
    db = make_db(src)
    if kind == "offline":  # its source is closed, or open only for reading
        db.close()
        db = m.open_database(str(src), m.OpenOptions(read_only=True))
    live = tmp_path / "live.morvid"
    other = make_db(live, keys=("live",))
    side = "Restore" if kind == "restore" else "Backup"
    with pytest.raises(RuntimeError) as e:
        call_over(kind, src, live, db)
    assert str(e.value) == f"Invalid database path: {side} path is a database open for writing"
    # The writer's commits made after the refusal are the file's at close.
    other.begin()
    other.create_node("after")
    other.commit()
    other.close()
    assert node_keys(live) == ["after", "live"]
    # In another process too; a read-only holder does not lose anything and
    # does not stop the replacement.
    with HeldOpen(live):
        with pytest.raises(RuntimeError, match="open for writing"):
            call_over(kind, src, live, db)
    with HeldOpen(live, "ro"):
        call_over(kind, src, live, db)
    db.close()
    assert node_keys(live) == ["a", "b"]


@pytest.mark.parametrize("holder", ["this process", "another process"])
def test_an_offline_backup_of_a_database_open_for_writing_is_refused(tmp_path, holder):
    """Its writer changes the file under the copy, which then may not open:
    the call refuses it before anything is written, naming the call that
    copies an open database; once it is closed, or open only for reading,
    it is copied."""
    src, target = tmp_path / "src.morvid", tmp_path / "copy.morvid"
    make_db(src).close()
    expected = (f"Invalid database path: Database path '{src}' is a database open for writing "
                "(use create_backup for an open database)")

    def refused():
        for options in (None, m.OfflineBackupOptions(overwrite=True)):
            with pytest.raises(RuntimeError) as e:
                m.create_offline_backup(str(src), str(target), options)
            assert str(e.value) == expected
        assert sorted(os.listdir(tmp_path)) == ["src.morvid"]

    if holder == "this process":
        writer = m.open_database(str(src))
        refused()
        writer.close()
        reader = m.open_database(str(src), m.OpenOptions(read_only=True))
        m.create_offline_backup(str(src), str(target))
        reader.close()
    else:
        with HeldOpen(src):
            refused()
        with HeldOpen(src, "ro"):
            m.create_offline_backup(str(src), str(target))
    assert node_keys(target) == ["a", "b"]


# An offline backup whose copy waits (strace holds its first copy call).
SLOW_OFFLINE = """
import sys
import _morvid as m
try:
    m.create_offline_backup(sys.argv[1], sys.argv[2])
    print("copied")
except RuntimeError as e:
    print(e)
"""


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_an_offline_backup_drops_its_copy_when_a_writer_opens_the_database_meanwhile(tmp_path):
    src, target = tmp_path / "src.morvid", tmp_path / "copy.morvid"
    make_db(src).close()
    proc = subprocess.Popen(["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=copy_file_range,sendfile",
                             "-e", "inject=copy_file_range,sendfile:delay_enter=1500000:when=1",
                             sys.executable, "-c", SLOW_OFFLINE, str(src), str(target)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # The temporary file is made just before the copy starts.
    deadline = time.monotonic() + 60
    while not [n for n in os.listdir(tmp_path) if ".morvid-tmp." in n]:
        if proc.poll() is not None or time.monotonic() > deadline:
            out, err = proc.communicate()
            pytest.skip("strace cannot hold the copy here: " + (out + err)[-300:])
        time.sleep(0.005)
    writer = m.open_database(str(src))
    out, err = proc.communicate(timeout=60)
    writer.close()
    assert out.strip() == (f"Invalid database path: Database path '{src}' is a database open for writing "
                           "(use create_backup for an open database)"), err[-2000:]
    assert sorted(os.listdir(tmp_path)) == ["src.morvid"]


def test_online_backup_and_export_follow_the_open_file_after_a_change_of_directory(tmp_path, monkeypatch):
    first, second = tmp_path / "first", tmp_path / "second"
    first.mkdir()
    second.mkdir()
    monkeypatch.chdir(first)
    db = make_db("x.morvid")
    make_db(second / "x.morvid", keys=("other",)).close()
    monkeypatch.chdir(second)
    m.create_backup(db, str(tmp_path / "copy"), m.BackupOptions(checkpoint=False))
    assert node_keys(tmp_path / "copy.morvid") == ["a", "b"]
    own = str(first / "x.morvid")
    with pytest.raises(RuntimeError, match="Backup path must differ from the database path"):
        m.create_backup(db, own, m.BackupOptions(overwrite=True))
    with pytest.raises(RuntimeError, match="Export path must differ from the database path"):
        db.export_to_json(own)
    db.close()
    assert node_keys(first / "x.morvid") == ["a", "b"]
    assert node_keys(second / "x.morvid") == ["other"]


WRITES = {
    "online": lambda db, src, target: m.create_backup(db, str(target), m.BackupOptions(overwrite=True)),
    "offline": lambda db, src, target: m.create_offline_backup(str(src), str(target),
                                                               m.OfflineBackupOptions(overwrite=True)),
    "restore": lambda db, src, target: m.restore_backup(str(src), str(target), m.RestoreOptions(overwrite=True)),
    "json": lambda db, src, target: db.export_to_json(str(target)),
    "jsonl": lambda db, src, target: db.export_to_jsonl(str(target)),
}

# Killed in the middle of writing: past the file-size limit the system ends
# the process with SIGXFSZ, leaving whatever it had written.
KILLED_WRITE = r"""
import resource, signal, sys
import _morvid as m
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)  # Python ignores it
kind, src, target = sys.argv[1:4]
db = m.open_database(src, m.OpenOptions(read_only=True))
resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 15, resource.RLIM_INFINITY))
if kind == "online":
    m.create_backup(db, target, m.BackupOptions(overwrite=True))
elif kind == "offline":
    m.create_offline_backup(src, target, m.OfflineBackupOptions(overwrite=True))
elif kind == "restore":
    m.restore_backup(src, target, m.RestoreOptions(overwrite=True))
else:
    getattr(db, "export_to_" + kind)(target)
"""


@pytest.mark.parametrize("kind", sorted(WRITES))
@pytest.mark.parametrize("length", [20, 242, 250, 255])
def test_target_names_up_to_the_limit_and_leftovers_of_killed_writes(tmp_path, kind, length):
    src = tmp_path / "src.morvid"
    db = make_db(src, keys=[f"node {i:06d} " + "x" * 40 for i in range(3000)])
    db.close()
    out = tmp_path / "out"
    out.mkdir()
    target = out / ("t" * (length - len(".morvid")) + ".morvid")
    killed = subprocess.run([sys.executable, "-c", KILLED_WRITE, kind, str(src), str(target)], capture_output=True,
                            text=True, timeout=120)
    assert killed.returncode == -signal.SIGXFSZ, killed.stderr
    leftovers = os.listdir(out)
    assert len(leftovers) == 1 and leftovers[0] != target.name
    # The same name as a process that still runs (this one) would have it:
    # its write may be under way, so it stays.
    stem, pid, n = leftovers[0].rsplit(".", 2)
    live = f"{stem}.{os.getpid()}.{n}"
    (out / live).write_bytes(b"busy")
    db = m.open_database(str(src), m.OpenOptions(read_only=kind == "offline"))  # an offline backup's source is closed
    WRITES[kind](db, src, target)
    assert sorted(os.listdir(out)) == sorted([target.name, live])
    db.close()
    if kind in ("json", "jsonl"):
        assert target.stat().st_size > 1 << 15
    else:
        assert node_keys(target) == node_keys(src)



def flushed_directories(trace):
    """The directories a traced process opened (by name, or relative to a
    directory it opened) and then flushed (fsync)."""
    opened, flushed = {}, set()
    for line in trace.splitlines():
        m_open = re.search(r'openat\((AT_FDCWD|\d+), "([^"]+)", [^)]*O_DIRECTORY[^)]*\) = (\d+)', line)
        if m_open:
            base, name, fd = m_open.groups()
            opened[fd] = name if base == "AT_FDCWD" else os.path.join(opened.get(base, "?"), name)
            continue
        m_sync = re.search(r"fsync\((\d+)\) += 0", line)
        if m_sync and m_sync.group(1) in opened:
            flushed.add(os.path.normpath(opened[m_sync.group(1)]))
    return flushed


BACKUP_INTO = """
import sys
import threading
import _morvid as m
if sys.argv[1] == "offline":
    m.create_offline_backup(sys.argv[2], sys.argv[3])
elif sys.argv[1] == "restore":
    m.restore_backup(sys.argv[2], sys.argv[3])
else:
    db = m.open_database(sys.argv[2])
    m.create_backup(db, sys.argv[3])
    db.close()
"""


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
@pytest.mark.parametrize("kind", ["online", "offline", "restore"])
def test_directories_created_for_a_backup_are_flushed(tmp_path, kind):
    src = tmp_path / "src.morvid"
    make_db(src).close()
    target = tmp_path / "a" / "b" / "c" / "copy.morvid"
    log = tmp_path / "trace"
    proc = subprocess.run(["strace", "-f", "-e", "trace=openat,fsync", "-o", str(log), sys.executable, "-c",
                           BACKUP_INTO, kind, str(src), str(target)], capture_output=True, text=True, timeout=120)
    if proc.returncode != 0 and not log.exists():
        pytest.skip("strace cannot trace here: " + proc.stderr[-200:])
    assert proc.returncode == 0, proc.stderr[-2000:]
    # Each new directory's name lives in its parent: the parents from the one
    # that existed down to the copy's own directory are flushed.
    expected = {str(tmp_path), str(tmp_path / "a"), str(tmp_path / "a" / "b"), str(tmp_path / "a" / "b" / "c")}
    assert expected <= flushed_directories(log.read_text())


# Runs inside a user and mount namespace of its own: mounts a small tmpfs
# ("full") and a read-only one ("ro"), binds a file over a restore target,
# then prints what each failing call says and what the mounts hold after.
ON_MOUNTS = r"""
import json, os, subprocess, sys
import _morvid as m
root = sys.argv[1]
full, ro, mounted = (os.path.join(root, n) for n in ("full", "ro", "mounted.morvid"))
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", full], check=True)
subprocess.run(["mount", "-t", "tmpfs", "-o", "ro", "tmpfs", ro], check=True)
subprocess.run(["mount", "--bind", os.path.join(root, "theirs"), mounted], check=True)
db = m.open_database(os.path.join(root, "db.morvid"))
backup = os.path.join(root, "backup.morvid")
fifo = os.path.join(root, "pipe")
def spill_into(tmpdir):
    os.environ["TMPDIR"] = tmpdir
    fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        db.export_to_json(fifo)
    finally:
        os.close(fd)
        del os.environ["TMPDIR"]
calls = [
    lambda: m.create_offline_backup(backup, ro + "/b.morvid"),
    lambda: m.restore_backup(backup, ro + "/r"),
    lambda: m.create_backup(db, ro + "/sub/b"),
    lambda: m.create_backup(db, full + "/b", m.BackupOptions(checkpoint=False)),
    lambda: m.restore_backup(backup, mounted, m.RestoreOptions(overwrite=True)),
    lambda: db.export_to_json(full + "/x.json"),
    lambda: spill_into(full),
    lambda: spill_into(ro),
]
said = []
for call in calls:
    try:
        call()
        said.append("no error")
    except RuntimeError as e:
        said.append(str(e))
print(json.dumps({"said": said, "full": os.listdir(full), "ro": os.listdir(ro),
                  "mounted": open(mounted).read(), "root": sorted(os.listdir(root))}))
"""


def test_failures_on_mounts_name_their_place(tmp_path):
    """A read-only folder, a full device and a mount point at the target:
    each failure names the path (or the temporary folder) it concerns, and
    nothing is left on the mounts or replaced."""
    if subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode != 0:
        pytest.skip("mounting needs user and mount namespaces, which this machine does not give")
    db = m.open_database(str(tmp_path / "db.morvid"))
    db.begin()
    for i in range(2000):  # the file, its export and a lagging reader's part all pass 64 KiB
        db.create_node(f"node {i} " + "x" * 60)
    db.commit()
    db.checkpoint()
    m.create_backup(db, str(tmp_path / "backup"))
    db.close()
    for name in ("full", "ro"):
        (tmp_path / name).mkdir()
    (tmp_path / "theirs").write_text("theirs")
    (tmp_path / "mounted.morvid").write_text("")
    os.mkfifo(tmp_path / "pipe")
    proc = subprocess.run(["unshare", "-rm", sys.executable, "-c", ON_MOUNTS, str(tmp_path)], capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    report = json.loads(proc.stdout)
    full, ro = tmp_path / "full", tmp_path / "ro"
    spill = f"IO error: cannot spill what the reader of {tmp_path / 'pipe'} has not taken yet into $TMPDIR "
    assert report["said"] == [
        f"IO error: cannot create {ro}/b.morvid: Read-only file system (os error 30)",
        f"IO error: cannot create {ro}/r.morvid: Read-only file system (os error 30)",
        f"IO error: cannot create {ro}/sub: Read-only file system (os error 30)",
        f"IO error: cannot write {full}/b.morvid: No space left on device (os error 28)",
        f"IO error: cannot write {tmp_path / 'mounted.morvid'}: Device or resource busy (os error 16)",
        f"IO error: cannot write {full}/x.json: No space left on device (os error 28)",
        spill + f"{full}: No space left on device (os error 28)",
        spill + f"{ro}: Read-only file system (os error 30)",
    ]
    assert report["full"] == report["ro"] == []
    assert report["mounted"] == "theirs"
    assert report["root"] == ["backup.morvid", "db.morvid", "full", "mounted.morvid", "pipe", "ro", "theirs"]


# Another process that puts a file at a named target after a given delay,
# unless something is there already, and says which happened.
RACER = r"""
import os, sys, time
for line in sys.stdin:
    target, delay = line.split()
    time.sleep(float(delay))
    try:
        fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL)
        os.write(fd, b"racer")
        os.close(fd)
        print("placed", flush=True)
    except FileExistsError:
        print("exists", flush=True)
"""


@pytest.mark.parametrize("kind", ["online", "offline", "restore"])
def test_without_overwrite_a_file_that_appears_during_the_copy_is_kept(tmp_path, kind):
    """Another process places a file at the target at some moment of the call
    (before it, during the copy, or after it): exactly one of the two gets the
    name, and the call reports success only when the target holds its copy."""
    source = tmp_path / "big.morvid"
    make_db(source).close()
    with open(source, "ab") as f:
        f.write(b"\1" * (16 << 20))  # a copy that takes a while
    size = source.stat().st_size
    db = m.open_database(str(source)) if kind == "online" else None
    racer = subprocess.Popen([sys.executable, "-c", RACER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    exists = {"online": "BackupOptions", "offline": "OfflineBackupOptions", "restore": "RestoreOptions"}[kind]
    try:
        for i in range(12):
            target = tmp_path / f"t{i}.morvid"
            racer.stdin.write(f"{target} {0.002 * i}\n")
            racer.stdin.flush()
            try:
                if kind == "online":
                    m.create_backup(db, str(target), m.BackupOptions(checkpoint=False))
                elif kind == "offline":
                    m.create_offline_backup(str(source), str(target))
                else:
                    m.restore_backup(str(source), str(target))
                outcome = "copied"
            except RuntimeError as e:
                what = ("Database already exists at restore path" if kind == "restore"
                        else "Backup already exists at path")
                assert str(e) == exists_text(target, exists, what)
                outcome = "refused"
            placed = racer.stdout.readline().strip()
            assert (outcome, placed) in {("copied", "exists"), ("refused", "placed")}, i
            assert target.stat().st_size == (size if outcome == "copied" else len(b"racer"))
            target.unlink()
    finally:
        racer.stdin.close()
        racer.wait(timeout=60)
        if db:
            db.close()
    assert not [n for n in os.listdir(tmp_path) if ".morvid-tmp." in n]


def descriptor_refusal(name, fd, role="Backup"):
    return (f"Invalid database path: {role} path '{name}' names descriptor {fd} of this program, "
            "not a file to write a copy to")


@pytest.mark.parametrize("folder", ["/dev/fd", "/proc/self/fd"])
@pytest.mark.parametrize("overwrite", [False, True])
def test_a_backup_onto_a_name_of_a_descriptor_is_refused(tmp_path, folder, overwrite):
    """A name of one of the program's own descriptors stands for the
    descriptor, as for an export: the file it leads to is left as it was."""
    src = tmp_path / "src.morvid"
    make_db(src).close()
    held = tmp_path / "held.log"
    held.write_bytes(b"mine")
    with open(held, "ab") as f:
        name = f"{folder}/{f.fileno()}"
        with pytest.raises(RuntimeError) as e:
            m.create_offline_backup(str(src), name, m.OfflineBackupOptions(overwrite=overwrite))
        assert str(e.value) == descriptor_refusal(name, f.fileno())
    assert held.read_bytes() == b"mine"
    assert sorted(os.listdir(tmp_path)) == ["held.log", "src.morvid"]


@pytest.mark.parametrize("kind", ["online", "offline", "restore"])
def test_a_name_in_another_threads_descriptor_folder_is_a_descriptor(tmp_path, kind):
    """The threads of the program share its descriptors: a name in the
    descriptor folder of any of them, given from another thread, is refused
    as the program's descriptor, and the file behind it is left as it was."""
    src = tmp_path / "src.morvid"
    make_db(src).close()
    held = tmp_path / "held.log"
    held.write_bytes(b"mine")
    role = "Restore" if kind == "restore" else "Backup"
    db = m.open_database(str(src), m.OpenOptions(read_only=True)) if kind == "online" else None
    names = []
    with open(held, "ab") as f:
        def call(folder):
            names.append(f"{folder}/{f.fileno()}")
            call_over(kind, src, names[-1], db)
        outcomes = from_each_thread_into_the_others_folder(call)
        fd = f.fileno()
    if db:
        db.close()
    assert [str(e) for e in outcomes] == [descriptor_refusal(name, fd, role) for name in names]
    assert held.read_bytes() == b"mine"
    assert sorted(os.listdir(tmp_path)) == ["held.log", "src.morvid"]


# Runs in a private /dev (a user and mount namespace of its own) whose
# stdin, stdout, stderr and fd are links as on a machine's /dev: each call
# tries a name that leads to one of them, and the program reports what it
# said and what /dev holds afterwards.
OWN_DEV = """
import json, os, sys, _morvid as m
src, backup, out, devlink = sys.argv[1:5]
def listing():
    return sorted([n, os.readlink("/dev/" + n) if os.path.islink("/dev/" + n) else "replaced"]
                  for n in os.listdir("/dev"))
before = listing()
db = m.open_database(src, m.OpenOptions(read_only=True))
calls = {
    "offline": lambda name: m.create_offline_backup(src, name, m.OfflineBackupOptions(overwrite=True)),
    "offline-new": lambda name: m.create_offline_backup(src, name),
    "online": lambda name: m.create_backup(db, name, m.BackupOptions(overwrite=True)),
    "restore": lambda name: m.restore_backup(backup, name, m.RestoreOptions(overwrite=True)),
}
said = []
for call, folder, name in json.loads(sys.stdin.read()):
    os.chdir(folder.replace("DEVLINK", devlink))
    try:
        calls[call](name.replace("DEVLINK", devlink))
        said.append("copied")
    except RuntimeError as e:
        said.append(str(e).replace(devlink, "DEVLINK"))
with open(out, "w") as f:
    json.dump({"said": said, "before": before, "after": listing()}, f)
"""

# (call, working folder, name, the descriptor it leads to or what it is)
OWN_DEV_NAMES = [
    ("offline", "/", "/dev/stdin", 0), ("offline", "/", "/dev/stdout", 1), ("offline", "/", "/dev/stderr", 2),
    ("offline-new", "/", "/dev/stdout", 1),
    ("offline", "/", "/dev/./stdout", 1), ("offline", "/", "//dev/stdout", 1), ("offline", "/", "/dev//stdout", 1),
    ("offline", "/", "/dev/../dev/stdout", 1), ("offline", "/dev", "stdout", 1), ("offline", "/dev", "./stdout", 1),
    ("offline", "/", "DEVLINK/stdout", 1), ("offline", "DEVLINK", "stderr", 2),
    ("offline", "/", "/dev/fd/./1", 1), ("offline", "/", "/dev//fd/2", 2), ("offline", "/", "/proc/self/./fd/1", 1),
    ("offline", "/", "/dev/fd", "a symbolic link to a folder"),
    ("offline", "/", "/dev/./fd", "a symbolic link to a folder"),
    ("online", "/", "/dev/stdout", 1), ("online", "/dev", "stdout", 1), ("online", "/", "/dev/fd/1", 1),
    ("restore", "/", "/dev/stdout", 1), ("restore", "/", "/dev/./stderr", 2),
]


def test_a_backup_leaves_the_links_of_a_writable_dev_alone(tmp_path):
    """Where /dev can be written (root in a container; here a private /dev
    in a user and mount namespace), its stdout is a link to the program's
    descriptor 1 and its fd a link to the descriptor folder. However the
    name is spelled (dots, doubled slashes, from the working folder, through
    a link to /dev), a backup or restore onto a descriptor is refused with
    the same words, onto the folder's link as a link to a folder, and
    /dev keeps every link and gains no file (no "stdout.morvid")."""
    src = tmp_path / "src.morvid"
    make_db(src).close()
    m.create_offline_backup(str(src), str(tmp_path / "backup.morvid"))
    (tmp_path / "devlink").symlink_to("/dev")
    out = tmp_path / "results.json"
    links = {"stdin": "/proc/self/fd/0", "stdout": "/proc/self/fd/1", "stderr": "/proc/self/fd/2",
             "fd": "/proc/self/fd"}
    made = " && ".join(f"ln -s {to} /dev/{name}" for name, to in links.items())
    script = f"mount -t tmpfs none /dev && {made} && exec \"$@\""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    try:
        run = subprocess.run(["unshare", "-Urm", "sh", "-c", script, "sh", sys.executable, "-c", OWN_DEV, str(src),
                              str(tmp_path / "backup.morvid"), str(out), str(tmp_path / "devlink")],
                             env=env, capture_output=True, text=True, timeout=120,
                             input=json.dumps([c[:3] for c in OWN_DEV_NAMES]))
    except FileNotFoundError:
        pytest.skip("no unshare here")
    if run.returncode != 0 and not out.exists():
        pytest.skip(f"no private /dev here: {run.stderr.strip()[-200:]}")
    report = json.loads(out.read_text())

    def expected(call, name, leads):
        role = "Restore" if call == "restore" else "Backup"
        if isinstance(leads, int):
            return descriptor_refusal(name, leads, role)
        return f"Invalid database path: {role} path '{name}' is {leads}, not a regular file to replace"
    assert report["said"] == [expected(call, name, leads) for call, _, name, leads in OWN_DEV_NAMES], run.stderr
    assert report["after"] == report["before"]
    assert [n for n, _ in report["before"]] == ["fd", "stderr", "stdin", "stdout"]


def logged_graph(path, count=40000, **options):
    """A database whose log holds `count` nodes and edges (no checkpoint
    yet): a checkpoint of it takes a while."""
    db = m.open_database(str(path), m.OpenOptions(wal_size=64 << 20, auto_checkpoint=False, **options))
    db.begin()
    ids = db.create_nodes_batch([f"n{i}" for i in range(count)])
    db.add_edges_batch([(ids[i], 1, ids[(i * 7919 + 1) % count]) for i in range(count)])
    db.commit()
    return db


@pytest.mark.parametrize("call", ["create_backup", "create_offline_backup", "restore_backup", "backup_info"])
def test_backups_and_restores_let_other_threads_run(tmp_path, ticks_during, call):
    """Their file work runs with the interpreter lock let go: a thread that
    needs it ticks while the call works (create_backup checkpoints a large
    log first; the copies are of a 64 MiB file; backup_info, which reads a
    header, is called 2,000 times in a row)."""
    db = logged_graph(tmp_path / "db.morvid")
    if call == "create_backup":
        r, during = ticks_during(lambda: m.create_backup(db, str(tmp_path / "b")))
        assert r.path == str(tmp_path / "b.morvid") and db.stats().snapshot_gen == 1
    else:
        db.checkpoint()
        m.create_backup(db, str(tmp_path / "b"))
        db.close()
        if call == "create_offline_backup":
            r, during = ticks_during(lambda: m.create_offline_backup(str(tmp_path / "db.morvid"),
                                                                     str(tmp_path / "c.morvid")))
        elif call == "restore_backup":
            r, during = ticks_during(lambda: m.restore_backup(str(tmp_path / "b.morvid"), str(tmp_path / "r")))
        else:
            r, during = ticks_during(lambda: [m.backup_info(str(tmp_path / "b.morvid")) for _ in range(2000)])
            assert {i.size for i in r} == {os.path.getsize(tmp_path / "b.morvid")}
    assert during > 0
    if db.is_open:
        db.close()
    copy = {"create_backup": "b.morvid", "create_offline_backup": "c.morvid", "restore_backup": "r.morvid",
            "backup_info": "b.morvid"}[call]
    db = m.open_database(str(tmp_path / copy))
    assert db.count_nodes() == 40000 and db.count_edges() == 40000
    db.close()


def test_an_online_backup_beside_committing_threads_holds_one_state(tmp_path):
    """A thread commits a chain of nodes, each commit starting a checkpoint,
    while backups are taken (without a checkpoint of their own): the copy
    runs with the interpreter lock let go, and the commits and checkpoints
    wait for it, so that every backup opens and holds a whole prefix of the
    chain, with every commit made before the backup began. (Were the file
    rewritten during the copy, a backup could name a snapshot whose pages a
    later checkpoint had written over, or a log that new commits had reused.) A large log
    region makes each copy long; the files go to memory where it can."""
    shm = "/dev/shm"
    folder = tempfile.mkdtemp(dir=shm) if os.path.isdir(shm) and os.access(shm, os.W_OK) else str(tmp_path)
    try:
        db = m.open_database(os.path.join(folder, "db.morvid"),
                             m.OpenOptions(wal_size=128 << 20, checkpoint_threshold=0.0,
                                           sync_mode=m.SyncMode.off()))
        key = db.get_or_create_propkey("text")
        stop, made, problems = threading.Event(), [], []

        def writer():
            previous = None
            try:
                while not stop.is_set():
                    db.begin()
                    n = db.create_node(f"w{len(made)}")
                    db.set_node_prop(n, key, m.PropValue.string("x" * 300))
                    if previous is not None:
                        db.add_edge(previous, 1, n)
                    db.commit()
                    made.append(n)
                    previous = n
            except RuntimeError as e:
                problems.append(str(e))

        thread = threading.Thread(target=writer)
        thread.start()
        try:
            for i in range(12):
                path = os.path.join(folder, f"b{i}")
                committed = len(made)
                m.create_backup(db, path, m.BackupOptions(checkpoint=False))
                copy = m.open_database(path + ".morvid")
                keys = sorted(int(copy.get_node_key(n)[1:]) for n in copy.list_nodes())
                assert keys == list(range(len(keys))) and len(keys) >= committed, (i, len(keys), committed)
                assert copy.count_edges() == max(0, len(keys) - 1) and copy.check().valid, i
                copy.close()
                os.remove(path + ".morvid")
        finally:
            stop.set()
            thread.join()
        assert problems == [] and made
        db.close()
    finally:
        if folder != str(tmp_path):
            shutil.rmtree(folder)
