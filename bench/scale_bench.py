#!/usr/bin/env python3
"""Scale benchmark: a large cosine set loaded in one batch and in many blocks, against peers.

    python bench/scale_bench.py                 # 1,000,000 x 384 (make bench-scale)
    python bench/scale_bench.py --n 200000      # a size that fits a shorter session

Not one of the bench_*.py scripts: `make bench` and `make bench QUICK=1` do not run it.

Data (fixed seed): n / 10 base vectors, each repeated ten times with Gaussian noise of `--noise`
times the base set's median nearest-neighbour distance (spread over the dimensions), all
normalised. The noise is small against the distances between bases, so a vector's nearest
neighbours are mostly its own copies and then its base's neighbourhood. The bases are
(`--source`):
- kernel-docs (the default when bench/data/prepare.py has built kernel-docs-100k): the passage
  embeddings (all-MiniLM-L6-v2, 384 dimensions) of the kernel documentation, the first n / 10
  of them, and its held-out passages as queries;
- synthetic (no prepared set needed): draws around 2,000 Gaussian centres (centre spread 1,
  spread within a centre 0.5 per dimension) and fresh draws of the same kind as queries.
The ground truth is exact (numpy, in blocks).

Rows (ratios in one run, two build threads, single-thread search from Python):
- build of the whole set in one batch: tarndb (`db.set(ids=..., vectors=...)`), hnswlib
  (`add_items`), FAISS `IndexHNSWFlat`;
- load through `db.set` in `--blocks` blocks, then `db.optimize()` (which waits for the
  background merges and merges what is left): time against the one-batch build, the number of
  segments before optimize, and QPS before and after it;
- search QPS at recall@10 0.95 and 0.99 (each engine at the smallest ef of a ladder reaching
  it), from Python, one query at a time;
- memory: RSS growth of the process over each build, and bytes on disk (tarndb after flush,
  hnswlib's saved index);
- reopen of the flushed database, with its saved segments and with them removed (rebuild);
- durable single `set` on the loaded database against SQLite (WAL, synchronous=FULL).
M = 16, ef_construction = 100 everywhere.
"""

from __future__ import annotations

import argparse
import gc
import os
import shutil
import sqlite3
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

M, EF_CONSTRUCTION, K = 16, 100, 10
EF_LADDER = (10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768)


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def normalise(x: np.ndarray) -> np.ndarray:
    return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)


KERNEL_DOCS = "kernel-docs-100k"


def kernel_docs_ready() -> bool:
    from data import vecs
    return (vecs.CACHE_DIR / KERNEL_DOCS / "info.json").exists()


