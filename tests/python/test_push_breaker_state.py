"""The circuit breaker's shared state file under hostile contents and
paths: entries that cannot be read, a byte-order mark, files that are no
regular file, links, writers killed mid-write, and keys of pushes that do
not name the file."""
import json
import os
import random
import socket
import stat
import subprocess
import sys
import time

import pytest

import _morvid as m
from test_push_http import collector, scope  # noqa: F401 (fixtures)

PUSH = m.push_replication_metrics_otel_json
FIELDS = ["consecutive_failures", "open_until_ms", "half_open_remaining_probes", "half_open_in_flight",
          "ewma_error_score"]


def breaker(key, path):
    return dict(circuit_breaker_failure_threshold=5, circuit_breaker_open_ms=60000, circuit_breaker_scope_key=key,
                circuit_breaker_state_path=str(path))


def entry(failures=0, open_until=0):
    return dict(zip(FIELDS, [failures, open_until, 0, False, 0.0]))


UNREADABLE = [
    '{"consecutive_failures": 1e400}',
    '{"consecutive_failures": -1}',
    '{"ewma_error_score": -1e400}',
    '[1, 2, 3, false, 1e999]',
    '{"open_until_ms": "soon"}',
]


@pytest.mark.parametrize("bom", [False, True], ids=["plain", "bom"])
@pytest.mark.parametrize("bad", UNREADABLE)
def test_an_unreadable_entry_spoils_only_itself(db, collector, tmp_path, scope, bad, bom):
    failing = collector({"status": 400})
    state = tmp_path / "state.json"
    others = {f"{scope}-open": entry(open_until=int(time.time() * 1000) + 60000), f"{scope}-closed": entry(2)}
    text = '{"broken": ' + bad + ", " + json.dumps(others)[1:]
    state.write_bytes((b"\xef\xbb\xbf" if bom else b"") + text.encode())
    # Another process's readable entry is read: its breaker is open here.
    with pytest.raises(RuntimeError, match="OTLP circuit breaker open for endpoint"):
        PUSH(db, failing.url, **breaker(f"{scope}-open", state))
    # This process's failure is written; every other key stays as it was,
    # the unreadable one included.
    with pytest.raises(RuntimeError, match="status 400"):
        PUSH(db, failing.url, **breaker(scope, state))
    doc = json.loads(state.read_bytes().decode("utf-8-sig"))
    assert {k: doc[k] for k in others} == others
    assert doc[scope]["consecutive_failures"] == 1
    assert "broken" in doc
    assert len(failing.requests()) == 1


PUSHER = """
import sys, _morvid as m
db = m.open_database(sys.argv[1])
try:
    m.push_replication_metrics_otel_json(db, sys.argv[2], circuit_breaker_failure_threshold=1,
        circuit_breaker_open_ms=60000, circuit_breaker_scope_key='k', circuit_breaker_state_path=sys.argv[3])
except RuntimeError as e:
    print(e)
"""


@pytest.mark.parametrize("kind", ["fifo", "directory"])
def test_a_state_path_that_is_no_regular_file_is_left_alone(collector, tmp_path, kind):
    failing = collector({"status": 400})
    path = tmp_path / kind
    if kind == "fifo":
        os.mkfifo(path)
    else:
        path.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # A push that blocks on the path is killed after a wide margin and fails the test.
    out = subprocess.run([sys.executable, "-c", PUSHER, str(tmp_path / "p.morvid"), failing.url, str(path)],
                         env=env, capture_output=True, text=True, timeout=60)
    assert "status 400" in out.stdout, out.stderr
    mode = os.lstat(path).st_mode
    assert stat.S_ISFIFO(mode) if kind == "fifo" else stat.S_ISDIR(mode)
    assert not (tmp_path / f"{kind}.lock").exists()
    assert not [n for n in os.listdir(tmp_path) if ".morvid-tmp." in n]


@pytest.mark.parametrize("relative", [False, True])
def test_a_link_to_a_missing_state_file_is_written_through(db, collector, tmp_path, scope, relative):
    failing = collector({"status": 400})
    d = tmp_path / "state"
    d.mkdir()
    link, target = d / "link.json", d / "target.json"
    link.symlink_to("target.json" if relative else target)
    with pytest.raises(RuntimeError, match="status 400"):
        PUSH(db, failing.url, **breaker(scope, link))
    assert link.is_symlink()
    assert json.loads(target.read_text())[scope]["consecutive_failures"] == 1


