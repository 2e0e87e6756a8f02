"""Builds taking turns: a bench script that compares builds of the module runs
its measuring part once per build and round, each in a process of its own
that imports that build, so that drift in the machine's load hits all alike.
The parent imports no build itself."""
import json
import os
import subprocess
import sys
import tempfile


def parse_builds(text):
    """"base=DIR,branch=DIR" -> [("base", "DIR"), ("branch", "DIR")]."""
    return [tuple(b.split("=", 1)) for b in text.split(",")]


def run_in_turn(script, builds, rounds, child_args, on_rows, prefix="morvid-bench-", folder=None):
    """For each round, the builds in turn (in reverse order every other
    round): runs `script --child FOLDER *child_args` with PYTHONPATH at the
    build, in a fresh temporary folder below `folder`, and hands
    on_rows(round, name, rows) the JSON the child printed."""
    for r in range(rounds):
        order = builds if r % 2 == 0 else builds[::-1]
        for name, build in order:
            with tempfile.TemporaryDirectory(prefix=prefix, dir=folder) as work:
                env = dict(os.environ, PYTHONPATH=os.path.abspath(build))
                run = subprocess.run([sys.executable, os.path.abspath(script), "--child", work,
                                      *map(str, child_args)], env=env, check=True, capture_output=True, text=True)
            on_rows(r, name, json.loads(run.stdout))
