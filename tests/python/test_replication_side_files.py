"""Things planted where a replication sidecar keeps its files: links, FIFOs,
folders, devices and text that is no JSON. Nothing is written through them,
nothing waits on them, and every refusal names the file."""
import os
import stat
import subprocess
import sys
import textwrap

import pytest

import _morvid as m

SEGMENT = "segment-00000000000000000001.rlog"
PRECIOUS = "precious, not ours\n"


def primary(path, **settings):
    return m.open_database(str(path), m.OpenOptions(replication_role="primary", **settings))


def replica(path, source, **settings):
    return m.open_database(str(path), m.OpenOptions(replication_role="replica",
                                                     replication_source_db_path=str(source), **settings))


def commit(db, key):
    db.begin()
    db.create_node(key)
    return db.commit_with_token()


def plant(path, kind, outside):
    """Puts a thing of `kind` at `path`, whatever stood there."""
    if path.is_symlink() or path.is_file():
        path.unlink()
    if kind == "link to an outside file":
        path.symlink_to(outside)
    elif kind == "FIFO":
        os.mkfifo(path)
    elif kind == "folder":
        path.mkdir()
    elif kind == "link to /dev/null":
        path.symlink_to("/dev/null")
    elif kind == "link to nowhere":
        path.symlink_to(path.parent / "nowhere")
    elif kind == "character device":
        try:
            os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        except PermissionError:
            pytest.skip("no device nodes here")
    else:
        path.write_text(kind)


def described(path):
    """What stands at a name, the name itself examined."""
    mode = os.lstat(path).st_mode
    return stat.S_IFMT(mode), os.readlink(path) if stat.S_ISLNK(mode) else None


@pytest.fixture
def outside(tmp_path):
    f = tmp_path / "outside.txt"
    f.write_text(PRECIOUS)
    return f


# ---- temporary files: nothing that stands at their names is used ----

TEMP_KINDS = ["link to an outside file", "FIFO", "folder", "link to /dev/null", "character device"]


@pytest.mark.parametrize("kind", TEMP_KINDS)
@pytest.mark.parametrize("name", ["manifest.json.tmp", "replica-progress.json.tmp"])
def test_a_thing_at_a_temporary_name_is_never_written_through(tmp_path, outside, name, kind):
    p = primary(tmp_path / "p.morvid", replication_segment_max_bytes=200)
    commit(p, "a")
    planted = tmp_path / "p.morvid.replication" / name
    plant(planted, kind, outside)
    before = described(planted)
    r = replica(tmp_path / "r.morvid", tmp_path / "p.morvid")
    # Checkpoints, rotations, retention, reports and catch-up all replace the
    # manifest or the progress file.
    for i in range(5):
        commit(p, f"n{i}")
    p.checkpoint()
    assert r.replica_catch_up_once(100) == 6
    assert r.replica_replication_status()["last_error"] is None
    p.primary_report_replica_progress("other", 1, 2)
    p.primary_run_retention()
    p.close()
    assert outside.read_text() == PRECIOUS
    assert described(planted) == before
    sidecar = tmp_path / "p.morvid.replication"
    for written in ("manifest.json", "replica-progress.json"):
        assert stat.S_ISREG(os.lstat(sidecar / written).st_mode)
    # No temporary file of ours is left behind.
    assert [n for n in os.listdir(sidecar) if ".morvid-tmp." in n] == []
    p = primary(tmp_path / "p.morvid")
    assert p.primary_replication_status()["head_log_index"] == 6
    assert {lag["replica_id"] for lag in p.primary_replication_status()["replica_lags"]} >= {"other"}
    p.close()
    r.close()


# ---- files read or opened in place: refused at once, naming the file ----

ATTEMPT = textwrap.dedent("""
    import sys, _morvid as m
    path, source = sys.argv[1], sys.argv[2]
    try:
        if source:
            db = m.open_database(path, m.OpenOptions(replication_role="replica", replication_source_db_path=source))
            db.replica_catch_up_once(100)
            print("caught up:", db.replica_replication_status()["last_error"])
        else:
            m.open_database(path, m.OpenOptions(replication_role="primary"))
            print("opened")
    except RuntimeError as e:
        print(e)
""")


def attempt(path, source=""):
    """Opens `path` as a primary, or as a replica of `source` that catches up,
    in a process of its own: one that waits on the planted thing is killed
    after a wide margin and fails the test."""
    done = subprocess.run([sys.executable, "-c", ATTEMPT, str(path), str(source)], capture_output=True, text=True,
                          timeout=60, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


OPENED_KINDS = ["link to an outside file", "FIFO", "folder", "link to /dev/null", "character device"]
REFUSED = {
    # name: kinds refused, and who reads it
    SEGMENT: (OPENED_KINDS, ("primary", "replica")),
    "primary.lock": (OPENED_KINDS, ("primary",)),
    "manifest.json": (OPENED_KINDS + ["link to nowhere", "{not json"], ("primary", "replica")),
    "replica-progress.json": (OPENED_KINDS + ["link to nowhere", "{not json"], ("primary",)),
}
CASES = [(name, kind, who) for name, (kinds, readers) in REFUSED.items() for kind in kinds for who in readers]


@pytest.mark.parametrize("name,kind,who", CASES)
def test_a_thing_at_a_side_files_name_is_refused_naming_it(tmp_path, outside, name, kind, who):
    p = primary(tmp_path / "p.morvid")
    for key in "abc":
        commit(p, key)
    p.primary_report_replica_progress("elsewhere", 1, 1)  # so that every file exists
    p.close()
    planted = tmp_path / "p.morvid.replication" / name
    kept = planted.read_bytes()
    plant(planted, kind, outside)
    before = described(planted)
    if who == "primary":
        said = attempt(tmp_path / "p.morvid")
        assert said.startswith("Failed to open database: "), said
    else:
        said = attempt(tmp_path / "r.morvid", tmp_path / "p.morvid")
    assert str(planted) in said, said
    if kind.startswith("link") and name.endswith(".json"):
        assert f"{planted}: a symbolic link, which a side file never is" in said, said
    assert outside.read_text() == PRECIOUS
    assert described(planted) == before
    # Put back, the file serves again.
    if stat.S_ISDIR(before[0]):
        planted.rmdir()
    else:
        planted.unlink()
    planted.write_bytes(kept)
    assert attempt(tmp_path / "r.morvid", tmp_path / "p.morvid") == "caught up: None"


def test_a_link_to_a_copy_of_the_manifest_is_refused_not_followed(tmp_path, outside):
    """A link at the manifest's name is refused as a link, naming it, even
    where it leads to a manifest that reads well: what it leads to is no
    file of this sidecar's. Nothing is written through it or in its place."""
    p = primary(tmp_path / "p.morvid")
    commit(p, "a")
    p.close()
    manifest = tmp_path / "p.morvid.replication" / "manifest.json"
    outside.write_bytes(manifest.read_bytes())
    kept = outside.read_bytes()
    manifest.unlink()
    manifest.symlink_to(outside)
    said = attempt(tmp_path / "p.morvid")
    assert said == (f"Failed to open database: IO error: {manifest}: a symbolic link, which a side file never is"), said
    said = attempt(tmp_path / "r.morvid", tmp_path / "p.morvid")
    assert f"{manifest}: a symbolic link, which a side file never is" in said, said
    assert outside.read_bytes() == kept
    assert manifest.is_symlink() and os.readlink(manifest) == str(outside)
