"""tarndb from Python against hnswlib, FAISS (IndexHNSWFlat), USearch and Chroma's in-memory
client, in one process on the same data.

Measured, with every peer at M = 16 and ef_construction = 100 and two threads where it has a
knob for them:
  1. batch insert time (100,000 vectors where the set has them; Fashion-MNIST has 60,000);
  2. single-record insert throughput (10,000 calls of one record each);
  3. single-query latency from Python (median, p99) and batch-query throughput, each engine at
     the smallest ef of a fixed ladder that reaches recall@10 >= 0.95;
  4. filtered search on a keyword field at 1 %, 10 % and 50 % selectivity: recall@10 and QPS
     of tarndb, of Chroma's filtered query and of a post-filter baseline (hnswlib asked for
     more neighbours, filtered afterwards);
  5. tarndb's Python per-query overhead: search() latency seen from Python minus the engine's
     own time reported by _debug_search_timing.
Ratios are peer time / tarndb time (above 1: tarndb is faster) or tarndb QPS / peer QPS.

    python bench/bench_python.py [--quick] [--set fashion-mnist] [--data-dir DIR]

--quick uses a slice of a few thousand vectors and finishes in about half a minute.
A peer that is not installed is skipped with a note.
"""
from __future__ import annotations

import argparse
import gc
import json
import math
import os
import statistics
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
SELECTIVITIES = [("p1", 0.01), ("p10", 0.10), ("p50", 0.50)]


# ---- data --------------------------------------------------------------------------------

def read_vecs(path: Path, dtype: str) -> np.ndarray:
    raw = np.fromfile(path, dtype="<i4")
    dim = int(raw[0])
    return np.ascontiguousarray(raw.reshape(-1, dim + 1)[:, 1:].view(dtype))


def load(data_dir: Path, name: str, quick: bool):
    d = data_dir / name
    info = json.loads((d / "info.json").read_text())
    if info["metric"] != "l2":
        sys.exit(f"{name}: this benchmark runs the l2 sets only")
    base = read_vecs(d / "base.fvecs", "<f4")
    queries = read_vecs(d / "query.fvecs", "<f4")
    if quick:
        base, queries = base[:3000], queries[:200]
        truth = exact_knn(base, queries, K)
    else:
        base = base[:100_000]
        queries = queries[:1000]
        truth = read_vecs(d / "groundtruth.ivecs", "<i4")[:1000, :K]
    return info, np.ascontiguousarray(base), np.ascontiguousarray(queries), truth


def exact_knn(base: np.ndarray, queries: np.ndarray, k: int, subset=None) -> np.ndarray:
    """Row numbers of the k nearest base vectors (squared L2), optionally within `subset`."""
    cand = base if subset is None else base[subset]
    b2 = (cand.astype(np.float64) ** 2).sum(axis=1)
    out = []
    for start in range(0, len(queries), 256):
        q = queries[start:start + 256].astype(np.float64)
        d = b2[None, :] - 2 * q @ cand.astype(np.float64).T
        idx = np.argsort(d, axis=1, kind="stable")[:, :k]
        out.append(idx if subset is None else subset[idx])
    return np.vstack(out)


def recall(found: list[list[int]], truth: np.ndarray) -> float:
    hits = sum(len(set(f[:K]) & set(t[:K].tolist())) for f, t in zip(found, truth))
    return hits / (K * len(truth))


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(math.ceil(p / 100 * len(xs))) - 1)]


# ---- engines -----------------------------------------------------------------------------

class Tarn:
    name = "tarndb"

    def __init__(self, dim):
        self.db = tarndb.open(":memory:", dimensions=dim, m=M, ef_construction=EF_CONSTRUCTION)
        self.ef = 100

    def build(self, x, groups=None):
        ids = [str(i) for i in range(len(x))]
        metas = None if groups is None else [{"group": g} for g in groups]
        self.db.set(ids=ids, vectors=x, metadatas=metas)

    def add_one(self, i, v):
        self.db.set(str(i), v)

    def set_ef(self, ef):
        self.ef = ef

    def query(self, q):
        return [int(h["id"]) for h in self.db.search(q, K, ef=max(self.ef, K))]

    def batch(self, qs):
        return [[int(h["id"]) for h in r] for r in self.db.search_batch(qs, K, ef=max(self.ef, K))]

    def filtered(self, q, group):
        hits = self.db.search(q, K, ef=max(self.ef, K), filter={"group": group})
        return [int(h["id"]) for h in hits]


