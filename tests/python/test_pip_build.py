"""`pip install .` compiles with the job count `make` uses (scripts/jobs.sh),
or with CMAKE_BUILD_PARALLEL_LEVEL when it is set, not with Ninja's default
of every CPU. Checked on the build files of a configure run as
scikit-build-core makes it (SKBUILD set), without compiling."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.skipif(not (shutil.which("cmake") and shutil.which("ninja")), reason="needs cmake and ninja")
@pytest.mark.parametrize("level", [None, "3"], ids=["jobs.sh", "CMAKE_BUILD_PARALLEL_LEVEL"])
def test_pip_build_compiles_with_the_make_job_count(tmp_path, level):
    env = {k: v for k, v in os.environ.items() if k != "CMAKE_BUILD_PARALLEL_LEVEL"}
    if level is not None:
        env["CMAKE_BUILD_PARALLEL_LEVEL"] = level
    done = subprocess.run(["cmake", "-S", str(ROOT), "-B", str(tmp_path), "-G", "Ninja", "-DSKBUILD=ON",
                           "-DMORVID_BUILD_TESTS=OFF", f"-DPython_EXECUTABLE={sys.executable}"],
                          env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    want = level or subprocess.run([ROOT / "scripts" / "jobs.sh"], capture_output=True, text=True,
                                   check=True).stdout.strip()
    assert f"Building with {want} parallel jobs" in done.stdout

    rules = (tmp_path / "CMakeFiles" / "rules.ninja").read_text()
    assert re.search(rf"^pool morvid_jobs\n  depth = {want}$", rules, re.M)
    build = (tmp_path / "build.ninja").read_text()
    compiles = re.findall(r"^build \S+\.o: CXX_COMPILER\S*.*\n((?:  .*\n)*)", build, re.M)
    assert compiles and all("pool = morvid_jobs" in c for c in compiles)
