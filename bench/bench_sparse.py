#!/usr/bin/env python3
"""Sparse-vector benchmark: exact top-10 dot-product search, inserts against replacements, and
memory per non-zero, against scipy and plain numpy.

    python bench/bench_sparse.py [--quick] [--sizes 100000,1000000] [--queries 200]

Data: SPLADE-like sparse vectors of the kernel-docs passages (the prose paragraphs of the Linux
kernel documentation as Debian's linux-doc-6.1 renders it, read with data/kernel_docs.py, exact
duplicates dropped, shuffled with a fixed seed).
- Tokenizer: lower-cased runs of letters and digits starting with a letter, at least two long
  (so "kobject_add" gives "kobject" and "add"), English stop words removed.
- Weights: BM25 (k1 = 1.2, b = 0.75, idf = ln(1 + (N - df + 0.5) / (df + 0.5))) of the
  passage's own terms, plus, in the manner of SPLADE's expansion terms, the terms of its context
  (its section heading and the two passages before and the two after it on its page) at 0.3 of
  their BM25 weight in the context (the own weight wins for a term in both); each passage keeps
  its 64 best-weighted terms, about 50 on average. Document frequencies count a term in the
  passage or its context; dimension ids are the vocabulary's terms in order of decreasing
  document frequency.
- Queries: an even spread of the documentation's index terms (genindex.html, C identifiers such
  as "kobject_add" or "struct device"), tokenized the same way, each term weighted by its idf;
  terms outside the vocabulary dropped, queries left empty skipped. A second query set: the
  first sentences of 1,000 held-out passages (longer queries), weighted by idf times the term's
  count.
- Sizes above the number of passages: copy r of a passage (r = 1, 2, ...) multiplies every
  weight by exp(N(0, 0.1²)) and renames its terms through a permutation of the vocabulary drawn
  for that copy within blocks of 64 terms of neighbouring document frequency, so every copy is
  a different document while the posting-list lengths keep the corpus's Zipf shape and grow
  with the size, as in a larger corpus. Copy 0 is the passages themselves.
- --quick: 3,000 records from the passages of the first 150 pages, or synthetic records when
  the HTML is not installed.
- --synthetic (or --quick without the HTML): 40 to 100 terms per record drawn from a Zipf(1.1)
  distribution over 30,000 dimensions (repeats merged into a term frequency, about 49
  distinct terms left), each weighted by its BM25 weight with idf from the drawn document
  frequencies; queries of 2 to 6 terms from the same distribution, weighted by idf, and a
  second set of 8 to 16 terms.

Peers in the same run (exact, single thread, float32 as ours):
- scipy: the records as a CSR matrix times the query as a dense vector, then argpartition;
- numpy: the records in column (CSC) arrays; per query term a scaled column added into a dense
  score array (scores[rows] += w * column), then argpartition.
Every query's top 10 is checked: our scores must equal the exact scores of our ids (computed in
float64) and scipy's top-10 scores up to float rounding, and every id scipy ranks strictly above
our 10th score must be among ours (ties may differ). A mismatch fails the script.

Measured, on an in-memory database (":memory:", dimensions=4; the records are written by
set_sparse alone, so each gets a zero dense vector that is not added to the graph):
- single-query latency (median over the queries, 3 passes), target at least 5x better than scipy;
- fresh inserts (set_sparse of new ids, the build) against as many random replacements
  (set_sparse of an existing id with another record's vector), target under 2x the inserts;
  both include building the argument lists in Python, timed alone and shown as well;
- memory per non-zero: glibc's heap bytes in use (mallinfo2, all arenas; process RSS where that
  is not available) after the build minus those of the same ids written with empty sparse
  vectors, against the CSR matrix's data + indices + indptr bytes; target within 1.5x of CSR.
  An empty sparse vector still holds its (empty) entry in the index, so that figure leaves out
  the per-record part; info()'s sparse_bytes (the whole index: lists, stored dimensions, slot
  maps, growth slack) is shown as well, after the build and after the replacements.
"""
import argparse
import ctypes
import gc
import math
import re
import statistics
import sys
import time
from collections import Counter

