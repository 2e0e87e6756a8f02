import pytest

import _morvid


@pytest.fixture
def morvid():
    return _morvid
