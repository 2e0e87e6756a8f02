"""Every call that writes a file (backups, restores, exports, the breaker's
state file) looks at the name and replaces it in one folder, however
another process moves names meanwhile: a folder on the way swapped for a
link to another folder, or the file itself swapped for a link to a folder,
never makes the call replace what its look refused, nor leave a file in the
other folder."""
import os
import socket
import stat
import subprocess
import sys

import pytest

import _morvid as m

# Exchanges two names in one step, again and again, until it is killed.
SWAPPER = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
a, b = os.fsencode(sys.argv[1]), os.fsencode(sys.argv[2])
if libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0:
    sys.exit("renameat2: " + os.strerror(ctypes.get_errno()))
print("swapping", flush=True)
while True:
    libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE)
"""

# Calls made until the regular file was written this often, at most
# MAX_CALLS: a call that meets the other folder is refused at once, so
# most calls are cheap, and a count of writes keeps the race in play.
WRITES, MAX_CALLS = 20, 2000


class Swapper:
    def __init__(self, a, b):
        self.proc = subprocess.Popen([sys.executable, "-c", SWAPPER, str(a), str(b)], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if line != "swapping\n":
            self.proc.wait(timeout=30)
            pytest.skip(f"no name exchange here: {self.proc.stderr.read().strip()[-200:]}")

    def stop(self):
        self.proc.kill()
        self.proc.wait(timeout=30)


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def writers(tmp_path):
    src, backup = tmp_path / "src.morvid", tmp_path / "backup.morvid"
    db = m.open_database(str(src))
    db.begin()
    db.create_node("n")
    db.commit()
    db.checkpoint()
    m.create_backup(db, str(backup))
    url = f"http://127.0.0.1:{closed_port()}/v1/metrics"

    def push(path):
        # Every failure changes the entry, so every push writes the file.
        m.push_replication_metrics_otel_json(db, url, timeout_ms=2000, retry_max_attempts=1,
                                             circuit_breaker_failure_threshold=1000000,
                                             circuit_breaker_open_ms=60000, circuit_breaker_scope_key="moving",
                                             circuit_breaker_state_path=path)

    return db, {
        "offline": lambda p: m.create_offline_backup(str(src), p, m.OfflineBackupOptions(overwrite=True)),
        "online": lambda p: m.create_backup(db, p, m.BackupOptions(overwrite=True, checkpoint=False)),
        "restore": lambda p: m.restore_backup(str(backup), p, m.RestoreOptions(overwrite=True)),
        "json": lambda p: db.export_to_json(p),
        "jsonl": lambda p: db.export_to_jsonl(p),
        "state": push,
    }


def listing(folder):
    return sorted(os.listdir(folder))


def what_is(path):
    return os.readlink(path) if os.path.islink(path) else "folder" if os.path.isdir(path) else "file"


@pytest.mark.parametrize("writer", ["offline", "online", "restore", "json", "jsonl", "state"])
@pytest.mark.parametrize("moving", ["folder", "file"])
def test_a_name_moved_by_another_process_never_makes_a_call_replace_what_it_refused(tmp_path, writer, moving):
    """"folder": W/d holds a regular file victim.morvid, W/d_alt is a link to
    the folder S, where victim.morvid is a link to the folder F, and another
    process swaps W/d and W/d_alt while W/d/victim.morvid is written again
    and again. "file": W/victim.morvid (a regular file) is swapped with
    W/alt, a link to F. Each call writes the regular file or fails, saying
    what it found; the link to F stays, and S and F gain nothing."""
    db, calls = writers(tmp_path)
    w, s, f = tmp_path / "W", tmp_path / "S", tmp_path / "F"
    for folder in (w, s, f):
        folder.mkdir()
    (s / "victim.morvid").symlink_to(f)
    if moving == "folder":
        (w / "d").mkdir()
        (w / "d" / "victim.morvid").write_text("{}")
        (w / "d_alt").symlink_to(s)
        swapped, target = (w / "d", w / "d_alt"), w / "d" / "victim.morvid"
    else:
        (w / "victim.morvid").write_text("{}")
        (w / "alt").symlink_to(f)
        swapped, target = (w / "victim.morvid", w / "alt"), w / "victim.morvid"
    if moving == "folder":
        real = os.open(w / "d", os.O_RDONLY | os.O_DIRECTORY)
        regular = lambda: os.stat("victim.morvid", dir_fd=real, follow_symlinks=False)  # noqa: E731
    else:
        def regular():
            # The two looks may fall on either side of a swap: look again.
            while True:
                for st in map(os.lstat, (w / "victim.morvid", w / "alt")):
                    if stat.S_ISREG(st.st_mode):
                        return st
    said, writes, made = set(), 0, 0
    swapper = Swapper(*swapped)
    try:
        while writes < WRITES and made < MAX_CALLS:
            before = regular().st_ino
            made += 1
            try:
                calls[writer](str(target))
            except RuntimeError as e:
                said.add(str(e))
            writes += regular().st_ino != before
    finally:
        swapper.stop()
        db.close()
        if moving == "folder":
            os.close(real)
    assert writes > 0, said
    assert listing(s) == ["victim.morvid"] and os.readlink(s / "victim.morvid") == str(f)
    assert listing(f) == []
    if moving == "file":
        assert sorted([what_is(w / "victim.morvid"), what_is(w / "alt")]) == sorted([str(f), "file"])
    else:
        assert sorted([what_is(w / "d"), what_is(w / "d_alt")]) == sorted([str(s), "folder"])
    for folder, _, names in os.walk(w):
        assert not [n for n in names if ".morvid-tmp." in n], folder
    # A call that failed said what it found there, never a bare system error.
    for text in said:
        assert "os error 22" not in text and "Invalid argument" not in text, text