import numpy as np
import scipy
import scipy.sparse as sp

import tarndb
from data import kernel_docs

K = 10
MAX_NNZ = 64
K1, B = 1.2, 0.75
EXPANSION = 0.3  # weight factor of the context's terms
BLOCK = 64  # vocabulary block within which a copy's terms are renamed
SEED = 20261214

STOP_WORDS = frozenset("""
a about above after again against all also am an and any are as at be because been before being
below between both but by can could did do does doing down during each either else etc few for
from further had has have having he her here hers him his how however i if in into is it its
itself just may me might more most much must my no nor not now of off on once one only or other
our ours out over own per same shall she should since so some such than that the their theirs
them then there these they this those though through thus to too under until up upon us use
used using very via was we well were what when where whether which while who whom whose why
will with within without would yet you your
""".split())

_TOKEN = re.compile(r"[a-z][a-z0-9]+")


def tokens(text):
    return [t for t in _TOKEN.findall(text.lower()) if t not in STOP_WORDS]


# ---------------------------------------------------------------------------------------------
# Data


def read_passages(max_pages):
    """[(passage text, context text)], shuffled: the context is the passage's section heading
    and the two passages before and the two after it on its page."""
    pages = kernel_docs.list_pages()
    if max_pages:
        pages = pages[:max_pages]
    seen = set()
    out = []
    for path in pages:
        ps = kernel_docs.page_passages(path)
        for i, p in enumerate(ps):
            if p.text in seen:
                continue
            seen.add(p.text)
            ctx = [p.section] + [ps[j].text for j in (i - 2, i - 1, i + 1, i + 2) if 0 <= j < len(ps)]
            out.append((p.text, " ".join(ctx)))
    rng = np.random.default_rng(SEED)
    order = rng.permutation(len(out))
    return [out[i] for i in order], len(pages)


def bm25(tf, length, avgdl, idf_of):
    norm = K1 * (1 - B + B * length / avgdl)
    return {t: idf_of(t) * c * (K1 + 1) / (c + norm) for t, c in tf.items()}


def bm25_vectors(docs):
    """(indptr, indices, data, idf, vocab) of the passages' vectors from [(own tokens, context
    tokens)]; dimension ids are ranks of decreasing document frequency."""
    df = Counter()
    for own, ctx in docs:
        df.update(set(own) | set(ctx))
    vocab = {t: i for i, (t, _) in enumerate(sorted(df.items(), key=lambda x: (-x[1], x[0])))}
    n = len(docs)
    dfs = np.array([df[t] for t in sorted(vocab, key=vocab.get)], dtype=np.float64)
    idf = np.log1p((n - dfs + 0.5) / (dfs + 0.5))
    avg_own = sum(len(o) for o, _ in docs) / n
    avg_ctx = max(1.0, sum(len(c) for _, c in docs) / n)
    idf_of = lambda t: idf[vocab[t]]
    indptr = [0]
    indices, data = [], []
    for own, ctx in docs:
        w = {t: EXPANSION * v for t, v in bm25(Counter(ctx), len(ctx), avg_ctx, idf_of).items()}
        w.update(bm25(Counter(own), len(own), avg_own, idf_of))
        terms = sorted(w.items(), key=lambda x: -x[1])[:MAX_NNZ]
        terms = sorted((vocab[t], v) for t, v in terms)
        indices.extend(d for d, _ in terms)
        data.extend(v for _, v in terms)
        indptr.append(len(indices))
    return (np.array(indptr, dtype=np.int64), np.array(indices, dtype=np.int32),
            np.array(data, dtype=np.float32), idf, vocab)


