"""Every call that writes a file (backups, restores, exports, the breaker's
state file) looks at the name and replaces it in one folder, however
another process moves names meanwhile: a folder on the way swapped for a
link to another folder, or the file itself swapped for a link to a folder,
never makes the call replace what its look refused, nor leave a file in the
other folder."""
import json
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
# most calls are cheap, and a count of writes keeps the race in play. A
# call that looks at the name several times (the breaker's state file: its
# look, its lock, its read and its replacement) may find it swapped at one
# of them in all but a few of 2,000 calls, so calls go on, up to
# MAX_CALLS_FOR_ONE, until at least one write has landed.
WRITES, MAX_CALLS, MAX_CALLS_FOR_ONE = 20, 2000, 40000


def more_calls(writes, made):
    return (writes < WRITES and made < MAX_CALLS) or (writes == 0 and made < MAX_CALLS_FOR_ONE)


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
    closed = str(m.create_backup(db, str(tmp_path / "closed")).path)  # an offline backup's source is closed
    url = f"http://127.0.0.1:{closed_port()}/v1/metrics"

    def push(path):
        # Every failure changes the entry, so every push writes the file.
        m.push_replication_metrics_otel_json(db, url, timeout_ms=2000, retry_max_attempts=1,
                                             circuit_breaker_failure_threshold=1000000,
                                             circuit_breaker_open_ms=60000, circuit_breaker_scope_key="moving",
                                             circuit_breaker_state_path=path)

    return db, {
        "offline": lambda p: m.create_offline_backup(closed, p, m.OfflineBackupOptions(overwrite=True)),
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
        while more_calls(writes, made):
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


# Moves what stands at one name to another and back, again and again, until
# it is killed, never over anything (RENAME_NOREPLACE): only a call under
# test can replace what it moves. A copy that a call put at the target and
# that was moved out with it comes back in the next round; stuck beside
# the thing moved, it is removed, so that the moving goes on.
MOVER = r"""
import ctypes, os, stat, sys
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_NOREPLACE = -100, 1
away, target = sys.argv[1:3]
a, t = os.fsencode(away), os.fsencode(target)
print("moving", flush=True)
while True:
    moved = libc.renameat2(AT_FDCWD, a, AT_FDCWD, t, RENAME_NOREPLACE) == 0
    moved |= libc.renameat2(AT_FDCWD, t, AT_FDCWD, a, RENAME_NOREPLACE) == 0
    if not moved:
        try:
            if stat.S_ISREG(os.lstat(away).st_mode):
                os.unlink(away)
        except OSError:
            pass
"""

# Reads a FIFO for ever, so that a call that finds it at its target and
# writes into it never waits.
DRAIN = r"""
import os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
print("draining", flush=True)
while os.read(fd, 1 << 16):
    pass
"""

# The calls, in a process of their own that may refuse the exchange of
# names as a file system that cannot exchange them does (renameat2 with
# RENAME_EXCHANGE fails with EINVAL, every other call goes through). After
# each call the thing moved must still have a name (its descriptor, held
# as a path, tells) and no temporary name may be left in the folder.
CALLS = r"""
import ctypes, json, os, pathlib, platform, stat, sys, time
here, exchange, writer, folder, target, moved, count, seconds = sys.argv[1:9]
count, seconds = int(count), float(seconds)
if exchange == "refused":
    libc = ctypes.CDLL(None, use_errno=True)
    arch, nr = {"x86_64": (0xC000003E, 316), "aarch64": (0xC00000B7, 276)}[platform.machine()]

    class Filter(ctypes.Structure):
        _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte), ("jf", ctypes.c_ubyte),
                    ("k", ctypes.c_uint32)]

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(Filter))]

    LD_ABS, JEQ, JSET, RET = 0x20, 0x15, 0x45, 0x06
    ALLOW, EINVAL = 0x7FFF0000, 0x00050000 | 22
    steps = [(LD_ABS, 0, 0, 4), (JEQ, 0, 5, arch),      # another architecture: allowed
             (LD_ABS, 0, 0, 0), (JEQ, 0, 3, nr),        # another call: allowed
             (LD_ABS, 0, 0, 48), (JSET, 0, 1, 2),       # flags (5th argument) & RENAME_EXCHANGE
             (RET, 0, 0, EINVAL), (RET, 0, 0, ALLOW)]
    table = (Filter * len(steps))(*[Filter(*s) for s in steps])
    program = Program(len(steps), table)
    ul = ctypes.c_ulong
    if libc.prctl(38, ul(1), ul(0), ul(0), ul(0)) != 0 or \
            libc.prctl(22, ul(2), ctypes.byref(program), ul(0), ul(0)) != 0:
        sys.exit("seccomp: " + os.strerror(ctypes.get_errno()))
    pair = [os.path.join(folder, n) for n in ("x1", "x2")]
    for name in pair:
        open(name, "w").close()
    a, b = map(os.fsencode, pair)
    assert libc.renameat2(-100, a, -100, b, 2) == -1 and ctypes.get_errno() == 22  # RENAME_EXCHANGE: EINVAL
    for name in pair:
        os.unlink(name)
sys.path.insert(0, here)
from test_moving_names import writers

db, calls = writers(pathlib.Path(folder))
call = calls[writer]
held = int(moved)
said, made, fault = set(), 0, None
end = time.monotonic() + seconds
while made < count and time.monotonic() < end and fault is None:
    made += 1
    try:
        call(target)
    except RuntimeError as e:
        said.add(str(e))
    left = [n for n in os.listdir(os.path.dirname(target)) if ".morvid-tmp." in n]
    if os.fstat(held).st_nlink == 0:
        fault = f"call {made} replaced what was moved in"
    elif left:
        fault = f"call {made} left {left}"
    # The copy made, between calls: no call meets a file at the target, only
    # what is moved in and out (a file looked at and then swapped for a FIFO
    # is replaced where names cannot be exchanged, as nothing can tell).
    try:
        if stat.S_ISREG(os.lstat(target).st_mode):
            os.unlink(target)
    except OSError:
        pass
db.close()
print(json.dumps({"made": made, "fault": fault, "said": sorted(said)}))
"""

# Calls at most, and seconds at most, per case: the build before failed
# within a few hundred calls.
RACE_CALLS, RACE_SECONDS = 6000, 8


def started(args, first_line):
    proc = subprocess.Popen([sys.executable, "-c", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    assert proc.stdout.readline() == first_line, proc.stderr.read()
    return proc


@pytest.mark.parametrize("exchange", ["kept", "refused"])
@pytest.mark.parametrize("moved", ["fifo", "link to a folder"])
@pytest.mark.parametrize("writer", ["offline", "online", "restore", "json", "jsonl", "state"])
def test_what_is_moved_in_and_out_of_an_absent_target_keeps_its_name(tmp_path, writer, moved, exchange):
    """The target is absent; another process moves a FIFO (or a link to a
    folder) in and out of it while a call that may replace a regular file
    there runs again and again. Whatever the call meets, what was moved in
    keeps a name, the target's or its own, never a temporary name of the
    call's, and is never replaced; where names cannot be exchanged, too. A
    call that fails says what it met, and never advises the overwrite it
    was given."""
    folder = tmp_path / "W"
    folder.mkdir()
    target, away = folder / ("t.json" if writer in ("json", "jsonl") else "t.morvid"), folder / "away"
    helpers = []
    if moved == "fifo":
        os.mkfifo(away)
        helpers.append(started([DRAIN, str(away)], "draining\n"))
    else:
        (tmp_path / "F").mkdir()
        away.symlink_to(tmp_path / "F")
    identity = os.lstat(away).st_ino
    held = os.open(away, os.O_PATH | os.O_NOFOLLOW)  # its count of names tells whether it was replaced
    helpers.append(started([MOVER, str(away), str(target)], "moving\n"))
    try:
        proc = subprocess.run([sys.executable, "-c", CALLS, os.path.dirname(__file__), exchange, writer, str(tmp_path),
                               str(target), str(held), str(RACE_CALLS), str(RACE_SECONDS)],
                              capture_output=True, text=True, timeout=120, pass_fds=[held])
    finally:
        os.close(held)
        for helper in helpers:
            helper.kill()
            helper.wait(timeout=30)
    if proc.returncode != 0 and "seccomp" in proc.stderr:
        pytest.skip(proc.stderr.strip()[-200:])
    assert proc.returncode == 0, proc.stderr[-3000:]
    result = json.loads(proc.stdout)
    assert result["fault"] is None, result
    assert result["made"] > 0
    names = [n for n in (target, away) if os.path.lexists(n) and os.lstat(n).st_ino == identity]
    assert len(names) == 1, os.listdir(folder)
    if moved != "fifo":
        assert listing(tmp_path / "F") == []
    for text in result["said"]:
        assert "overwrite=True" not in text and "os error 17" not in text, text
