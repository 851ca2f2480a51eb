"""tarndb.open(): argument validation and defaults, the handle's properties and slots,
info() and stats(), and the module surface."""
import gc
import weakref

import numpy as np
import pytest

import tarndb

INFO_KEYS = [
    "vector_count", "deleted_count", "dimensions", "metric", "frozen_segment_count",
    "mutable_segment_vectors", "vector_bytes", "graph_bytes", "sparse_bytes", "total_memory_bytes",
    "wal_entries", "is_persistent", "hnsw_m", "hnsw_ef_construction", "hnsw_ef_search",
    "quantization", "segment_capacity",
]


# ---- module surface ----------------------------------------------------------------------

def test_module_surface():
    assert tarndb.__all__ == ["open", "VectorDatabase", "VectorDatabaseIdIterator"]
    # The submodule tarndb.ray (sharded collections on Ray) is an attribute once imported.
    public = sorted(n for n in dir(tarndb) if not n.startswith("_"))
    assert [n for n in public if n != "ray"] == ["VectorDatabase", "VectorDatabaseIdIterator", "open"]
    if "ray" in public:
        assert type(tarndb.ray) is type(tarndb) and tarndb.ray.__name__ == "tarndb.ray"
    assert tarndb.VectorDatabase.__doc__.startswith("High-performance embedded vector database.")


@pytest.mark.parametrize("cls", [tarndb.VectorDatabase, tarndb.VectorDatabaseIdIterator])
def test_classes_cannot_be_instantiated(cls):
    with pytest.raises(TypeError):
        cls()


# ---- validation, in order ----------------------------------------------------------------

M_RANGE = "m must be between 4 and 64, got {}"
QUANT_TYPE = "quantization must be True, False, or 'sq8'"
MULTI = ("multi_vector must be True, False, or dict with "
         "{repetitions, partition_bits, d_proj, pool_factor}")

VALIDATION_CASES = [
    # (kwargs, expected ValueError message)
    (dict(m=3), M_RANGE.format(3)),
    (dict(m=65), M_RANGE.format(65)),
    (dict(m=0), M_RANGE.format(0)),
    (dict(quantization="int8"), "Unknown quantization mode: 'int8'. Valid: True, 'sq8'"),
    (dict(quantization="Int8"), "Unknown quantization mode: 'Int8'. Valid: True, 'sq8'"),
    (dict(quantization=1), QUANT_TYPE),
    (dict(quantization=[]), QUANT_TYPE),
    (dict(m=16, ef_construction=8), "ef_construction (8) must be >= m (16)"),
    (dict(metric="cos"), "Unknown metric: 'cos'. Valid: l2, euclidean, cosine, dot, ip"),
    (dict(metric="COS"), "Unknown metric: 'COS'. Valid: l2, euclidean, cosine, dot, ip"),
    (dict(multi_vector="yes"), MULTI),
    (dict(multi_vector=1), MULTI),
    (dict(multi_vector=True, quantization=True),
     "Multi-vector stores don't support quantization yet"),
    (dict(quantization=True, metric="Cosine"),
     "Quantization only supports L2 distance, got metric='Cosine'"),
    (dict(quantization="sq8", metric="ip"),
     "Quantization only supports L2 distance, got metric='ip'"),
    # The first failing step wins.
    (dict(m=3, quantization="bad"), M_RANGE.format(3)),
    (dict(quantization="bad", m=16, ef_construction=8),
     "Unknown quantization mode: 'bad'. Valid: True, 'sq8'"),
    (dict(m=16, ef_construction=8, metric="bad"), "ef_construction (8) must be >= m (16)"),
    (dict(metric="bad", multi_vector="bad"),
     "Unknown metric: 'bad'. Valid: l2, euclidean, cosine, dot, ip"),
    (dict(multi_vector="bad", quantization=True, metric="cosine"), MULTI),
    (dict(multi_vector={}, quantization=True, metric="cosine"),
     "Multi-vector stores don't support quantization yet"),
]


@pytest.mark.parametrize("kwargs,message", VALIDATION_CASES)
def test_validation_messages(kwargs, message):
    with pytest.raises(ValueError) as info:
        tarndb.open(":memory:", **kwargs)
    assert str(info.value) == message


TYPE_CASES = [
    # (args, kwargs, exception, parameter named in the message)
    ((None,), {}, TypeError, "path"),
    ((b":memory:",), {}, TypeError, "path"),
    ((":memory:",), dict(dimensions=None), TypeError, "dimensions"),
    ((":memory:",), dict(dimensions=1.5), TypeError, "dimensions"),
    ((":memory:",), dict(dimensions=-1), OverflowError, "dimensions"),
    ((":memory:",), dict(dimensions=2**64), OverflowError, "dimensions"),
    ((":memory:",), dict(m="16"), TypeError, "m"),
    ((":memory:",), dict(m=-4), OverflowError, "m"),
    ((":memory:",), dict(ef_construction=-1), OverflowError, "ef_construction"),
    ((":memory:",), dict(ef_search=2.0), TypeError, "ef_search"),
    ((":memory:",), dict(metric=1), TypeError, "metric"),
    ((":memory:",), dict(config=[("hnsw", {})]), TypeError, "config"),
    ((":memory:",), dict(rescore=1), TypeError, "rescore"),
    ((":memory:",), dict(oversample="3"), TypeError, "oversample"),
    # Types are checked before any value: m=3 alone would be a ValueError.
    ((":memory:",), dict(m=3, dimensions=None), TypeError, "dimensions"),
]


