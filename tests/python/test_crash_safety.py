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


def run_and_kill(tmp_path, seed, args, writer_source, reopen_options):
    path = str(tmp_path / "crash.morvid")
    rng = random.Random(seed)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    acknowledged = set()
    for _ in range(ROUNDS):
        writer = subprocess.Popen([sys.executable, "-c", writer_source, path, *args], stdout=subprocess.PIPE,
                                  env=env, text=True)
        try:
            assert writer.stdout.readline().strip() == "ready"
            for _ in range(rng.randint(1, 40)):
                line = writer.stdout.readline()
                assert line, "the writer stopped on its own"
                acknowledged.add(int(line))
            time.sleep(rng.random() * 0.005)  # let it run into its next commit
        finally:
            writer.send_signal(signal.SIGKILL)
            # Commits acknowledged between the last read and the kill count too.
            rest, _ = writer.communicate()
        acknowledged.update(int(line) for line in rest.split())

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
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    acknowledged, seq, counter = set(), 1, None
    for _ in range(24):
        commits = rng.randint(1, 6)
        checkpoint_at = rng.choice([-1, commits - 2, rng.randint(0, commits)])
        out = subprocess.run([sys.executable, "-c", POWER_LOSS_WRITER, path, str(seq), str(commits),
                              str(checkpoint_at)], capture_output=True, text=True, env=env, check=True).stdout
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
