"""On-disk databases and the lifecycle methods: open and reopen, data file naming, flush,
close, the with block, the id and record iterators, compact, optimize and merge_from."""
import gc
import threading

import numpy as np
import pytest

import tarndb


def vec(i, dim=4):
    """A distinct, deterministic vector for record i."""
    return [float(i), float(i % 3), float(i % 5) + 0.5, 1.0][:dim]


def fill(db, n, prefix="r"):
    """A batch of n records named prefix0.., with the vectors of 0, 1, ..."""
    db.set(ids=[f"{prefix}{i}" for i in range(n)], vectors=[vec(i) for i in range(n)],
           metadatas=[{"i": i} for i in range(n)])


def reopen(path, **kwargs):
    """Opens `path` again once the caller has dropped its last handle: the collection frees a
    dropped handle, which flushes its store and releases the database's files and lock."""
    gc.collect()
    return tarndb.open(path, **kwargs)


def hit_ids(db, query, k=5):
    return [h["id"] for h in db.search(query, k)]


# ---- open: new and existing databases ------------------------------------------------------

def test_reopen_keeps_records_and_settings_whatever_the_arguments(tmp_path):
    path = str(tmp_path / "db")
    db = tarndb.open(path, dimensions=4, m=8, ef_construction=40, metric="cosine")
    db.set("single", [1.0, 2.0, 3.0, 4.0], {"kind": "single", "n": 1})
    fill(db, 20)  # batch writes are durable only after a flush
    db.flush()
    before = {r["id"]: r for r in db}
    del db

    db = reopen(path, dimensions=9, m=32, ef_construction=200, metric="l2",
                     config={"hnsw": {"m": 12}})
    assert db.dimensions == 4
    assert db.info()["is_persistent"] is True
    info = db.info()
    assert (info["metric"], info["hnsw_m"], info["hnsw_ef_construction"]) == ("Cosine", 8, 40)
    assert len(db) == 21
    assert {r["id"]: r for r in db} == before
    assert db.get("single")["metadata"] == {"kind": "single", "n": 1}
    assert hit_ids(db, [1.0, 2.0, 3.0, 4.0], 1) == ["single"]


def test_single_writes_survive_without_flush(tmp_path):
    path = str(tmp_path / "db")
    db = tarndb.open(path, dimensions=4)
    db.set("a", vec(1), {"x": 1})
    db.set("b", vec(2))
    db.delete("b")
    del db
    db = reopen(path, dimensions=4)
    assert list(db.ids()) == ["a"]
    assert db.get("a") == {"id": "a", "vector": vec(1), "metadata": {"x": 1}}


def test_reopen_with_dimensions_zero_takes_the_stored_dimension(tmp_path):
    path = str(tmp_path / "db")
    db = tarndb.open(path, dimensions=4)
    db.set("a", vec(1))
    del db
    assert reopen(path).dimensions == 4


def test_new_database_with_hnsw_config(tmp_path):
    path = str(tmp_path / "db")
    db = tarndb.open(path, dimensions=4, config={"hnsw": {"m": 32, "ef_construction": 64},
                                                 "other": 1})
    assert (db.info()["hnsw_m"], db.info()["hnsw_ef_construction"]) == (32, 64)
    db.set("a", vec(1))
    del db
    assert reopen(path).info()["hnsw_m"] == 32


def test_quantized_database_in_a_directory_keeps_its_settings(tmp_path):
    # The directory exists but holds no database: the quantization probe must not create
    # one, or the settings below would be dropped.
    path = tmp_path / "dir"
    path.mkdir()
    db = tarndb.open(str(path), dimensions=4, quantization=True, m=8, metric="L2")
    info = db.info()
    assert (info["quantization"], info["hnsw_m"], info["metric"]) == (True, 8, "L2")
    fill(db, 10)
    db.flush()
    del db
    assert list(path.iterdir()) == []  # the data files sit beside the directory
    db = reopen(str(path), quantization=False, m=16)
    info = db.info()
    assert (info["quantization"], info["hnsw_m"], info["metric"]) == (True, 8, "L2")
    assert len(db) == 10


def test_existing_single_vector_database_refuses_multi_vector(tmp_path):
    path = str(tmp_path / "db")
    tarndb.open(path, dimensions=4)  # dropped at once
    with pytest.raises(ValueError,
                       match="^Cannot open existing single-vector database with multi_vector=True$"):
        tarndb.open(path, multi_vector=True)
    assert tarndb.open(path, multi_vector=False).is_multi_vector is False


