"""Ctrl-C ends a call that waits, at once rather than when the wait is over,
and what the wait leaves behind is consistent.

Each scene runs in a process of its own: the test sends it a real SIGINT
about a second into the call, and a call that does not answer it hangs
until the scene's time limit (a wait for a token that never comes), or
fails only when its wait is over (a bootstrap that retries for about 5 s).
No assertion is on elapsed time.
"""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

HANG_LIMIT_S = 60  # never reached when the waits answer Ctrl-C

PRELUDE = textwrap.dedent("""
    import os, sys, threading
    sys.path.insert(0, sys.argv[1])
    import _morvid as m
    here = sys.argv[2]

    def calling():
        print("calling", flush=True)
""")


def run_scene(tmp_path, scene, *args):
    """Runs `scene` in a child (its files in `tmp_path`), sends it SIGINT a
    second after it says it is calling, and returns its printed lines."""
    child = subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(scene), os.path.dirname(__file__),
                              str(tmp_path), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "calling", child.stderr.read()
        time.sleep(1)  # most likely inside the wait by now; nothing depends on it
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=HANG_LIMIT_S)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    return out.split()


def test_ctrl_c_ends_a_wait_for_a_token_that_never_comes(tmp_path):
    lines = run_scene(tmp_path, """
        p = m.open_database(here + "/p.morvid", m.OpenOptions(replication_role="primary"))
        p.begin(); p.create_node("n"); token = p.commit_with_token()
        r = m.open_database(here + "/r.morvid", m.OpenOptions(
            replication_role="replica", replication_source_db_path=here + "/p.morvid"))
        calling()
        try:
            r.wait_for_token("1:1000000", 3600 * 1000)  # an hour
        except KeyboardInterrupt:
            print("interrupted")
        # The replica goes on as if the wait had not been.
        r.replica_catch_up_once(16)
        print(r.wait_for_token(token, 0), r.get_node_by_key("n"))
    """)
    assert lines == ["interrupted", "True", "1"]


WRITER = textwrap.dedent(f"""
    import os, sys, time, _morvid as m
    p = m.open_database(sys.argv[1], m.OpenOptions(replication_role="primary"))
    print("writing", flush=True)
    i, end = 0, time.monotonic() + {HANG_LIMIT_S}
    while not os.path.exists(sys.argv[2]) and time.monotonic() < end:
        p.begin(); p.create_node("n%d" % i); p.commit(); i += 1
    p.close()
""")


# For the scenes given WRITER as their first argument: starts it on a
# primary, and opens a replica of it.
BUSY_PRIMARY = """
        def replica_of_a_busy_primary():
            import subprocess
            primary, stop = here + "/p.morvid", here + "/stop"
            writer = subprocess.Popen([sys.executable, "-c", sys.argv[3], primary, stop],
                                      stdout=subprocess.PIPE, text=True)
            assert writer.stdout.readline().strip() == "writing"
            options = m.OpenOptions(replication_role="replica", replication_source_db_path=primary)
            return primary, stop, options, m.open_database(here + "/r.morvid", options), writer
"""  # indented as the scenes it is put before, for run_scene's dedent


def test_ctrl_c_ends_a_close_waiting_for_another_thread(tmp_path):
    """Another thread's bootstrap holds the replica's lock while it retries
    against a primary that never settles (a push lets the lock go before it
    waits on the network, so it no longer serves here). The interrupted
    close leaves the database open and whole."""
    lines = run_scene(tmp_path, BUSY_PRIMARY + """
        import subprocess
        primary, stop, options, r, writer = replica_of_a_busy_primary()
        outcome, booting = [], threading.Event()
        def boot():
            booting.set()
            try:
                while not os.path.exists(stop):
                    r.replica_bootstrap_from_snapshot()
                outcome.append("done")
            except RuntimeError as e:
                outcome.append("failed" if r.is_open else "closed")
        booter = threading.Thread(target=boot)
        booter.start()
        booting.wait()
        threading.Event().wait(0.2)
        calling()
        try:
            r.close()
            print("closed")
        except KeyboardInterrupt:
            print("interrupted", r.is_open)
        open(stop, "w").close()
        writer.wait()
        booter.join()
        print(outcome[0] in ("done", "failed"))
        r.replica_bootstrap_from_snapshot()
        p = m.open_database(primary, m.OpenOptions(read_only=True))
        print(r.count_nodes() == p.count_nodes() > 0, r.check().valid)
        r.close()
    """, WRITER)
    assert lines == ["interrupted", "True", "True", "True", "True"]


