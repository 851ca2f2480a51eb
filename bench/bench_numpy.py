"""Batch search from NumPy: tarndb's search_batch returning arrays (as_arrays=True) and returning
dicts, against hnswlib's knn_query and FAISS's IndexHNSWFlat.search, in one process on the same
data, each at the smallest ef of a fixed ladder that reaches recall@10 >= 0.95.

Every engine is built with M = 16 and ef_construction = 100 and searches with two threads
(tarndb's worker pool, hnswlib's num_threads, FAISS's OpenMP threads). The queries go in as one
C-contiguous float32 array, the answers come back as arrays (ids and distances) from hnswlib,
FAISS and tarndb's as_arrays=True; the dict form is shown beside it. Ratios are peer QPS /
tarndb QPS: below 1.2 means tarndb is within 1.2x of the peer.

    python bench/bench_numpy.py [--quick] [--set synthetic|fashion-mnist] [--data-dir DIR]

The default set is synthetic: 20,000 base vectors and 10,000 queries of 128 dimensions drawn
around 200 Gaussian centres (seed 7). fashion-mnist (784 dimensions, 60,000 vectors) is used
when prepared (bench/data/prepare.py). --quick takes 5,000 base vectors and 1,000 queries.
A peer that is not installed is skipped with a note.
"""
from __future__ import annotations

import argparse
import json
import os
import sys
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parent.parent
for build in ("build/bench/python", "build/release/python"):
    if (REPO / build).is_dir():
        sys.path.insert(0, str(REPO / build))
        break
import tarndb  # noqa: E402

M = 16
EF_CONSTRUCTION = 100
THREADS = 2
K = 10
EF_LADDER = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512]
TARGET_RECALL = 0.95


def synthetic(n: int, q: int, dim: int = 128, centres: int = 200, seed: int = 7):
    rng = np.random.default_rng(seed)
    c = rng.standard_normal((centres, dim)).astype(np.float32) * 4
    base = c[rng.integers(0, centres, n)] + rng.standard_normal((n, dim)).astype(np.float32)
    queries = c[rng.integers(0, centres, q)] + rng.standard_normal((q, dim)).astype(np.float32)
    return np.ascontiguousarray(base), np.ascontiguousarray(queries)


def read_vecs(path: Path, dtype: str) -> np.ndarray:
    raw = np.fromfile(path, dtype="<i4")
    dim = int(raw[0])
    return np.ascontiguousarray(raw.reshape(-1, dim + 1)[:, 1:].view(dtype))


def exact_knn(base: np.ndarray, queries: np.ndarray, k: int) -> np.ndarray:
    b2 = (base.astype(np.float64) ** 2).sum(axis=1)
    bt = base.astype(np.float64).T
    out = []
    for start in range(0, len(queries), 500):
        q = queries[start:start + 500].astype(np.float64)
        d = b2[None, :] - 2 * q @ bt
        out.append(np.argsort(d, axis=1, kind="stable")[:, :k])
    return np.vstack(out)


def recall(found: np.ndarray, truth: np.ndarray) -> float:
    hits = sum(len(set(f.tolist()) & set(t.tolist())) for f, t in zip(found, truth))
    return hits / (K * len(truth))


# ---- engines: build(x), set_ef(ef), search(queries) -> (n, K) int array of row numbers ------

class TarnArrays:
    name = "tarndb arrays"

    def __init__(self, db):
        self.db = db
        self.ef = K

    def set_ef(self, ef):
        self.ef = max(ef, K)

    def search(self, queries):
        ids, _ = self.db.search_batch(queries, K, ef=self.ef, as_arrays=True)
        return ids

    @staticmethod
    def rows(ids):
        return np.array([[int(i) if i is not None else -1 for i in row] for row in ids])


class TarnDicts(TarnArrays):
    name = "tarndb dicts"

    def search(self, queries):
        return self.db.search_batch(queries, K, ef=self.ef)

    @staticmethod
    def rows(hits):
        return np.array([[int(h["id"]) for h in r] + [-1] * (K - len(r)) for r in hits])


class Hnswlib:
    name = "hnswlib"

    def __init__(self, base):
        import hnswlib
        self.index = hnswlib.Index(space="l2", dim=base.shape[1])
        self.index.init_index(max_elements=len(base), M=M, ef_construction=EF_CONSTRUCTION)
        self.index.add_items(base, np.arange(len(base)), num_threads=THREADS)

    def set_ef(self, ef):
        self.index.set_ef(max(ef, K))

    def search(self, queries):
        labels, _ = self.index.knn_query(queries, k=K, num_threads=THREADS)
        return labels

    @staticmethod
    def rows(labels):
        return labels