@pytest.mark.parametrize("name, data_file", [
    ("x", "x.tarn"),
    ("x.tarn", "x.tarn"),
    (".tarn", ".tarn.tarn"),
    ("x.TARN", "x.TARN.tarn"),
    ("x.db", "x.db.tarn"),
])
def test_data_file_naming(tmp_path, name, data_file):
    db = tarndb.open(str(tmp_path / name), dimensions=4)
    db.set("a", vec(1))
    db.flush()
    assert (tmp_path / data_file).is_file()
    del db
    assert reopen(str(tmp_path / name)).get("a")["vector"] == vec(1)


def test_second_open_of_a_locked_database_fails(tmp_path):
    path = str(tmp_path / "db")
    db = tarndb.open(path, dimensions=4)
    with pytest.raises(RuntimeError, match="locked"):
        tarndb.open(path, dimensions=4)
    assert len(db) == 0


# ---- flush, close, with ----------------------------------------------------------------------

def test_close_releases_the_path_and_leaves_an_empty_memory_store(tmp_path):
    path = str(tmp_path / "db")
    db = tarndb.open(path, dimensions=4)
    fill(db, 5)
    db.close()
    assert len(db) == 0 and not db
    assert db.dimensions == 4
    assert db.info()["is_persistent"] is False
    assert db.stats()["path"] == path

    again = tarndb.open(path)  # the lock was released; the batch was flushed by close()
    assert len(again) == 5

    # Writes to the closed handle would be thrown away: they are refused, reads see nothing.
    closed_writes = [
        lambda: db.set("new", vec(1)),
        lambda: db.set(ids=["a"], vectors=[vec(1)]),
        lambda: db.set([{"id": "a", "vector": vec(1), "text": "t"}]),
        lambda: db.update("r1", metadata={"x": 1}),
        lambda: db.delete("r1"),
        lambda: db.delete_by_filter({"i": 1}),
        lambda: db.compact(),
        lambda: db.optimize(),
        lambda: db.merge_from(tarndb.open(":memory:", dimensions=4)),
    ]
    for write in closed_writes:
        with pytest.raises(RuntimeError, match="^Database is closed$"):
            write()
    assert db.get("r1") is None and db.search(vec(1), 3) == [] and list(db.ids()) == []
    db.flush()  # nothing to flush: harmless, like leaving a with block after close()
    db.ef_search = 50
    db.close()  # closing twice is harmless
    assert len(db) == 0 and len(again) == 5


def test_flush_makes_batches_durable(tmp_path):
    path = str(tmp_path / "db")
    db = tarndb.open(path, dimensions=4)
    fill(db, 8)
    db.set("one", vec(9))
    assert db.info()["wal_entries"] >= 1
    db.flush()
    assert db.info()["wal_entries"] == 0
    del db
    assert len(reopen(path)) == 9


def test_with_block_flushes_and_reraises(tmp_path):
    db = tarndb.open(str(tmp_path / "db"), dimensions=4)
    with pytest.raises(KeyError):
        with db as entered:
            assert entered is db
            entered.set("a", vec(1))
            assert db.info()["wal_entries"] == 1
            raise KeyError("boom")
    assert db.info()["wal_entries"] == 0
    assert db.__exit__(None, None, None) is False
    with tarndb.open(":memory:", dimensions=4) as mem:  # nothing to flush in memory
        mem.set("a", vec(1))
    assert len(mem) == 1


# ---- iterators -------------------------------------------------------------------------------

@pytest.fixture
def mem():
    db = tarndb.open(":memory:", dimensions=4)
    for i in range(5):
        db.set(f"r{i}", vec(i), {"i": i})
    return db


def test_id_iterator_snapshot(mem):
    it = mem.ids()
    assert iter(it) is it
    assert next(it) == "r0"
    mem.delete("r2")
    mem.set("late", vec(9))
    mem.set("r3", vec(7), {"i": "replaced"})  # moves to a new slot, still in the snapshot
    assert list(it) == ["r1", "r3", "r4"]
    with pytest.raises(StopIteration):
        next(it)
    assert list(mem.ids()) == ["r0", "r1", "r4", "late", "r3"]


def test_record_iterator_gives_current_contents(mem):
    it = iter(mem)
    assert type(it).__name__ == "VectorDatabaseIterator"
    assert not hasattr(tarndb, "VectorDatabaseIterator")
    with pytest.raises(TypeError):
        type(it)()
    mem.delete("r0")
    mem.update("r1", metadata={"i": "new"})
    mem.set("r4", vec(8))
    mem.set("late", vec(9))
    records = list(it)
    assert [r["id"] for r in records] == ["r1", "r2", "r3", "r4"]
    assert records[0] == {"id": "r1", "vector": vec(1), "metadata": {"i": "new"}}
    assert records[3] == {"id": "r4", "vector": vec(8), "metadata": {}}


