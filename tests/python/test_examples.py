"""The code a newcomer reads first runs against the module as it is: the
README's first program and examples/quickstart.py."""
import contextlib
import io
import os
import pathlib
import re
import subprocess
import sys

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


def test_quickstart_runs(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "quickstart.py")], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "after reopen:" in done.stdout