@pytest.mark.parametrize("args,kwargs,exc,param", TYPE_CASES)
def test_wrong_types_name_the_parameter(args, kwargs, exc, param):
    with pytest.raises(exc) as info:
        tarndb.open(*args, **kwargs)
    assert f"'{param}'" in str(info.value)


def test_missing_path_is_a_type_error():
    with pytest.raises(TypeError):
        tarndb.open()


@pytest.mark.parametrize("m", [4, 16, 64])
def test_m_bounds_accepted(m):
    assert tarndb.open(":memory:", m=m).info()["hnsw_m"] == m


def test_ef_construction_alone_is_not_checked_against_m():
    assert tarndb.open(":memory:", ef_construction=8).info()["hnsw_ef_construction"] == 8


@pytest.mark.parametrize("mode", [True, "sq8", "SQ8", "scalar", "Scalar"])
def test_quantization_modes(mode):
    assert tarndb.open(":memory:", quantization=mode).info()["quantization"] is True


@pytest.mark.parametrize("mode", [False, None, np.False_])
def test_quantization_off(mode):
    assert tarndb.open(":memory:", quantization=mode).info()["quantization"] is False


@pytest.mark.parametrize("metric", ["L2", "l2", "euclidean", "Euclidean"])
def test_quantization_with_l2_metric(metric):
    assert tarndb.open(":memory:", quantization=True, metric=metric).info()["quantization"]


@pytest.mark.parametrize("name,expected", [
    ("l2", "L2"), ("EUCLIDEAN", "L2"), ("cosine", "Cosine"), ("Cosine", "Cosine"),
    ("dot", "InnerProduct"), ("IP", "InnerProduct"), (None, "L2"),
])
def test_metric_names(name, expected):
    assert tarndb.open(":memory:", metric=name).info()["metric"] == expected


# ---- multi-vector configuration ------------------------------------------------------------

@pytest.mark.parametrize("config,encoded", [
    (True, 2048), ({}, 2048), ({"repetitions": 4, "partition_bits": 3, "seed": 2**64 - 1}, 512),
    ({"d_proj": None, "pool_factor": None}, 16384), ({"d_proj": 128, "pool_factor": 0, "other": "x"}, 16384),
])
def test_multi_vector_config_parses_into_a_multi_vector_store(config, encoded):
    db = tarndb.open(":memory:", multi_vector=config)
    assert db.is_multi_vector and db.dimensions == 128
    assert db.info()["dimensions"] == encoded


@pytest.mark.parametrize("config,exc", [
    ({"repetitions": None}, TypeError),
    ({"partition_bits": "4"}, TypeError),
    ({"seed": None}, TypeError),
    ({"repetitions": 256}, OverflowError),
    ({"d_proj": -1}, OverflowError),
    ({"pool_factor": 1000}, OverflowError),
    ({"seed": -1}, OverflowError),
    ({"seed": 2**64}, OverflowError),
])
def test_multi_vector_config_integer_errors(config, exc):
    with pytest.raises(exc):
        tarndb.open(":memory:", multi_vector=config)


def test_multi_vector_false_is_single_vector():
    db = tarndb.open(":memory:", multi_vector=False)
    assert db.is_multi_vector is False


# ---- defaults and properties ---------------------------------------------------------------

def test_memory_defaults():
    db = tarndb.open(":memory:")
    assert db.dimensions == 128
    assert db.is_multi_vector is False
    assert db.ef_search == 100
    assert db.embedding_fn is None
    info = db.info()
    assert list(info) == INFO_KEYS
    assert info == {
        "vector_count": 0, "deleted_count": 0, "dimensions": 128, "metric": "L2",
        "frozen_segment_count": 0, "mutable_segment_vectors": 0, "vector_bytes": 0,
        "graph_bytes": 0, "sparse_bytes": 0, "total_memory_bytes": 0, "wal_entries": 0,
        "is_persistent": False,
        "hnsw_m": 16, "hnsw_ef_construction": 100, "hnsw_ef_search": 100,
        "quantization": False, "segment_capacity": 0,
    }
    assert all(type(info[k]) is int for k in INFO_KEYS
               if k not in ("metric", "is_persistent", "quantization"))
    assert type(info["is_persistent"]) is bool and type(info["quantization"]) is bool


