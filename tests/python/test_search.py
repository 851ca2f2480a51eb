"""Search methods: argument validation in its order, query conversion, scores by metric,
agreement with a NumPy brute force, search_batch, _debug_search_timing, and concurrency:
searches from several Python threads while another writes, and batch writes that let other
Python threads run."""
import threading
import time

import numpy as np
import pytest

import tarndb

DIM = 16


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(11)
    return rng.standard_normal((1500, DIM)).astype(np.float32)


def brute_force(metric, base, q):
    """Distances as the store reports them: √L2, 1 − cosine, −dot."""
    if metric == "l2":
        return np.sqrt(((base.astype(np.float64) - q) ** 2).sum(axis=1))
    if metric == "cosine":
        b = base.astype(np.float64)
        return 1 - (b @ q) / (np.linalg.norm(b, axis=1) * np.linalg.norm(q))
    return -(base.astype(np.float64) @ q)


def score(metric, d):
    return {"l2": 1 / (1 + d), "cosine": 1 - d, "ip": -d}[metric]


@pytest.fixture(scope="module", params=["l2", "cosine", "ip"])
def filled(request, data):
    db = tarndb.open(":memory:", dimensions=DIM, metric=request.param)
    db.set(ids=[str(i) for i in range(len(data))], vectors=data,
           metadatas=[{"i": i, "even": i % 2 == 0} for i in range(len(data))])
    return request.param, db


# ---- agreement with brute force -------------------------------------------------------------

def test_search_agrees_with_brute_force(filled, data):
    metric, db = filled
    rng = np.random.default_rng(5)
    queries = rng.standard_normal((20, DIM)).astype(np.float32)
    found = 0
    for q in queries:
        hits = db.search(q, 10, ef=200)
        dist = brute_force(metric, data, q.astype(np.float64))
        truth = set(np.argsort(dist, kind="stable")[:10].tolist())
        found += len(truth & {int(h["id"]) for h in hits})
        assert [h["distance"] for h in hits] == sorted(h["distance"] for h in hits)
        for h in hits:
            i = int(h["id"])
            assert h["distance"] == pytest.approx(dist[i], abs=1e-4)
            assert h["score"] == pytest.approx(score(metric, h["distance"]), abs=1e-12)
            assert h["metadata"] == {"i": i, "even": i % 2 == 0}
            assert list(h) == ["id", "distance", "score", "metadata"]
    assert found / (10 * len(queries)) >= 0.95


def test_filtered_and_bounded_search(filled, data):
    metric, db = filled
    q = data[3]
    hits = db.search(q, 5, ef=300, filter={"even": False})
    dist = brute_force(metric, data, q.astype(np.float64))
    odd = [i for i in np.argsort(dist, kind="stable") if i % 2 == 1][:5]
    assert [int(h["id"]) for h in hits] == odd
    if metric == "ip":
        return  # negative distances: max_distance (never negative) bounds nothing useful here
    bound = float(np.sort(dist)[4])
    hits = db.search(q, 50, ef=300, max_distance=bound + 1e-6)
    assert len(hits) == 5 and all(h["distance"] <= bound + 1e-6 for h in hits)


def test_search_batch_matches_single_searches(filled, data):
    metric, db = filled
    queries = data[:12] + 0.01
    batch = db.search_batch(queries, 4, ef=100)
    assert len(batch) == 12
    for q, hits in zip(queries, batch):
        assert [h["id"] for h in hits] == [h["id"] for h in db.search(q, 4, ef=100)]
    as_lists = db.search_batch(queries.tolist(), 4, ef=100)
    as_f64 = db.search_batch(queries.astype(np.float64), 4, ef=100)
    assert [[h["id"] for h in r] for r in as_lists] == [[h["id"] for h in r] for r in batch]
    assert [[h["id"] for h in r] for r in as_f64] == [[h["id"] for h in r] for r in batch]
    filtered = db.search_batch(queries, 3, filter={"even": True})
    assert all(int(h["id"]) % 2 == 0 for r in filtered for h in r)
    assert db.search_batch(np.zeros((0, DIM), dtype=np.float32), 3) == []