def query_vectors(texts, vocab, idf, by_count):
    out = []
    for text in texts:
        c = Counter(t for t in tokens(text) if t in vocab)
        if not c:
            continue
        dims = sorted(vocab[t] for t in c)
        inv = {vocab[t]: t for t in c}
        ws = [float(idf[d] * (c[inv[d]] if by_count else 1)) for d in dims]
        out.append((dims, ws))
    return out


def scale(indptr, indices, data, n_target, n_dims):
    """CSR arrays of n_target records: copies of the base records (see the module docstring)."""
    n_base = len(indptr) - 1
    rng = np.random.default_rng(SEED + 1)
    parts_ptr, parts_idx, parts_val = [], [], []
    offset = 0
    copy = 0
    while offset < n_target:
        take = min(n_base, n_target - offset)
        end = indptr[take]
        idx = indices[:end]
        val = data[:end]
        if copy:
            perm = np.arange(n_dims)
            for s in range(0, n_dims, BLOCK):
                perm[s:s + BLOCK] = s + rng.permutation(min(BLOCK, n_dims - s))
            idx = perm[idx].astype(np.int32)
            val = (val * np.exp(rng.normal(0, 0.1, end))).astype(np.float32)
            # Rows must stay sorted by dimension.
            row = np.repeat(np.arange(take), np.diff(indptr[:take + 1]))
            order = np.lexsort((idx, row))
            idx, val = idx[order], val[order]
        parts_ptr.append(indptr[1:take + 1] + (parts_ptr[-1][-1] if parts_ptr else 0))
        parts_idx.append(idx)
        parts_val.append(val)
        offset += take
        copy += 1
    return (np.concatenate([[0], *parts_ptr]).astype(np.int64), np.concatenate(parts_idx),
            np.concatenate(parts_val))


def synthetic(n, n_dims=30_000, n_queries=200):
    """CSR arrays, dimension count and queries of n synthetic BM25-weighted records.

    Each record draws 40 to 100 terms from a Zipf(1.1) distribution over n_dims dimensions
    (repeats merged into a term frequency, about 49 distinct terms left); a term's weight is its
    BM25 weight (k1 1.2, b 0.75, the record's draw count as its length, idf from the drawn
    document frequencies). Queries: 2 to 6 terms from the same distribution, weighted by idf."""
    rng = np.random.default_rng(SEED)
    cdf = np.cumsum(1.0 / np.arange(1, n_dims + 1) ** 1.1)
    cdf /= cdf[-1]
    draws = rng.integers(40, 101, n)
    dims = np.searchsorted(cdf, rng.random(int(draws.sum())))
    rows = np.repeat(np.arange(n, dtype=np.int64), draws)
    key, tf = np.unique(rows * n_dims + dims, return_counts=True)
    del dims, rows
    rows, dims = key // n_dims, (key % n_dims).astype(np.int32)
    del key
    df = np.bincount(dims, minlength=n_dims).astype(np.float64)
    idf = np.log1p((n - df + 0.5) / (df + 0.5))
    norm = K1 * (1 - B + B * draws / draws.mean())
    data = (idf[dims] * tf * (K1 + 1) / (tf + norm[rows])).astype(np.float32)
    indptr = np.concatenate([[0], np.cumsum(np.bincount(rows, minlength=n))]).astype(np.int64)
    def queries(lo, hi):
        out = []
        for _ in range(n_queries):
            qd = sorted(set(np.searchsorted(cdf, rng.random(int(rng.integers(lo, hi + 1)))).tolist()))
            out.append((qd, [float(idf[d]) for d in qd]))
        return out
    return indptr, dims, data, n_dims, [("Zipf queries", queries(2, 6)),
                                        ("long Zipf queries", queries(8, 16))]


# ---------------------------------------------------------------------------------------------
# Memory


class _MallInfo2(ctypes.Structure):
    _fields_ = [(f, ctypes.c_size_t) for f in ("arena", "ordblks", "smblks", "hblks", "hblkhd",
                                               "usmblks", "fsmblks", "uordblks", "fordblks",
                                               "keepcost")]


