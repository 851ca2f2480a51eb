"""Multi-vector (late-interaction) records: open, the list form of set, MaxSim search on its
three paths, the refusals, token storage that follows slots, and durability of the tokens
across reopen, damage and a writer killed at random moments."""
import json
import os
import random
import subprocess
import sys
import threading

import numpy as np
import pytest

import tarndb
from killed_writer import check_killed_writer

DIM = 8


def tokens(rng, n, dim=DIM):
    return rng.standard_normal((n, dim)).astype(np.float32)


def maxsim(query, doc):
    return float((query @ doc.T).max(axis=1).sum())


@pytest.fixture(params=["memory", "disk"])
def path(request, tmp_path):
    return ":memory:" if request.param == "memory" else str(tmp_path / "db")


@pytest.fixture
def corpus():
    rng = np.random.default_rng(7)
    return {f"d{i}": tokens(rng, int(rng.integers(1, 12))) for i in range(60)}


def fill(db, corpus):
    items = [{"id": k, "vectors": v, "metadata": {"i": int(k[1:])}} for k, v in corpus.items()]
    assert db.set(items) == len(items)


# ---- open ------------------------------------------------------------------------------------

@pytest.mark.parametrize("config,dimensions", [
    (True, 2048), ({}, 2048), ({"d_proj": None}, 16384), ({"repetitions": 2, "partition_bits": 2}, 128),
    ({"d_proj": 128}, 16384),
])
def test_open_in_memory_gives_an_inner_product_store_of_the_encoding(config, dimensions):
    db = tarndb.open(":memory:", dimensions=128, multi_vector=config)
    assert db.is_multi_vector and db.dimensions == 128
    info = db.info()
    assert info["metric"] == "InnerProduct"
    db.set([{"id": "a", "vectors": [[1.0] * 128]}])
    assert len(db.get("a")["vector"]) == dimensions


@pytest.mark.parametrize("config,exc,message", [
    ({"d_proj": 129}, RuntimeError, r"^d_proj \(129\) cannot exceed token_dim \(128\)$"),
    ({"partition_bits": 255}, ValueError, "^partition_bits must be between 0 and 16, got 255$"),
    ({"repetitions": 0}, ValueError, "^repetitions must be between 1 and 255, got 0$"),
    ({"d_proj": None, "partition_bits": 16}, ValueError,
     r"^multi-vector encoding of 67108864 values .* exceeds the maximum of 1048576$"),
    ({"d_proj": 0}, ValueError, "^d_proj must be between 1 and the token dimension, got 0$"),
])
def test_configuration_limits_are_checked_in_memory_and_on_disk(tmp_path, config, exc, message):
    for p in (":memory:", str(tmp_path / "db")):
        with pytest.raises(exc, match=message):
            tarndb.open(p, dimensions=128, multi_vector=config)
    assert not os.path.exists(str(tmp_path / "db.tarn"))


# ---- writes and searches ---------------------------------------------------------------------

def test_exhaustive_search_is_exact_maxsim(path, corpus):
    db = tarndb.open(path, dimensions=DIM, multi_vector={"d_proj": 4})
    fill(db, corpus)
    rng = np.random.default_rng(1)
    for _ in range(5):
        q = tokens(rng, 4)
        expected = sorted(corpus, key=lambda k: -maxsim(q, corpus[k]))[:10]
        hits = db.search(q, k=10)
        assert [h["id"] for h in hits] == expected
        for h in hits:
            assert h["score"] == pytest.approx(maxsim(q, corpus[h["id"]]), rel=1e-5)
            assert h["distance"] == -h["score"] and h["metadata"] == {"i": int(h["id"][1:])}
        # a list of lists is the same query; rerank_factor alone keeps reranking on
        assert db.search(q.tolist(), k=10, rerank_factor=5) == hits
    db.close()