@pytest.mark.parametrize("metric, quantization, rescore", [
    ("l2", None, None), ("cosine", None, None), ("ip", None, None),
    ("l2", True, True), ("l2", True, False),   # SQ8 is L2 only
])
def test_returned_distances_are_exact(metric, quantization, rescore):
    # The graph ranks with fast distances (L2 decomposed into norms and a dot product, SQ8
    # codes); what the caller gets is measured on the stored vectors, so a stored vector is at
    # distance 0 from itself and max_distance=0 finds exact duplicates, on every search path.
    dim, n, copies = 128, 300, 10  # SQ8 trains on its first 256 vectors
    base = np.random.default_rng(19).standard_normal((n, dim)).astype(np.float32)
    vectors = np.concatenate([base, base[:copies]])
    ids = [str(i) for i in range(n)] + [f"copy{i}" for i in range(copies)]
    db = tarndb.open(":memory:", dimensions=dim, metric=metric, quantization=quantization,
                     rescore=rescore)
    db.set(ids=ids, vectors=vectors, metadatas=[{"even": i % 2 == 0} for i in range(n + copies)])

    def check(q, hits):
        ref = dict(zip(ids, brute_force(metric, vectors, q.astype(np.float64))))
        got = [h["distance"] for h in hits]
        assert got == sorted(got)
        for h in hits:
            assert h["distance"] == pytest.approx(ref[h["id"]], rel=1e-5, abs=1e-5)

    for i, q in enumerate(base):
        twins = {str(i), f"copy{i}"} if i < copies else {str(i)}
        for f in [None, {"even": i % 2 == 0}, {"even": {"$ne": i % 2 == 1}}]:
            hits = db.search(q, 3, filter=f)
            check(q, hits)
            if metric == "ip":
                continue  # the largest dot product is not the vector itself
            assert {h["id"] for h in hits if h["distance"] == 0.0} == twins
            assert {h["id"] for h in db.search(q, 5, filter=f, max_distance=0)} == twins
    if metric != "ip":
        for i, hits in enumerate(db.search_batch(base, 5, max_distance=0.0)):
            assert {h["id"] for h in hits} == ({str(i), f"copy{i}"} if i < copies else {str(i)})


# ---- validation ----------------------------------------------------------------------------

@pytest.fixture
def small():
    db = tarndb.open(":memory:", dimensions=4)
    db.set(ids=["a", "b"], vectors=[[1, 0, 0, 0], [0, 1, 0, 0]])
    return db


