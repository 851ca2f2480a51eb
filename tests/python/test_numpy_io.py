"""NumPy in and out: vectors, queries and batches of every array layout and float dtype give
what the same values as lists give (C-contiguous float32 read in place, anything else
converted once); batch results as arrays equal the dicts; stored vectors as one array; and the
small conveniences (os.PathLike paths, repr, string batches embedded)."""
import pathlib

import numpy as np
import pytest

import tarndb

DIM = 6


@pytest.fixture(scope="module")
def data():
    return np.random.default_rng(3).standard_normal((40, DIM)).astype(np.float32)


@pytest.fixture(scope="module")
def db(data):
    db = tarndb.open(":memory:", dimensions=DIM)
    db.set(ids=[f"r{i}" for i in range(len(data))], vectors=data,
           metadatas=[{"i": i, "even": i % 2 == 0} for i in range(len(data))])
    return db


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


# (name, make a 1-D vector holding row 7 of the data, read in place)
VECTOR_LAYOUTS = [
    ("c_float32", lambda d: d[7].copy(), True),
    ("read_only_float32", lambda d: read_only(d[7]), True),
    ("strided_float32", lambda d: np.repeat(d[7], 2)[::2], False),
    ("column_of_fortran", lambda d: np.asfortranarray(d)[7], False),
    ("float16", lambda d: d[7].astype(np.float16), False),
    ("float64", lambda d: d[7].astype(np.float64), False),
    ("big_endian", lambda d: d[7].astype(">f4"), False),
]

# (name, make a 2-D batch holding the data, read in place)
BATCH_LAYOUTS = [
    ("c_float32", lambda d: d.copy(), True),
    ("read_only_float32", lambda d: read_only(d), True),
    ("fortran_float32", lambda d: np.asfortranarray(d), False),
    ("strided_rows", lambda d: np.repeat(d, 2, axis=0)[::2], False),
    ("strided_columns", lambda d: np.repeat(d, 2, axis=1)[:, ::2], False),
    ("transposed", lambda d: d.T.copy().T, False),
    ("float16", lambda d: d.astype(np.float16), False),
    ("float64", lambda d: d.astype(np.float64), False),
]


@pytest.mark.parametrize("name, make, in_place", VECTOR_LAYOUTS, ids=[c[0] for c in VECTOR_LAYOUTS])
def test_vector_layouts(db, data, name, make, in_place):
    vector = make(data)
    expected = vector.astype(np.float32).tolist()
    assert tarndb._debug_reads_in_place(vector) is in_place
    hits = db.search(vector, 3)
    assert hits == db.search(expected, 3)
    assert hits[0]["id"] == "r7" or name == "float16"
    writer = tarndb.open(":memory:", dimensions=DIM)
    writer.set("a", vector)
    writer.update("a", vector=vector)
    writer.set([{"id": "b", "vector": vector}])
    assert writer.get("a")["vector"] == writer.get("b")["vector"] == expected


@pytest.mark.parametrize("name, make, in_place", BATCH_LAYOUTS, ids=[c[0] for c in BATCH_LAYOUTS])
def test_batch_layouts(db, data, name, make, in_place):
    batch = make(data)
    expected = batch.astype(np.float32)
    assert tarndb._debug_reads_in_place(batch) is in_place
    assert db.search_batch(batch, 3) == db.search_batch(expected.tolist(), 3)
    writer = tarndb.open(":memory:", dimensions=DIM)
    writer.set(ids=[f"r{i}" for i in range(len(batch))], vectors=batch)
    np.testing.assert_array_equal(writer.get_batch(["r0", "r39"], as_array=True),
                                  expected[[0, 39]])
    embedded = tarndb.open(":memory:", dimensions=DIM, embedding_fn=lambda docs: batch[:len(docs)])
    embedded.set(ids=["x", "y"], documents=["p", "q"])
    assert embedded.get("y")["vector"] == expected[1].tolist()