def test_approximate_path_and_the_graph_rerank(corpus):
    db = tarndb.open(":memory:", dimensions=DIM, multi_vector={"d_proj": 4})
    fill(db, corpus)
    q = tokens(np.random.default_rng(2), 3)
    approx = db.search(q, k=5, rerank=False, rerank_factor=50)
    assert len(approx) == 5
    assert [h["distance"] for h in approx] == sorted(h["distance"] for h in approx)
    # ef changes nothing on any path
    assert db.search(q, k=5, rerank=False, ef=500) == approx
    assert db.search(q, k=5, ef=500) == db.search(q, k=5)


def test_messages(path):
    db = tarndb.open(path, dimensions=DIM, multi_vector={"d_proj": 4})
    db.set([{"id": "a", "vectors": np.ones((2, DIM), np.float32), "metadata": {"x": 1}}])
    q = np.ones((1, DIM), np.float32)
    cases = [
        (lambda: db.search([], k=1), RuntimeError, "^Cannot search with empty query tokens$"),
        (lambda: db.search(q, k=1, filter={"x": 1}), RuntimeError,
         "^Metadata filters are not yet supported for multi-vector search$"),
        (lambda: db.search(q, k=1, max_distance=1.0), RuntimeError,
         "^max_distance is not yet supported for multi-vector search$"),
        (lambda: db.search([[1.0] * DIM, [1.0]], k=1), ValueError,
         r"^Query token 1 has dimension 1 but expected 8$"),
        (lambda: db.search(np.ones(DIM, np.float64).reshape(1, DIM), k=1), ValueError,
         "^multi-vector query must be a 2D numpy array or list of lists$"),
        (lambda: db.set([{"id": "b", "vectors": [[1.0] * DIM, [2.0] * 3]}]), ValueError,
         r"^Token 1 has dimension 3 but expected 8$"),
        (lambda: db.set([{"id": "b", "vectors": [[float("nan")] * DIM]}]), ValueError,
         r"^Token 0 contains invalid values \(NaN or Infinity\)$"),
        (lambda: db.set([{"id": "b", "vectors": []}]), ValueError,
         "^Item 'b': 'vectors' must not be empty$"),
        (lambda: db.set([{"id": "b", "vector": [1.0] * DIM}]), ValueError,
         r"^Item 'b' missing 'vectors' field \(multi-vector store\)$"),
        (lambda: db.set([{"id": "b", "vectors": np.ones((65536, DIM), np.float32)}]), RuntimeError,
         r"^Token count overflow \(>65K tokens per doc\)$"),
    ]
    for call, exc, message in cases:
        with pytest.raises(exc, match=message):
            call()
    # Single-vector writes are refused before anything changes.
    single = "^Cannot store single vector in multi-vector store"
    for call in (lambda: db.set("b", [1.0] * 512),
                 lambda: db.set(ids=["b"], vectors=[[1.0] * 512]),
                 lambda: db.update("a", vector=[1.0] * 512)):
        with pytest.raises(RuntimeError, match=single):
            call()
    assert list(db.ids()) == ["a"] and db.get("a")["metadata"] == {"x": 1}
    assert [h["id"] for h in db.search(q, k=5)] == ["a"]
    db.close()


def test_a_failing_item_keeps_the_items_before_it(path):
    db = tarndb.open(path, dimensions=DIM, multi_vector={"d_proj": 4})
    ok = [[1.0] * DIM]
    with pytest.raises(ValueError, match="^Token 0 has dimension 2 but expected 8$"):
        db.set([{"id": "a", "vectors": ok}, {"id": "b", "vectors": [[1.0, 2.0]]},
                {"id": "c", "vectors": ok}])
    assert list(db.ids()) == ["a"]
    db.close()


