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