def test_iterators_outlive_the_handle_and_stop_after_close(mem):
    ids, records = mem.ids(), iter(mem)
    assert next(ids) == "r0"
    mem.close()
    assert list(ids) == [] and list(records) == []

    db = tarndb.open(":memory:", dimensions=4)
    db.set("a", vec(1))
    it = iter(db)
    del db
    assert [r["id"] for r in it] == ["a"]


# ---- compact, optimize ------------------------------------------------------------------------

def random_records(db, n, seed):
    """n records g0.. with random vectors (no distance ties); returns the vectors."""
    vectors = np.random.default_rng(seed).standard_normal((n, 4)).astype(np.float32)
    db.set(ids=[f"g{i}" for i in range(n)], vectors=vectors,
           metadatas=[{"i": i} for i in range(n)])
    return vectors


def nearest(vectors, live, query, k):
    """Brute-force top k among the live indexes."""
    d = ((vectors[live] - np.asarray(query, dtype=np.float32)) ** 2).sum(axis=1)
    return [f"g{live[j]}" for j in np.argsort(d, kind="stable")[:k]]


def test_compact_removes_deleted_records():
    db = tarndb.open(":memory:", dimensions=4)
    vectors = random_records(db, 40, seed=1)
    deleted = [f"g{i}" for i in range(0, 40, 3)]
    assert db.delete(deleted) == 14
    db.set("g1", vectors[1], {"i": "again"})  # a replacement leaves one more tombstone
    assert db.info()["deleted_count"] == 15
    assert db.compact() == 15
    assert db.info()["deleted_count"] == 0
    assert len(db) == 26
    live = [i for i in range(40) if i % 3]
    for q in vectors[:4]:
        assert hit_ids(db, q, 10) == nearest(vectors, live, q, 10)
    assert db.get("g1")["metadata"] == {"i": "again"}
    assert db.count({"i": {"$gte": 0}}) == 25  # the metadata index follows the new slots
    assert db.compact() == 0


def test_reopen_after_compact_and_flush_gives_the_same_results(tmp_path):
    path = str(tmp_path / "db")
    rng = np.random.default_rng(7)
    vectors = rng.standard_normal((200, 4)).astype(np.float32)
    db = tarndb.open(path, dimensions=4)
    db.set(ids=[f"v{i}" for i in range(200)], vectors=vectors,
           metadatas=[{"even": i % 2 == 0} for i in range(200)])
    db.delete([f"v{i}" for i in range(0, 200, 4)])
    assert db.compact() == 50
    db.flush()
    queries = rng.standard_normal((5, 4)).astype(np.float32)
    before = [db.search(q, 10) for q in queries]
    filtered = db.search(queries[0], 5, filter={"even": True})
    del db
    db = reopen(path)
    assert db.info()["deleted_count"] == 0
    assert [db.search(q, 10) for q in queries] == before
    assert db.search(queries[0], 5, filter={"even": True}) == filtered


def test_optimize_reorders_nodes_and_keeps_results():
    assert tarndb.open(":memory:", dimensions=4).optimize() == 0
    db = tarndb.open(":memory:", dimensions=4)
    vectors = random_records(db, 60, seed=2)
    db.delete(["g5", "g6"])
    reordered = db.optimize()
    assert isinstance(reordered, int) and 0 < reordered <= len(db)
    assert db.info()["deleted_count"] == 0
    live = [i for i in range(60) if i not in (5, 6)]
    for q in vectors[3:8]:
        assert hit_ids(db, q, 5) == nearest(vectors, live, q, 5)


# ---- merge_from -------------------------------------------------------------------------------

def test_merge_with_prefix_and_conflicts():
    target = tarndb.open(":memory:", dimensions=4)
    source = tarndb.open(":memory:", dimensions=4)
    target.set("a", vec(1), {"from": "target"})
    target.set("p_b", vec(2), {"from": "target"})
    source.set("a", vec(5), {"from": "source"})
    source.set("b", vec(6), {"from": "source"})
    source.set("c", vec(7), {"from": "source"})
    source.delete("c")

    assert target.merge_from(source) == 1  # "a" exists and wins; "c" is deleted
    assert target.get("a")["metadata"] == {"from": "target"}
    assert target.get("b") == {"id": "b", "vector": vec(6), "metadata": {"from": "source"}}
    assert target.merge_from(source, key_prefix="p_") == 1  # p_b exists
    assert target.get("p_a")["vector"] == vec(5)
    assert target.get("p_b")["metadata"] == {"from": "target"}
    assert sorted(source.ids()) == ["a", "b"]
    assert hit_ids(target, vec(6), 1) == ["b"]


