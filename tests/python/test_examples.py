"""The code a newcomer reads first runs against the module as it is: the
README's first program and examples/quickstart.py."""
import contextlib
import io
import os
import pathlib
import re
import subprocess
import sys

import pytest

import _morvid

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_readme_first_program_runs_and_prints_what_its_comments_say(tmp_path, monkeypatch):
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    blocks = re.findall(r"```python\n(.*?)```", readme, re.S)
    assert blocks, "README.md has no python example"
    monkeypatch.chdir(tmp_path)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(blocks[0], "README.md", "exec"), {})
    lines = out.getvalue().splitlines()
    assert lines[0] == "1815"
    assert lines[1] == "[TraversalResult(node_id=2, depth=1)]"
    assert lines[2].startswith("[BruteForceResult(node_id=1,")
    # It wrote a real file that opens again with its data.
    with _morvid.open_database(str(tmp_path / "people.morvid")) as db:
        assert db.get_node_by_key("alan") == 2


def test_readme_programs_type_check_against_the_stub(tmp_path, monkeypatch):
    """The README's complete programs (those that import the module) and
    examples/quickstart.py, which it points to, pass mypy with the module's
    stub, as a reader's editor would check them."""
    api = pytest.importorskip("mypy.api")
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    programs = [b for b in re.findall(r"```python\n(.*?)```", readme, re.S) if b.startswith("import")]
    files = []
    for i, program in enumerate(programs):
        files.append(tmp_path / f"readme_{i}.py")
        files[-1].write_text(program, encoding="utf-8")
    files.append(ROOT / "examples" / "quickstart.py")
    monkeypatch.setenv("MYPYPATH", str(ROOT / "src" / "bindings"))
    out, err, status = api.run(["--cache-dir", str(tmp_path / "cache"), *map(str, files)])
    assert status == 0, out + err


def test_quickstart_runs(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "quickstart.py")], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "after reopen:" in done.stdout


def test_readme_first_program_run_twice_makes_second_nodes_with_the_same_keys(tmp_path, monkeypatch):
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    program = re.findall(r"```python\n(.*?)```", readme, re.S)[0]
    monkeypatch.chdir(tmp_path)
    for _ in range(2):
        with contextlib.redirect_stdout(io.StringIO()):
            exec(compile(program, "README.md", "exec"), {})
    with _morvid.open_database(str(tmp_path / "people.morvid")) as db:
        assert db.list_nodes_with_prefix("ada") == [1, 3]
        assert db.list_nodes_with_prefix("alan") == [2, 4]


def test_readme_program_on_ids_no_name_has_yet_prints_what_its_comments_say(tmp_path, monkeypatch):
    """Writes under ids that no name has are accepted, and the names
    defined next give them their meaning, as the README warns."""
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    [program] = [b for b in re.findall(r"```python\n(.*?)```", readme, re.S) if '"hates"' in b]
    monkeypatch.chdir(tmp_path)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(program, "README.md", "exec"), {})
    assert out.getvalue().splitlines() == ["1 1 1", "['hates']", "42 True"]
    with _morvid.open_database(str(tmp_path / "names.morvid")) as db:
        assert db.check().valid
        assert [db.get_etype_name(e.etype) for e in db.get_out_edges(1)] == ["hates"]


# The situations of the README's troubleshooting table; each returns the
# message the module gives, with the folder of the file written as /path.
def _wal_size_mismatch(path, read_only):
    with _morvid.open_database(path) as db:
        db.checkpoint()
        db.vacuum(min_wal_size=64 << 10)
    _morvid.open_database(path, _morvid.OpenOptions(read_only=read_only, wal_size=4 << 20))


def _wal_buffer_full(path):
    db = _morvid.open_database(path, _morvid.OpenOptions(wal_size=1 << 20))
    db.begin()
    try:
        for i in range(1 << 20):
            db.create_node(f"node {i}")
    finally:
        assert db.has_transaction()
        db.rollback()


def _second_writer(path):
    db = _morvid.open_database(path)
    try:
        _morvid.open_database(path)
    finally:
        db.close()


def _closed(path):
    db = _morvid.open_database(path)
    db.close()
    db.count_nodes()


def _no_transaction(path):
    with _morvid.open_database(path) as db:
        db.create_node("ada")


def _read_only_missing(path):
    _morvid.open_database(path, _morvid.OpenOptions(read_only=True))


@pytest.mark.parametrize("situation", [
    lambda p: _wal_size_mismatch(p, read_only=False),
    lambda p: _wal_size_mismatch(p, read_only=True),
    _wal_buffer_full, _second_writer, _closed, _no_transaction, _read_only_missing,
], ids=["wal size", "wal size read-only", "wal full", "second writer", "closed", "no transaction",
        "read-only missing"])
def test_readme_troubleshooting_quotes_the_module(tmp_path, situation):
    path = str(tmp_path / "people.morvid")
    with pytest.raises(RuntimeError) as raised:
        situation(path)
    message = str(raised.value).replace(str(tmp_path), "/path")
    assert f"| `{message}`" in (ROOT / "README.md").read_text(encoding="utf-8")
