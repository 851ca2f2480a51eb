#!/usr/bin/env python3
"""Data sets: an exact-search check of the ground truth, and the peers' HNSW baselines.

For every prepared set, FAISS's exact flat index must find the stored ground truth (recall@10
of at least 0.995; float32 rounding may swap near-ties), otherwise the script fails: that checks
the data independently of how prepare.py computed it. Then hnswlib, FAISS HNSW, USearch and (in
the full run) Chroma build an index with M = 16, ef_construction = 100 on 2 threads and answer
the queries single-threaded at ef_search = 64; the table gives their build time, recall@10 and
queries per second, with ratios against hnswlib measured in the same run. On the scaled
kernel-docs sets the rows show how each peer's cost grows with the base.

    python bench/bench_datasets.py           # every prepared set
    python bench/bench_datasets.py --quick   # first 10,000 fashion-mnist images, 200 queries
"""

from __future__ import annotations

import argparse
import sys
import time

import numpy as np

from data import vecs

M, EF_CONSTRUCTION, EF_SEARCH, K = 16, 100, 64, 10
BUILD_THREADS = 2
FULL_SETS = ("fashion-mnist", "kernel-docs-10k", "kernel-docs-30k", "kernel-docs-100k")
FULL_QUERIES = 1000


def _space(metric: str) -> str:
    return {"l2": "l2", "cosine": "cosine"}[metric]


def run_faiss_flat(ds, queries):
    import faiss

    faiss.omp_set_num_threads(BUILD_THREADS)
    base = ds.base
    if ds.metric == "cosine":
        base, queries = vecs.normalise(base), vecs.normalise(queries)
        index = faiss.IndexFlatIP(base.shape[1])
    else:
        index = faiss.IndexFlatL2(base.shape[1])
    start = time.perf_counter()
    index.add(base)
    build = time.perf_counter() - start
    faiss.omp_set_num_threads(1)
    start = time.perf_counter()
    _, ids = index.search(queries, K)
    return build, time.perf_counter() - start, ids


def run_hnswlib(ds, queries):
    import hnswlib

    index = hnswlib.Index(space=_space(ds.metric), dim=ds.base.shape[1])
    index.init_index(max_elements=len(ds.base), M=M, ef_construction=EF_CONSTRUCTION, random_seed=42)
    start = time.perf_counter()
    index.add_items(ds.base, np.arange(len(ds.base)), num_threads=BUILD_THREADS)
    build = time.perf_counter() - start
    index.set_ef(EF_SEARCH)
    start = time.perf_counter()
    ids, _ = index.knn_query(queries, k=K, num_threads=1)
    return build, time.perf_counter() - start, ids


def run_faiss_hnsw(ds, queries):
    import faiss

    base = ds.base
    if ds.metric == "cosine":
        base, queries = vecs.normalise(base), vecs.normalise(queries)
        index = faiss.IndexHNSWFlat(base.shape[1], M, faiss.METRIC_INNER_PRODUCT)
    else:
        index = faiss.IndexHNSWFlat(base.shape[1], M)
    index.hnsw.efConstruction = EF_CONSTRUCTION
    faiss.omp_set_num_threads(BUILD_THREADS)
    start = time.perf_counter()
    index.add(base)
    build = time.perf_counter() - start
    index.hnsw.efSearch = EF_SEARCH
    faiss.omp_set_num_threads(1)
    start = time.perf_counter()
    _, ids = index.search(queries, K)
    return build, time.perf_counter() - start, ids


def run_usearch(ds, queries):
    from usearch.index import Index

    index = Index(ndim=ds.base.shape[1], metric="l2sq" if ds.metric == "l2" else "cos", dtype="f32",
                  connectivity=M, expansion_add=EF_CONSTRUCTION, expansion_search=EF_SEARCH)
    start = time.perf_counter()
    index.add(np.arange(len(ds.base)), ds.base, threads=BUILD_THREADS)
    build = time.perf_counter() - start
    start = time.perf_counter()
    ids = index.search(queries, K, threads=1).keys
    return build, time.perf_counter() - start, ids