def test_tokens_follow_the_slots_of_every_kind_of_write(tmp_path, corpus):
    """Slots not made by a multi-vector write (sparse records, metadata updates, replaced and
    deleted records) must not shift the tokens of later writes."""
    path = str(tmp_path / "db")
    db = tarndb.open(path, dimensions=DIM, multi_vector={"d_proj": 4})
    rng = np.random.default_rng(3)
    model = {}
    for step, (k, v) in enumerate(corpus.items()):
        db.set([{"id": k, "vectors": v}])
        model[k] = v
        if step % 7 == 0:
            db.set_sparse(f"s{step}", {1: 1.0})  # a record of its own, without tokens
        if step % 5 == 0:
            db.update(k, metadata={"u": step})  # logged as a rewrite: a new slot on replay
        if step % 9 == 0:
            model[k] = tokens(rng, 3)
            db.set([{"id": k, "vectors": model[k]}])
        if step % 11 == 0:
            db.delete(k)
            del model[k]

    def check(db):
        q = tokens(np.random.default_rng(4), 5)
        hits = db.search(q, k=len(model) + 10)
        assert {h["id"] for h in hits} == set(model)
        for h in hits:
            assert h["score"] == pytest.approx(maxsim(q, model[h["id"]]), rel=1e-5)

    check(db)
    del db
    # The log alone brings the tokens back (nothing was flushed: `del` flushes only unlogged
    # batch writes, and these are all logged).
    db = tarndb.open(path)
    assert db.is_multi_vector
    check(db)
    db.compact()
    check(db)
    db.flush()
    db.close()
    db = tarndb.open(path, multi_vector=True)
    check(db)
    db.close()


def test_merge_carries_tokens_and_refuses_other_stores(corpus):
    a = tarndb.open(":memory:", dimensions=DIM, multi_vector={"d_proj": 4})
    b = tarndb.open(":memory:", dimensions=DIM, multi_vector={"d_proj": 4})
    fill(b, corpus)
    assert a.merge_from(b) == len(corpus)
    q = tokens(np.random.default_rng(5), 2)
    assert a.search(q, k=5) == b.search(q, k=5)
    for other in (tarndb.open(":memory:", dimensions=512),
                  tarndb.open(":memory:", dimensions=DIM, multi_vector={"d_proj": 4, "seed": 1})):
        with pytest.raises(ValueError, match="^Cannot merge into a multi-vector store"):
            a.merge_from(other)


