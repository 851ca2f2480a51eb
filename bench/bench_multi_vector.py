#!/usr/bin/env python3
"""Multi-vector (late-interaction) benchmark: MaxSim search over token embeddings against exact
MaxSim in numpy, insertion throughput against the embedding model's own speed, bytes per token.

    python bench/bench_multi_vector.py [--quick] [--docs 10000] [--queries 200]

Data: the kernel-docs passages (the prose paragraphs of the Linux kernel documentation as
Debian's linux-doc-6.1 renders it, read with data/kernel_docs.py and split into base passages
and held-out queries by data/prepare.py's `select_passages`). Each passage is run through
all-MiniLM-L6-v2 (sentence-transformers/all-MiniLM-L6-v2 from Hugging Face, CPU, at most 256
word pieces) and its per-token outputs before pooling are kept, [CLS] and [SEP] included, each
token scaled to unit length as late-interaction retrievers do: 384-d tokens, real
late-interaction data. Queries: the first sentences of held-out passages and the
documentation's index terms, half each, embedded the same way. The first run computes the
tokens into bench/data/cache/kernel-docs-tokens/ (float16 on disk) and later runs reuse them.
--quick, or when the linux-doc HTML or the model is missing: synthetic clustered tokens
(32-d, 2,000 documents of 8 to 64 tokens, 50 queries of 4 to 16 tokens).

Peer in the same run: exact MaxSim in numpy, float32 (all document tokens as one matrix; per
query one matmul, then np.maximum.reduceat over each document's columns and a sum over the
query tokens), the ground truth of recall@10 and the latency baseline.

Measured, on one database opened with multi_vector=True (the defaults: 8 repetitions, 4
partition bits, d_proj 16, so 2048-value encodings):
- recall@10 of the default search (MaxSim rerank of k x 20 graph candidates) against exact
  MaxSim; target >= 0.95;
- single-query latency, median over the queries, against numpy's exact MaxSim; target >= 10x;
- insertion throughput in tokens/s (db.set with the list form, 500 documents per call, on disk:
  logged and synced), against the model's embedding speed in tokens/s measured in the same run
  just before (400 passages of the first pages, batches of 64);
- bytes per token on disk after a flush (token file, container, vector file, graph), and the
  token file's share of them.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "data"))

import tarndb  # noqa: E402

CACHE = HERE / "data" / "cache" / "kernel-docs-tokens"
K = 10
MODEL_NAME = "sentence-transformers/all-MiniLM-L6-v2"  # from Hugging Face by name, as prepare.py


# ---- data ------------------------------------------------------------------------------------

def synthetic(n_docs=2000, n_queries=50, dim=32, seed=1):
    """Documents drawn around topic centres, so MaxSim has real neighbours to find."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((200, dim)).astype(np.float32)

    def doc(lo, hi):
        topic = rng.integers(0, len(centres), 3)
        n = int(rng.integers(lo, hi))
        t = centres[rng.choice(topic, n)] + 0.6 * rng.standard_normal((n, dim)).astype(np.float32)
        return (t / np.linalg.norm(t, axis=1, keepdims=True)).astype(np.float32)

    return [doc(8, 65) for _ in range(n_docs)], [doc(4, 17) for _ in range(n_queries)], None


def load_model():
    import torch
    from sentence_transformers import SentenceTransformer

    torch.set_num_threads(os.cpu_count() or 1)
    model = SentenceTransformer(MODEL_NAME, device="cpu")
    model.max_seq_length = 256
    return model


def token_embeddings(model, texts, batch_size=64):
    """Per-token outputs of each text (padding removed), unit length, float32; and seconds."""
    order = sorted(range(len(texts)), key=lambda i: -len(texts[i]))
    out = [None] * len(texts)
    start = time.perf_counter()
    for s in range(0, len(order), batch_size):
        batch = [texts[i] for i in order[s:s + batch_size]]
        embs = model.encode(batch, batch_size=batch_size, output_value="token_embeddings",
                            convert_to_numpy=False, show_progress_bar=False)
        for i, e in zip(order[s:s + batch_size], embs):
            t = e.float().numpy()
            out[i] = (t / np.linalg.norm(t, axis=1, keepdims=True)).astype(np.float32)
    return out, time.perf_counter() - start


def save_tokens(path, mats):
    lengths = np.array([len(m) for m in mats], dtype=np.int64)
    np.savez(path, lengths=lengths, tokens=np.concatenate(mats).astype(np.float16))


def load_tokens(path):
    z = np.load(path)
    starts = np.concatenate([[0], np.cumsum(z["lengths"])])
    flat = z["tokens"].astype(np.float32)
    return [flat[starts[i]:starts[i + 1]] for i in range(len(z["lengths"]))]