def run_chroma(ds, queries):
    import chromadb

    client = chromadb.EphemeralClient()
    name = f"bench-{ds.name}"
    try:
        client.delete_collection(name)
    except Exception:
        pass
    config = {"hnsw": {"space": _space(ds.metric), "max_neighbors": M, "ef_construction": EF_CONSTRUCTION,
                       "ef_search": EF_SEARCH, "num_threads": BUILD_THREADS}}
    col = client.create_collection(name, embedding_function=None, configuration=config)
    str_ids = [str(i) for i in range(len(ds.base))]
    batch = client.get_max_batch_size()
    start = time.perf_counter()
    for s in range(0, len(ds.base), batch):
        col.add(ids=str_ids[s : s + batch], embeddings=ds.base[s : s + batch])
    build = time.perf_counter() - start
    start = time.perf_counter()
    found = [col.query(query_embeddings=q[None, :], n_results=K, include=[])["ids"][0] for q in queries]
    seconds = time.perf_counter() - start
    client.delete_collection(name)
    return build, seconds, np.array([[int(i) for i in row] for row in found])


PEERS = [("hnswlib", run_hnswlib), ("faiss-hnsw", run_faiss_hnsw), ("usearch", run_usearch),
         ("chroma", run_chroma)]


def query_slices(ds, limit: int) -> dict[str, np.ndarray]:
    """Query rows to evaluate, by kind: kernel-docs sets hold sentence and index-term queries."""
    kinds = ds.info.get("query_kinds")
    if not kinds:
        return {"all": np.arange(min(limit, len(ds.queries)))}
    out = {}
    for kind, (lo, hi) in kinds.items():
        rows = np.arange(lo, hi)
        if len(rows) > limit:  # an even spread, not the alphabetical head of the index
            rows = rows[np.linspace(0, len(rows) - 1, limit).astype(int)]
        out[kind] = rows
    return out


def bench_set(ds, slices, peers) -> list[dict]:
    rows = np.concatenate(list(slices.values()))
    queries = np.ascontiguousarray(ds.queries[rows])
    truth = ds.groundtruth[rows]
    out = []
    for name, fn in [("faiss-flat (exact)", run_faiss_flat)] + peers:
        build, seconds, ids = fn(ds, queries)
        recalls, pos = {}, 0
        for kind, r in slices.items():
            recalls[kind] = vecs.recall(ids[pos : pos + len(r)], truth[pos : pos + len(r)], K)
            pos += len(r)
        out.append({"peer": name, "build": build, "qps": len(queries) / seconds, "recall": recalls})
    return out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()

    if args.quick:
        plan = [("fashion-mnist", 10_000, 200)]
        peers = [p for p in PEERS if p[0] != "chroma"]  # quick mode installs no chromadb
    else:
        plan = [(s, None, FULL_QUERIES) for s in FULL_SETS if (vecs.set_path(s) / "info.json").exists()]
        peers = PEERS
    if not plan:
        print("no prepared data set; run `make bench-data`")
        return 1

    print(f"Data sets: exact-search check and peer HNSW baselines "
          f"(M={M}, ef_construction={EF_CONSTRUCTION}, build on {BUILD_THREADS} threads, "
          f"ef_search={EF_SEARCH}, single-thread queries, recall@{K})")
    header = f"{'data set':<18} {'n_base':>7} {'peer':<19} {'build s':>8} {'vs hnswlib':>10} " \
             f"{'recall@10':>26} {'QPS':>8} {'vs hnswlib':>10}"
    print(header)
    print("-" * len(header))
    bad = []
    for name, max_base, max_query in plan:
        ds = vecs.load_set(name, max_base=max_base)
        slices = query_slices(ds, max_query)
        results = bench_set(ds, slices, peers)
        ref = next(r for r in results if r["peer"] == "hnswlib")
        for r in results:
            recall = " ".join(f"{k} {v:.3f}" if len(r["recall"]) > 1 else f"{v:.3f}"
                              for k, v in r["recall"].items())
            exact = r["peer"].startswith("faiss-flat")
            build_ratio = "" if exact else f"{r['build'] / ref['build']:.2f}x"
            qps_ratio = f"{r['qps'] / ref['qps']:.2f}x"
            print(f"{name:<18} {len(ds.base):>7} {r['peer']:<19} {r['build']:>8.2f} {build_ratio:>10} "
                  f"{recall:>26} {r['qps']:>8.0f} {qps_ratio:>10}")
            if exact and min(r["recall"].values()) < 0.995:
                bad.append(name)
        sys.stdout.flush()
    if bad:
        print(f"ground truth disagrees with FAISS exact search on: {', '.join(bad)}")
        return 1
    print("ratios: build time (lower is faster) and QPS (higher is faster) against hnswlib in this run")
    if any(name.startswith("kernel-docs") for name, _, _ in plan):
        print(f"kernel-docs recall by query kind: sentence = held-out passages' first sentences, "
              f"index = documentation index terms (up to {FULL_QUERIES} of each)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