def test_merge_errors():
    db = tarndb.open(":memory:", dimensions=4)
    with pytest.raises(ValueError, match="^cannot merge a database into itself$"):
        db.merge_from(db)
    with pytest.raises(TypeError, match="other"):
        db.merge_from("not a database")
    with pytest.raises(TypeError, match="key_prefix"):
        db.merge_from(tarndb.open(":memory:", dimensions=4), key_prefix=1)
    other = tarndb.open(":memory:", dimensions=3)
    other.set("x", [1.0, 2.0, 3.0])
    db.set("y", vec(1))
    with pytest.raises(RuntimeError, match="Dimension mismatch"):
        db.merge_from(other)


def test_merges_in_opposite_directions_do_not_deadlock():
    a = tarndb.open(":memory:", dimensions=4)
    b = tarndb.open(":memory:", dimensions=4)
    fill(a, 20, prefix="a")
    fill(b, 20, prefix="b")
    errors = []

    def run(target, source, prefix):
        try:
            for _ in range(15):
                target.merge_from(source, key_prefix=f"{prefix}_")
        except Exception as exc:  # surfaced below
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(a, b, "x")),
               threading.Thread(target=run, args=(b, a, "y"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "merges deadlocked"
    assert errors == []
    assert "x_b0" in a and "y_a0" in b


# ---- handles dropped without flush(), and the interpreter's exit ----------------------------

def run_script(body, tmp_path):
    """Runs `body` in a fresh interpreter that imports this build of tarndb with `path` bound
    to a database path under tmp_path; returns the finished process."""
    import os
    import subprocess
    import sys
    import textwrap
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(
        os.path.abspath(tarndb.__file__))) + os.pathsep + os.environ.get("PYTHONPATH", ""))
    script = f"import gc, shutil, tarndb\npath = {str(tmp_path / 'db')!r}\n"
    script += textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                          text=True, timeout=120)


BATCH = """
db = tarndb.open(path, dimensions=4)
db.set(ids=[f"r{i}" for i in range(300)], vectors=[[float(i), 1.0, 2.0, 3.0] for i in range(300)])
"""


@pytest.mark.parametrize("ending, exit_code", [
    ("", 0),                                        # the script just ends
    ("del db\ngc.collect()\n", 0),                  # the handle is dropped
    ("raise KeyError('uncaught')\n", 1),            # an exception unwinds to the top
    ("def f(d):\n    raise ValueError(d)\nf(db)\n", 1),  # ... with the handle in a frame
])
def test_batches_survive_the_end_of_a_script_without_flush(tmp_path, ending, exit_code):
    proc = run_script(BATCH + ending, tmp_path)
    assert proc.returncode == exit_code, proc.stderr
    assert "failed" not in proc.stderr
    db = tarndb.open(str(tmp_path / "db"))
    assert len(db) == 300 and db.get("r299")["vector"] == [299.0, 1.0, 2.0, 3.0]


def test_collections_are_flushed_with_their_parent_and_when_dropped(tmp_path):
    proc = run_script("""
    with tarndb.open(path, dimensions=4) as db:
        c = db.collection("products")
        c.set(ids=["p1", "p2"], vectors=[[1.0, 0, 0, 0], [0, 1.0, 0, 0]])
    # the with block flushed the collection: crash without running any handle's destructor
    import os
    os._exit(0)
    """, tmp_path)
    assert proc.returncode == 0, proc.stderr
    proc = run_script("""
    db = tarndb.open(path, dimensions=4)
    db.collection("orders").set(ids=["o1"], vectors=[[1.0, 2.0, 3.0, 4.0]])
    db.flush()
    db.collection("users").set(ids=["u1"], vectors=[[1.0, 2.0, 3.0, 4.0]])
    db.close()
    db2 = tarndb.open(path + "2", dimensions=4)
    db2.collection("lone").set(ids=["l1", "l2"], vectors=[[1.0, 2.0, 3.0, 4.0]] * 2)
    del db2  # dropping the parent drops the collection handles it kept
    gc.collect()
    __import__("os")._exit(0)
    """, tmp_path)
    assert proc.returncode == 0, proc.stderr
    db = tarndb.open(str(tmp_path / "db"))
    assert len(db.collection("products")) == 2
    assert len(db.collection("orders")) == 1 and len(db.collection("users")) == 1
    db2 = tarndb.open(str(tmp_path / "db") + "2")
    assert len(db2.collection("lone")) == 2


def test_a_flush_failing_at_exit_is_reported_on_stderr(tmp_path):
    proc = run_script(f"""
    import os
    sub = os.path.join(os.path.dirname(path), "sub")
    os.makedirs(sub)
    db = tarndb.open(os.path.join(sub, "db"), dimensions=4)
    db.set(ids=["a"], vectors=[[1.0, 2.0, 3.0, 4.0]])
    shutil.rmtree(sub)
    open(sub, "w").close()  # a plain file where the database's directory was
    """, tmp_path)
    assert proc.returncode == 0
    assert "tarndb: flushing the database at '" in proc.stderr
    assert "failed" in proc.stderr
