"""A writer killed with SIGKILL at random moments, also in the middle of its
checkpoints: after reopening (in strict mode), every acknowledged transaction
is whole and no other one is partly applied."""
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import _morvid as m

P = m.PropValue

# Each transaction creates one node and gives it a property, a label and a
# self-loop; it prints the node id once its commit has returned.
WRITER = textwrap.dedent("""
    import sys
    import _morvid as m

    path, sync = sys.argv[1], sys.argv[2]
    mode = m.SyncMode.full() if sync == "full" else m.SyncMode.normal()
    db = m.open_database(path, m.OpenOptions(sync_mode=mode, wal_size=8 << 20, auto_checkpoint=False))
    print("ready", flush=True)
    while True:
        db.begin()
        node = db.create_node("n")
        db.set_node_prop(node, 1, m.PropValue.int(node * 7))
        db.add_node_label(node, 2)
        db.add_edge(node, 3, node)
        db.commit()
        print(node, flush=True)
""")

ROUNDS = 8

# The same transactions in a small log, checkpointed often: automatically
# (blocking or two-phase by the argument) and explicitly in both flavours.
CHECKPOINTING_WRITER = textwrap.dedent("""
    import sys
    import _morvid as m

    path, sync, background = sys.argv[1], sys.argv[2], sys.argv[3] == "background"
    mode = m.SyncMode.full() if sync == "full" else m.SyncMode.normal()
    db = m.open_database(path, m.OpenOptions(sync_mode=mode, wal_size=64 << 10, checkpoint_threshold=0.1,
                                             background_checkpoint=background))
    print("ready", flush=True)
    count = 0
    while True:
        db.begin()
        node = db.create_node("n")
        db.set_node_prop(node, 1, m.PropValue.int(node * 7))
        db.add_node_label(node, 2)
        db.add_edge(node, 3, node)
        db.commit()
        print(node, flush=True)
        count += 1
        if count % 5 == 0:
            db.checkpoint()
        elif count % 7 == 0:
            db.background_checkpoint()
""")


def parts_of(db, node):
    value = db.get_node_prop_int(node, 1)
    return [db.node_exists(node), value == node * 7, db.node_has_label(node, 2), db.edge_exists(node, 3, node)]


def subprocess_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


def killed_writer_lines(writer_source, args, rng, lines_before_kill, kill_after=lambda line: True):
    """Runs the writer until it printed "ready" and then some lines (between
    1 and lines_before_kill, and on to one that kill_after accepts), kills it
    a moment later and returns every line it printed after "ready", those it
    printed before it died included."""
    writer = subprocess.Popen([sys.executable, "-c", writer_source, *args], stdout=subprocess.PIPE,
                              env=subprocess_env(), text=True)
    lines = []
    try:
        assert writer.stdout.readline().strip() == "ready"
        count = rng.randint(1, lines_before_kill)
        while len(lines) < count or not kill_after(lines[-1]):
            line = writer.stdout.readline()
            assert line, "the writer stopped on its own"
            lines.append(line)
        time.sleep(rng.random() * 0.005)  # let it run into its next step
    finally:
        writer.send_signal(signal.SIGKILL)
        # What it acknowledged between the last read and the kill counts too.
        rest, _ = writer.communicate()
    return lines + rest.splitlines()


def run_and_kill(tmp_path, seed, args, writer_source, reopen_options):
    path = str(tmp_path / "crash.morvid")
    rng = random.Random(seed)
    acknowledged = set()
    for _ in range(ROUNDS):
        acknowledged.update(int(line) for line in killed_writer_lines(writer_source, [path, *args], rng, 40))

        with m.open_database(path, reopen_options()) as db:
            for node in acknowledged:
                assert parts_of(db, node) == [True] * 4, f"acknowledged node {node} is not whole"
            for node in range(1, max(acknowledged) + 64):
                parts = parts_of(db, node)
                assert parts in ([True] * 4, [False] * 4), f"node {node} is partly applied: {parts}"


@pytest.mark.parametrize("sync", ["full", "normal"])
def test_killed_writer_loses_no_acknowledged_commit(tmp_path, sync):
    run_and_kill(tmp_path, f"crash-{sync}", [sync], WRITER,
                 lambda: m.OpenOptions(wal_size=8 << 20, auto_checkpoint=False))


# Killed at any moment of a checkpoint, the file opens in strict mode (the
# default) and holds every acknowledged transaction.
@pytest.mark.parametrize("sync, flavour", [("full", "blocking"), ("normal", "background")])
def test_killed_checkpointing_writer_loses_no_acknowledged_commit(tmp_path, sync, flavour):
    run_and_kill(tmp_path, f"checkpointing-{sync}-{flavour}", [sync, flavour], CHECKPOINTING_WRITER,
                 lambda: m.OpenOptions(wal_size=64 << 10, auto_checkpoint=False,
                                       snapshot_parse_mode=m.SnapshotParseMode.strict()))


