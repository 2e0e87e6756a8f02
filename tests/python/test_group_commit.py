"""Group commit under threads: commits of several threads share their log
writes and wait for each other with the interpreter lock let go.

A randomized run of threads committing their own changes, each checking
after every commit that its reads and its next transaction see it (and that
it never conflicts with itself), compared at the end with a plain model of
what each thread committed, before and after a reopen, on a small log that
the automatic checkpoint must keep emptying. And Ctrl-C (a real SIGINT, in a
child process) ending a commit that waits in a long group-commit window, as
its leader or as a follower: the commit is made, and the call raises
KeyboardInterrupt long before the window would have ended. A leader's window
keeps only the transactions open when it began.
"""
import random
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

import _morvid as m

P = m.PropValue
THREADS = 4
COMMITS = 1000  # per thread


def group_options(mvcc, **kw):
    return m.OpenOptions(mvcc=mvcc, group_commit_enabled=True, sync_mode=m.SyncMode.normal(), **kw)


def own_view(db, nodes):
    """What the caller reads of `nodes`: None for a node that does not exist,
    else the value of property 1."""
    out = {}
    for n in nodes:
        if not db.node_exists(n):
            out[n] = None
        else:
            v = db.get_node_prop(n, 1)
            out[n] = None if v is None else v.int_value
    return out


def model_view(model, nodes):
    return {n: model.get(n) for n in nodes}


def committer(db, seed, model, problems, start):
    """One thread's run: random transactions over nodes only it writes (so
    that none can conflict), each checked right after its commit from
    outside a transaction and from inside the next one."""
    start.wait()
    try:
        commit_and_check(db, seed, model, problems)
    except RuntimeError as e:
        problems.append(f"thread {seed}: {e}")


def commit_and_check(db, seed, model, problems):
    rng = random.Random(seed)
    key = f"thread-{seed}"
    for step in range(COMMITS):
        db.begin()
        changes = {}
        for _ in range(rng.randint(1, 3)):
            live = [n for n, v in {**model, **changes}.items() if v is not None]
            op = rng.choice(["create", "set", "delete"] if live else ["create"])
            if op == "create":
                n = db.create_node(key)
                db.set_node_prop(n, 1, P.int(step))
                changes[n] = step
            elif op == "set":
                n = rng.choice(live)
                db.set_node_prop(n, 1, P.int(step))
                changes[n] = step
            else:
                n = rng.choice(live)
                db.delete_node(n)
                changes[n] = None
        if rng.random() < 0.1:
            db.rollback()
            continue
        try:
            db.commit()
        except RuntimeError as e:
            problems.append(f"commit {step}: {e}")
            continue
        model.update(changes)
        seen = own_view(db, changes)
        if seen != model_view(model, changes):
            problems.append(f"after commit {step}, outside a transaction: {seen}")
        db.begin(read_only=rng.random() < 0.5)
        seen = own_view(db, changes)
        db.rollback()
        if seen != model_view(model, changes):
            problems.append(f"after commit {step}, in the next transaction: {seen}")