class Hnswlib:
    name = "hnswlib"

    def __init__(self, dim):
        import hnswlib
        self.index = hnswlib.Index(space="l2", dim=dim)
        self.capacity = 0

    def build(self, x, groups=None):
        self.index.init_index(max_elements=len(x), M=M, ef_construction=EF_CONSTRUCTION,
                              random_seed=42)
        self.index.add_items(x, np.arange(len(x)), num_threads=THREADS)

    def add_one(self, i, v):
        if self.capacity == 0:
            self.capacity = 1 << 14
            self.index.init_index(max_elements=self.capacity, M=M,
                                  ef_construction=EF_CONSTRUCTION, random_seed=42)
        self.index.add_items(v[None, :], [i], num_threads=1)

    def set_ef(self, ef):
        self.index.set_ef(max(ef, K))

    def query(self, q):
        return self.index.knn_query(q, k=K, num_threads=1)[0][0].tolist()

    def batch(self, qs):
        return self.index.knn_query(qs, k=K, num_threads=THREADS)[0].tolist()


class Faiss:
    name = "faiss"

    def __init__(self, dim):
        import faiss
        faiss.omp_set_num_threads(THREADS)
        self.faiss = faiss
        self.index = faiss.IndexHNSWFlat(dim, M)
        self.index.hnsw.efConstruction = EF_CONSTRUCTION

    def build(self, x, groups=None):
        self.index.add(x)

    def add_one(self, i, v):
        self.index.add(v[None, :])

    def set_ef(self, ef):
        self.index.hnsw.efSearch = max(ef, K)

    def query(self, q):
        return self.index.search(q[None, :], K)[1][0].tolist()

    def batch(self, qs):
        return self.index.search(qs, K)[1].tolist()


class USearch:
    name = "usearch"

    def __init__(self, dim):
        from usearch.index import Index
        self.index = Index(ndim=dim, metric="l2sq", dtype="f32", connectivity=M,
                           expansion_add=EF_CONSTRUCTION)

    def build(self, x, groups=None):
        self.index.add(np.arange(len(x)), x, threads=THREADS)

    def add_one(self, i, v):
        self.index.add(i, v, threads=1)

    def set_ef(self, ef):
        self.index.expansion_search = max(ef, K)

    def query(self, q):
        return self.index.search(q, K, threads=1).keys.tolist()

    def batch(self, qs):
        return self.index.search(qs, K, threads=THREADS).keys.tolist()


class Chroma:
    name = "chroma"
    serial = 0

    def __init__(self, dim):
        import chromadb
        Chroma.serial += 1
        self.client = chromadb.EphemeralClient()
        self.col = self.client.create_collection(
            f"bench-{os.getpid()}-{Chroma.serial}", embedding_function=None,
            configuration={"hnsw": {"space": "l2", "max_neighbors": M,
                                    "ef_construction": EF_CONSTRUCTION, "ef_search": 100}})
        self.max_batch = self.client.get_max_batch_size()

    def build(self, x, groups=None):
        for s in range(0, len(x), self.max_batch):
            e = min(len(x), s + self.max_batch)
            metas = None if groups is None else [{"group": g} for g in groups[s:e]]
            self.col.add(ids=[str(i) for i in range(s, e)], embeddings=x[s:e], metadatas=metas)

    def add_one(self, i, v):
        self.col.add(ids=[str(i)], embeddings=v[None, :])

    def set_ef(self, ef):
        self.col.modify(configuration={"hnsw": {"ef_search": max(ef, K)}})

    def _ids(self, res):
        return [[int(i) for i in row] for row in res["ids"]]

    def query(self, q):
        return self._ids(self.col.query(query_embeddings=q[None, :], n_results=K,
                                        include=[]))[0]

    def batch(self, qs):
        return self._ids(self.col.query(query_embeddings=qs, n_results=K, include=[]))

    def filtered(self, q, group):
        res = self.col.query(query_embeddings=q[None, :], n_results=K, where={"group": group},
                             include=[])
        return self._ids(res)[0]


PEERS = [Hnswlib, Faiss, USearch, Chroma]
PEER_MODULES = {"hnswlib": "hnswlib", "faiss": "faiss", "usearch": "usearch", "chroma": "chromadb"}


def available(cls) -> bool:
    if cls is Tarn:
        return True
    try:
        __import__(PEER_MODULES[cls.name])
        return True
    except Exception:
        return False


# ---- measurements ------------------------------------------------------------------------

