"""A writer killed with SIGKILL at random moments: after reopening, every
acknowledged transaction is whole and no other one is partly applied."""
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


def parts_of(db, node):
    value = db.get_node_prop_int(node, 1)
    return [db.node_exists(node), value == node * 7, db.node_has_label(node, 2), db.edge_exists(node, 3, node)]


@pytest.mark.parametrize("sync", ["full", "normal"])
def test_killed_writer_loses_no_acknowledged_commit(tmp_path, sync):
    path = str(tmp_path / "crash.morvid")
    rng = random.Random(f"crash-{sync}")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    acknowledged = set()
    for _ in range(ROUNDS):
        writer = subprocess.Popen([sys.executable, "-c", WRITER, path, sync], stdout=subprocess.PIPE, env=env,
                                  text=True)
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

        with m.open_database(path, m.OpenOptions(wal_size=8 << 20, auto_checkpoint=False)) as db:
            for node in acknowledged:
                assert parts_of(db, node) == [True] * 4, f"acknowledged node {node} is not whole"
            for node in range(1, max(acknowledged) + 64):
                parts = parts_of(db, node)
                assert parts in ([True] * 4, [False] * 4), f"node {node} is partly applied: {parts}"