def test_a_killed_writers_temporary_file_is_removed_and_others_are_left_alone(db, collector, tmp_path, scope):
    """A writer killed between writing its temporary file and renaming it
    leaves that file; the next writer removes it. A file of another name
    beside the state file is neither written through nor removed."""
    failing = collector({"status": 400})
    d = tmp_path / "state"
    d.mkdir()
    state = d / "breaker.json"
    outside = tmp_path / "outside.json"
    outside.write_text("kept")
    gone = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True,
                          check=True)
    (d / f"breaker.json.morvid-tmp.{int(gone.stdout)}.0").write_text('{"half": ')
    (d / "breaker.json.tmp").symlink_to(outside)  # no name of ours
    with pytest.raises(RuntimeError, match="status 400"):
        PUSH(db, failing.url, **breaker(scope, state))
    assert json.loads(state.read_text())[scope]["consecutive_failures"] == 1
    assert outside.read_text() == "kept"
    assert sorted(os.listdir(d)) == ["breaker.json", "breaker.json.lock", "breaker.json.tmp"]


def test_a_state_file_receives_only_the_keys_of_pushes_that_name_it(db, collector, tmp_path, scope):
    failing = collector({"status": 400})
    state, elsewhere = tmp_path / "a.json", tmp_path / "b.json"
    for key, path in ((f"{scope}-none", None), (f"{scope}-b", elsewhere), (scope, state)):
        options = breaker(key, path or state)
        if path is None:
            del options["circuit_breaker_state_path"]
        with pytest.raises(RuntimeError, match="status 400"):
            PUSH(db, failing.url, **options)
    assert list(json.loads(state.read_text())) == [scope]
    assert list(json.loads(elsewhere.read_text())) == [f"{scope}-b"]


def test_a_success_on_a_closed_breaker_leaves_the_file_untouched(db, collector, tmp_path, scope):
    good = collector({"status": 200})
    state = tmp_path / "state.json"
    text = '{"x": {"consecutive_failures": 1e400},\n "y": ' + json.dumps(entry(1)) + "}"
    state.write_text(text)
    before = os.stat(state).st_ino
    for _ in range(3):
        assert PUSH(db, good.url, **breaker(scope, state))[0] == 200
    assert state.read_text() == text and os.stat(state).st_ino == before


WORKER = """
import json, random, sys, _morvid as m
db = m.open_database(sys.argv[1])
successes, failures, state, seed = sys.argv[2:4], sys.argv[4:6], sys.argv[6], int(sys.argv[7])
rng = random.Random(seed)
for step in range(40):
    key = f"w{seed}-k{rng.randrange(3)}"
    fail = rng.random() < 0.6
    url = (failures if fail else successes)[rng.randrange(2)]
    try:
        m.push_replication_metrics_otel_json(db, url, circuit_breaker_failure_threshold=1000,
            circuit_breaker_open_ms=60000, circuit_breaker_scope_key=key, circuit_breaker_state_path=state)
    except RuntimeError as e:
        assert fail and ("status 400" in str(e) or "is malformed" in str(e)), e
"""


def test_processes_sharing_a_state_file_against_a_model(collector, tmp_path):
    """Three processes push at once, each with keys of its own, failing and
    succeeding at random: the file ends as a plain model of the outcomes says,
    no process's key lost to another's write. A success is a 200 or a
    redirect (returned, not followed); a failure a 400 or an answer whose
    head is malformed."""
    good, redirect = collector({"status": 200}), collector({"status": 302, "headers": {"location": "/elsewhere"}})
    failing = collector({"status": 400})
    malformed = b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\ncontent-length: 3\r\n\r\nok".hex()
    cut = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "peers", "raw_answer_peer.py"),
                            malformed], stdout=subprocess.PIPE, text=True)
    cut_url = f"http://127.0.0.1:{int(cut.stdout.readline())}/v1/metrics"
    state = tmp_path / "state.json"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    seeds = [11, 12, 13]
    try:
        urls = [good.url, redirect.url, failing.url, cut_url]
        procs = [subprocess.Popen([sys.executable, "-c", WORKER, str(tmp_path / f"w{s}.morvid"), *urls, str(state),
                                   str(s)], env=env, stderr=subprocess.PIPE, text=True) for s in seeds]
        for p in procs:
            _, err = p.communicate(timeout=300)
            assert p.returncode == 0, err
    finally:
        cut.kill()
        cut.wait()
    model = {}
    for seed in seeds:
        rng = random.Random(seed)
        for _ in range(40):
            key = f"w{seed}-k{rng.randrange(3)}"
            fail = rng.random() < 0.6
            rng.randrange(2)  # which collector: the outcome is the same
            if fail:
                model[key] = model.get(key, 0) + 1
            else:
                model.pop(key, None)  # a success on a closed breaker forgets the key
    doc = json.loads(state.read_text())
    assert {k: v["consecutive_failures"] for k, v in doc.items()} == model