@pytest.mark.parametrize("handler", ["default", "closes the database"])
def test_ctrl_c_ends_a_bootstrap_retrying_against_a_busy_primary(tmp_path, handler):
    """A primary that never settles makes the bootstrap retry for about 5 s
    while it holds the replica's database lock. Ctrl-C ends it at once; a
    handler of its own that closes that same database first runs once the
    lock is let go, so it neither waits for ever on the lock its thread
    holds nor finds the database busy."""
    lines = run_scene(tmp_path, BUSY_PRIMARY + """
        import json, signal, subprocess
        primary, stop, options, r, writer = replica_of_a_busy_primary()
        if sys.argv[4] == "closes the database":
            def close_and_stop(signum, frame):
                r.close()
                raise KeyboardInterrupt
            signal.signal(signal.SIGINT, close_and_stop)
        calling()
        try:
            while True:  # should the writer pause long enough for one to succeed
                r.replica_bootstrap_from_snapshot()
        except KeyboardInterrupt:
            print("interrupted")
        except RuntimeError as e:
            print("failed:", e)
        open(stop, "w").close()
        writer.wait()
        if not r.is_open:
            r = m.open_database(here + "/r.morvid", options)
        with open(here + "/status.json", "w") as f:
            json.dump(r.replica_replication_status(), f)
        r.replica_bootstrap_from_snapshot()
        p = m.open_database(primary, m.OpenOptions(read_only=True))
        print(r.count_nodes() == p.count_nodes() > 0, r.check().valid, r.replica_replication_status()["last_error"])
    """, WRITER, handler)
    assert lines == ["interrupted", "True", "True", "None"]
    # The interruption is no replica failure. It lands in the wait between
    # retries, or in a copy that had begun writing, which leaves the replica
    # marked for a new bootstrap; the one above then finished.
    status = json.loads((tmp_path / "status.json").read_text())
    assert status["last_error"] in (None, "replica needs reseed: a snapshot bootstrap did not finish")
    assert status["needs_reseed"] is (status["last_error"] is not None)


def test_ctrl_c_ends_an_mvcc_commit_whose_group_leader_waits_in_its_window(tmp_path):
    """Under MVCC a commit is readable only once every commit stamped before
    it is. Another thread leads a group in a ten-minute window (a third
    keeps a transaction open); Ctrl-C ends this thread's commit as a
    follower, which then writes the group itself: the leader, covered, is
    not left to finish its window before this commit can return. The
    commit is made, readable at once, and both are there after a reopen."""
    lines = run_scene(tmp_path, """
        options = m.OpenOptions(mvcc=True, group_commit_enabled=True, sync_mode=m.SyncMode.normal(),
                                group_commit_window_ms=600_000)
        db = m.open_database(here + "/w.morvid", options)
        held, release = threading.Event(), threading.Event()
        def holder():
            db.begin(); db.create_node("held"); held.set()
            release.wait()
            db.rollback()
        def leader():
            db.begin(); db.create_node("leader"); db.commit()
        threads = [threading.Thread(target=holder), threading.Thread(target=leader)]
        threads[0].start()
        held.wait()
        db.begin(); db.create_node("mine")  # open before the window: the leader waits for it too
        threads[1].start()
        threading.Event().wait(0.5)  # the other thread leads by now, most likely
        calling()
        try:
            db.commit()
            print("returned")
        except KeyboardInterrupt:
            print("interrupted")
        print(db.has_transaction(), db.get_node_by_key("mine") is not None)
        release.set()
        for t in threads:
            t.join()
        db.close()
        db = m.open_database(here + "/w.morvid", options)
        print(*(db.get_node_by_key(k) is not None for k in ("mine", "leader", "held")))
    """)
    assert lines == ["interrupted", "False", "True", "True", "True", "False"]