def test_concurrent_writers_and_searchers():
    db = tarndb.open(":memory:", dimensions=DIM, multi_vector={"d_proj": 4})
    errors = []

    def writer(w):
        try:
            rng = np.random.default_rng(w)
            for i in range(40):
                db.set([{"id": f"w{w}-{i}", "vectors": tokens(rng, 3)}])
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def searcher():
        try:
            rng = np.random.default_rng(99)
            for _ in range(40):
                db.search(tokens(rng, 2), k=5)
        except Exception as e:  # pragma: no cover
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(w,)) for w in range(4)]
    threads += [threading.Thread(target=searcher) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(db) == 160
    assert len(db.search(tokens(np.random.default_rng(1), 2), k=200)) == 160


# ---- on disk ---------------------------------------------------------------------------------

def run_child(code):
    subprocess.run([sys.executable, "-c", code], check=True)


def test_a_new_store_is_multi_vector_before_its_first_flush(tmp_path):
    path = str(tmp_path / "db")
    run_child(f"import os, tarndb\n"
              f"db = tarndb.open({path!r}, dimensions=4, multi_vector={{'d_proj': 2}})\n"
              f"db.set([{{'id': 'a', 'vectors': [[1.0, 0.0, 0.0, 0.0]]}}])\n"
              f"os._exit(0)\n")
    db = tarndb.open(path, multi_vector=True)
    assert db.is_multi_vector and db.dimensions == 8 * 16 * 2
    assert [(h["id"], h["score"]) for h in db.search([[1.0, 0.0, 0.0, 0.0]], k=1)] == [("a", 1.0)]
    with pytest.raises(ValueError, match="single-vector database"):
        tarndb.open(str(tmp_path / "plain"), dimensions=4).close()
        tarndb.open(str(tmp_path / "plain"), multi_vector=True)


def test_damaged_token_file_fails_the_open(tmp_path, corpus):
    path = str(tmp_path / "db")
    db = tarndb.open(path, dimensions=DIM, multi_vector={"d_proj": 4})
    fill(db, corpus)
    db.close()
    token_files = [f for f in os.listdir(tmp_path) if ".tokens." in f]
    assert len(token_files) == 1
    with open(tmp_path / token_files[0], "r+b") as f:
        f.truncate(100)
    with pytest.raises(RuntimeError, match=r"^Failed to load multi-vector tokens: Token file .* is "
                                           r"100 bytes long, .* cut short or damaged$"):
        tarndb.open(path)
    os.remove(tmp_path / token_files[0])
    with pytest.raises(RuntimeError, match="is missing"):
        tarndb.open(path)


def test_compaction_writes_a_new_token_file(tmp_path, corpus):
    path = str(tmp_path / "db")
    db = tarndb.open(path, dimensions=DIM, multi_vector={"d_proj": 4})
    fill(db, corpus)
    db.flush()
    db.delete([k for k in list(corpus)[:40]])
    db.flush()  # over a quarter tombstones: compacts, then writes the next generation
    db.close()
    db = tarndb.open(path)  # the open removes the generation no container names any more
    assert sorted(f for f in os.listdir(tmp_path) if ".tokens." in f) == ["db.tokens.2"]
    q = tokens(np.random.default_rng(6), 3)
    left = {k: v for k, v in list(corpus.items())[40:]}
    assert [h["id"] for h in db.search(q, k=5)] == sorted(left, key=lambda k: -maxsim(q, left[k]))[:5]


# ---- A writer killed at random moments ------------------------------------------------------

IDS = 8


def child_writer(path, seed, ops):
    """Random multi-vector writes, deletes, metadata updates and flushes. Record i written with
    weight w holds the tokens [w, 0, 0, 0] and [0, 1, 0, 0], so the query [1, 0, 0, 0] scores it
    exactly w."""
    rng = random.Random(seed)
    db = tarndb.open(path, dimensions=4, multi_vector={"d_proj": 2})
    print("R", flush=True)
    for _ in range(ops):
        rid = f"r{rng.randrange(IDS)}"
        r = rng.random()
        w = float(rng.randrange(1, 1000))
        if r < 0.55:
            print(f"B set {rid} {w}", flush=True)
            db.set([{"id": rid, "vectors": [[w, 0, 0, 0], [0, 1, 0, 0]]}])
        elif r < 0.7:
            print(f"B meta {rid}", flush=True)
            if rid in db:
                db.update(rid, metadata={"w": w})
        elif r < 0.88:
            print(f"B del {rid}", flush=True)
            db.delete(rid)
        else:
            print("B flush", flush=True)
            db.flush()
        print("A", flush=True)
    print("E", flush=True)
    sys.stdin.read()


def child_dump(path, out):
    db = tarndb.open(path)
    got = {h["id"]: h["score"] for h in db.search([[1.0, 0, 0, 0]], k=100)}
    with open(out, "w") as f:
        json.dump({"scores": got, "ids": sorted(db.ids())}, f)


def apply(model, op):
    model = dict(model)
    if op[0] == "set":
        model[op[1]] = float(op[2])
    elif op[0] == "del":
        model.pop(op[1], None)
    return model


def observed(state):
    return {rid: state["scores"].get(rid) for rid in state["ids"]}


def test_killed_writer_keeps_exactly_the_acknowledged_tokens(tmp_path):
    check_killed_writer(__file__, tmp_path, seed=5, model={}, apply=apply, observed=observed)


if __name__ == "__main__":
    if sys.argv[1] == "write":
        child_writer(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1] == "dump":
        child_dump(sys.argv[2], sys.argv[3])