LOCK_HOLDER = """
import fcntl, select, sys
f = open(sys.argv[1], "a")
fcntl.lockf(f, fcntl.LOCK_EX)
print("held", flush=True)
select.select([sys.stdin], [], [], float(sys.argv[2]))  # until told to let go, or the time is up
print("released", flush=True)
"""


@pytest.fixture
def lock_holder(tmp_path):
    """Another process holding lockf on a file until the test lets go (or
    `hold_s` passes, so that a wait without end cannot hang the test)."""
    made = []

    def hold(path, hold_s):
        p = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, str(path), str(hold_s)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        made.append(p)
        assert p.stdout.readline() == "held\n"
        return p
    yield hold
    for p in made:
        p.kill()
        p.wait()


def test_a_held_state_lock_is_waited_for_only_within_timeout_ms(db, collector, tmp_path, scope, relay, lock_holder):
    """Another process keeps the state file's lock: the push waits for it no
    longer than timeout_ms, then goes on without the shared state, which it
    leaves as it was, and returns while the lock is still held."""
    failing = collector({"status": 500, "body": "no"})
    url = failing.url.replace(f":{failing.port}/", f":{relay(failing.port, 20)}/")
    state = tmp_path / "state.json"
    text = json.dumps({scope: entry(2)})
    state.write_text(text)
    holder = lock_holder(f"{state}.lock", 60)
    options = dict(breaker(scope, state), circuit_breaker_failure_threshold=1, timeout_ms=800)
    with pytest.raises(RuntimeError, match="status 500, body: no"):
        PUSH(db, url, **options)
    assert holder.poll() is None, "the push waited until the holder let go"
    assert state.read_text() == text
    # Without the shared state the process's own breaker still counts.
    with pytest.raises(RuntimeError, match="OTLP circuit breaker open"):
        PUSH(db, url, **options)
    assert holder.poll() is None
    # Once the lock is free, the state is shared again.
    holder.stdin.close()
    assert holder.stdout.readline() == "released\n"
    holder.wait()
    PUSH(db, collector({"status": 200}).url, **dict(options, circuit_breaker_scope_key=scope + "-after"))
    assert json.loads(state.read_text()) == {scope: entry(2)}


INTERRUPTED_LOCK_WAIT = """
import os, signal, sys, threading, _morvid as m
db = m.open_database(sys.argv[1])
threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    m.push_replication_metrics_otel_json(db, sys.argv[2], timeout_ms=600000, circuit_breaker_failure_threshold=1,
                                         circuit_breaker_open_ms=60000,
                                         circuit_breaker_scope_key="k", circuit_breaker_state_path=sys.argv[3])
except KeyboardInterrupt:
    print("interrupted", flush=True)
else:
    print("returned", flush=True)
"""


