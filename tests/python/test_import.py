import tarndb


def test_module_imports():
    assert tarndb.__doc__ in (None, "")
