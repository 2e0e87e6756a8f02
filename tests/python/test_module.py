import _morvid


def test_module_identity():
    assert _morvid.__name__ == "_morvid"
    assert _morvid.__doc__ == "Morvid Python module"
    assert _morvid.version() == "0.2.18"