def test_ctrl_c_ends_a_wait_for_the_state_lock(collector, tmp_path, lock_holder):
    """SIGINT ends a push waiting for a state lock another process holds,
    long before its time-out, and while the lock is still held."""
    state = tmp_path / "state.json"
    holder = lock_holder(f"{state}.lock", 120)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    try:
        run = subprocess.run([sys.executable, "-c", INTERRUPTED_LOCK_WAIT, str(tmp_path / "db.morvid"),
                              collector({"status": 200}).url, str(state)],
                             env=env, capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("Ctrl-C did not end the wait for the state lock")
    assert run.stdout == "interrupted\n", run.stderr
    assert holder.poll() is None
    assert not state.exists()


def test_the_state_exchanges_of_a_push_share_its_time_out(db, collector, relay, scope):
    """A state service that takes connections and never answers: all state
    exchanges of one push together end by timeout_ms, so the first one
    spends it and no other is sent, and the push still returns the
    collector's answer."""
    silent = socket.create_server(("127.0.0.1", 0), backlog=16)  # never accepts: connections wait in its queue
    try:
        good = collector({"status": 200, "body": "ok"})
        url = good.url.replace(f":{good.port}/", f":{relay(good.port, 20)}/")
        state_url = f"http://127.0.0.1:{silent.getsockname()[1]}/state"
        assert PUSH(db, url, timeout_ms=700, circuit_breaker_failure_threshold=1, circuit_breaker_open_ms=60000,
                    circuit_breaker_scope_key=scope, circuit_breaker_state_url=state_url) == (200, "ok")
        silent.setblocking(False)
        connections = 0
        while True:
            try:
                silent.accept()[0].close()
            except BlockingIOError:
                break
            connections += 1
        assert connections == 1
    finally:
        silent.close()


# A program that prints around pushes whose state path names its standard
# output, run with that output appended to a log.
PUSH_AMONG_OUTPUT = """
import sys, _morvid as m
db = m.open_database(sys.argv[1])
print("before", flush=True)
for url in sys.argv[2:5]:
    try:
        m.push_replication_metrics_otel_json(db, url, circuit_breaker_failure_threshold=5,
            circuit_breaker_open_ms=60000, circuit_breaker_scope_key="k", circuit_breaker_state_path=sys.argv[5])
    except RuntimeError as e:
        assert "status 400" in str(e), e
print("after", flush=True)
"""


@pytest.mark.parametrize("name", ["/proc/self/fd/1", "/dev/stdout", "/dev/fd/1", "/dev/fd/./1", "link"])
def test_a_state_path_naming_a_descriptor_is_never_written(collector, tmp_path, name):
    """Standard output appended to a log is no state file, by any of its
    names: the log keeps its lines and its inode, and no lock or other file
    comes beside it; the pushes go on without the shared state."""
    good, failing = collector({"status": 200}), collector({"status": 400})
    d = tmp_path / "app"
    d.mkdir()
    (d / "link").symlink_to("/dev/fd/./1")
    log = d / "app.log"
    log.write_text("old\n")
    inode = log.stat().st_ino
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    with open(log, "a") as out:
        run = subprocess.run([sys.executable, "-c", PUSH_AMONG_OUTPUT, str(d / "p.morvid"), good.url,
                              failing.url, failing.url, name if name.startswith("/") else str(d / name)],
                             env=env, stdout=out, stderr=subprocess.PIPE, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert log.read_text() == "old\nbefore\nafter\n"
    assert log.stat().st_ino == inode
    assert sorted(os.listdir(d)) == ["app.log", "link", "p.morvid"]
    assert len(failing.requests()) == 2


@pytest.mark.parametrize("held", [b"a line of a log\n", b"\x00\xff\xfe binary", b"[1, 2, 3]", b'"text"', b"",
                                  b'{"cut": {"consecutive_failures": 1', b"{} trailing"],
                         ids=["text", "binary", "array", "string", "empty", "cut", "trailing"])
def test_a_file_that_is_no_state_document_is_never_written(db, collector, tmp_path, scope, held):
    """A file that holds no JSON object (a log, binary data, another JSON
    value, nothing at all) is someone else's: pushes neither replace it nor
    put a lock beside it, and go on without the shared state."""
    failing = collector({"status": 400})
    (tmp_path / "state").mkdir()
    state = tmp_path / "state" / "state.json"
    state.write_bytes(held)
    inode = state.stat().st_ino
    options = dict(breaker(scope, state), circuit_breaker_failure_threshold=2)
    for _ in range(2):
        with pytest.raises(RuntimeError, match="status 400"):
            PUSH(db, failing.url, **options)
    with pytest.raises(RuntimeError, match="OTLP circuit breaker open"):
        PUSH(db, failing.url, **options)  # the process's own breaker still counts
    assert state.read_bytes() == held and state.stat().st_ino == inode
    assert os.listdir(tmp_path / "state") == ["state.json"]


def test_a_state_document_of_another_shape_is_kept_and_an_empty_file_beside_its_lock_is_ours(db, collector,
                                                                                           tmp_path, scope):
    """A JSON object with members of its own is a state document: they stay
    and the key's entry joins them. An empty state file beside its lock is
    one a crash left between creating and writing it: it is written."""
    failing = collector({"status": 400})
    other, empty = tmp_path / "other.json", tmp_path / "empty.json"
    other.write_text('{"theirs": {"colour": "blue"}}')
    empty.write_bytes(b"")
    (tmp_path / "empty.json.lock").write_bytes(b"")
    for path in (other, empty):
        with pytest.raises(RuntimeError, match="status 400"):
            PUSH(db, failing.url, **breaker(f"{scope}-{path.stem}", path))
    doc = json.loads(other.read_text())
    assert list(doc) == ["theirs", f"{scope}-other"] and doc["theirs"] == {"colour": "blue"}
    assert doc[f"{scope}-other"]["consecutive_failures"] == 1
    assert {k: v["consecutive_failures"] for k, v in json.loads(empty.read_text()).items()} == {f"{scope}-empty": 1}
