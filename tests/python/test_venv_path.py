"""After a build the project venv imports the module from the build folder
(scripts/venv_path.sh, run by every `make` build), and a copy installed into
the venv with `pip install .` is imported before it, with a note saying so."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import _morvid

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "venv_path.sh"
MODULE = Path(_morvid.__file__)


@pytest.fixture
def bare_venv(tmp_path):
    path = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(path)], check=True)
    return path


def site_packages(venv):
    out = subprocess.run([venv / "bin" / "python", "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                         capture_output=True, text=True, check=True)
    return Path(out.stdout.strip())


def point(venv, build, cwd):
    out = subprocess.run([SCRIPT, str(venv), str(build)], cwd=cwd, capture_output=True, text=True, check=True)
    return out.stdout


def imported_from(venv, cwd):
    """The file the venv's python imports _morvid from, as a user's script run outside the checkout sees it."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    out = subprocess.run([venv / "bin" / "python", "-c", "import _morvid; print(_morvid.__file__)"],
                         cwd=cwd, env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return Path(out.stdout.strip())


def test_the_venv_imports_the_module_of_the_folder_last_built(bare_venv, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    assert subprocess.run([bare_venv / "bin" / "python", "-c", "import _morvid"], cwd=elsewhere,
                          env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"},
                          capture_output=True).returncode != 0

    # Named relative to where make runs, as `make BUILD=build` does.
    build = MODULE.parent
    assert point(bare_venv, build.name, cwd=build.parent) == ""
    assert imported_from(bare_venv, elsewhere) == MODULE

    # Another build folder for the same venv takes over, and back again.
    other = tmp_path / "build311"
    other.mkdir()
    os.symlink(MODULE, other / MODULE.name)
    point(bare_venv, other, cwd=tmp_path)
    assert imported_from(bare_venv, elsewhere) == other / MODULE.name
    point(bare_venv, build, cwd=tmp_path)
    assert imported_from(bare_venv, elsewhere) == MODULE


def test_an_installed_copy_is_imported_first_and_the_build_says_so(bare_venv, tmp_path):
    site = site_packages(bare_venv)
    shutil.copy(MODULE, site / MODULE.name)
    note = point(bare_venv, MODULE.parent, cwd=tmp_path)
    assert f"imports the installed {site / MODULE.name}" in note
    assert "pip uninstall morvid" in note
    assert imported_from(bare_venv, tmp_path) == site / MODULE.name