# Power loss: the writes of the last commit (sync full, not yet acknowledged)
# are dropped whole or in part, by putting back the pages it changed as they
# were before it. Every earlier acknowledged commit must survive, the last one
# must be whole or absent, a value checkpointed before must not be replaced by
# an older one, and every commit made after the reopen must survive the next.
POWER_LOSS_WRITER = textwrap.dedent("""
    import os
    import sys
    import _morvid as m

    path, seq, commits, checkpoint_at = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    db = m.open_database(path, m.OpenOptions(sync_mode=m.SyncMode.full(), wal_size=64 << 10,
                                             auto_checkpoint=False))

    def commit(seq):
        db.begin()
        node = db.create_node("n")
        db.set_node_prop(node, 1, m.PropValue.int(node * 7))
        db.add_node_label(node, 2)
        db.add_edge(node, 3, node)
        db.set_node_prop(1, 4, m.PropValue.int(seq))  # node 1 counts the commits
        db.commit()
        return node

    for i in range(commits - 1):
        print("ack", commit(seq + i), seq + i, flush=True)
        if i == checkpoint_at:
            db.checkpoint()
    with open(path, "rb") as f, open(path + ".before", "wb") as out:
        out.write(f.read())
    print("last", commit(seq + commits - 1), seq + commits - 1, flush=True)
    os._exit(0)  # the power goes: no close
""")

PAGE = 4096