def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def single_latencies(engine, queries):
    lat, found = [], []
    for q in queries:
        start = time.perf_counter()
        r = engine.query(q)
        lat.append(time.perf_counter() - start)
        found.append(r)
    return lat, found


def tune(engine, queries, truth):
    """The smallest ef of the ladder reaching the target recall (batch queries), and its recall."""
    r = 0.0
    for ef in EF_LADDER:
        engine.set_ef(ef)
        r = recall(engine.batch(queries), truth)
        if r >= TARGET_RECALL:
            return ef, r
    return EF_LADDER[-1], r


def table(title, header, rows):
    print(title)
    widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)]
    for row in [header] + rows:
        print("  " + "  ".join(str(x).rjust(w) if i else str(x).ljust(w)
                                for i, (x, w) in enumerate(zip(row, widths))))
    print()


def ratio(x):
    return f"{x:.2f}x" if x is not None and math.isfinite(x) else "-"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="a slice of a few thousand vectors")
    ap.add_argument("--set", default="fashion-mnist")
    ap.add_argument("--data-dir", type=Path, default=REPO / "bench" / "data" / "cache")
    ap.add_argument("--no-chroma", action="store_true", help="skip Chroma (slow to build)")
    args = ap.parse_args()

    info, base, queries, truth = load(args.data_dir, args.set, args.quick)
    n, dim = base.shape
    n_single = 1000 if args.quick else 10_000
    n_lat = min(len(queries), 200 if args.quick else 1000)
    peers = [c for c in PEERS if not (args.no_chroma and c is Chroma)]
    missing = [c.name for c in peers if not available(c)]
    peers = [c for c in peers if available(c)]
    engines = [Tarn] + peers

    print(f"Python API benchmark on {args.set} ({info['metric']}, {n:,} x {dim} base vectors"
          f"{', quick slice' if args.quick else ''}; {len(queries):,} queries; M={M}, "
          f"ef_construction={EF_CONSTRUCTION}, {THREADS} threads)")
    if not args.quick and n < 100_000:
        print(f"note: the set has {n:,} base vectors, fewer than 100,000: all of them are used")
    for name in missing:
        print(f"note: {name} is not installed: skipped")
    print()

    # Keyword field for the filtered searches: disjoint groups holding 1 %, 10 %, 50 % of the
    # records (the rest in a fourth group), assigned with a fixed seed.
    rng = np.random.default_rng(1234)
    u = rng.random(n)
    groups = np.where(u < 0.01, "p1", np.where(u < 0.11, "p10", np.where(u < 0.61, "p50", "rest")))

    # 1. batch insert
    built, build_time = {}, {}
    for cls in engines:
        gc.collect()
        e = cls(dim)
        with_groups = cls in (Tarn, Chroma)
        build_time[cls.name], _ = timed(lambda: e.build(base, groups if with_groups else None))
        built[cls.name] = e
    t0 = build_time["tarndb"]
    table(f"1. batch insert of {n:,} vectors (seconds; ratio = peer / tarndb)",
          ["engine", "seconds", "vectors/s", "ratio"],
          [[name, f"{t:.2f}", f"{n / t:,.0f}", ratio(t / t0)] for name, t in build_time.items()])

    # 2. single-record inserts
    single = {}
    for cls in engines:
        e = cls(dim)
        count = min(n_single, len(base))
        if cls is Chroma:
            # Chroma's per-call cost (about 15 ms here) would make 10,000 calls take minutes.
            count = min(count, 200 if args.quick else 1000)
        t, _ = timed(lambda: [e.add_one(i, base[i]) for i in range(count)])
        single[cls.name] = (count, count / t)
        del e
    q0 = single["tarndb"][1]
    table(f"2. single-record inserts (one call per record; up to {n_single:,} calls)",
          ["engine", "calls", "records/s", "ratio"],
          [[name, f"{c:,}", f"{r:,.0f}", ratio(q0 / r)] for name, (c, r) in single.items()])

    # 3. latency and batch throughput at recall@10 >= 0.95
    rows, lat_med = [], {}
    batch_qps = {}
    for name, e in built.items():
        ef, r = tune(e, queries, truth)
        lat, found = single_latencies(e, queries[:n_lat])
        t, _ = timed(lambda: e.batch(queries))
        lat_med[name] = statistics.median(lat)
        batch_qps[name] = len(queries) / t
        rows.append([name, ef, f"{r:.3f}", f"{recall(found, truth[:n_lat]):.3f}",
                     f"{statistics.median(lat) * 1e6:,.0f}", f"{pct(lat, 99) * 1e6:,.0f}",
                     f"{batch_qps[name]:,.0f}"])
    for row in rows:
        row.append(ratio(lat_med[row[0]] / lat_med["tarndb"]))
        row.append(ratio(batch_qps["tarndb"] / batch_qps[row[0]]))
    table(f"3. queries at recall@{K} >= {TARGET_RECALL} (ef = smallest of {EF_LADDER} reaching "
          f"it; latency from Python, single-threaded; batch on {THREADS} threads)",
          ["engine", "ef", "recall(b)", "recall(1)", "p50 us", "p99 us", "batch QPS",
           "p50 ratio", "QPS ratio"], rows)

    # 4. filtered search
    tarn = built["tarndb"]
    post = built.get("hnswlib")
    chroma = built.get("chroma")
    n_filt = min(len(queries), 100 if args.quick else 300)
    fq = queries[:n_filt]
    rows = []
    for group, sel in SELECTIVITIES:
        subset = np.flatnonzero(groups == group)
        ftruth = exact_knn(base, fq, K, subset)
        lat, found = single_latencies_filtered(tarn, fq, group)
        tarn_qps = len(fq) / sum(lat)
        rows.append([f"{sel:.0%}", "tarndb", f"{recall(found, ftruth):.3f}", f"{tarn_qps:,.0f}",
                     "1.00x"])
        if chroma is not None:
            lat, found = single_latencies_filtered(chroma, fq, group)
            qps = len(fq) / sum(lat)
            rows.append(["", "chroma where=", f"{recall(found, ftruth):.3f}", f"{qps:,.0f}",
                         ratio(tarn_qps / qps)])
        if post is not None:
            fetch = min(n, int(math.ceil(2 * K / sel)))
            post.set_ef(max(fetch, tarn.ef))
            lat, found = [], []
            for q in fq:
                start = time.perf_counter()
                labels = post.index.knn_query(q, k=fetch, num_threads=1)[0][0]
                found.append([int(i) for i in labels if groups[i] == group][:K])
                lat.append(time.perf_counter() - start)
            qps = len(fq) / sum(lat)
            rows.append(["", f"hnswlib post-filter (k'={fetch})",
                         f"{recall(found, ftruth):.3f}", f"{qps:,.0f}", ratio(tarn_qps / qps)])
    table(f"4. filtered search on a keyword field ({n_filt} queries, k={K}; tarndb at its ef "
          f"from 3; ratio = tarndb QPS / peer QPS)",
          ["selectivity", "engine", f"recall@{K}", "QPS", "ratio"], rows)

    # 5. Python per-query overhead of tarndb at the default ef (100): for each query the same
    # search is timed in a loop from Python and by _debug_search_timing, best of three rounds
    # each (the machine is shared; the minimum is the least disturbed figure).
    db = tarn.db
    reps = 20 if args.quick else 50
    print("5. tarndb Python per-query overhead (ef=100; per query the best of 3 loops of "
          f"{reps} calls; medians over 30 queries)")
    for k in (K, 1):
        py, eng, store = [], [], []
        for q in queries[:30]:
            best = math.inf
            for _ in range(3):
                start = time.perf_counter()
                for _ in range(reps):
                    db.search(q, k)
                best = min(best, (time.perf_counter() - start) / reps * 1e6)
            py.append(best)
            t = [db._debug_search_timing(q, k, n_iterations=reps) for _ in range(3)]
            store.append(min(x["search_per_call_us"] for x in t))
            eng.append(min(x["hnsw_tight_per_call_us"] for x in t))
        over_store = statistics.median(p - s for p, s in zip(py, store))
        over_engine = statistics.median(p - e for p, e in zip(py, eng))
        print(f"  k={k}:")
        print(f"    search() from Python:                      {statistics.median(py):8.1f} us")
        print(f"    store search without Python (A):           {statistics.median(store):8.1f} us")
        print(f"    engine alone, tight loop (C):              {statistics.median(eng):8.1f} us")
        print(f"    Python layer overhead (Python - A):        {over_store:8.1f} us "
              f"({'within' if over_store < 5 else 'above'} the 5 us goal)")
        print(f"    everything above the engine (Python - C):  {over_engine:8.1f} us "
              "(adds the store's id, liveness and metadata lookups)")

def single_latencies_filtered(engine, queries, group):
    lat, found = [], []
    for q in queries:
        start = time.perf_counter()
        r = engine.filtered(q, group)
        lat.append(time.perf_counter() - start)
        found.append(r)
    return lat, found


if __name__ == "__main__":
    main()
