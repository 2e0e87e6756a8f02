"""The layering check (scripts/check_layering.py, run by `make layering`):
folders include only downwards, and nothing outside src/core reaches the
core's state except through the database object's facade."""

import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check_layering.py"

# A small source tree with the headers the check knows by name: the state,
# the facade over it, a core header working on the state and the other
# internals.
TREE = {
    "core/db/db_state.h": '#include "core/db/tx_state.h"\n',
    "core/db/tx_state.h": "",
    "core/db/options.h": "",
    "core/delta/shared_delta.h": "",
    "core/delta/tx_delta.h": "",
    "core/mvcc/mvcc_manager.h": "",
    "core/single_file/recovery.h": "",
    "core/single_file/db.h": '#include "core/db/options.h"\n',
    "core/single_file/db_internal.h": '#include "core/db/db_state.h"\n#include "core/single_file/db.h"\n',
    "core/tx/read_view.h": '#include "core/db/tx_state.h"\n',
    "core/maintenance/auto_checkpoint.h": '#include "core/db/db_state.h"\n',
    "core/maintenance/checkpoint.cpp": '#include "core/db/db_state.h"\n#include "core/maintenance/auto_checkpoint.h"\n',
    "engine/engine.h": '#include "core/single_file/db.h"\n#include "core/tx/read_view.h"\n',
}


def run(src):
    return subprocess.run([sys.executable, str(SCRIPT), str(src)], capture_output=True, text=True)


def make_tree(root, extra):
    for rel, text in {**TREE, **extra}.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


def test_the_facade_and_the_core_itself_pass(tmp_path):
    out = run(make_tree(tmp_path / "src", {}))
    assert out.returncode == 0, out.stderr


@pytest.mark.parametrize(
    "source, include",
    [
        ("metrics/snapshot.cpp", "core/db/db_state.h"),
        ("replication/held_commits.cpp", "core/db/tx_state.h"),
        # A core header that includes the state carries it along.
        ("replication/replica_batch.cpp", "core/maintenance/auto_checkpoint.h"),
        ("engine/engine.cpp", "core/single_file/db_internal.h"),
        ("metrics/health.cpp", "core/delta/shared_delta.h"),
        ("api/traversal.cpp", "core/delta/tx_delta.h"),
        ("metrics/snapshot.h", "core/mvcc/mvcc_manager.h"),
        ("replication/engine_open.cpp", "core/single_file/recovery.h"),
        # The folder order itself.
        ("core/tx/reads.cpp", "engine/engine.h"),
    ],
)
def test_an_include_that_breaks_the_layers_fails(tmp_path, source, include):
    src = make_tree(tmp_path / "src", {source: f'#include "{include}"\n'})
    out = run(src)
    assert out.returncode == 1
    assert f"src/{source}:1: includes {include}" in out.stderr or f"must not include {include}" in out.stderr


def test_a_listed_header_that_is_gone_fails(tmp_path):
    src = make_tree(tmp_path / "src", {})
    (src / "core/delta/shared_delta.h").unlink()
    out = run(src)
    assert out.returncode == 1
    assert "core/delta/shared_delta.h is listed" in out.stderr
