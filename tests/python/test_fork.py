"""A Database object inherited by a forked child belongs to the parent.

Each case runs in a subprocess of its own, which opens a database, forks,
lets the child act on the inherited object and reports what each side saw.
A child that hangs is killed after a generous limit and reported as hung,
so a regression fails the test instead of hanging the suite.
"""
import json
import subprocess
import sys
import textwrap

import pytest

import _morvid as m

LIMIT_S = 60
OTHER_PROCESS = "open the database again in this process"

# The scenario's frame: `path`, `mvcc` and `action` are set before it runs.
FRAME = textwrap.dedent(r"""
    import gc, json, os, sys, time
    import _morvid as m

    def options():
        return m.OpenOptions(mvcc=True, mvcc_gc_interval_ms=10) if mvcc else None

    def wait_child(pid):
        deadline = time.monotonic() + LIMIT_S
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.02)
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        return "hung"

    db = m.open_database(path, options())
    db.begin(); db.create_node("before"); db.commit()
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        seen = {}
        try:
            exec(action)
        except BaseException as e:
            seen["unexpected"] = repr(e)
        os.write(w, json.dumps(seen).encode())
        os.close(w)
        if "exit" in seen:
            sys.exit(0)  # interpreter shutdown drops what the child still holds
        os._exit(0)
    os.close(w)
    report = {"child_exit": wait_child(pid)}
    child = b""
    while chunk := os.read(r, 65536):
        child += chunk
    report["child"] = json.loads(child or b"{}")
    # The parent goes on with the same object.
    report["third_writer"] = third_writer()
    db.begin(); db.create_node("after"); db.commit()
    report["parent_count"] = db.count_nodes()
    db.close()
    d = m.open_database(path)
    report["reopened"] = {k: d.get_node_by_key(k) for k in ("before", "child", "after")}
    report["reopened_count"] = d.count_nodes()
    d.close()
    print(json.dumps(report))
""")

# Whether a third process can open the file for writing while the parent has it open.
THIRD_WRITER = textwrap.dedent(r"""
    import subprocess, sys
    def third_writer():
        code = ("import _morvid as m, sys\n"
                "try:\n"
                "    d = m.open_database(sys.argv[1])\n"
                "except RuntimeError as e:\n"
                "    print('refused' if 'already open for writing' in str(e) else repr(e))\n"
                "else:\n"
                "    d.begin(); d.create_node('third'); d.commit(); d.close(); print('opened')\n")
        return subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True,
                              timeout=LIMIT_S).stdout.strip()
""")


def run(tmp_path, action, mvcc=False):
    script = (f"LIMIT_S = {LIMIT_S}\npath = {str(tmp_path / 'f.morvid')!r}\nmvcc = {mvcc!r}\n"
              f"action = {textwrap.dedent(action)!r}\n" + THIRD_WRITER + FRAME)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=LIMIT_S * 3)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


CHILD_CALLS = """
for name, call in [("begin", lambda: db.begin()),
                   ("read", lambda: db.count_nodes()),
                   ("key", lambda: db.get_node_by_key("before")),
                   ("is_open", lambda: db.is_open),
                   ("path", lambda: db.path),
                   ("checkpoint", lambda: db.checkpoint()),
                   ("vacuum", lambda: db.vacuum()),
                   ("stats", lambda: db.stats()),
                   ("metrics", lambda: m.collect_replication_metrics_prometheus(db))]:
    try:
        call()
        seen[name] = "ran"
    except RuntimeError as e:
        seen[name] = str(e)
"""


@pytest.mark.parametrize("mvcc", [False, True])
def test_every_call_of_a_child_is_refused_and_the_parent_is_unaffected(tmp_path, mvcc):
    report = run(tmp_path, CHILD_CALLS + 'db.close(); seen["closed"] = True', mvcc=mvcc)
    child = report["child"]
    assert "unexpected" not in child, child
    for name in ("begin", "read", "key", "is_open", "path", "checkpoint", "vacuum", "stats", "metrics"):
        assert OTHER_PROCESS in child[name], (name, child[name])
    assert child["closed"] and report["child_exit"] == 0
    # The child's close unlocked nothing: no third writer while the parent is open.
    assert report["third_writer"] == "refused"
    assert report["parent_count"] == 2
    assert report["reopened"] == {"before": 1, "child": None, "after": 2}
    assert report["reopened_count"] == 2


CHILD_COMMIT = """
try:
    db.begin(); db.create_node("child"); db.commit()
    seen["commit"] = "returned"
except RuntimeError as e:
    seen["commit"] = str(e)
"""


@pytest.mark.parametrize("mvcc", [False, True])
@pytest.mark.parametrize("ending", [
    'db.close(); seen["exit"] = True',             # close, then interpreter shutdown
    'del db; gc.collect()',                         # garbage collection
    'seen["exit"] = True',                          # shutdown drops the inherited object
    'db.close(); db.close()',                       # a second close is a no-op
])
def test_a_child_that_writes_then_ends_writes_unlocks_and_waits_for_nothing(tmp_path, mvcc, ending):
    report = run(tmp_path, CHILD_COMMIT + ending, mvcc=mvcc)
    assert report["child_exit"] == 0  # not "hung"
    child = report["child"]
    assert "unexpected" not in child, child
    assert OTHER_PROCESS in child["commit"]
    assert report["third_writer"] == "refused"
    assert report["reopened"] == {"before": 1, "child": None, "after": 2}


def test_a_database_opened_in_the_child_is_its_own(tmp_path):
    """The refusal is about where the object was opened, not about forking:
    a child opening the file again (after the parent let it go) writes."""
    path = str(tmp_path / "g.morvid")
    script = textwrap.dedent(f"""
        import os, sys, _morvid as m
        db = m.open_database({path!r}); db.begin(); db.create_node("parent"); db.commit(); db.close()
        pid = os.fork()
        if pid == 0:
            d = m.open_database({path!r}); d.begin(); d.create_node("child"); d.commit(); d.close()
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        d = m.open_database({path!r})
        print(os.waitstatus_to_exitcode(status), d.get_node_by_key("child"))
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=LIMIT_S)
    assert done.stdout.split() == ["0", "2"], done.stderr

