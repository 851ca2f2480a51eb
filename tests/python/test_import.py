import re

import tarndb


def test_module_has_docstring_and_version():
    assert tarndb.__doc__.startswith("tarndb: an embedded vector database.")
    assert re.fullmatch(r"\d+\.\d+\.\d+.*", tarndb.__version__)
    assert tarndb.__all__ == ["open", "VectorDatabase", "VectorDatabaseIdIterator"]


def test_core_module_never_imports_ray():
    # tarndb works without Ray; tarndb.ray says what it needs when Ray is missing.
    import subprocess
    import sys

    script = (
        "import sys, tarndb\n"
        "assert 'ray' not in sys.modules and 'tarndb.ray' not in sys.modules\n"
        "sys.modules['ray'] = None  # as if Ray were not installed\n"
        "try:\n"
        "    tarndb.ray\n"
        "except ImportError as e:\n"
        "    assert 'tarndb.ray needs the ray package' in str(e), e\n"
        "else:\n"
        "    raise AssertionError('tarndb.ray imported without Ray')\n"
        "try:\n"
        "    tarndb.no_such_name\n"
        "except AttributeError:\n"
        "    pass\n"
    )
    subprocess.run([sys.executable, "-c", script], check=True)
