#!/usr/bin/env python3
"""Filtered search at every selectivity: tarndb at its default settings against its
peers' filtered searches, each peer tuned in the same run until it reaches tarndb's recall.

Data: Fashion-MNIST (60,000 x 784, L2) with its class as a keyword field and a synthetic
uniform attribute `a` in 0..999 (fixed seed) for the finer selectivities: `a < 1` is 0.1 %,
`a < 10` 1 %, ... `a < 900` 90 %. The anti-correlated case keeps only the class after the
query's own (10 % of the base, none of it in the query's neighbourhood). kernel-docs-100k
(subsystem and page fields, real skewed selectivities) runs too when it is prepared, and is
skipped with a line otherwise.

Peers, all M = 16, ef_construction = 100, queried single-threaded from Python one query at a
time like tarndb:
  - hnswlib post-filter: asks for k' neighbours (ef = max(k', 16)) and keeps the matching ones, k'
    doubled from k until its recall reaches tarndb's;
  - hnswlib filter callback (`filter=` on knn_query, a Python callable per tested node), ef
    doubled from 16 until its recall reaches tarndb's;
  - FAISS IndexHNSWFlat with an IDSelectorBitmap, efSearch doubled from 16 likewise;
  - Chroma with a `where` filter (full run only, when chromadb is importable).
A peer that never reaches tarndb's recall is shown at its best recall, marked "<".
Ratios are tarndb QPS / peer QPS (above 1: tarndb is faster). Recall is recall@10 against the
exact filtered neighbours (numpy brute force over the matching rows).

    python bench/bench_filtered.py [--quick] [--queries N]
"""
from __future__ import annotations

import argparse
import math
import re
import sys
import time

import numpy as np

from data import vecs

import tarndb

M, EF_CONSTRUCTION, K = 16, 100, 10
BUILD_THREADS = 2
# Where the peers' beam ladders start: low enough that a peer is met at its cheapest beam that
# reaches tarndb's recall, whatever beam tarndb itself searched with.
EF_FLOOR = 16
SEED = 16
CASES = [("0.1%", 1), ("1%", 10), ("5%", 50), ("10%", 100), ("25%", 250), ("50%", 500),
         ("90%", 900)]


# ---- data and ground truth ----------------------------------------------------------------

def fashion(quick: bool, n_queries: int | None):
    ds = vecs.load_set("fashion-mnist", max_base=5000 if quick else None,
                       max_query=n_queries or (100 if quick else 300))
    d = vecs.set_dir("fashion-mnist") if hasattr(vecs, "set_dir") else vecs.CACHE_DIR / "fashion-mnist"
    base_labels = vecs.read_ivecs(d / "base_labels.ivecs")[: len(ds.base), 0]
    query_labels = vecs.read_ivecs(d / "query_labels.ivecs")[: len(ds.queries), 0]
    attr = np.random.default_rng(SEED).integers(0, 1000, len(ds.base))
    metas = [{"cls": f"c{int(c)}", "a": int(a)} for c, a in zip(base_labels, attr)]
    cases = []
    for name, thr in CASES:
        mask = attr < thr
        cases.append((name, [{"a": {"$lt": thr}}] * len(ds.queries), [mask] * len(ds.queries)))
    other = (query_labels + 1) % 10
    cases.append(("anti (other class, 10%)", [{"cls": f"c{int(c)}"} for c in other],
                  [base_labels == c for c in other]))
    return ds, metas, cases


def kernel_docs(n_queries: int | None):
    name = "kernel-docs-100k"
    if not (vecs.CACHE_DIR / name / "info.json").exists():
        print(f"{name}: not prepared (python bench/data/prepare.py --sets kernel-docs), skipped")
        return None
    ds = vecs.load_set(name, max_query=n_queries or 300)
    meta = vecs.read_jsonl(vecs.CACHE_DIR / name / "base_meta.jsonl")[: len(ds.base)]
    metas = [{"subsystem": m["subsystem"], "page": m["page"]} for m in meta]
    subsystems = np.array([m["subsystem"] for m in meta])
    pages = np.array([m["page"] for m in meta])
    # Real, skewed selectivities: the largest subsystem, one near 10 %, one near 1 %, the
    # largest page, and a subsystem other than the one nearest the query (anti-correlated).
    cases = []
    names, counts = np.unique(subsystems, return_counts=True)
    order = np.argsort(-counts)
    n = len(ds.base)
    picks = {order[0]}
    for target in (0.10, 0.01, 0.001):
        picks.add(int(np.argmin(np.abs(counts / n - target))))
    for i in sorted(picks, key=lambda i: -counts[i]):
        s = names[i]
        cases.append((f"subsystem={s} ({100 * counts[i] / n:.2g}%)",
                      [{"subsystem": str(s)}] * len(ds.queries), [subsystems == s] * len(ds.queries)))
    pnames, pcounts = np.unique(pages, return_counts=True)
    p = pnames[int(np.argmax(pcounts))]
    cases.append((f"page={p} ({100 * pcounts.max() / n:.2g}%)", [{"page": str(p)}] * len(ds.queries),
                  [pages == p] * len(ds.queries)))
    nearest = subsystems[ds.groundtruth[:, 0]]
    anti = [names[order[0]] if s != names[order[0]] else names[order[1]] for s in nearest]
    cases.append(("anti (another subsystem)", [{"subsystem": str(s)} for s in anti],
                  [subsystems == s for s in anti]))
    return ds, metas, cases