class Faiss:
    name = "faiss"

    def __init__(self, base):
        import faiss
        faiss.omp_set_num_threads(THREADS)
        self.index = faiss.IndexHNSWFlat(base.shape[1], M)
        self.index.hnsw.efConstruction = EF_CONSTRUCTION
        self.index.add(base)

    def set_ef(self, ef):
        self.index.hnsw.efSearch = max(ef, K)

    def search(self, queries):
        _, labels = self.index.search(queries, K)
        return labels

    @staticmethod
    def rows(labels):
        return labels


def timed(engine, queries, repeats: int = 3) -> float:
    """Best of `repeats` wall-clock times of one batch search of all queries."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        engine.search(queries)
        best = min(best, time.perf_counter() - start)
    return best


def at_target(engine, queries, truth):
    """(ef, recall) at the smallest ef of the ladder reaching the target (or the last one)."""
    probe = queries[: min(len(queries), 1000)]
    for ef in EF_LADDER:
        engine.set_ef(ef)
        r = recall(engine.rows(engine.search(probe)), truth[: len(probe)])
        if r >= TARGET_RECALL:
            break
    engine.set_ef(ef)
    return ef, recall(engine.rows(engine.search(queries)), truth)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--set", default="synthetic")
    ap.add_argument("--data-dir", default=str(REPO / "bench" / "data" / "cache"))
    args = ap.parse_args()

    if args.set == "synthetic":
        n, q = (5000, 1000) if args.quick else (20000, 10000)
        base, queries = synthetic(n, q)
        label = f"synthetic {n} x 128, {q} queries (200 Gaussian centres, seed 7)"
    else:
        d = Path(args.data_dir) / args.set
        if not (d / "info.json").exists():
            print(f"{args.set}: not prepared under {d}")
            return 1
        info = json.loads((d / "info.json").read_text())
        base = read_vecs(d / "base.fvecs", "<f4")
        queries = read_vecs(d / "query.fvecs", "<f4")
        n, q = (5000, 1000) if args.quick else (len(base), len(queries))
        base, queries = np.ascontiguousarray(base[:n]), np.ascontiguousarray(queries[:q])
        label = f"{args.set} {n} x {base.shape[1]} ({info.get('metric')}), {q} queries"
    print(f"bench_numpy: batch search of {label}, k={K}, recall@{K} >= {TARGET_RECALL}, "
          f"{THREADS} threads", flush=True)
    truth = exact_knn(base, queries, K)

    start = time.perf_counter()
    db = tarndb.open(":memory:", dimensions=base.shape[1], m=M, ef_construction=EF_CONSTRUCTION)
    db.set(ids=[str(i) for i in range(len(base))], vectors=base)
    builds = {"tarndb": time.perf_counter() - start}
    engines = [TarnArrays(db), TarnDicts(db)]
    for cls in (Hnswlib, Faiss):
        try:
            start = time.perf_counter()
            engine = cls(base)
            builds[cls.name] = time.perf_counter() - start
            engines.append(engine)
        except ImportError as e:
            print(f"note: {cls.name} skipped ({e})")

    results = {}
    for engine in engines:
        ef, r = at_target(engine, queries, truth)
        seconds = timed(engine, queries)
        results[engine.name] = (ef, r, len(queries) / seconds, seconds)

    print(f"\n{'engine':<16}{'build s':>9}{'ef':>6}{'recall':>9}{'QPS':>11}{'batch s':>10}")
    for name, (ef, r, qps, seconds) in results.items():
        build = builds.get(name.split()[0], float("nan"))
        print(f"{name:<16}{build:>9.2f}{ef:>6}{r:>9.3f}{qps:>11.0f}{seconds:>10.3f}")
    arrays_qps = results["tarndb arrays"][2]
    print("\nratios (peer QPS / tarndb QPS; below 1.2 is within the target):")
    for name in ("hnswlib", "faiss"):
        if name in results:
            print(f"  {name:<8} / tarndb arrays: {results[name][2] / arrays_qps:5.2f}   "
                  f"{name:<8} / tarndb dicts: {results[name][2] / results['tarndb dicts'][2]:5.2f}")
    print(f"  tarndb arrays / tarndb dicts: {arrays_qps / results['tarndb dicts'][2]:5.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