def synthetic_bases(n: int, dim: int, queries: int, rng):
    bases_n = max(1, n // 10)
    centres = rng.standard_normal((2000, dim), dtype=np.float32)
    pick = rng.integers(0, len(centres), bases_n + queries)
    points = centres[pick] + 0.5 * rng.standard_normal((bases_n + queries, dim), dtype=np.float32)
    points = normalise(points)
    return points[:bases_n], points[bases_n:]


def kernel_docs_bases(n: int, queries: int):
    from data import vecs
    ds = vecs.load_set(KERNEL_DOCS, max_query=queries)
    bases_n = max(1, n // 10)
    if bases_n > len(ds.base):
        raise SystemExit(f"{KERNEL_DOCS} has {len(ds.base)} passages; --n {n} needs {bases_n}")
    return normalise(np.asarray(ds.base[:bases_n])), normalise(np.asarray(ds.queries[:queries]))


def make_data(n: int, dim: int, queries: int, noise: float, seed: int,
              source: str = "synthetic"):
    rng = np.random.default_rng(seed)
    if source == "kernel-docs":
        bases, qs = kernel_docs_bases(n, queries)
    else:
        bases, qs = synthetic_bases(n, dim, queries, rng)
    bases_n = len(bases)
    dim = bases.shape[1]
    # Median nearest-neighbour distance among a sample of the bases.
    sample = bases[: min(2000, bases_n)]
    sims = sample @ bases.T
    np.fill_diagonal(sims[:, : len(sample)], -2.0)
    nn = np.sqrt(np.maximum(0.0, 2.0 - 2.0 * sims.max(axis=1)))
    median_nn = float(np.median(nn))
    sigma = noise * median_nn / np.sqrt(dim)
    copies = (n + bases_n - 1) // bases_n
    data = np.repeat(bases, copies, axis=0)[:n]
    data = data + sigma * rng.standard_normal(data.shape, dtype=np.float32)
    data = normalise(data)
    order = rng.permutation(n)  # copies of one base arrive at different times
    return data[order], qs, median_nn, sigma


def exact_truth(data: np.ndarray, qs: np.ndarray) -> np.ndarray:
    best = np.full((len(qs), K), -np.inf, dtype=np.float32)
    ids = np.zeros((len(qs), K), dtype=np.int64)
    step = 100_000
    for start in range(0, len(data), step):
        sims = qs @ data[start:start + step].T
        top = np.argpartition(-sims, K, axis=1)[:, :K]
        top_s = np.take_along_axis(sims, top, axis=1)
        all_s = np.concatenate([best, top_s], axis=1)
        all_i = np.concatenate([ids, top + start], axis=1)
        keep = np.argsort(-all_s, axis=1)[:, :K]
        best = np.take_along_axis(all_s, keep, axis=1)
        ids = np.take_along_axis(all_i, keep, axis=1)
    return ids


def recall(found: list[list[int]], truth: np.ndarray) -> float:
    hit = sum(len(set(f) & set(t.tolist())) for f, t in zip(found, truth))
    return hit / truth.size


def qps_at_targets(search, qs: np.ndarray, truth: np.ndarray, targets=(0.95, 0.99)):
    """search(q, ef) -> ids. Returns {target: (ef, recall, qps)} at the smallest ef reaching it."""
    out = {}
    for ef in EF_LADDER:
        found = [search(q, ef) for q in qs[:200]]  # warm-up and a first look at the recall
        r = recall(found, truth[:200])
        if r < min(t for t in targets if t not in out) - 0.01:
            continue
        start = time.perf_counter()
        found = [search(q, ef) for q in qs]
        qps = len(qs) / (time.perf_counter() - start)
        r = recall(found, truth)
        for t in targets:
            if t not in out and r >= t:
                out[t] = (ef, r, qps)
        if len(out) == len(targets):
            break
    return out


def fmt_target(res, t):
    if t not in res:
        return "not reached"
    ef, r, q = res[t]
    return f"ef {ef:>3}  recall {r:.3f}  {q:8.0f} QPS"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--blocks", type=int, default=100)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--noise", type=float, default=0.25,
                    help="copy noise, as a share of the median nearest-neighbour distance of the bases")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--source", choices=("kernel-docs", "synthetic"), default=None,
                    help="where the bases come from (default: kernel-docs when prepared)")
    ap.add_argument("--skip", default="", help="comma-separated: faiss,hnswlib,blocks,sqlite")
    args = ap.parse_args()
    skip = {s.strip() for s in args.skip.split(",") if s.strip()}
    # Every engine builds with the same number of cores: hnswlib and FAISS take a thread count,
    # tarndb's worker pool follows the process's CPU set, so the process keeps that many CPUs
    # (threads started from here on inherit the set; the search runs on one thread anyway).
    if hasattr(os, "sched_setaffinity"):
        cpus = sorted(os.sched_getaffinity(0))[: args.threads]
        os.sched_setaffinity(0, cpus)
        print(f"pinned to CPUs {cpus}", flush=True)

    import tarndb  # noqa: E402  (the module built for benchmarks, on PYTHONPATH)

    t0 = time.perf_counter()
    source = args.source or ("kernel-docs" if kernel_docs_ready() else "synthetic")
    data, qs, median_nn, sigma = make_data(args.n, args.dim, args.queries, args.noise, args.seed,
                                           source)
    args.dim = data.shape[1]
    truth = exact_truth(data, qs)
    print(f"data set {source}-copies-{args.dim}d: {args.n} vectors ({args.n // 10} bases x 10 noisy "
          f"copies, noise sigma {sigma:.5f} per dimension = {args.noise} x the bases' median NN "
          f"distance {median_nn:.3f}), {len(qs)} queries, cosine; prepared in "
          f"{time.perf_counter() - t0:.0f} s", flush=True)
    ids = [str(i) for i in range(args.n)]
    rows: list[tuple[str, str]] = []
    results: dict[str, dict] = {}
    tmp = Path(tempfile.mkdtemp(prefix="tarn-scale-"))
    try:
        # ---- tarndb, one batch ----
        gc.collect()
        before = rss_bytes()
        db = tarndb.open(str(tmp / "one"), dimensions=args.dim, metric="cosine", m=M,
                         ef_construction=EF_CONSTRUCTION)
        start, cpu = time.perf_counter(), time.process_time()
        db.set(ids=ids, vectors=data)
        t_one = time.perf_counter() - start
        cpu_one = time.process_time() - cpu
        rss_one = rss_bytes() - before
        print(f"tarndb one batch: {t_one:.1f} s", flush=True)

        def tarn_search(d):
            return lambda q, ef: [int(h["id"]) for h in d.search(q, k=K, ef=max(ef, K))]

        results["tarndb one batch"] = qps_at_targets(tarn_search(db), qs, truth)
        start = time.perf_counter()
        db.flush()
        t_flush = time.perf_counter() - start
        disk_one = sum(p.stat().st_size for p in tmp.rglob("*") if p.is_file())
        single = None
        if "sqlite" not in skip:
            single = durable_single_sets(db, data, args.dim, tmp)
        db.close()
        del db
        gc.collect()
        start = time.perf_counter()
        db = tarndb.open(str(tmp / "one"), dimensions=args.dim, metric="cosine")
        t_reopen = time.perf_counter() - start
        db.close()
        del db
        shutil.rmtree(tmp / "one.segments", ignore_errors=True)
        start = time.perf_counter()
        db = tarndb.open(str(tmp / "one"), dimensions=args.dim, metric="cosine")
        t_rebuild = time.perf_counter() - start
        db.close()
        del db
        shutil.rmtree(tmp, ignore_errors=True)
        tmp.mkdir()
        gc.collect()

        # ---- hnswlib ----
        t_hnsw = rss_hnsw = disk_hnsw = cpu_hnsw = None
        if "hnswlib" not in skip:
            import hnswlib
            before = rss_bytes()
            index = hnswlib.Index(space="cosine", dim=args.dim)
            index.init_index(max_elements=args.n, M=M, ef_construction=EF_CONSTRUCTION, random_seed=42)
            start, cpu = time.perf_counter(), time.process_time()
            index.add_items(data, np.arange(args.n), num_threads=args.threads)
            t_hnsw = time.perf_counter() - start
            cpu_hnsw = time.process_time() - cpu
            rss_hnsw = rss_bytes() - before
            print(f"hnswlib: {t_hnsw:.1f} s", flush=True)
            index.set_num_threads(1)

            def hnsw_search(q, ef):
                index.set_ef(max(ef, K))
                return index.knn_query(q, k=K)[0][0].tolist()

            results["hnswlib"] = qps_at_targets(hnsw_search, qs, truth)
            index.save_index(str(tmp / "hnswlib.bin"))
            disk_hnsw = (tmp / "hnswlib.bin").stat().st_size
            del index
            gc.collect()

        # ---- FAISS HNSW ----
        t_faiss = cpu_faiss = None
        if "faiss" not in skip:
            import faiss
            faiss.omp_set_num_threads(args.threads)
            index = faiss.IndexHNSWFlat(args.dim, M, faiss.METRIC_INNER_PRODUCT)
            index.hnsw.efConstruction = EF_CONSTRUCTION
            start, cpu = time.perf_counter(), time.process_time()
            index.add(data)
            t_faiss = time.perf_counter() - start
            cpu_faiss = time.process_time() - cpu
            print(f"FAISS HNSW: {t_faiss:.1f} s", flush=True)
            faiss.omp_set_num_threads(1)

            def faiss_search(q, ef):
                index.hnsw.efSearch = max(ef, K)
                return index.search(q.reshape(1, -1), K)[1][0].tolist()

            results["FAISS HNSW"] = qps_at_targets(faiss_search, qs, truth)
            del index
            gc.collect()

        # ---- tarndb, many blocks through db.set, then optimize ----
        if "blocks" not in skip:
            db = tarndb.open(str(tmp / "blocks"), dimensions=args.dim, metric="cosine", m=M,
                             ef_construction=EF_CONSTRUCTION)
            size = (args.n + args.blocks - 1) // args.blocks
            start, cpu = time.perf_counter(), time.process_time()
            for b in range(0, args.n, size):
                db.set(ids=ids[b:b + size], vectors=data[b:b + size])
            t_load = time.perf_counter() - start
            segments_after_load = db.info()["frozen_segment_count"]
            results["tarndb blocks, before optimize"] = qps_at_targets(tarn_search(db), qs, truth)
            start = time.perf_counter()
            db.optimize()
            t_opt = time.perf_counter() - start
            results["tarndb blocks, after optimize"] = qps_at_targets(tarn_search(db), qs, truth)
            print(f"tarndb {args.blocks} blocks: load {t_load:.1f} s ({segments_after_load} frozen "
                  f"segments then), optimize {t_opt:.1f} s", flush=True)
            db.close()
            del db
            rows.append(("load in blocks + optimize / one batch",
                         f"{t_load:.1f} + {t_opt:.1f} s / {t_one:.1f} s = "
                         f"{(t_load + t_opt) / t_one:.2f}x  (target <= 1.3x)"))

        # ---- table ----
        print()
        print(f"build of {args.n} in one batch, {args.threads} threads: wall s, process CPU s; "
              f"ratios to hnswlib (target <= 1.0x)")
        for name, t, c in (("tarndb", t_one, cpu_one), ("hnswlib", t_hnsw, cpu_hnsw),
                           ("FAISS HNSW", t_faiss, cpu_faiss)):
            if t is not None:
                ratio = f"{t / t_hnsw:.2f}x wall, {c / cpu_hnsw:.2f}x CPU" if t_hnsw else ""
                print(f"  {name:<12} {t:8.1f} {c:8.1f}  {ratio}")
        for name, value in rows:
            print(f"{name}: {value}")
        print()
        print("search, one thread from Python, k = 10 (target: tarndb >= 1.2x hnswlib's QPS)")
        for name, res in results.items():
            print(f"  {name:<32} 0.95: {fmt_target(res, 0.95)}   0.99: {fmt_target(res, 0.99)}")
        ref = results.get("hnswlib", {})
        for name in ("tarndb one batch", "tarndb blocks, after optimize", "tarndb blocks, before optimize"):
            res = results.get(name, {})
            ratios = [f"{t}: {res[t][2] / ref[t][2]:.2f}x" for t in (0.95, 0.99) if t in res and t in ref]
            if ratios:
                print(f"  {name} QPS / hnswlib: {', '.join(ratios)}")
        one, opt = results.get("tarndb one batch", {}), results.get("tarndb blocks, after optimize", {})
        if 0.95 in one and 0.95 in opt:
            print(f"  blocks after optimize / one batch QPS at 0.95: {opt[0.95][2] / one[0.95][2]:.2f}x "
                  f"(target within 10 %)")
        print()
        print("memory and disk (target <= 1.1x hnswlib)")
        print(f"  RSS growth over the build: tarndb {rss_one / 2**20:.0f} MiB"
              + (f", hnswlib {rss_hnsw / 2**20:.0f} MiB, ratio {rss_one / rss_hnsw:.2f}x" if rss_hnsw else ""))
        print(f"  bytes on disk: tarndb {disk_one / 2**20:.0f} MiB (all files after flush)"
              + (f", hnswlib {disk_hnsw / 2**20:.0f} MiB, ratio {disk_one / disk_hnsw:.2f}x" if disk_hnsw else ""))
        print(f"  flush {t_flush:.1f} s; reopen with saved segments {t_reopen:.2f} s (target < 2 s), "
              f"with them removed (rebuild) {t_rebuild:.1f} s")
        if single:
            ours, peer = single
            print(f"durable single set at {args.n} records: tarndb {ours:.0f}/s, SQLite WAL FULL {peer:.0f}/s, "
                  f"ratio {ours / peer:.2f}x (target >= 1.0x)")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


def durable_single_sets(db, data: np.ndarray, dim: int, tmp: Path, count: int = 300):
    rng = np.random.default_rng(3)
    vecs = data[rng.integers(0, len(data), count)]
    start = time.perf_counter()
    for i, v in enumerate(vecs):
        db.set(f"single-{i}", v)
    ours = count / (time.perf_counter() - start)
    con = sqlite3.connect(str(tmp / "peer.sqlite"), isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=FULL")
    con.execute("CREATE TABLE r (id TEXT PRIMARY KEY, v BLOB)")
    start = time.perf_counter()
    for i, v in enumerate(vecs):
        con.execute("BEGIN")
        con.execute("INSERT OR REPLACE INTO r VALUES (?, ?)", (f"single-{i}", v.tobytes()))
        con.execute("COMMIT")
    peer = count / (time.perf_counter() - start)
    con.close()
    return ours, peer


if __name__ == "__main__":
    sys.exit(main())