def _heap_reader():
    try:
        libc = ctypes.CDLL(None)
        fn = libc.mallinfo2
        fn.restype = _MallInfo2
        fn()
        return "heap bytes in use (glibc mallinfo2)", lambda: fn().uordblks + fn().hblkhd
    except (AttributeError, OSError):
        import resource

        page = resource.getpagesize()

        def rss():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * page
        return "process RSS", rss


HEAP_METHOD, heap_bytes = _heap_reader()


# ---------------------------------------------------------------------------------------------
# Writes


def row_lists(indptr, indices, data, i):
    s, e = indptr[i], indptr[i + 1]
    return indices[s:e].tolist(), data[s:e].tolist()


def build(indptr, indices, data, ids):
    db = tarndb.open(":memory:", dimensions=4)
    db.enable_sparse()
    t = time.perf_counter()
    for i, rid in enumerate(ids):
        dims, ws = row_lists(indptr, indices, data, i)
        db.set_sparse(rid, dims, ws)
    return db, time.perf_counter() - t


def conversion_only(indptr, indices, data, rows):
    t = time.perf_counter()
    for i in rows:
        row_lists(indptr, indices, data, i)
    return time.perf_counter() - t


def replace(db, indptr, indices, data, ids, n, rng):
    """n set_sparse calls, each giving a random existing id a random other record's vector."""
    targets = rng.integers(0, len(ids), n)
    sources = rng.integers(0, len(ids), n)
    t = time.perf_counter()
    for tgt, src in zip(targets.tolist(), sources.tolist()):
        dims, ws = row_lists(indptr, indices, data, src)
        db.set_sparse(ids[tgt], dims, ws)
    return time.perf_counter() - t, targets, sources


# ---------------------------------------------------------------------------------------------
# Searches


def top_k(scores, k):
    if len(scores) <= k:
        cand = np.arange(len(scores))
    else:
        cand = np.argpartition(-scores, k)[:k]
    cand = cand[np.argsort(-scores[cand], kind="stable")]
    return cand


class Peers:
    def __init__(self, indptr, indices, data, n_dims):
        n = len(indptr) - 1
        self.csr = sp.csr_matrix((data, indices, indptr), shape=(n, n_dims))
        csc = self.csr.tocsc()
        self.c_ptr, self.c_idx, self.c_val = csc.indptr, csc.indices, csc.data
        self.n, self.n_dims = n, n_dims

    def scipy(self, dims, ws):
        q = np.zeros(self.n_dims, dtype=np.float32)
        q[dims] = ws
        return top_k(self.csr @ q, K)

    def numpy(self, dims, ws):
        acc = np.zeros(self.n, dtype=np.float32)
        for d, w in zip(dims, ws):
            s, e = self.c_ptr[d], self.c_ptr[d + 1]
            acc[self.c_idx[s:e]] += np.float32(w) * self.c_val[s:e]
        return top_k(acc, K)

    def exact(self, rows, dims, ws):
        """float64 scores of the given rows."""
        q = dict(zip(dims, ws))
        out = []
        for r in rows:
            s, e = self.csr.indptr[r], self.csr.indptr[r + 1]
            out.append(sum(float(v) * q.get(int(d), 0.0)
                           for d, v in zip(self.csr.indices[s:e], self.csr.data[s:e])))
        return out


