"""Value conversion and error mapping, as far as the current API reaches them: store errors
surface as ValueError or RuntimeError by their text, and argument values go through the
integer, float and bool protocols (NumPy scalars and objects with __index__/__float__)."""
import pytest

import tarndb


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Real:
    def __float__(self):
        return 2.5


def test_store_error_about_dimension_is_value_error():
    with pytest.raises(ValueError):
        tarndb.open(":memory:", dimensions=2**40)


def test_other_store_errors_are_runtime_errors():
    with pytest.raises(RuntimeError) as info:
        tarndb.open(":memory:", dimensions=8, multi_vector={"d_proj": 9})
    assert not isinstance(info.value, ValueError)


def test_integer_protocol():
    db = tarndb.open(":memory:", dimensions=Index(12), ef_search=Index(7))
    assert db.dimensions == 12 and db.ef_search == 7
    db.ef_search = Index(9)
    assert db.ef_search == 9
    with pytest.raises(OverflowError):
        tarndb.open(":memory:", dimensions=Index(-1))


def test_bool_is_an_integer_but_float_is_not():
    assert tarndb.open(":memory:", dimensions=True).dimensions == 1
    with pytest.raises(TypeError):
        tarndb.open(":memory:", dimensions=4.0)


@pytest.mark.parametrize("value", [3, 3.0, Real(), 1e300, float("inf")])
def test_oversample_float_protocol(value):
    tarndb.open(":memory:", oversample=value)


def test_bool_rejects_other_truthy_values():
    for value in (1, "yes", [True]):
        with pytest.raises(TypeError, match="'rescore'"):
            tarndb.open(":memory:", rescore=value)