@pytest.mark.parametrize("mvcc", [False, True], ids=["plain", "mvcc"])
@pytest.mark.parametrize("seed", range(2))
def test_threads_committing_with_group_commit_match_the_model(tmp_path, capfd, mvcc, seed):
    path = str(tmp_path / "group.morvid")
    options = group_options(mvcc, wal_size=64 << 10)
    db = m.open_database(path, options)
    models = [{} for _ in range(THREADS)]
    problems = []
    start = threading.Barrier(THREADS)
    threads = [threading.Thread(target=committer, args=(db, seed * THREADS + i, models[i], problems, start))
               for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    assert problems == []
    # The log took many times its size: the automatic checkpoint got its turn
    # without a warning.
    assert db.stats().snapshot_gen > 2
    assert "Warning" not in capfd.readouterr().err

    expected = {n: v for model in models for n, v in model.items()}
    assert own_view(db, expected) == expected
    db.close()
    db = m.open_database(path, options)
    assert own_view(db, expected) == expected
    db.close()


def test_conflicting_counter_increments_never_fill_a_small_log(tmp_path, capfd):
    """Threads raising one shared counter under MVCC, retrying each conflict:
    the aborted transactions' records fill the log between commits, yet no
    begin or write is refused for want of room, and every increment counts."""
    db = m.open_database(str(tmp_path / "counter.morvid"), group_options(True, wal_size=64 << 10))
    db.begin()
    counter = db.create_node("counter")
    db.set_node_prop(counter, 1, P.int(0))
    db.commit()
    increments, refused = 1500, []

    def raise_counter():
        done = 0
        while done < increments:
            try:
                db.begin()
                db.set_node_prop(counter, 1, P.int(db.get_node_prop(counter, 1).int_value + 1))
                db.commit()
                done += 1
            except RuntimeError as e:
                if db.has_transaction():
                    db.rollback()
                if "conflict" not in str(e):
                    refused.append(str(e))
                    return

    threads = [threading.Thread(target=raise_counter) for _ in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    assert refused == []
    assert db.get_node_prop(counter, 1).int_value == THREADS * increments
    assert "Warning" not in capfd.readouterr().err
    db.close()


INTERRUPTED_COMMIT = textwrap.dedent("""
    import sys, threading, time
    import _morvid as m

    path, role = sys.argv[1], sys.argv[2]
    db = m.open_database(path, m.OpenOptions(
        group_commit_enabled=True, sync_mode=m.SyncMode.normal(), group_commit_window_ms=600_000))
    held, release = threading.Event(), threading.Event()

    def holder():
        # An open write transaction: a leader spends its whole window on it.
        db.begin()
        db.create_node("held")
        held.set()
        release.wait()
        db.rollback()

    def leader():
        db.begin()
        db.create_node("leader")
        db.commit()

    threads = [threading.Thread(target=holder)]
    threads[0].start()
    held.wait()
    # Begun before any window starts: a leader waits for this transaction
    # too, so its commit waits in the window as a follower (one begun later
    # would write at once instead of waiting).
    db.begin()
    db.create_node("mine")
    if role == "follower":
        threads.append(threading.Thread(target=leader))
        threads[-1].start()
        time.sleep(0.5)  # the other thread leads by now, most likely
    print("committing", flush=True)
    try:
        db.commit()
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "interrupted"
    print(outcome, db.has_transaction(), db.get_node_by_key("mine") is not None,
          flush=True)
    release.set()
    for t in threads:
        t.join()
    db.close()
    db = m.open_database(path)
    print(*(db.get_node_by_key(k) is not None for k in ("mine", "leader", "held")), flush=True)
    db.close()
""")


@pytest.mark.parametrize("role", ["leader", "follower"])
def test_ctrl_c_ends_a_commit_waiting_in_a_group_commit_window(tmp_path, role):
    """SIGINT a second into a ten-minute window: KeyboardInterrupt comes long
    before the window ends (past the hang limit the test fails), the commit
    is made (no transaction left open, its node visible, and there after a
    reopen), and the other threads' commits and rollbacks go on as usual."""
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_COMMIT, str(tmp_path / "w.morvid"), role],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "committing\n"
        threading.Event().wait(1.0)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    result, reopened = out.splitlines()
    outcome, open_after, visible = result.split()
    assert outcome == "interrupted"
    assert (open_after, visible) == ("False", "True")
    leader_committed = "True" if role == "follower" else "False"
    assert reopened.split() == ["True", leader_committed, "False"]


@pytest.mark.parametrize("mvcc", [False, True], ids=["plain", "mvcc"])
def test_a_transaction_begun_after_a_window_began_is_not_kept_in_it(tmp_path, mvcc):
    """A leader waits in its window only for the transactions open when the
    window began. A commit begun afterwards writes the group itself: it
    returns, and so does the leader's commit, which that write covered,
    while the transaction the leader waits for is still open (in a
    ten-minute window: past the hang limit the test fails)."""
    path = str(tmp_path / "w.morvid")
    db = m.open_database(path, group_options(mvcc, group_commit_window_ms=600_000))
    held, release, leading = threading.Event(), threading.Event(), threading.Event()
    outcome = {}

    def holder():
        db.begin()
        db.create_node("held")
        held.set()
        release.wait()
        db.rollback()

    def commit(key, started=None):
        db.begin()
        db.create_node(key)
        if started:
            started.set()
        db.commit()
        outcome[key] = db.get_node_by_key(key) is not None

    threads = [threading.Thread(target=holder, daemon=True)]
    threads[0].start()
    held.wait()
    threads.append(threading.Thread(target=commit, args=("leader", leading), daemon=True))
    threads[-1].start()
    leading.wait()
    threading.Event().wait(0.5)  # the leader waits in its window by now
    threads.append(threading.Thread(target=commit, args=("later",), daemon=True))
    threads[-1].start()
    for t in threads[1:]:
        t.join(timeout=60)
    assert outcome == {"leader": True, "later": True}
    assert threads[0].is_alive()  # the window's transaction is still open
    release.set()
    threads[0].join(timeout=60)
    db.close()
    db = m.open_database(path)
    assert [db.get_node_by_key(k) is not None for k in ("leader", "later", "held")] == [True, True, False]
    db.close()


def test_group_commits_after_a_sub_interpreter_was_made(tmp_path):
    """Once a process has made a sub-interpreter, the interpreter's own
    "does this thread hold me" check says yes for every thread. A commit's
    waits nest (a follower's wait for its leader, then its turn to merge):
    the inner one must not let go of an interpreter lock the outer one
    already let go of (the process crashed)."""
    pytest.importorskip("_interpreters")  # as Python 3.13 names it
    program = textwrap.dedent("""
        import os, sys, threading
        import _interpreters as interpreters
        interpreters.destroy(interpreters.create(interpreters.new_config("legacy")))
        import _morvid as m
        db = m.open_database(os.path.join(sys.argv[1], "g.morvid"), m.OpenOptions(
            group_commit_enabled=True, sync_mode=m.SyncMode.normal()))
        sys.setswitchinterval(1e-5)  # threads take turns between every step of a commit
        def work():
            for _ in range(500):
                db.begin(); db.create_node(); db.commit()
        threads = [threading.Thread(target=work) for _ in range(4)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(db.count_nodes())
        db.close()
    """)
    done = subprocess.run([sys.executable, "-c", program, str(tmp_path)], capture_output=True, text=True,
                          timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, "2000"), done.stderr