def check(label, db, peers, queries, id_of):
    rtol = 1e-4
    for qi, (dims, ws) in enumerate(queries):
        hits = db.sparse_search(dims, ws, k=K)
        ours = [int(h["id"][1:]) for h in hits]
        ours_s = [h["score"] for h in hits]
        ref = peers.scipy(dims, ws)
        ref_exact = peers.exact(ref, dims, ws)
        ref_pos = [(int(r), s) for r, s in zip(ref, ref_exact) if s > 0]
        where = f"{label}: query {qi} ({len(dims)} terms)"
        if len(ours) != len(ref_pos):
            raise SystemExit(f"{where}: {len(ours)} hits, exact search has {len(ref_pos)} "
                             "positive scores among its top 10")
        for got, want in zip(ours_s, peers.exact(ours, dims, ws)):
            if not math.isclose(got, want, rel_tol=rtol, abs_tol=1e-6):
                raise SystemExit(f"{where}: a hit's score {got} is not its exact score {want}")
        for got, (_, want) in zip(ours_s, ref_pos):
            if not math.isclose(got, want, rel_tol=rtol, abs_tol=1e-6):
                raise SystemExit(f"{where}: scores {ours_s} differ from the exact "
                                 f"{[s for _, s in ref_pos]}")
        floor = ours_s[-1] * (1 + rtol) + 1e-6 if ours_s else 0.0
        missing = [r for r, s in ref_pos if s > floor and r not in set(ours)]
        if missing:
            raise SystemExit(f"{where}: exact ids {missing} missing from our top 10 {ours}")
        np_ids = peers.numpy(dims, ws)
        np_s = sorted(peers.exact(np_ids, dims, ws), reverse=True)[:len(ref_pos)]
        if any(not math.isclose(a, b, rel_tol=rtol, abs_tol=1e-6)
               for a, (_, b) in zip(np_s, ref_pos)):
            raise SystemExit(f"{where}: numpy's scores {np_s} differ from scipy's")


def latency(fn, queries, reps=3):
    """Median seconds per query: each query's best of reps, then the median over queries."""
    per = []
    for dims, ws in queries:
        best = float("inf")
        for _ in range(reps):
            t = time.perf_counter()
            fn(dims, ws)
            best = min(best, time.perf_counter() - t)
        per.append(best)
    return statistics.median(per), statistics.mean(per)


# ---------------------------------------------------------------------------------------------