def test_arrays_out_equal_the_dicts(db, data):
    queries = data[:5] + 0.01
    dicts = db.search_batch(queries, 4, filter={"even": True})
    ids, distances = db.search_batch(queries, 4, filter={"even": True}, as_arrays=True)
    assert ids.shape == distances.shape == (5, 4)
    assert ids.dtype == object and distances.dtype == np.float32
    assert ids.tolist() == [[h["id"] for h in hits] for hits in dicts]
    np.testing.assert_array_equal(distances, [[h["distance"] for h in hits] for hits in dicts])
    ids3, distances3, metadatas = db.search_batch(queries, 4, filter={"even": True},
                                                  as_arrays=True, include_metadata=True)
    assert ids3.tolist() == ids.tolist()
    assert metadatas == [[h["metadata"] for h in hits] for hits in dicts]
    assert db.search_batch(queries, 4, include_metadata=False) == [
        [{k: v for k, v in h.items() if k != "metadata"} for h in hits]
        for hits in db.search_batch(queries, 4)]


def test_short_hit_lists_are_padded(db, data):
    ids, distances = db.search_batch(data[:2], 3, filter={"i": {"$lt": 2}}, as_arrays=True)
    assert ids.tolist() == [["r0", "r1", None], ["r1", "r0", None]]
    assert np.isinf(distances[:, 2]).all() and np.isfinite(distances[:, :2]).all()
    empty_ids, empty_distances = tarndb.open(":memory:", dimensions=DIM).search_batch(
        np.zeros((0, DIM), dtype=np.float32), 2, as_arrays=True)
    assert empty_ids.shape == empty_distances.shape == (0, 2)


def test_get_batch_as_array(db, data):
    array = db.get_batch(["r3", "missing", "r0"], as_array=True)
    assert array.dtype == np.float32 and array.shape == (3, DIM)
    np.testing.assert_array_equal(array[[0, 2]], data[[3, 0]])
    assert np.isnan(array[1]).all()
    assert db.get_batch([], as_array=True).shape == (0, DIM)
    assert db.get_batch(["r3"]) == [db.get("r3")]


def test_search_batch_embeds_strings():
    calls = []

    def embed(docs):
        calls.append(list(docs))
        return [[float(len(d))] + [0.0] * (DIM - 1) for d in docs]

    db = tarndb.open(":memory:", dimensions=DIM, embedding_fn=embed)
    db.set(ids=["one", "three"], documents=["a", "abc"])
    calls.clear()
    assert [[h["id"] for h in hits] for hits in db.search_batch(["ab", "abcd"], 1)] == [
        ["one"], ["three"]]
    assert calls == [["ab", "abcd"]]
    with pytest.raises(ValueError, match="String query requires an embedding function"):
        tarndb.open(":memory:", dimensions=DIM).search_batch(["x"], 1)


def test_pathlike_paths_and_repr(tmp_path):
    path = tmp_path / "sub"
    path.mkdir()
    with tarndb.open(path / "db", dimensions=3, metric="cosine") as db:
        db.set(ids=["a", "b"], vectors=[[1, 0, 0], [0, 1, 0]])
        assert repr(db) == (f"<tarndb.VectorDatabase path={str(path / 'db')!r} dimensions=3 "
                            "metric='Cosine' count=2>")
        assert db.stats()["path"] == str(path / "db")
    db.close()
    assert (path / "db.tarn").exists()
    reopened = tarndb.open(pathlib.PurePosixPath(str(path / "db")))
    assert len(reopened) == 2
    reopened.close()
    assert repr(reopened) == f"<tarndb.VectorDatabase path={str(path / 'db')!r} closed>"
    with pytest.raises(TypeError, match="path"):
        tarndb.open(b"bytes-path")
    assert repr(tarndb.open(":memory:")) == (
        "<tarndb.VectorDatabase path=':memory:' dimensions=128 metric='L2' count=0>")