def all_distances(ds) -> np.ndarray:
    """Every query's distance to every base vector (float64; ranks only)."""
    base = ds.base.astype(np.float64)
    qs = ds.queries.astype(np.float64)
    if ds.metric == "cosine":
        base = base / np.maximum(np.linalg.norm(base, axis=1, keepdims=True), 1e-30)
        return -(qs @ base.T)
    return (base ** 2).sum(1)[None, :] - 2 * (qs @ base.T)


def filtered_truth(dist, masks) -> np.ndarray:
    out = np.full((len(dist), K), -1, dtype=np.int64)
    for i, mask in enumerate(masks):
        idx = np.nonzero(mask)[0]
        d = dist[i, idx]
        top = idx[np.lexsort((idx, d))[:K]]
        out[i, : len(top)] = top
    return out


def recall(found, truth) -> float:
    hits = total = 0
    for f, t in zip(found, truth):
        t = [x for x in t.tolist() if x >= 0]
        hits += len(set(f[:K]) & set(t))
        total += len(t)
    return hits / max(total, 1)


def timed(fn, queries, filters):
    for q, f in zip(queries[:5], filters[:5]):
        fn(q, f)
    t = time.perf_counter()
    found = [fn(q, f) for q, f in zip(queries, filters)]
    return found, len(queries) / (time.perf_counter() - t)


# ---- engines ------------------------------------------------------------------------------

def build_tarn(ds, metas):
    db = tarndb.open(":memory:", dimensions=ds.base.shape[1], m=M, ef_construction=EF_CONSTRUCTION,
                     metric="cosine" if ds.metric == "cosine" else None)
    db.set(ids=[str(i) for i in range(len(ds.base))], vectors=np.ascontiguousarray(ds.base),
           metadatas=metas)
    return db


def build_hnswlib(ds):
    import hnswlib
    index = hnswlib.Index(space="cosine" if ds.metric == "cosine" else "l2", dim=ds.base.shape[1])
    index.init_index(max_elements=len(ds.base), M=M, ef_construction=EF_CONSTRUCTION, random_seed=42)
    index.add_items(ds.base, np.arange(len(ds.base)), num_threads=BUILD_THREADS)
    index.set_num_threads(1)
    return index


def build_faiss(ds):
    import faiss
    faiss.omp_set_num_threads(BUILD_THREADS)
    base = vecs.normalise(ds.base) if ds.metric == "cosine" else ds.base
    index = faiss.IndexHNSWFlat(base.shape[1], M, faiss.METRIC_INNER_PRODUCT if ds.metric == "cosine"
                                else faiss.METRIC_L2)
    index.hnsw.efConstruction = EF_CONSTRUCTION
    index.add(np.ascontiguousarray(base))
    faiss.omp_set_num_threads(1)
    return index


def build_chroma(ds, metas, name):
    import chromadb
    client = chromadb.EphemeralClient()
    # Chroma wants 3-512 characters of [a-zA-Z0-9._-]; one collection per data set.
    name = re.sub(r"[^a-zA-Z0-9._-]", "-", name).strip("-._")[:512]
    col = client.create_collection(name, metadata={"hnsw:space": "cosine" if ds.metric == "cosine" else "l2",
                                                  "hnsw:M": M, "hnsw:construction_ef": EF_CONSTRUCTION})
    for s in range(0, len(ds.base), 5000):
        col.add(ids=[str(i) for i in range(s, min(s + 5000, len(ds.base)))],
                embeddings=ds.base[s:s + 5000], metadatas=metas[s:s + 5000])
    return col


def where_of(f):
    """tarndb's filter as a Chroma `where`."""
    (field, cond), = f.items()
    return {field: cond if isinstance(cond, dict) else {"$eq": cond}}


def ladder(run, start, stop, target):
    """Doubles the knob from `start` until the recall reaches `target`; (qps, recall, knob,
    reached) of the first that does, else of the best recall."""
    best = None
    knob = start
    while True:
        rec, qps = run(knob)
        if best is None or rec > best[1]:
            best = (qps, rec, knob, rec >= target)
        if rec >= target:
            return (qps, rec, knob, True)
        if knob >= stop:
            return best
        knob = min(2 * knob, stop)