def test_given_options_reach_the_store():
    db = tarndb.open(":memory:", 7, 32, 200, 50, metric="dot", rescore=False, oversample=2)
    assert db.dimensions == 7
    assert db.ef_search == 50
    info = db.info()
    assert (info["dimensions"], info["hnsw_m"], info["hnsw_ef_construction"],
            info["hnsw_ef_search"], info["metric"]) == (7, 32, 200, 50, "InnerProduct")


def test_numpy_scalars_are_accepted_as_arguments():
    db = tarndb.open(":memory:", dimensions=np.int64(16), m=np.uint8(8), rescore=np.True_,
                     oversample=np.float32(1.5))
    assert db.dimensions == 16 and db.info()["hnsw_m"] == 8


def test_config_is_ignored_in_memory():
    db = tarndb.open(":memory:", config={"hnsw": 5, "other": None})
    assert db.info()["hnsw_m"] == 16


def test_embedding_fn_is_kept():
    def embed(docs):
        return [[0.0] * 4 for _ in docs]

    db = tarndb.open(":memory:", embedding_fn=embed)
    assert db.embedding_fn is embed


def test_handle_with_embedding_cycle_is_collected():
    class Embed:
        def __call__(self, docs):
            return []

    fn = Embed()
    db = tarndb.open(":memory:", embedding_fn=fn)
    fn.db = db  # handle -> fn -> handle
    ref = weakref.ref(fn)
    del fn, db
    gc.collect()
    assert ref() is None


def test_ef_search_property():
    db = tarndb.open(":memory:")
    db.ef_search = 0
    assert db.ef_search == 0
    db.ef_search = 10**6
    assert db.ef_search == 10**6
    assert db.info()["hnsw_ef_search"] == 10**6
    with pytest.raises(OverflowError):
        db.ef_search = -1
    with pytest.raises(TypeError):
        db.ef_search = "50"
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del db.ef_search
    assert db.ef_search == 10**6


@pytest.mark.parametrize("name", ["dimensions", "is_multi_vector", "embedding_fn"])
def test_read_only_properties(name):
    db = tarndb.open(":memory:")
    with pytest.raises(AttributeError):
        setattr(db, name, 1)


def test_len_bool_contains_on_empty_database():
    db = tarndb.open(":memory:")
    assert len(db) == 0
    assert not db
    assert "a" not in db
    with pytest.raises(TypeError, match="'id'"):
        1 in db


def test_stats():
    db = tarndb.open(":memory:", dimensions=3)
    stats = db.stats()
    assert list(stats) == ["dimensions", "count", "path"]
    assert stats == {"dimensions": 3, "count": 0, "path": ":memory:"}


def test_dimension_beyond_u32_fails_store_creation():
    with pytest.raises(ValueError, match="^Failed to create store: .*dimension"):
        tarndb.open(":memory:", dimensions=2**32)


# ---- paths other than ":memory:" -----------------------------------------------------------

def test_memory_path_is_case_sensitive(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    db = tarndb.open(":MEMORY:")  # a new on-disk database named ":MEMORY:"
    assert db.info()["is_persistent"] is True
    assert (tmp_path / ":MEMORY:.tarn").is_file()


def test_plain_file_in_the_way_gives_memory_store(tmp_path):
    plain = tmp_path / "plain"
    plain.write_text("not a database")
    db = tarndb.open(str(plain), dimensions=4, metric="cosine", multi_vector=True)
    assert db.is_multi_vector is False
    assert db.dimensions == 4
    info = db.info()
    assert info["is_persistent"] is False and info["metric"] == "Cosine"
    assert db.stats()["path"] == str(plain)
    assert plain.read_text() == "not a database"


def test_hnsw_config_must_be_a_dict(tmp_path):
    with pytest.raises(ValueError, match="^'hnsw' must be a dict$"):
        tarndb.open(str(tmp_path / "db"), config={"hnsw": [("m", 32)]})


def test_new_multi_vector_database_on_disk(tmp_path):
    db = tarndb.open(str(tmp_path / "mv"), multi_vector=True)
    assert db.is_multi_vector and db.info()["is_persistent"] is True
    db.close()
    # Invalid settings create nothing.
    with pytest.raises(RuntimeError, match="d_proj"):
        tarndb.open(str(tmp_path / "bad"), dimensions=8, multi_vector={"d_proj": 9})
    assert not (tmp_path / "bad.tarn").exists()


def test_existing_data_file_is_not_treated_as_plain_file(tmp_path):
    # x.tarn is its own data file, so it counts as an existing database, not a file in the way.
    # An empty x.tarn is a damaged container, which opening reports instead of replacing.
    existing = tmp_path / "x.tarn"
    existing.write_bytes(b"")
    with pytest.raises(RuntimeError):
        tarndb.open(str(existing))
    # x with x.tarn beside it is an existing database too.
    (tmp_path / "x").write_text("")
    with pytest.raises(RuntimeError):
        tarndb.open(str(tmp_path / "x"))
    assert existing.read_bytes() == b""
