import os
import subprocess
import sys

import pytest

import _morvid


@pytest.fixture
def morvid():
    return _morvid


@pytest.fixture
def db(tmp_path):
    """A new database in a temporary directory, closed after the test."""
    database = _morvid.open_database(str(tmp_path / "test.morvid"))
    yield database
    database.close()


RELAY = os.path.join(os.path.dirname(__file__), "peers", "latency_relay.py")


@pytest.fixture
def relay():
    """A relay adding a one-way latency in front of a port."""
    made = []

    def make(port, delay_ms):
        proc = subprocess.Popen([sys.executable, RELAY, str(port), str(delay_ms)], stdout=subprocess.PIPE, text=True)
        made.append(proc)
        return int(proc.stdout.readline())
    yield make
    for p in made:
        p.kill()
        p.wait()
