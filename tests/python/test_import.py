import re

import tarndb


def test_module_has_docstring_and_version():
    assert tarndb.__doc__.startswith("tarndb: an embedded vector database.")
    assert re.fullmatch(r"\d+\.\d+\.\d+.*", tarndb.__version__)
    assert tarndb.__all__ == ["open", "VectorDatabase", "VectorDatabaseIdIterator"]
