"""Sparse vectors: the argument forms and messages of the sparse methods, sparse and hybrid
search, and the durability of sparse vectors across reopen and across a process killed at
random moments."""
import json
import math
import random
import re
import sys

import numpy as np
import pytest

import tarndb
from killed_writer import check_killed_writer

VALUES_REQUIRED = ("values required when indices is a list. Use set_sparse(id, indices, values, "
                   "metadata) or set_sparse(id, {dim: weight}, metadata)")
NOT_ENABLED = "Sparse index not enabled. Call enable_sparse() first"


@pytest.fixture(params=["memory", "disk"])
def db(request, tmp_path):
    path = ":memory:" if request.param == "memory" else str(tmp_path / "db")
    handle = tarndb.open(path, dimensions=2)
    yield handle
    handle.close()


def scores(db, query=None, k=100, **kw):
    return {h["id"]: h["score"] for h in db.sparse_search(query or {0: 1.0}, k=k, **kw)}


def test_both_forms_and_their_messages(db):
    db.set_sparse("d", {5: 2.0, 1: 1.0}, [9.0])  # values ignored with a dict
    db.set_sparse("l", [5, 1, 5], [3.0, 1.0, 7.0])  # the first weight of a repeated dim wins
    assert scores(db, {5: 1.0}) == {"l": 3.0, "d": 2.0}
    assert db.sparse_search([5], [1.0], k=1) == [{"id": "l", "score": 3.0, "metadata": {}}]
    # With the dict form, a dict in the place of values is the metadata, unless metadata is given.
    db.set_sparse("m", {5: 1.0}, {"lang": "en"})
    db.set_hybrid_sparse("h", [1.0, 0.0], {5: 1.5}, {"lang": "en"})
    db.set_sparse("n", {5: 0.5}, {"lang": "fr"}, metadata={"lang": "de"})
    assert scores(db, {5: 1.0}, filter={"lang": "en"}) == {"h": 1.5, "m": 1.0}
    assert db.get("n")["metadata"] == {"lang": "de"}

    cases = [
        (lambda: db.set_sparse("x", [1, 2]), ValueError, VALUES_REQUIRED),
        (lambda: db.set_sparse("x", [1, 2], [0.5]), ValueError,
         "indices and values must have the same length: 2 vs 1"),
        (lambda: db.set_sparse("x", {1: float("nan")}), RuntimeError,
         "sparse vector weights must be finite, found NaN"),
        (lambda: db.set_sparse("x", [1], [float("inf")]), RuntimeError,
         "sparse vector weights must be finite, found inf"),
        (lambda: db.sparse_search("not a query", k=0), ValueError, "k must be greater than 0"),
        (lambda: db.hybrid_sparse_search([1, 0], {1: 1.0}, k=0), ValueError,
         "k must be greater than 0"),
        (lambda: db.hybrid_sparse_search([1, 0], {1: 1.0}, alpha=-0.1), ValueError,
         "alpha must be between 0.0 and 1.0, got -0.1"),
        (lambda: db.hybrid_sparse_search([1, 0], {1: 1.0}, alpha=1.01), ValueError,
         "alpha must be between 0.0 and 1.0, got 1.01"),
        (lambda: db.hybrid_sparse_search([1, 0], {1: 1.0}, alpha=float("nan")), ValueError,
         "alpha must be between 0.0 and 1.0, got nan"),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as info:
            call()
        assert str(info.value) == message
    for call, error in [(lambda: db.set_sparse("x", "12", [1.0]), TypeError),
                        (lambda: db.set_sparse("x", {"1": 1.0}), TypeError),
                        (lambda: db.set_sparse("x", [1], ["w"]), TypeError),
                        (lambda: db.set_sparse("x", [2**32], [1.0]), OverflowError),
                        (lambda: db.set_sparse("x", [-1], [1.0]), OverflowError)]:
        with pytest.raises(error):
            call()
    assert "x" not in db


def test_writes_keep_or_create_records(db):
    assert not db.has_sparse()
    assert db.info()["sparse_bytes"] == 0
    with pytest.raises(RuntimeError, match=re.escape(NOT_ENABLED)):
        db.sparse_search({1: 1.0})
    db.enable_sparse()
    assert db.has_sparse()
    assert db.sparse_search({1: 1.0}) == []

    db.set("a", [0.5, 0.5], {"keep": False})
    db.set_sparse("a", {0: 1.0})  # in place: the dense vector stays, the metadata is cleared
    assert db.get("a")["vector"] == [0.5, 0.5]
    assert db.get("a")["metadata"] == {}
    db.set_sparse("new", {0: -2.0}, metadata={"lang": "en"})
    assert len(db) == 2
    assert db.get("new")["vector"] == [0.0, 0.0]
    # A replacement moves the record and its sparse vector; the new one replaces the old.
    db.set_hybrid_sparse("a", [1.0, 0.0], {0: 4.0})
    assert scores(db) == {"a": 4.0, "new": -2.0}
    db.set("a", [0.0, 1.0])
    assert scores(db) == {"a": 4.0, "new": -2.0}
    db.delete("a")
    assert scores(db) == {"new": -2.0}

    before = db.info()["sparse_bytes"]
    for i in range(100):
        db.set_sparse(f"m{i}", {d: 1.0 for d in range(i % 50)})
    info = db.info()
    assert info["sparse_bytes"] >= before + 8 * sum(i % 50 for i in range(100))
    assert info["total_memory_bytes"] == \
        info["vector_bytes"] + info["graph_bytes"] + info["sparse_bytes"]


def test_search_equals_brute_force_with_ties():
    # Common dimensions with small weights and rare ones with large weights (the case the
    # search prunes), weights from a few values so that scores tie: ranked by score, then the
    # later write first.
    rng = random.Random(5)
    db = tarndb.open(":memory:", dimensions=2)
    vectors = []
    for i in range(1500):
        v = {d: rng.choice([0.25, 0.5]) for d in range(4) if rng.random() < 0.7}
        v.update({rng.randrange(4, 40): rng.choice([1.0, 2.0, -1.0, 0.0]) for _ in range(3)})
        vectors.append(v)
        db.set_sparse(f"r{i}", v, metadata={"odd": i % 2})
    for i in rng.sample(range(1500), 300):  # replaced in place: no slot moves
        vectors[i] = {rng.randrange(4, 40): 3.0, 0: 0.5}
        db.set_sparse(f"r{i}", vectors[i], metadata={"odd": i % 2})

    def expected(query, k, odd=None):
        hits = []
        for i, v in enumerate(vectors):
            if odd is not None and i % 2 != odd or not any(d in v for d in query):
                continue
            score = 0.0
            for d in sorted(query):  # float32, added in query-dimension order
                if d in v:
                    score = float(np.float32(score) + np.float32(v[d]) * np.float32(query[d]))
            hits.append((score, i))
        hits.sort(reverse=True)
        return [(f"r{i}", s) for s, i in hits[:k]]

    for _ in range(60):
        query = {rng.randrange(40): rng.choice([1.0, 2.0, -0.5]) for _ in range(rng.randint(1, 5))}
        for k in (1, 5, 20):
            got = [(h["id"], h["score"]) for h in db.sparse_search(query, k=k)]
            assert got == expected(query, k), (query, k)
            got = [(h["id"], h["score"]) for h in db.sparse_search(query, k=k, filter={"odd": 1})]
            assert got == expected(query, k, odd=1), (query, k)


def test_filters_and_fusion(db):
    for i in range(6):
        db.set_hybrid_sparse(f"r{i}", [1.0, float(i)], {0: float(10 - i), 100 + i: 1.0},
                             metadata={"lang": "en" if i % 2 else "fr"})
    hits = db.sparse_search({0: 1.0}, k=2, filter={"lang": "en"})
    assert [h["id"] for h in hits] == ["r1", "r3"]
    assert hits[0]["metadata"] == {"lang": "en"}

    fused = db.hybrid_sparse_search([1.0, 0.0], {0: 1.0}, k=3)
    assert fused[0]["id"] == "r0"
    assert math.isclose(fused[0]["score"], 1 / 61, rel_tol=1e-6)
    assert [h["id"] for h in db.hybrid_sparse_search([1.0, 5.0], {0: 1.0}, k=2, alpha=1.0)] \
        == ["r5", "r4"]
    assert [h["id"] for h in db.hybrid_sparse_search([1.0, 5.0], {0: 1.0}, k=2, alpha=0.0)] \
        == ["r0", "r1"]
    # Both lists filtered: dense r4, r2, r0 and sparse r0, r2, r4. r4 and r0 tie at
    # 0.5/61 + 0.5/63, above r2's 1/62.
    ids = [h["id"] for h in db.hybrid_sparse_search([1.0, 5.0], {0: 1.0}, k=6,
                                                    filter={"lang": "fr"})]
    assert sorted(ids[:2]) == ["r0", "r4"] and ids[2:] == ["r2"]


def test_hybrid_dense_only_needs_no_sparse_index(db):
    db.set("a", [1.0, 0.0])
    assert [h["id"] for h in db.hybrid_sparse_search([1.0, 0.0], {0: 1.0}, alpha=1.0)] == ["a"]
    with pytest.raises(RuntimeError, match=re.escape(NOT_ENABLED)):
        db.hybrid_sparse_search([1.0, 0.0], {0: 1.0})


def test_sparse_vectors_survive_reopen_compaction_and_flush(tmp_path):
    path = str(tmp_path / "db")
    with tarndb.open(path, dimensions=2) as db:
        for i in range(8):
            db.set_sparse(f"r{i}", {0: float(i + 1)}, metadata={"i": i})
        db.delete("r0")
        db.delete("r1")
        db.delete("r2")
        db.compact()
    db.close()
    db = tarndb.open(path)
    assert scores(db) == {f"r{i}": float(i + 1) for i in range(3, 8)}
    db.update("r3", metadata={"i": 30})  # logged: replay moves r3 and its sparse vector
    db.set_sparse("r4", {0: 40.0})
    del db
    db = tarndb.open(path)
    assert scores(db) == {"r3": 4.0, "r4": 40.0, "r5": 6.0, "r6": 7.0, "r7": 8.0}
    assert db.get("r3")["metadata"] == {"i": 30}
    db.close()


# ---- A writer killed at random moments ------------------------------------------------------

IDS = 10


def child_writer(path, seed, ops):
    """Runs `ops` random sparse and record operations, reporting each on stdout before
    ("B ...") and after ("A") it, then waits to be killed. Record i's sparse vectors all hold
    dimension 0 (the weight the test tracks) and a dimension of its own."""
    rng = random.Random(seed)
    db = tarndb.open(path, dimensions=2)
    print("R", flush=True)
    for _ in range(ops):
        i = rng.randrange(IDS)
        rid = f"r{i}"
        r = rng.random()
        w = float(rng.randrange(1, 1000))
        if r < 0.35:
            print(f"B sparse {rid} {w}", flush=True)
            db.set_sparse(rid, {0: w, 1000 + i: 1.0})
        elif r < 0.55:
            print(f"B hybrid {rid} {w}", flush=True)
            db.set_hybrid_sparse(rid, [w, 1.0], {0: w, 1000 + i: 1.0})
        elif r < 0.7:
            print(f"B set {rid}", flush=True)
            db.set(rid, [1.0, w])
        elif r < 0.8:
            print(f"B meta {rid}", flush=True)
            if rid in db:
                db.update(rid, metadata={"w": w})
        elif r < 0.92:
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
    got = {h["id"]: h["score"] for h in db.sparse_search({0: 1.0}, k=1000)} \
        if db.has_sparse() else {}
    with open(out, "w") as f:
        json.dump({"sparse": got, "ids": sorted(db.ids())}, f)


def apply(model, op):
    """Model: id -> its sparse weight on dimension 0, or None for a record without one."""
    model = dict(model)
    kind, rid = op[0], op[1] if len(op) > 1 else None
    if kind in ("sparse", "hybrid"):
        model[rid] = float(op[2])
    elif kind == "set":
        model.setdefault(rid, None)
    elif kind == "del":
        model.pop(rid, None)
    return model


def observed(state):
    return {rid: state["sparse"].get(rid) for rid in state["ids"]}


def test_killed_writer_keeps_exactly_the_acknowledged_sparse_vectors(tmp_path):
    check_killed_writer(__file__, tmp_path, seed=11, model={}, apply=apply,
                        observed=observed)


if __name__ == "__main__":
    if sys.argv[1] == "write":
        child_writer(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1] == "dump":
        child_dump(sys.argv[2], sys.argv[3])