def run_size(n, base, n_dims, query_sets, n_repl, rows):
    indptr, indices, data = scale(*base, n, n_dims) if n > len(base[0]) - 1 else (
        base[0][:n + 1], base[1][:base[0][n]], base[2][:base[0][n]])
    nnz = int(indptr[-1])
    lens = np.diff(indptr)
    print(f"  {n:,} records: {nnz:,} non-zeros, per record median {int(np.median(lens))}, "
          f"mean {lens.mean():.1f}, min {lens.min()}, max {lens.max()}; "
          f"{int(np.count_nonzero(np.bincount(indices, minlength=n_dims))):,} dimensions used",
          flush=True)
    ids = [f"r{i}" for i in range(n)]
    label = f"{n:,}"

    # Memory: the same ids with empty sparse vectors, then the real build.
    gc.collect()
    h0 = heap_bytes()
    empty = tarndb.open(":memory:", dimensions=4)
    empty.enable_sparse()
    for rid in ids:
        empty.set_sparse(rid, [], [])
    gc.collect()
    h_empty = heap_bytes() - h0
    del empty
    gc.collect()

    h0 = heap_bytes()
    db, insert_s = build(indptr, indices, data, ids)
    gc.collect()
    h_full = heap_bytes() - h0
    sparse_bytes = h_full - h_empty
    info_bytes = db.info()["sparse_bytes"]
    conv_s = conversion_only(indptr, indices, data, range(n))
    print(f"  {label}: built in {insert_s:.2f} s", flush=True)

    peers = Peers(indptr, indices, data, n_dims)
    csr_bytes = peers.csr.data.nbytes + peers.csr.indices.nbytes + peers.csr.indptr.nbytes

    for qname, queries in query_sets:
        check(f"{label} {qname}", db, peers, queries, None)
        ours_med, ours_mean = latency(lambda d, w: db.sparse_search(d, w, k=K), queries)
        sc_med, sc_mean = latency(peers.scipy, queries)
        np_med, np_mean = latency(peers.numpy, queries)
        rows.append((f"{label}: latency, {qname} ({len(queries)}), µs median",
                     f"{ours_med * 1e6:,.1f}", f"{sc_med * 1e6:,.1f}", f"{sc_med / ours_med:.1f}x",
                     f"{np_med * 1e6:,.1f}", f"{np_med / ours_med:.1f}x", "≥5x scipy"))
        rows.append((f"{label}: latency, {qname}, µs mean", f"{ours_mean * 1e6:,.1f}",
                     f"{sc_mean * 1e6:,.1f}", f"{sc_mean / ours_mean:.1f}x",
                     f"{np_mean * 1e6:,.1f}", f"{np_mean / ours_mean:.1f}x", ""))
        print(f"  {label}: {qname} checked and timed", flush=True)
    del peers
    gc.collect()

    rng = np.random.default_rng(SEED + 2)
    repl_s, targets, sources = replace(db, indptr, indices, data, ids, n_repl, rng)
    conv_r = conversion_only(indptr, indices, data, sources.tolist())
    ins_per = insert_s / n
    rep_per = repl_s / n_repl
    net_ins = (insert_s - conv_s) / n
    net_rep = (repl_s - conv_r) / n_repl
    rows.append((f"{label}: fresh inserts ({n:,}), µs each", f"{ins_per * 1e6:.2f}",
                 "", "", "", "", ""))
    rows.append((f"{label}: random replacements ({n_repl:,}), µs each", f"{rep_per * 1e6:.2f}",
                 "", f"{rep_per / ins_per:.2f}x inserts", "", "", "<2x inserts"))
    rows.append((f"{label}: the same less building the argument lists, µs each",
                 f"{net_ins * 1e6:.2f} / {net_rep * 1e6:.2f}", "", f"{net_rep / net_ins:.2f}x", "",
                 "", ""))

    # After the replacements each record holds its last source's vector: spot-check searches.
    rows_final = np.arange(n)
    for tgt, src in zip(targets.tolist(), sources.tolist()):
        rows_final[tgt] = src
    lens_final = np.diff(indptr)[rows_final]
    f_ptr = np.concatenate([[0], np.cumsum(lens_final)])
    gather = np.repeat(indptr[rows_final] - f_ptr[:-1], lens_final) + np.arange(f_ptr[-1])
    after = Peers(f_ptr, indices[gather], data[gather], n_dims)
    for qname, queries in query_sets:
        check(f"{label} {qname} after the replacements", db, after, queries[:50], None)
    nnz_after = int(f_ptr[-1])
    del after, gather
    print(f"  {label}: searches after the replacements checked", flush=True)

    rows.append((f"{label}: memory per non-zero, bytes", f"{sparse_bytes / nnz:.1f}",
                 f"CSR {csr_bytes / nnz:.1f}", f"{sparse_bytes / csr_bytes:.2f}x CSR", "", "",
                 "≤1.5x CSR"))
    rows.append((f"{label}: memory per non-zero as info() reports it (whole index), bytes",
                 f"{info_bytes / nnz:.1f}", f"CSR {csr_bytes / nnz:.1f}",
                 f"{info_bytes / csr_bytes:.2f}x CSR", "", "", "≤1.5x CSR"))
    after_bytes = db.info()["sparse_bytes"]
    rows.append((f"{label}: the same after the replacements (dead elements not yet purged), bytes",
                 f"{after_bytes / nnz_after:.1f}", f"CSR {csr_bytes / nnz:.1f}",
                 f"{after_bytes / nnz_after / (csr_bytes / nnz):.2f}x CSR", "", "", ""))
    rows.append((f"{label}: memory, MiB (records with empty vectors: {h_empty / 2**20:,.0f})",
                 f"{sparse_bytes / 2**20:,.1f}", f"CSR {csr_bytes / 2**20:,.1f}", "", "", "", ""))
    del db
    gc.collect()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="a few thousand records, in seconds")
    ap.add_argument("--sizes", default=None, help="record counts (default 100000,1000000)")
    ap.add_argument("--queries", type=int, default=None, help="queries per set (default 200)")
    ap.add_argument("--synthetic", action="store_true",
                    help="synthetic Zipf records instead of the kernel-docs passages")
    args = ap.parse_args()
    q = args.quick
    sizes = [int(s) for s in args.sizes.split(",")] if args.sizes else ([3_000] if q else [100_000, 1_000_000])
    n_queries = args.queries or (50 if q else 200)
    have_html = kernel_docs.HTML_ROOT.is_dir() and not args.synthetic
    if not have_html and not q and not args.synthetic:
        raise SystemExit(f"{kernel_docs.HTML_ROOT} not found (apt-get install "
                         f"{kernel_docs.DOC_PACKAGE}); --synthetic runs on synthetic records")

    if have_html:
        print(f"sparse benchmark: BM25 vectors of the Linux kernel documentation's passages "
              f"({kernel_docs.DOC_PACKAGE}{', first 150 pages' if q else ''}), {', '.join(f'{s:,}' for s in sizes)} "
              f"records, queries from its index terms and held-out passages; against scipy "
              f"{scipy.__version__} and numpy {np.__version__} ({'quick' if q else 'full'})", flush=True)
        t = time.perf_counter()
        texts, n_pages = read_passages(150 if q else None)
        n_held = 100 if q else 1000
        held, texts = [x for x, _ in texts[:n_held]], texts[n_held:]
        if q:
            texts = texts[:max(sizes)]
        indptr, indices, data, idf, vocab = bm25_vectors([(tokens(x), tokens(c)) for x, c in texts])
        n_dims = len(vocab)
        terms = kernel_docs.index_terms()
        step = max(1, len(terms) // (n_queries * 2))
        spread = [t["text"] for t in terms[::step]]
        q_index = query_vectors(spread, vocab, idf, by_count=False)[:n_queries]
        q_sent = query_vectors([kernel_docs.first_sentence(x) for x in held], vocab, idf,
                               by_count=True)[:n_queries]
        qlen = lambda qs: statistics.mean(len(d) for d, _ in qs)
        print(f"  {n_pages:,} pages read in {time.perf_counter() - t:.1f} s: {len(texts):,} passages "
              f"(+{len(held):,} held out), vocabulary {n_dims:,} terms; queries: {len(q_index)} "
              f"index terms (mean {qlen(q_index):.1f} terms), {len(q_sent)} held-out first "
              f"sentences (mean {qlen(q_sent):.1f} terms)", flush=True)
        query_sets = [("index-term queries", q_index), ("sentence queries", q_sent)]
        base = (indptr, indices, data)
    else:
        print(f"sparse benchmark: synthetic Zipf sparse vectors with BM25 weights, "
              f"{', '.join(f'{s:,}' for s in sizes)} records, against scipy {scipy.__version__} "
              f"and numpy {np.__version__} ({'quick' if q else 'full'})", flush=True)
        if not args.synthetic:
            print(f"  {kernel_docs.HTML_ROOT} not found ({kernel_docs.DOC_PACKAGE} not installed): "
                  "synthetic data instead", flush=True)
        indptr, indices, data, n_dims, query_sets = synthetic(max(sizes), n_queries=n_queries)
        base = (indptr, indices, data)
    print(f"  memory measured as {HEAP_METHOD}", flush=True)

    rows = []
    for n in sizes:
        run_size(n, base, n_dims, query_sets, n, rows)

    header = ("measure", "tarndb", "scipy CSR", "ratio", "numpy CSC", "ratio", "target")
    w = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
    print("\n  ratios are the peer's time over ours (above 1: we are faster); replacements and "
          "memory: ours over the reference (below the target: met)")
    print()
    for row in [header] + [tuple("-" * x for x in w)] + rows:
        print("  ".join(c.ljust(w[i]) if i == 0 else c.rjust(w[i]) for i, c in enumerate(row)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