def kernel_docs_tokens(n_docs, n_queries):
    """Token embeddings of n_docs base passages and n_queries queries, computed once."""
    import kernel_docs
    import prepare

    CACHE.mkdir(parents=True, exist_ok=True)
    base_path, query_path = CACHE / f"base_{n_docs}.npz", CACHE / f"query_{n_queries}.npz"
    info_path = CACHE / f"info_{n_docs}_{n_queries}.json"
    if base_path.exists() and query_path.exists() and info_path.exists():
        return load_tokens(base_path), load_tokens(query_path), json.loads(info_path.read_text())

    pages = kernel_docs.list_pages()
    passages = []
    for page in pages:
        passages += kernel_docs.page_passages(page)
    base, queries, _ = prepare.select_passages(passages, kernel_docs.index_terms())
    base_texts = [p.text for p in base[:n_docs]]
    sentences = [q["text"] for q in queries if q["kind"] == "sentence"]
    terms = [q["text"] for q in queries if q["kind"] == "index"]
    half = n_queries // 2
    step = max(1, len(terms) // half)
    query_texts = sentences[:n_queries - half] + terms[::step][:half]

    model = load_model()
    docs, doc_seconds = token_embeddings(model, base_texts)
    qs, _ = token_embeddings(model, query_texts)
    info = {"embed_seconds": doc_seconds, "embed_tokens": int(sum(len(d) for d in docs)),
            "model": MODEL_NAME}
    save_tokens(base_path, docs)
    save_tokens(query_path, qs)
    info_path.write_text(json.dumps(info))
    return docs, qs, info


def model_speed(n_texts=400):
    """The model's embedding speed in tokens/s, measured now on passages of the first pages, so
    that it runs under the same load as the insertion it is compared with."""
    import kernel_docs

    texts = []
    for page in kernel_docs.list_pages()[:80]:
        texts += [p.text for p in kernel_docs.page_passages(page)]
        if len(texts) >= n_texts:
            break
    model = load_model()
    token_embeddings(model, texts[:32])  # warm-up
    mats, seconds = token_embeddings(model, texts[:n_texts])
    return sum(len(m) for m in mats) / seconds


# ---- peer: exact MaxSim in numpy --------------------------------------------------------------

class ExactMaxSim:
    def __init__(self, docs):
        self.flat = np.ascontiguousarray(np.concatenate(docs))
        self.starts = np.concatenate([[0], np.cumsum([len(d) for d in docs])[:-1]])

    def scores(self, q):
        sims = q @ self.flat.T                                  # (q tokens, all doc tokens)
        return np.maximum.reduceat(sims, self.starts, axis=1).sum(axis=0)

    def top(self, q, k=K):
        s = self.scores(q)
        top = np.argpartition(-s, k)[:k]
        return top[np.argsort(-s[top], kind="stable")], s


# ---- run ----------------------------------------------------------------------------------------

def median_ms(fn, queries, passes=1):
    times = []
    for _ in range(passes):
        for q in queries:
            t = time.perf_counter()
            fn(q)
            times.append(time.perf_counter() - t)
    return 1000 * float(np.median(times))


def dir_bytes(path):
    total = 0
    for root, _, files in os.walk(path):
        total += sum(os.path.getsize(os.path.join(root, f)) for f in files)
    return total


def run_config(label, multi_vector, factor, docs, queries, truth, dim):
    """Load every document into a fresh on-disk store and measure its searches."""
    work = Path(tempfile.mkdtemp(prefix="tarndb-mv-"))
    try:
        db = tarndb.open(str(work / "db"), dimensions=dim, multi_vector=multi_vector)
        start = time.perf_counter()
        chunk = 500
        for s in range(0, len(docs), chunk):
            db.set([{"id": str(i), "vectors": docs[i]} for i in range(s, min(len(docs), s + chunk))])
        insert_s = time.perf_counter() - start
        db.flush()
        on_disk = dir_bytes(work)
        token_file = sum(os.path.getsize(work / f) for f in os.listdir(work) if ".tokens." in f)

        def search(q):
            return db.search(q, k=K, rerank_factor=factor) if factor else db.search(q, k=K)

        search(queries[0])  # warms caches
        hits = [search(q) for q in queries]
        recall = float(np.mean([len({int(h["id"]) for h in got} & set(t.tolist())) / K
                                for got, t in zip(hits, truth)]))
        ms = median_ms(search, queries, passes=2)
        approx_recall = float(np.mean([len({int(h["id"]) for h in db.search(q, k=K, rerank=False)}
                                           & set(t.tolist())) / K for q, t in zip(queries, truth)]))
        db.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return {"label": label, "recall": recall, "approx_recall": approx_recall, "ms": ms,
            "insert_s": insert_s, "on_disk": on_disk, "token_file": token_file}


def noisy_copies(docs, copies, sigma, seed=7):
    """Each document followed by copies - 1 near-duplicates: Gaussian noise of standard deviation
    sigma per component, each token renormalised to unit length."""
    rng = np.random.default_rng(seed)
    out = []
    for d in docs:
        out.append(d)
        for _ in range(copies - 1):
            t = d + sigma * rng.standard_normal(d.shape).astype(np.float32)
            out.append((t / np.linalg.norm(t, axis=1, keepdims=True)).astype(np.float32))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--docs", type=int, default=10_000)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--copies", type=int, default=1,
                    help="grow the corpus: each document plus copies-1 noisy near-duplicates")
    ap.add_argument("--sigma", type=float, default=0.02, help="noise of the copies, per component")
    ap.add_argument("--tuned", action="store_true",
                    help="also measure a store with a wider projection and a larger rerank pool")
    ap.add_argument("--tuned-d-proj", type=int, default=64)
    ap.add_argument("--tuned-factor", type=int, default=100)
    args = ap.parse_args()

    data_name = "synthetic clustered tokens (32-d)"
    info = None
    if not args.quick:
        try:
            docs, queries, info = kernel_docs_tokens(args.docs, args.queries)
            data_name = f"kernel-docs MiniLM token embeddings (384-d), {len(docs):,} passages"
        except (ImportError, FileNotFoundError, OSError) as e:
            print(f"note: real data unavailable ({e}); using synthetic tokens", flush=True)
            docs = None
        if docs is None:
            docs, queries, info = synthetic()
    else:
        docs, queries, info = synthetic()
    if args.copies > 1:
        docs = noisy_copies(docs, args.copies, args.sigma)
        data_name += f", each with {args.copies - 1} noisy copies (sigma {args.sigma})"
    dim = docs[0].shape[1]
    n_tokens = sum(len(d) for d in docs)
    print(f"data: {data_name}; {len(docs):,} documents, {n_tokens:,} tokens "
          f"({n_tokens / len(docs):.1f} per document), {len(queries)} queries "
          f"({np.mean([len(q) for q in queries]):.1f} tokens each)", flush=True)

    embed_rate = None
    if info and "embed_tokens" in info:
        embed_rate = model_speed()
    exact = ExactMaxSim(docs)
    truth = [exact.top(q)[0] for q in queries]

    numpy_ms = median_ms(exact.top, queries)
    configs = [("defaults", True, None)]
    if args.tuned:
        configs.append((f"d_proj {args.tuned_d_proj}, rerank factor {args.tuned_factor}",
                        {"d_proj": min(args.tuned_d_proj, dim)}, args.tuned_factor))
    rows = [run_config(label, mv, factor, docs, queries, truth, dim) for label, mv, factor in configs]

    print(f"\n{'measure':<44}{'tarndb':>14}{'peer':>14}{'ratio':>10}")
    for r in rows:
        print(f"-- {r['label']}")
        print(f"{'recall@10 vs exact MaxSim':<44}{r['recall']:>14.3f}{1.0:>14.3f}"
              f"{'':>10}  target >= 0.95")
        print(f"{'recall@10, encodings only (rerank=False)':<44}{r['approx_recall']:>14.3f}")
        print(f"{'single-query latency, median (ms)':<44}{r['ms']:>14.2f}{numpy_ms:>14.2f}"
              f"{numpy_ms / r['ms']:>9.1f}x  target >= 10x (peer: numpy exact MaxSim)")
        ins_rate = n_tokens / r["insert_s"]
        if embed_rate:
            print(f"{'insert throughput on disk (tokens/s)':<44}{ins_rate:>14,.0f}{embed_rate:>14,.0f}"
                  f"{ins_rate / embed_rate:>9.1f}x  (peer: MiniLM embedding speed, same machine)")
        else:
            print(f"{'insert throughput on disk (tokens/s)':<44}{ins_rate:>14,.0f}"
                  f"  ({len(docs) / r['insert_s']:,.0f} documents/s)")
        print(f"{'bytes per token on disk after flush':<44}{r['on_disk'] / n_tokens:>14,.0f}"
              f"{4 * dim:>14,}{'':>10}  (peer column: raw float32 token)")
        print(f"{'  of which the token file':<44}{r['token_file'] / n_tokens:>14,.0f}")
    recall, ours_ms = rows[0]["recall"], rows[0]["ms"]
    ok = recall >= 0.95 and numpy_ms / ours_ms >= 10
    print(f"\ntargets {'met' if ok else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