def drop_last_commit_writes(path, rng):
    with open(path + ".before", "rb") as f:
        before = f.read()
    with open(path, "rb") as f:
        after = bytearray(f.read())
    changed = [p for p in range(min(len(before), len(after)) // PAGE)
               if before[p * PAGE:(p + 1) * PAGE] != after[p * PAGE:(p + 1) * PAGE]]
    how = rng.choice(["all", "log", "header", "some"])
    lost = {"all": changed, "log": [p for p in changed if p != 0], "header": [p for p in changed if p == 0],
            "some": [p for p in changed if rng.random() < 0.5]}[how]
    for p in lost:
        after[p * PAGE:(p + 1) * PAGE] = before[p * PAGE:(p + 1) * PAGE]
    with open(path, "wb") as f:
        f.write(after)


def test_power_loss_in_the_last_commit_keeps_every_acknowledged_one(tmp_path):
    path = str(tmp_path / "power.morvid")
    rng = random.Random("power-loss")
    acknowledged, seq, counter = set(), 1, None
    for _ in range(24):
        commits = rng.randint(1, 6)
        checkpoint_at = rng.choice([-1, commits - 2, rng.randint(0, commits)])
        out = subprocess.run([sys.executable, "-c", POWER_LOSS_WRITER, path, str(seq), str(commits),
                              str(checkpoint_at)], capture_output=True, text=True, env=subprocess_env(),
                             check=True).stdout
        lines = [line.split() for line in out.splitlines()]
        for kind, node, n in lines:
            if kind == "ack":
                acknowledged.add(int(node))
                counter = int(n)
        _, last, last_seq = lines[-1]
        drop_last_commit_writes(path, rng)

        with m.open_database(path, m.OpenOptions(wal_size=64 << 10, auto_checkpoint=False)) as db:
            for node in acknowledged:
                assert parts_of(db, node) == [True] * 4, f"acknowledged node {node} is not whole"
            for node in range(1, max(acknowledged | {int(last)}) + 16):
                parts = parts_of(db, node)
                assert parts in ([True] * 4, [False] * 4), f"node {node} is partly applied: {parts}"
            if db.node_exists(int(last)):
                acknowledged.add(int(last))
                counter = int(last_seq)
            if counter is not None:
                assert db.get_node_prop_int(1, 4) == counter, "an older value came back"
        seq = int(last_seq) + 1


# New names, killed at any moment: the writer defines labels, edge types and
# property keys by every path (get-or-create, the by-name writes, define_label
# in a transaction it then rolls back, a by-name write in one it rolls back)
# and prints each name with its id once the call that defined it has
# returned. With threads, one thread defines names while two commit nodes and
# one runs checkpoints or optimize() in a loop; the transactions and the
# checkpoints take turns (a checkpoint refuses while another thread's
# transaction is open), the names outside transactions do not. Every step
# prints one line, written whole (threads print at once).
NAMES_WRITER = textwrap.dedent("""
    import os
    import sys
    import threading
    import _morvid as m

    path, sync, group, tag, threaded, maintenance = sys.argv[1:7]
    mode = {"full": m.SyncMode.full(), "normal": m.SyncMode.normal(), "off": m.SyncMode.off()}[sync]
    db = m.open_database(path, m.OpenOptions(sync_mode=mode, group_commit_enabled=group == "group",
                                             wal_size=256 << 10))


    def say(*words):
        os.write(1, (" ".join(str(w) for w in words) + "\\n").encode())


    turns = threading.Lock()  # transactions and checkpoints take turns


    def checkpoint(run):
        say("checkpointing")
        try:
            with turns:
                run()
        except RuntimeError:  # another thread's transaction is open
            say("refused")
            return
        say("checkpointed")


    def define_names():
        for i in range(1, 1 << 30):
            name = f"{tag}-{i}"
            step = i % 7
            if step == 0:
                say("label", name, db.get_or_create_label(name))
            elif step == 1:
                say("etype", name, db.get_or_create_etype(name))
            elif step == 2:
                say("propkey", name, db.get_or_create_propkey(name))
            elif step == 3:
                with turns:
                    db.begin()
                    label = db.define_label(name)
                    db.rollback()
                say("label", name, label)
            elif step == 4:
                turns.acquire()
                db.begin()
                node = db.create_node(None)
                db.add_node_label_by_name(node, name)
                db.set_node_prop_by_name(node, name, m.PropValue.int(i))
                db.add_edge_by_name(node, name, node)
                say("label", name, db.get_label_id(name))
                say("propkey", name, db.get_propkey_id(name))
                say("etype", name, db.get_etype_id(name))
                db.commit()
                turns.release()
                say("node", node)
            elif step == 5:
                with turns:
                    db.begin()
                    node = db.create_node(None)
                    db.set_node_prop_by_name(node, name, m.PropValue.int(i))
                    say("propkey", name, db.get_propkey_id(name))
                    db.rollback()
            elif threaded == "single" and i % 21 == 6:
                checkpoint(db.checkpoint)


    def commit_nodes():
        while True:
            with turns:
                db.begin()
                node = db.create_node(None)
                db.set_node_prop(node, 1, m.PropValue.int(node))
                db.commit()
            say("node", node)


    def maintain():
        run = db.optimize if maintenance == "optimize" else db.checkpoint
        while True:
            checkpoint(run)


    say("ready")
    if threaded == "single":
        define_names()
    workers = [define_names, commit_nodes, commit_nodes] + ([maintain] if maintenance != "none" else [])
    for work in workers:
        threading.Thread(target=work, daemon=True).start()
    threading.Event().wait()
""")

NAME_GETTERS = {"label": "get_label_id", "etype": "get_etype_id", "propkey": "get_propkey_id"}
NAME_OF_ID = {"label": "get_label_name", "etype": "get_etype_name", "propkey": "get_propkey_name"}


def kept_steps(lines, sync):
    """The steps a reopen must find: every one printed, or at sync off those
    printed before a checkpoint that then finished."""
    if sync != "off":
        return lines
    kept_upto = 0
    started = None
    for at, line in enumerate(lines):
        if line == "checkpointing":
            started = at
        elif line == "refused":
            started = None
        elif line == "checkpointed" and started is not None:
            kept_upto, started = started, None
    return lines[:kept_upto]


@pytest.mark.parametrize("sync, group, threaded, maintenance", [
    ("normal", "group", "single", "none"),
    ("normal", "alone", "single", "none"),
    ("full", "alone", "single", "none"),
    ("off", "alone", "single", "none"),
    ("normal", "group", "threads", "none"),
    ("normal", "group", "threads", "checkpoint"),
    ("normal", "group", "threads", "optimize"),
    ("normal", "alone", "threads", "optimize"),
    ("off", "alone", "threads", "checkpoint"),
])
def test_killed_writer_loses_no_name_whose_id_it_was_given(tmp_path, sync, group, threaded, maintenance):
    """A name whose id has been returned survives as an acknowledged commit
    does: at sync normal and full whatever the moment of the kill, at sync
    off once a checkpoint after it finished. No id ever goes to two names."""
    path = str(tmp_path / "names.morvid")
    rng = random.Random(f"names-{sync}-{group}-{threaded}-{maintenance}")
    kept, nodes, printed = {}, set(), {}
    for round_ in range(6):
        args = [path, sync, group, f"r{round_}", threaded, maintenance]
        # Killed just after a name was printed, when its group is the last
        # thing logged, or as a checkpoint (or optimize) starts.
        lines = [line.split() for line in killed_writer_lines(
            NAMES_WRITER, args, rng, 120,
            kill_after=lambda line: line.split()[0] in NAME_GETTERS or line.strip() == "checkpointing")]
        for words in lines:
            if words[0] in NAME_GETTERS:
                printed[(words[0], words[1])] = int(words[2])
        for words in kept_steps([" ".join(w) for w in lines], sync):
            words = words.split()
            if words[0] in NAME_GETTERS:
                kept[(words[0], words[1])] = int(words[2])
            elif words[0] == "node":
                nodes.add(int(words[1]))

        with m.open_database(path, m.OpenOptions(auto_checkpoint=False)) as db:
            lost = [(kind, name) for (kind, name), id_ in kept.items()
                    if getattr(db, NAME_GETTERS[kind])(name) != id_]
            assert not lost, f"round {round_}: {len(lost)} of {len(kept)} names lost or renumbered, first {lost[:3]}"
            for (kind, name), id_ in printed.items():
                # A name lost at sync off frees its id for another name, but
                # a name found keeps the id it was given.
                if getattr(db, NAME_GETTERS[kind])(name) is not None:
                    assert getattr(db, NAME_GETTERS[kind])(name) == id_, f"{kind} {name}"
                    assert getattr(db, NAME_OF_ID[kind])(id_) == name, f"{kind} {id_}"
            missing = [node for node in nodes if not db.node_exists(node)]
            assert not missing, f"round {round_}: acknowledged nodes lost: {missing[:5]}"