@pytest.mark.parametrize("args, kwargs, message", [
    (("not a vector", 0), {}, "k must be greater than 0"),
    (([1, 0, 0, 0], 10), {"ef": 5}, "ef (5) must be >= k (10)"),
    (([1, 0, 0, 0], 1), {"max_distance": -0.1}, "max_distance must be non-negative"),
    (([1, 0, 0, 0], 1), {"filter": {"a": {"$bad": 1}}}, "Unknown filter operator: $bad"),
    (("text", 1), {}, "String query requires an embedding function. Pass embedding_fn to open() "
                      "or provide a vector query."),
    (([1, 0, 0], 1), {}, "Query vector dimension (3) does not match database dimension (4)"),
    (({"a": 1}, 1), {}, "query must be a list of floats or 1D numpy array (dtype=float32)"),
    (([1, "x", 0, 0], 1), {}, "query must be a list of floats or 1D numpy array (dtype=float32)"),
    (([1, float("nan"), 0, 0], 1), {}, "Query vector contains invalid values (NaN or Infinity)"),
])
def test_search_validation(small, args, kwargs, message):
    with pytest.raises(ValueError) as info:
        small.search(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("kwargs, param, exc", [
    ({"k": "1"}, "k", TypeError), ({"k": -1}, "k", OverflowError), ({"k": 1.0}, "k", TypeError),
    ({"k": 1, "ef": "x"}, "ef", TypeError), ({"k": 1, "max_distance": "x"}, "max_distance", TypeError),
    ({"k": 1, "filter": [1]}, "filter", TypeError), ({"k": 1, "rerank": 1}, "rerank", TypeError),
    ({"k": 1, "rerank_factor": -2}, "rerank_factor", OverflowError),
])
def test_search_argument_types(small, kwargs, param, exc):
    with pytest.raises(exc, match=param):
        small.search([1, 0, 0, 0], **kwargs)


def test_accepted_edge_values(small):
    assert small.search([1, 0, 0, 0], 1, max_distance=0)[0]["id"] == "a"
    # NaN passes validation; no distance compares as within it.
    assert small.search([1, 0, 0, 0], 2, max_distance=float("nan"), ef=2) == []
    assert small.search(np.arange(8, dtype=np.float64)[::2], 1)  # strided float64: converted
    assert small.search((0, 1, 0, 0), 1, rerank=False, rerank_factor=5)[0]["id"] == "b"
    assert len(small.search([1, 0, 0, 0], 100)) == 2


def test_text_query_is_embedded():
    calls = []

    def fn(docs):
        calls.append(docs)
        return [[1.0, 0.0, 0.0, 0.0] if d == "first" else [0.0, 1.0, 0.0, 0.0] for d in docs]

    db = tarndb.open(":memory:", dimensions=4, embedding_fn=fn)
    db.set(ids=["a", "b"], vectors=[[1, 0, 0, 0], [0, 1, 0, 0]])
    assert db.search("second", 1)[0]["id"] == "b"
    assert calls == [["second"]]
    wrong = tarndb.open(":memory:", dimensions=4, embedding_fn=lambda d: [[1.0]] * len(d))
    wrong.set("a", [1, 0, 0, 0])
    with pytest.raises(ValueError, match="^Query dimension mismatch: expected 4, got 1$"):
        wrong.search("x", 1)


@pytest.mark.parametrize("queries, message", [
    ("abc", "queries must be a 2D numpy array or list of lists"),
    ([[1, 0, 0, 0], "ab"], "queries must be a 2D numpy array or list of lists"),
    ([[1, 0, 0, 0], [1, 0, 0]], "Query dimension mismatch: expected 4, got 3"),
])
def test_search_batch_errors(small, queries, message):
    with pytest.raises(ValueError) as info:
        small.search_batch(queries, 1)
    assert str(info.value) == message
    with pytest.raises(ValueError, match="k must be greater than 0"):
        small.search_batch(queries, 0)


def test_cosine_zero_query_and_scores():
    db = tarndb.open(":memory:", dimensions=2, metric="cosine")
    db.set("a", [1, 0])
    with pytest.raises(ValueError, match="zero vector"):
        db.search([0, 0], 1)
    hit = db.search([1, 1], 1)[0]
    assert hit["score"] == pytest.approx(1 - hit["distance"])
    assert hit["distance"] == pytest.approx(1 - 2 ** -0.5, abs=1e-6)


def test_debug_search_timing(small):
    t = small._debug_search_timing([1, 0, 0, 0], 2, n_iterations=20)
    assert set(t) == {"search_per_call_us", "hnsw_per_call_us", "hnsw_tight_per_call_us",
                      "overhead_per_call_us", "gil_overhead_per_call_us"}
    assert t["search_per_call_us"] >= 0 and t["hnsw_per_call_us"] > 0
    assert t["overhead_per_call_us"] == pytest.approx(
        t["search_per_call_us"] - t["hnsw_per_call_us"])
    with pytest.raises(ValueError, match="dimension"):
        small._debug_search_timing([1, 0, 0], 1)
    with pytest.raises(ValueError):
        small._debug_search_timing([1, 0, 0, 0], 0)
    empty = tarndb.open(":memory:", dimensions=4)._debug_search_timing([1, 0, 0, 0], 1, 5)
    assert empty["hnsw_per_call_us"] == 0 and empty["hnsw_tight_per_call_us"] == 0


# ---- concurrency ---------------------------------------------------------------------------

def test_searches_while_writing(data):
    """Readers search a fixed base set while a writer adds and replaces other records with
    single and batch writes; every search still finds its own record first, and nobody
    deadlocks."""
    db = tarndb.open(":memory:", dimensions=DIM)
    base = data[:400]
    db.set(ids=[f"base{i}" for i in range(400)], vectors=base)
    far = data[400:1000] + 100.0       # far from every base vector
    errors = []
    stop = threading.Event()

    def writer():
        try:
            for r in range(3):
                chunk = far[r * 100:(r + 1) * 100]
                db.set(ids=[f"w{r}_{i}" for i in range(100)], vectors=chunk)
                for i in range(10):
                    db.set(f"single{i}", chunk[i], {"round": r})
                db.delete([f"w{r}_{i}" for i in range(0, 100, 3)])
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)
        finally:
            stop.set()

    def reader(seed):
        rng = np.random.default_rng(seed)
        try:
            while not stop.is_set():
                i = int(rng.integers(400))
                hits = db.search(base[i], 3, ef=64)
                assert hits[0]["id"] == f"base{i}" and hits[0]["distance"] == 0.0
                batch = db.search_batch(base[i:i + 4], 1)
                assert [r[0]["id"] for r in batch] == [f"base{j}" for j in range(i, i + len(batch))]
                assert db.count() >= 400
        except Exception as e:
            errors.append(e)

    threads = [threading.Thread(target=reader, args=(s,)) for s in range(3)]
    threads.append(threading.Thread(target=writer))
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "threads did not finish"
    assert not errors, errors
    assert len(db) == 400 + 3 * (100 - 34) + 10