def run_set(title, ds, metas, cases, quick):
    n = len(ds.base)
    print(f"\n## {title}: {n:,} x {ds.base.shape[1]} ({ds.metric}), {len(ds.queries)} queries, k = {K}")
    t = time.perf_counter()
    db = build_tarn(ds, metas)
    print(f"build: tarndb {time.perf_counter() - t:.1f} s", end="")
    peers = {}
    for name, build in (("hnswlib", lambda: build_hnswlib(ds)), ("faiss", lambda: build_faiss(ds))):
        try:
            t = time.perf_counter()
            peers[name] = build()
            print(f", {name} {time.perf_counter() - t:.1f} s", end="")
        except ImportError:
            print(f", {name} not installed (skipped)", end="")
    chroma = None
    if not quick:
        try:
            t = time.perf_counter()
            chroma = build_chroma(ds, metas, "bench-" + title)
            print(f", chroma {time.perf_counter() - t:.1f} s", end="")
        except ImportError:
            print(", chroma not installed (skipped)", end="")
    else:
        print(", chroma skipped (quick)", end="")
    print()
    qs = [np.ascontiguousarray(q) for q in ds.queries]
    faiss_q = vecs.normalise(ds.queries) if ds.metric == "cosine" else ds.queries

    header = ("| filter | tarndb recall | tarndb QPS | hnswlib post-filter (k') | ratio | "
              "hnswlib callback (ef) | ratio | FAISS IDSelector (ef) | ratio | Chroma | ratio |")
    print(header)
    print("|" + "---|" * (header.count("|") - 1))
    dist = all_distances(ds)
    for name, filters, masks in cases:
        truth = filtered_truth(dist, masks)
        found, qps = timed(lambda q, f: [int(h["id"]) for h in db.search(q, K, filter=f)], qs, filters)
        rec = recall(found, truth)
        target = rec - 0.005  # equal recall, within half a percent
        cells = [name, f"{rec:.4f}", f"{qps:,.0f}"]

        def show(res, knob_name):
            if res is None:
                return ["skipped", "-"]
            pq, pr, knob, reached = res
            mark = "" if reached else "<"
            return [f"{pq:,.0f} @ {mark}{pr:.3f} ({knob_name}{knob})", f"{qps / pq:.2f}x"]

        if "hnswlib" in peers:
            index = peers["hnswlib"]

            def post(kk):
                index.set_ef(max(kk, EF_FLOOR))
                def one(q, mask):
                    try:
                        labels, _ = index.knn_query(q, k=kk)
                    except RuntimeError:  # fewer than k' reachable at this ef
                        return []
                    return [int(x) for x in labels[0] if mask[x]][:K]
                f2, pq = timed(one, qs, masks)
                return recall(f2, truth), pq
            cells += show(ladder(post, K, n // 2, target), "k'=")

            def callback(ef):
                index.set_ef(ef)
                def one(q, mask):
                    labels, _ = index.knn_query(q, k=min(K, int(mask.sum())), filter=lambda i: bool(mask[i]))
                    return [int(x) for x in labels[0]]
                f2, pq = timed(one, qs, masks)
                return recall(f2, truth), pq
            cells += show(ladder(callback, EF_FLOOR, 1024 if quick else 4096, target), "ef=")
        else:
            cells += ["skipped", "-", "skipped", "-"]
        if "faiss" in peers:
            import faiss
            index = peers["faiss"]
            selectors = {}

            def fsearch(ef):
                def one(q, mask):
                    key = id(mask)
                    if key not in selectors:
                        bits = np.packbits(mask, bitorder="little")
                        selectors[key] = (faiss.IDSelectorBitmap(len(mask), faiss.swig_ptr(bits)), bits)
                    params = faiss.SearchParametersHNSW(sel=selectors[key][0], efSearch=ef)
                    _, labels = index.search(q[None, :], K, params=params)
                    return [int(x) for x in labels[0] if x >= 0]
                f2, pq = timed(one, list(faiss_q), masks)
                return recall(f2, truth), pq
            cells += show(ladder(fsearch, EF_FLOOR, 1024 if quick else 4096, target), "ef=")
        else:
            cells += ["skipped", "-"]
        if chroma is not None:
            def one(q, f):
                r = chroma.query(query_embeddings=[q.tolist()], n_results=K, where=where_of(f))
                return [int(x) for x in r["ids"][0]]
            f2, pq = timed(one, qs, filters)
            cells += [f"{pq:,.0f} @ {recall(f2, truth):.3f}", f"{qps / pq:.1f}x"]
        else:
            cells += ["skipped", "-"]
        print("| " + " | ".join(cells) + " |", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="5,000 Fashion-MNIST images, 100 queries")
    ap.add_argument("--queries", type=int, default=None)
    args = ap.parse_args()
    print("# Filtered search at every selectivity: tarndb (default settings) against peers tuned "
          "to its recall; fashion-mnist" + ("" if args.quick else " and kernel-docs-100k"))
    ds, metas, cases = fashion(args.quick, args.queries)
    run_set("fashion-mnist" + (" (first 5,000)" if args.quick else ""), ds, metas, cases, args.quick)
    if not args.quick:
        kd = kernel_docs(args.queries)
        if kd is not None:
            run_set("kernel-docs-100k", *kd, quick=False)


if __name__ == "__main__":
    main()