def test_batch_write_lets_other_threads_run():
    """While one thread stores a large batch, the interpreter lock is free: the main thread
    keeps executing Python code inside the batch's time window."""
    rng = np.random.default_rng(2)
    vectors = rng.standard_normal((3000, 32)).astype(np.float32)
    db = tarndb.open(":memory:", dimensions=32)
    window = {}
    started = threading.Event()

    def write():
        started.set()
        window["start"] = time.perf_counter()
        db.set(ids=[str(i) for i in range(len(vectors))], vectors=vectors)
        window["end"] = time.perf_counter()

    t = threading.Thread(target=write)
    t.start()
    started.wait()
    ticks = []
    while t.is_alive():
        ticks.append(time.perf_counter())
    t.join()
    inside = [x for x in ticks if window["start"] < x < window["end"]]
    assert len(inside) > 100
    assert len(db) == len(vectors)


# ---- filtered search at every selectivity ---------------------------------------

@pytest.fixture(scope="module")
def selective():
    """10,000 fixed-seed vectors in 10 clusters, with the cluster and a uniform 0..999 field."""
    rng = np.random.default_rng(1616)
    centres = rng.normal(size=(10, 16)).astype(np.float32) * 4
    cluster = np.arange(10_000) % 10
    base = (centres[cluster] + rng.normal(size=(10_000, 16))).astype(np.float32)
    r = rng.permutation(10_000) % 1000
    db = tarndb.open(":memory:", dimensions=16)
    db.set(ids=[str(i) for i in range(len(base))], vectors=base,
           metadatas=[{"c": f"c{c}", "r": int(x)} for c, x in zip(cluster, r)])
    queries = (centres[np.arange(40) % 10] + rng.normal(size=(40, 16))).astype(np.float32)
    return db, base, cluster, r, queries


def filtered_truth(base, q, mask, k):
    idx = np.nonzero(mask)[0]
    d = np.sqrt(((base[idx].astype(np.float64) - q) ** 2).sum(1))
    order = np.lexsort((idx, d))[:k]
    return idx[order], d[order]


def test_small_bitmap_is_answered_exactly(selective):
    db, base, _, r, queries = selective
    for flt, mask in [({"r": 5}, r == 5), ({"r": {"$lt": 3}}, r < 3),
                      ({"r": {"$in": [1, 500, 999]}}, np.isin(r, [1, 500, 999]))]:
        for q in queries[:10]:
            hits = db.search(q, 10, filter=flt)
            ids, dist = filtered_truth(base, q, mask, 10)
            assert [int(h["id"]) for h in hits] == ids.tolist()
            assert [h["distance"] for h in hits] == pytest.approx(dist.tolist(), rel=1e-5)
            assert all(h["metadata"]["r"] == r[int(h["id"])] for h in hits)


@pytest.mark.parametrize("case", ["0.1%", "1%", "10%", "50%", "anti"])
def test_filtered_recall_against_brute_force(selective, case):
    db, base, cluster, r, queries = selective
    total = 0.0
    for n, q in enumerate(queries):
        if case == "anti":  # another cluster than the query's: none of its neighbourhood
            other = (n + 1) % 10
            flt, mask = {"c": f"c{other}"}, cluster == other
        else:
            thr = {"0.1%": 1, "1%": 10, "10%": 100, "50%": 500}[case]
            flt, mask = {"r": {"$lt": thr}}, r < thr
        hits = db.search(q, 10, filter=flt)
        ids, _ = filtered_truth(base, q, mask, 10)
        assert len(hits) == len(ids)
        total += len({int(h["id"]) for h in hits} & set(ids.tolist())) / len(ids)
    assert total / len(queries) >= 0.95
