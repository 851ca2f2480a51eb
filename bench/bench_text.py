#!/usr/bin/env python3
"""Full-text search benchmark: BM25 query latency, indexing throughput, index size, commit of new
documents, hybrid search and retrieval quality, against tantivy, bm25s and SQLite FTS5.

    python bench/bench_text.py [--quick] [--sizes 100000,1000000] [--full] [--queries 200]
                               [--quality-docs 20000] [--no-quality] [--dir /dev/shm]

Data: the kernel-docs passages (the prose paragraphs of the Linux kernel documentation as
Debian's linux-doc-6.1 renders it, read with data/kernel_docs.py, exact duplicates dropped,
shuffled and split exactly as bench/data/prepare.py does: the first 1,000 passages whose first
sentence has at least 6 words are held out, the next 100,000 form the base).
- A corpus of N documents is the 1,000 held-out passages (kept in the index, so that each
  first-sentence query has its passage to find) followed by the first N - 1,000 base passages.
- Above 101,000 documents (--sizes 1000000, or --full): spliced copies of the base passages.
  The base passages are put in page order (their page, then their shuffled position), so that
  neighbours are mostly paragraphs of one page; copy r (r = 1, 2, ...) of the passage at
  position j is the first half of its words followed by the second half of the words of the
  passage at position j + r. Every copy is a different document, the lengths keep the
  passages' distribution and the vocabulary and its document frequencies grow as in a larger
  corpus of the same documentation.
- Queries, all plain bags of words (the words of the text, lower-cased, so that no engine reads
  operators in them; each engine analyses them with its own analyzer):
  * index-term queries: an even spread of the documentation's index terms (genindex.html, C
    identifiers such as "kobject_add" or "struct device"), 1 to 3 words, mostly rare;
  * 1-5-word queries: a window of 1 to 5 consecutive words (uniformly many) of a held-out
    passage's first sentence, so common words ("the", "of") mix with rare ones;
  * sentence queries: the whole first sentences of the held-out passages (6 words or more).
- --quick: 3,000 documents from the passages of the first 150 pages (100 held out), or, when
  the HTML is not installed, synthetic documents of Zipf-distributed pseudo-words; no torch.

Peers in the same run, each with its own English analyzer (so their top 10 differ from ours a
little; an overlap figure is printed, not checked):
- tantivy (its "en_stem" tokenizer: lower case and Snowball English stemming; BM25 k1 1.2,
  b 0.75), one writer thread, the row number stored with each document; a query is parsed by
  its query parser (words combined with OR) and each hit's row is read back;
- bm25s (its default tokenizer of 2+ word characters, no stop words, PyStemmer English,
  method "lucene", k1 1.2, b 0.75; in memory, so it has no size on disk and no commit);
- SQLite FTS5 (a contentless table, tokenize 'porter unicode61', its built-in BM25 rank;
  the words quoted and joined with OR).
tarndb: an on-disk database (path below); texts are written through the list form of `set`
(each text item is written and synced one by one), and a first search commits them.
- "tiny vectors": random 2-d vectors in a graph of m 4 and ef_construction 4, so that what is
  timed is the record and text path, not the graph; "the text engine alone" subtracts the
  time of the same records written one by one with their text only in metadata["text"] (the
  same log and record bytes, no text index).
- "real vectors": all-MiniLM-L6-v2 embeddings (as bench/data/prepare.py makes them) for the
  hybrid latency and the quality table, on their own corpus: 100,000 documents when the
  kernel-docs set is prepared (its base vectors; the held-out passages are embedded here),
  else the first --quality-docs documents (10,000) embedded here; either way cached under
  bench/data/cache/text-bench/. Without torch and the model the hybrid latency uses a
  stand-in, a 64-d hashed bag of words (labelled so), at the first size, and the quality
  table has text rows only.
The databases live under /dev/shm (memory, so a sync costs nothing and the figures are the
engines' own work; --dir to choose); one more row writes 2,000 documents (300 in quick mode)
to a database on the disk of the temporary directory, where each text item's sync is paid,
against tantivy and FTS5 committing the same documents once.

Measured (ratios are tarndb over the peer; the target column says which side of 1 is good):
- single-query latency, k = 10, median and p99 over the queries (each query's median of 3
  passes; FTS5, which scores every matching row, 1 pass of at most 60 s per query set, the
  number of queries it timed in brackets when that is fewer);
- indexing throughput in documents per second (writes plus the first search that commits
  them; for the peers, their index build and commit);
- index size on disk: the "text_index" directory under tarndb's database path (the texts are
  also kept in each record's metadata["text"]; the whole database is printed too), tantivy's
  index directory, FTS5's database file;
- commit of 1,000 new documents into the index: tarndb's 1,000 writes, then the first search
  (commit + search) less a plain search; tantivy's adds and commit; FTS5's inserts and commit;
- hybrid search (k = 10) against a vector search (k = 10) and a text search (k = 10) run one
  after the other;
- quality: nDCG@10 and recall@100 of text, vector and hybrid search (and of tantivy's and
  bm25s's text search) on the corpus of the real vectors. Judgments: for a
  first-sentence query, the held-out passage it was taken from (in the index) is the one
  relevant document; for an index-term query, the passages of the page the index entry points
  to that contain the term (case-insensitive, as whole words). Both favour lexical matching:
  the first sentence is a verbatim part of its passage, and the term judgments ask for the
  term itself. The index terms for quality are an even spread of 3,000 (those with no judged
  passage in the corpus are left out); the latency set is an even spread of those.
Checks: every id we return must be a document of the corpus, and scores must not increase
down the list (else the script fails); the overlap of our top 10 with tantivy's and bm25s's is
printed.
"""
from __future__ import annotations

import argparse
import gc
import hashlib
import math
import os
import re
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time
import zlib
from collections import defaultdict
from importlib import metadata
from pathlib import Path

import numpy as np

import bm25s
import Stemmer
import tantivy
from bm25s.tokenization import Tokenizer

import tarndb
from data import kernel_docs, vecs

K = 10
K_RECALL = 100
SEED = 20261215
# The split of bench/data/prepare.py (its seed and sizes), so that the base rows line up with
# the prepared embeddings.
PREPARE_SEED = 20240607
HELD_OUT = 1_000
BASE = 100_000
MIN_QUERY_WORDS = 6
QUICK_PAGES = 150
QUICK_DOCS = 3_000
QUICK_HELD_OUT = 100
STANDIN_DIM = 64
TINY_DIM = 2
# The graph of the tiny-vector databases: small enough that a record's graph insert costs about
# 10 µs instead of about 180 µs at the defaults (m 16, ef_construction 100).
TINY_GRAPH = {"m": 4, "ef_construction": 4}
CHUNK = 10_000  # items per list-form set call
COMMIT_DOCS = 1_000
DISK_DOCS = 2_000
WRITER_HEAP = 128_000_000  # tantivy's default writer heap
FTS5_BUDGET = 60.0  # seconds of FTS5 queries per query set (it scores every matching row)
EMBED_CACHE = vecs.CACHE_DIR / "text-bench"
QUALITY_DOCS = 10_000  # documents of the quality corpus when the prepared embeddings are absent
QUALITY_TERMS = 3_000  # index terms spread for the quality table (about a quarter have judgments)

_WORD = re.compile(r"\w+")


def words(text):
    return _WORD.findall(text.lower())


# ---------------------------------------------------------------------------------------------
# Data


class Doc:
    __slots__ = ("text", "page")

    def __init__(self, text, page):
        self.text = text
        self.page = page


def read_kernel_docs(quick):
    """(held-out docs, base docs, first sentences of the held-out docs), split as prepare.py
    splits them (quick: the first 150 pages, 100 held out)."""
    pages = kernel_docs.list_pages()
    if quick:
        pages = pages[:QUICK_PAGES]
    unique = {}
    for path in pages:
        for p in kernel_docs.page_passages(path):
            unique.setdefault(p.text, p)
    pool = list(unique.values())
    order = np.random.default_rng(PREPARE_SEED).permutation(len(pool))
    n_held = QUICK_HELD_OUT if quick else HELD_OUT
    n_base = QUICK_DOCS - QUICK_HELD_OUT if quick else BASE
    held, sentences, base = [], [], []
    for i in order:
        p = pool[i]
        if len(held) < n_held:
            s = kernel_docs.first_sentence(p.text)
            if len(s.split()) >= MIN_QUERY_WORDS:
                held.append(Doc(p.text, p.page))
                sentences.append(s)
                continue
        if len(base) < n_base:
            base.append(Doc(p.text, p.page))
    return held, base, sentences, len(pages)


def synthetic(n_docs, n_held):
    """Documents of Zipf(1.1) pseudo-words over a 20,000-word vocabulary, 20 to 120 words each;
    "index terms" are single words of middle rank."""
    rng = np.random.default_rng(SEED)
    letters = np.array(list("abcdefghijklmnopqrstuvwxyz"))
    vocab = sorted({"".join(rng.choice(letters, int(rng.integers(3, 10)))) for _ in range(22_000)})
    vocab = [vocab[i] for i in rng.permutation(len(vocab))][:20_000]
    p = 1.0 / np.arange(1, len(vocab) + 1) ** 1.1
    p /= p.sum()
    docs = []
    for i in range(n_docs):
        ws = rng.choice(len(vocab), size=int(rng.integers(20, 121)), p=p)
        docs.append(Doc(" ".join(vocab[w] for w in ws), f"page{i // 20}"))
    held, base = docs[:n_held], docs[n_held:]
    sentences = [" ".join(d.text.split()[:8]) for d in held]
    terms = [{"text": vocab[int(r)], "page": None} for r in rng.integers(100, 5000, 400)]
    return held, base, sentences, terms


def page_order(base):
    return sorted(range(len(base)), key=lambda i: (base[i].page, i))


def spliced(base, order, r, j):
    a = base[order[j]].text.split()
    b = base[order[(j + r) % len(order)]].text.split()
    return " ".join(a[:len(a) // 2] + b[len(b) // 2:])


def make_corpus(n, held, base):
    """(ids, texts) of n documents: held-out, base, then spliced copies (see the docstring)."""
    ids = [f"h{i}" for i in range(len(held))]
    texts = [d.text for d in held]
    take = min(n - len(ids), len(base))
    ids += [f"p{i}" for i in range(take)]
    texts += [d.text for d in base[:take]]
    order = page_order(base) if len(ids) < n else None
    r = 1
    while len(ids) < n:
        for j in range(len(base)):
            if len(ids) >= n:
                break
            ids.append(f"c{r}_{order[j]}")
            texts.append(spliced(base, order, r, j))
        r += 1
    return ids, texts


def window_queries(sentences, n, rng):
    out = []
    i = 0
    while len(out) < n and i < 10 * n:
        ws = words(sentences[i % len(sentences)])
        i += 1
        m = int(rng.integers(1, 6))
        if len(ws) < m:
            continue
        s = int(rng.integers(0, len(ws) - m + 1))
        out.append(" ".join(ws[s:s + m]))
    return out


def term_spread(terms, n):
    """(positions in the index, query texts) of an even spread of n index terms."""
    step = max(1, len(terms) // n)
    picked = [(i, " ".join(words(terms[i]["text"]))) for i in range(0, len(terms), step)]
    picked = [(i, q) for i, q in picked if q][:n]
    return [i for i, _ in picked], [q for _, q in picked]


# ---------------------------------------------------------------------------------------------
# Vectors


def tiny_vectors(n, seed):
    return np.random.default_rng(seed).standard_normal((n, TINY_DIM)).astype(np.float32)


def hashed_bow(texts):
    """The stand-in embedding: each word adds ±1 to one of 64 coordinates (by crc32), then unit
    length. Labelled wherever it is used; it serves latency, never quality."""
    out = np.zeros((len(texts), STANDIN_DIM), dtype=np.float32)
    for i, t in enumerate(texts):
        row = out[i]
        for w in words(t):
            h = zlib.crc32(w.encode())
            row[h % STANDIN_DIM] += 1.0 if (h >> 16) & 1 else -1.0
        row[0] += 1e-3
    out /= np.linalg.norm(out, axis=1, keepdims=True)
    return out


def load_model():
    """all-MiniLM-L6-v2 as bench/data/prepare.py loads it (from Hugging Face by name)."""
    import torch
    from sentence_transformers import SentenceTransformer

    torch.set_num_threads(os.cpu_count() or 1)
    model = SentenceTransformer("sentence-transformers/all-MiniLM-L6-v2", device="cpu")
    model.max_seq_length = 256  # as prepare.py: longer passages are cut to 256 word pieces
    return model


class Embedder:
    """Embeddings of texts, cached under bench/data/cache/text-bench/ by a digest of the texts."""

    def __init__(self):
        self.model = None

    def __call__(self, texts, name):
        digest = hashlib.sha256("\x00".join(texts).encode()).hexdigest()[:16]
        path = EMBED_CACHE / f"{name}-{len(texts)}-{digest}.fvecs"
        if path.exists():
            return vecs.read_fvecs(path)
        if self.model is None:
            self.model = load_model()
        t = time.perf_counter()
        EMBED_CACHE.mkdir(parents=True, exist_ok=True)
        order = sorted(range(len(texts)), key=lambda i: -len(texts[i]))  # similar lengths batch
        out = np.empty((len(texts), 384), dtype=np.float32)
        for ci, s in enumerate(range(0, len(order), 1024)):
            part = order[s:s + 1024]
            # Each chunk is kept until the whole is written, so an interrupted run resumes.
            chunk = path.with_name(f"{path.stem}.part{ci}.npy")
            if chunk.exists():
                out[part] = np.load(chunk)
                continue
            out[part] = self.model.encode([texts[i] for i in part], batch_size=64, convert_to_numpy=True,
                                          normalize_embeddings=True, show_progress_bar=False)
            tmp = chunk.with_name(chunk.stem + ".tmp.npy")
            np.save(tmp, out[part])
            os.replace(tmp, chunk)
            print(f"    embedded {min(s + 1024, len(order)):,} of {len(order):,} {name}", flush=True)
        vecs.write_fvecs(path, out)
        for chunk in path.parent.glob(f"{path.stem}.part*.npy"):
            chunk.unlink()
        print(f"  embedded {len(texts):,} {name} in {time.perf_counter() - t:.0f} s (cached)", flush=True)
        return out


def real_vectors(held, base, sentences, term_texts, term_rows, quality_docs):
    """(corpus size, corpus vectors, sentence query vectors, index-term query vectors) with
    all-MiniLM-L6-v2 (the queries as written, terms with their case and underscores): the
    prepared kernel-docs set when it is complete (100,000 documents),
    else embedded here for quality_docs documents; or (None, reason)."""
    try:
        embed = Embedder()
        prepared = vecs.CACHE_DIR / "kernel-docs"
        if (prepared / "info.json").exists():
            n = len(held) + BASE
            rows = vecs.read_jsonl(prepared / "base_texts.jsonl")
            if len(rows) < BASE or any(rows[i]["text"] != base[i].text for i in range(BASE)):
                return None, "the prepared kernel-docs passages differ from the ones read here"
            base_v = vecs.read_fvecs(prepared / "base.fvecs", mmap=True)[:BASE]
            corpus = np.concatenate([embed([h.text for h in held], "held-out passages"), base_v])
        else:
            n = quality_docs
            corpus = embed([d.text for d in held + base[:n - len(held)]], "passages")
        qrows = (vecs.read_jsonl(prepared / "query_texts.jsonl")
                 if (prepared / "query.fvecs").exists() else [])
        if (len(qrows) > len(sentences) and all(qrows[i]["text"] == s for i, s in enumerate(sentences))
                and all(qrows[len(sentences) + r]["text"] == terms for r, terms in zip(term_rows, term_texts))):
            qv = vecs.read_fvecs(prepared / "query.fvecs")
            sent_v = qv[:len(sentences)]
            term_v = qv[[len(sentences) + r for r in term_rows]]
        else:
            sent_v = embed(sentences, "sentence queries")
            term_v = embed(term_texts, "index-term queries")
    except ImportError as e:
        return None, f"the embedding model is not installed ({e.name} missing; make bench-deps)"
    except OSError as e:  # e.g. the model is neither in the Hugging Face cache nor downloadable
        return None, f"the embedding model or the prepared vectors could not be read ({e})"
    return (n, np.ascontiguousarray(corpus, dtype=np.float32), np.ascontiguousarray(sent_v),
            np.ascontiguousarray(term_v)), None


# ---------------------------------------------------------------------------------------------
# Engines: each turns a query into corpus row numbers, best first.


def dir_size(path):
    path = Path(path)
    if path.is_file():
        return path.stat().st_size
    return sum(p.stat().st_size for p in path.rglob("*") if p.is_file())


class Ours:
    name = "tarndb"

    def __init__(self, path, ids, texts, vectors, dim, metric, with_text=True, graph=None):
        self.path = str(path)
        self.row_of = {rid: i for i, rid in enumerate(ids)}
        self.db = tarndb.open(self.path, dimensions=dim, metric=metric, **(graph or {}))
        self.write_s = 0.0
        for s in range(0, len(ids), CHUNK):
            if with_text:
                items = [{"id": ids[i], "vector": vectors[i], "text": texts[i]}
                         for i in range(s, min(s + CHUNK, len(ids)))]
                t = time.perf_counter()
                self.db.set(items)
                self.write_s += time.perf_counter() - t
            else:
                part = [(ids[i], vectors[i], {"text": texts[i]}) for i in range(s, min(s + CHUNK, len(ids)))]
                t = time.perf_counter()
                for rid, v, m in part:
                    self.db.set(rid, v, m)
                self.write_s += time.perf_counter() - t
        self.commit_s = 0.0
        if with_text:
            t = time.perf_counter()
            self.db.search_text("kernel", 1)
            self.commit_s = time.perf_counter() - t
        self.build_s = self.write_s + self.commit_s

    def text_size(self):
        return dir_size(Path(self.path) / "text_index")

    def db_size(self):
        parent = Path(self.path).parent
        return sum(dir_size(p) for p in parent.iterdir() if p.name.startswith(Path(self.path).name))

    def hits(self, q, k=K):
        return self.db.search_text(q, k)

    def search(self, q, k=K):
        return [self.row_of[h["id"]] for h in self.db.search_text(q, k)]

    def vector(self, v, k=K):
        return [self.row_of[h["id"]] for h in self.db.search(v, k=k)]

    def hybrid(self, v, q, k=K):
        return [self.row_of[h["id"]] for h in self.db.search_hybrid(v, q, k=k)]

    def add(self, ids, texts, vectors):
        for i, rid in enumerate(ids):
            self.row_of[rid] = len(self.row_of)
        self.db.set([{"id": ids[i], "vector": vectors[i], "text": texts[i]} for i in range(len(ids))])

    def close(self):
        self.db.close()


class Tantivy:
    name = "tantivy"

    def __init__(self, path, texts):
        self.path = str(path)
        os.makedirs(self.path, exist_ok=True)
        sb = tantivy.SchemaBuilder()
        sb.add_unsigned_field("row", stored=True, indexed=False)
        sb.add_text_field("body", stored=False, tokenizer_name="en_stem")
        self.index = tantivy.Index(sb.build(), path=self.path)
        t = time.perf_counter()
        w = self.index.writer(WRITER_HEAP, 1)
        for i, text in enumerate(texts):
            w.add_document(tantivy.Document(row=i, body=text))
        w.commit()
        w.wait_merging_threads()
        self.index.reload()
        self.build_s = time.perf_counter() - t
        self.n = len(texts)
        self.searcher = self.index.searcher()

    def search(self, q, k=K):
        s = self.searcher
        res = s.search(self.index.parse_query(q, ["body"]), k)
        return [s.doc(a)["row"][0] for _, a in res.hits]

    def add(self, texts):
        w = self.index.writer(WRITER_HEAP, 1)
        for text in texts:
            w.add_document(tantivy.Document(row=self.n, body=text))
            self.n += 1
        w.commit()
        w.wait_merging_threads()
        self.index.reload()
        self.searcher = self.index.searcher()

    def size(self):
        return dir_size(self.path)


class BM25S:
    name = "bm25s"

    def __init__(self, texts):
        t = time.perf_counter()
        self.tok = Tokenizer(stemmer=Stemmer.Stemmer("english"), stopwords=None)
        ids = self.tok.tokenize(texts, return_as="ids", show_progress=False)
        self.r = bm25s.BM25(k1=1.2, b=0.75)
        self.r.index(ids, show_progress=False)
        self.build_s = time.perf_counter() - t
        self.n = len(texts)

    def search(self, q, k=K):
        qt = self.tok.tokenize([q], update_vocab=False, return_as="ids", show_progress=False)
        docs, scores = self.r.retrieve(qt, k=min(k, self.n), show_progress=False)
        return [int(d) for d, s in zip(docs[0], scores[0]) if s > 0]


class FTS5:
    name = "FTS5"

    def __init__(self, path, texts):
        self.path = str(path)
        self.c = sqlite3.connect(self.path, isolation_level=None)
        self.c.execute("PRAGMA journal_mode=WAL")
        self.c.execute("PRAGMA synchronous=FULL")
        self.c.execute("CREATE VIRTUAL TABLE t USING fts5(body, content='', "
                       "tokenize='porter unicode61')")
        t = time.perf_counter()
        self.c.execute("BEGIN")
        self.c.executemany("INSERT INTO t(rowid, body) VALUES (?, ?)",
                           ((i + 1, text) for i, text in enumerate(texts)))
        self.c.execute("COMMIT")
        self.build_s = time.perf_counter() - t
        self.n = len(texts)

    @staticmethod
    def match(q):
        return " OR ".join(f'"{w}"' for w in q.split())

    def search(self, q, k=K):
        rows = self.c.execute("SELECT rowid FROM t WHERE t MATCH ? ORDER BY rank LIMIT ?",
                              (self.match(q), k)).fetchall()
        return [r - 1 for (r,) in rows]

    def add(self, texts):
        self.c.execute("BEGIN")
        self.c.executemany("INSERT INTO t(rowid, body) VALUES (?, ?)",
                           ((self.n + i + 1, text) for i, text in enumerate(texts)))
        self.c.execute("COMMIT")
        self.n += len(texts)

    def size(self):
        self.c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        return dir_size(self.path)

    def close(self):
        self.c.close()


# ---------------------------------------------------------------------------------------------
# Measures


def timed(fn, queries, passes, budget=None):
    """Per query, the median of `passes` timings; returns (median, p99, queries timed) over the
    queries. With a budget (seconds), a single pass stops once it is spent (after 20 queries)."""
    per = [[] for _ in queries]
    start = time.perf_counter()
    for _ in range(passes):
        for i, q in enumerate(queries):
            t = time.perf_counter()
            fn(q)
            per[i].append(time.perf_counter() - t)
            if budget and i >= 19 and time.perf_counter() - start > budget:
                break
    per = sorted(statistics.median(x) for x in per if x)
    return statistics.median(per), per[min(len(per) - 1, math.ceil(0.99 * len(per)) - 1)], len(per)


def check_ours(ours, queries, n_docs, label):
    for q in queries:
        hits = ours.hits(q)
        for h in hits:
            row = ours.row_of.get(h["id"])
            if row is None or row >= n_docs:
                raise SystemExit(f"{label}: query {q!r} returned {h['id']!r}, not a document")
        s = [h["score"] for h in hits]
        if any(b > a * (1 + 1e-6) + 1e-9 for a, b in zip(s, s[1:])):
            raise SystemExit(f"{label}: query {q!r}: scores not in decreasing order: {s}")


def overlap(ours, peer, queries):
    """Mean share of the peer's top 10 that is in ours (queries where the peer finds something)."""
    shares = []
    for q in queries:
        theirs = peer.search(q)
        if theirs:
            mine = set(ours.search(q))
            shares.append(len(mine & set(theirs)) / len(theirs))
    return f"{statistics.mean(shares):.0%}" if shares else "- (no hits)"


def ndcg_recall(ranked, relevant):
    dcg = sum(1 / math.log2(i + 2) for i, r in enumerate(ranked[:K]) if r in relevant)
    idcg = sum(1 / math.log2(i + 2) for i in range(min(K, len(relevant))))
    rec = len(set(ranked[:K_RECALL]) & relevant) / len(relevant)
    return dcg / idcg, rec


def quality(fn, qrels):
    """Mean nDCG@10 and recall@100; fn(i) ranks query i."""
    nd, rc = [], []
    for i, rel in enumerate(qrels):
        a, b = ndcg_recall(fn(i), rel)
        nd.append(a)
        rc.append(b)
    return statistics.mean(nd), statistics.mean(rc)


def term_qrels(terms, picks, held, base_docs):
    """For each picked index term, the corpus rows of its page's passages that contain it."""
    by_page = defaultdict(list)
    for row, d in enumerate(held + base_docs):
        by_page[d.page].append((row, d.text))
    out = []
    for i in picks:
        t = terms[i]
        pat = re.compile(r"(?<!\w)" + r"\W+".join(map(re.escape, words(t["text"]))) + r"(?!\w)", re.I)
        out.append({row for row, text in by_page.get(t["page"], ()) if pat.search(text)})
    return out


# ---------------------------------------------------------------------------------------------
# Output


class Table:
    def __init__(self):
        self.rows = []

    def add(self, *cells):
        self.rows.append(tuple(str(c) for c in cells))

    def print(self, header):
        rows = [header] + self.rows
        w = [max(len(r[i]) for r in rows if i < len(r)) for i in range(len(header))]
        for j, r in enumerate(rows):
            print("  " + "  ".join(c.ljust(w[i]) if i == 0 else c.rjust(w[i]) for i, c in enumerate(r)))
            if j == 0:
                print("  " + "  ".join("-" * x for x in w))


def us(s):
    return f"{s * 1e6:,.0f} µs" if s < 0.1 else f"{s * 1e3:,.0f} ms"


def ratio(a, b):
    return f"{a / b:.2f}x" if b else "-"


def mib(b):
    return f"{b / 2**20:,.1f} MiB"


# ---------------------------------------------------------------------------------------------


def run_size(n, ctx, table, extra, workdir, args):
    held, base, q_sets = ctx["held"], ctx["base"], ctx["query_sets"]
    label = f"{n:,}"
    t = time.perf_counter()
    ids, texts = make_corpus(n, held, base)
    n_words = sum(len(x.split()) for x in texts)
    print(f"\n  {label} documents ({n_words / n:.0f} words on average) made in "
          f"{time.perf_counter() - t:.1f} s", flush=True)
    d = Path(tempfile.mkdtemp(prefix=f"text{n}-", dir=workdir))
    try:
        gc.collect()
        ours = Ours(d / "tarn", ids, texts, tiny_vectors(n, 1), TINY_DIM, "l2", graph=TINY_GRAPH)
        print(f"  {label}: tarndb indexed in {ours.build_s:.1f} s (writes {ours.write_s:.1f} s, "
              f"first search {ours.commit_s:.2f} s)", flush=True)
        base_s = None
        if n <= args.baseline_max:
            plain = Ours(d / "plain", ids, texts, tiny_vectors(n, 1), TINY_DIM, "l2", with_text=False,
                         graph=TINY_GRAPH)
            base_s = plain.build_s
            plain.close()
            del plain
            shutil.rmtree(d / "plain", ignore_errors=True)
            for p in d.glob("plain*"):
                p.unlink() if p.is_file() else shutil.rmtree(p, ignore_errors=True)
            print(f"  {label}: the same records without a text index in {base_s:.1f} s", flush=True)
        tv = Tantivy(d / "tantivy", texts)
        print(f"  {label}: tantivy indexed in {tv.build_s:.1f} s", flush=True)
        bm = BM25S(texts)
        print(f"  {label}: bm25s indexed in {bm.build_s:.1f} s", flush=True)
        fts = FTS5(d / "fts5.db", texts)
        print(f"  {label}: FTS5 indexed in {fts.build_s:.1f} s", flush=True)
        peers = (tv, bm, fts)

        for qname, queries in q_sets:
            check_ours(ours, queries, n, f"{label} {qname}")
        print(f"  {label}: our results checked", flush=True)

        # Latency.
        for qname, queries in q_sets:
            res = {}
            for eng in (ours,) + peers:
                res[eng.name] = (timed(eng.search, queries, 1, FTS5_BUDGET) if eng is fts
                                 else timed(eng.search, queries, 3))
            f_n = res["FTS5"][2]
            f_note = f" [{f_n}]" if f_n < len(queries) else ""
            for stat, i in (("median", 0), ("p99", 1)):
                o = res["tarndb"][i]
                table.add(f"{label}: latency {qname} ({len(queries)}), {stat}", us(o),
                          us(res["tantivy"][i]), ratio(o, res["tantivy"][i]),
                          us(res["bm25s"][i]), ratio(o, res["bm25s"][i]),
                          us(res["FTS5"][i]) + f_note, ratio(o, res["FTS5"][i]), "≤1.00x tantivy")
            print(f"  {label}: {qname} timed", flush=True)

        # Throughput.
        rate = lambda s: n / s
        table.add(f"{label}: indexing, docs/s (tarndb: tiny vectors)", f"{rate(ours.build_s):,.0f}",
                  f"{rate(tv.build_s):,.0f}", ratio(rate(ours.build_s), rate(tv.build_s)),
                  f"{rate(bm.build_s):,.0f}", ratio(rate(ours.build_s), rate(bm.build_s)),
                  f"{rate(fts.build_s):,.0f}", ratio(rate(ours.build_s), rate(fts.build_s)),
                  "≥0.80x tantivy")
        if base_s is not None:
            alone = ours.build_s - base_s
            if alone > 0.05 * ours.build_s:
                table.add(f"{label}: indexing, the text engine alone, docs/s", f"{rate(alone):,.0f}",
                          f"{rate(tv.build_s):,.0f}", ratio(rate(alone), rate(tv.build_s)), "", "",
                          "", "", f"(records alone: {rate(base_s):,.0f}/s)")
            else:
                table.add(f"{label}: indexing, the text engine alone", "within noise", "", "", "",
                          "", "", "", f"(records alone: {rate(base_s):,.0f}/s)")

        if ctx.pop("disk_row_due", False):
            durable_on_disk(ids, texts, table, 300 if args.quick else DISK_DOCS)
            print(f"  {label}: durable writes on disk timed", flush=True)

        # Size.
        ts, dbs = ours.text_size(), ours.db_size()
        table.add(f"{label}: index size on disk", mib(ts), mib(tv.size()), ratio(ts, tv.size()),
                  "in memory", "", mib(fts.size()), ratio(ts, fts.size()), "≤1.20x tantivy")
        extra.append(f"{label}: tarndb's whole database (records with their texts in metadata, "
                     f"log, graph, text index): {mib(dbs)}")

        # Overlap.
        for qname, queries in q_sets:
            o_tv = overlap(ours, tv, queries)
            o_bm = overlap(ours, bm, queries)
            o_pp = overlap(tv, bm, queries)
            extra.append(f"{label}: top-10 overlap, {qname}: tantivy {o_tv}, bm25s {o_bm} "
                         f"(share of the peer's top 10 found in ours; tantivy's with bm25s: {o_pp})")

        # Commit of 1,000 new documents.
        new_texts = [spliced(base, ctx["order"], 1000 + (n // len(base)), j)
                     for j in range(COMMIT_DOCS)]
        new_ids = [f"n{j}" for j in range(COMMIT_DOCS)]
        probe = q_sets[0][1][0]
        plain_s = timed(ours.search, [probe], 5)[0]
        t = time.perf_counter()
        ours.add(new_ids, new_texts, tiny_vectors(COMMIT_DOCS, 2))
        w_s = time.perf_counter() - t
        t = time.perf_counter()
        ours.search(probe)
        c_s = max(0.0, time.perf_counter() - t - plain_s)
        t = time.perf_counter()
        tv.add(new_texts)
        tv_s = time.perf_counter() - t
        t = time.perf_counter()
        fts.add(new_texts)
        fts_s = time.perf_counter() - t
        table.add(f"{label}: +1,000 docs, commit (writes + commit)",
                  f"{us(c_s)} ({w_s + c_s:.2f} s)", f"{tv_s:.2f} s", ratio(w_s + c_s, tv_s),
                  "re-index", "", f"{fts_s:.2f} s", ratio(w_s + c_s, fts_s), "commit ≪1 s")
        found = ours.search(" ".join(words(new_texts[0])), 20)
        if ours.row_of[new_ids[0]] not in found:
            extra.append(f"{label}: WARNING: a committed new document was not found by its own words")

        ours.close()
        fts.close()
        del ours, tv, bm, fts, peers
        gc.collect()
    finally:
        shutil.rmtree(d, ignore_errors=True)


def durable_on_disk(ids, texts, table, n):
    """Writes n documents to indexes on the temporary directory's disk, where tarndb syncs each
    text item and the peers commit once."""
    ids, texts = ids[:n], texts[:n]
    d = Path(tempfile.mkdtemp(prefix="text-disk-"))
    try:
        ours = Ours(d / "tarn", ids, texts, tiny_vectors(len(ids), 3), TINY_DIM, "l2", graph=TINY_GRAPH)
        tv = Tantivy(d / "tantivy", texts)
        fts = FTS5(d / "fts5.db", texts)
        n = len(ids)
        table.add(f"{n:,} docs on disk ({d.parent}), durable, docs/s", f"{n / ours.build_s:,.0f}",
                  f"{n / tv.build_s:,.0f}", ratio(tv.build_s, ours.build_s), "", "",
                  f"{n / fts.build_s:,.0f}", ratio(fts.build_s, ours.build_s),
                  "(a sync per text item)")
        ours.close()
        fts.close()
    finally:
        shutil.rmtree(d, ignore_errors=True)


def hybrid_and_quality(ctx, table, extra, workdir, args):
    """Hybrid latency and the quality table on a corpus of real passages: with all-MiniLM-L6-v2
    vectors when they can be had, else with the stand-in vectors (latency and text rows only)."""
    held, base = ctx["held"], ctx["base"]
    if ctx["vectors"] is not None:
        n, corpus_v, sent_v, term_v = ctx["vectors"]
        kind, short = "all-MiniLM-L6-v2 vectors", "MiniLM vectors"
    else:
        n = min(ctx["sizes"][0], len(held) + len(base))
        corpus_v = None
        kind, short = "stand-in vectors (hashed bag of words, 64-d)", "stand-in vectors"
    ids, texts = make_corpus(n, held, base)
    if corpus_v is None:
        corpus_v = hashed_bow(texts)
        sent_v = hashed_bow(ctx["sentences"])
        term_v = hashed_bow(ctx["term_queries"])
    label = f"{n:,}"
    d = Path(tempfile.mkdtemp(prefix=f"text-hybrid{n}-", dir=workdir))
    try:
        db = Ours(d / "vec", ids, texts, corpus_v, corpus_v.shape[1], "cosine")
        print(f"\n  {label}: tarndb with {kind} indexed in {db.build_s:.1f} s", flush=True)
        table.add(f"{label}: indexing with {short} (graph m 16, ef_c 100), docs/s",
                  f"{n / db.build_s:,.0f}", "", "", "", "", "", "", "")

        # Hybrid latency: sentence queries and index-term queries, each with its vector.
        step = max(1, len(term_v) // args.queries)
        pairs = list(zip(sent_v[:args.queries], ctx["sentences"][:args.queries]))
        pairs += list(zip(term_v[::step], ctx["term_queries"][::step]))[:args.queries]
        pairs = [(np.ascontiguousarray(v), " ".join(words(q))) for v, q in pairs]
        hyb = timed(lambda p: db.db.search_hybrid(p[0], p[1], k=K), pairs, 3)
        both = timed(lambda p: (db.db.search(p[0], k=K), db.db.search_text(p[1], K)), pairs, 3)
        vec = timed(lambda p: db.db.search(p[0], k=K), pairs, 3)
        txt = timed(lambda p: db.db.search_text(p[1], K), pairs, 3)
        for stat, i in (("median", 0), ("p99", 1)):
            table.add(f"{label}: hybrid k=10, {short} ({len(pairs)}), {stat}", us(hyb[i]),
                      f"vector+text {us(both[i])}", ratio(hyb[i], both[i]), f"vector {us(vec[i])}",
                      "", f"text {us(txt[i])}", "", "≤1.20x vector+text")
        print(f"  {label}: hybrid timed", flush=True)

        # Quality, with the peers' text search on the same corpus.
        real = ctx["vectors"] is not None
        peers = (Tantivy(d / "tantivy", texts), BM25S(texts))
        qsets = [("sentence queries", ctx["sentences"], sent_v, [{i} for i in range(len(held))])]
        tq = [(q, v, rel) for q, v, rel in zip(ctx["term_queries"], term_v, ctx["term_qrels"])
              if rel and max(rel) < n]
        if tq:
            qsets.append(("index-term queries", [x[0] for x in tq], [x[1] for x in tq],
                          [x[2] for x in tq]))
        for qname, qs, qv, qrels in qsets:
            qs = [" ".join(words(q)) for q in qs]
            qv = [np.ascontiguousarray(v) for v in qv]
            rows = [("tarndb text", quality(lambda i: db.search(qs[i], K_RECALL), qrels))]
            for peer in peers:
                rows.append((f"{peer.name} text", quality(lambda i: peer.search(qs[i], K_RECALL), qrels)))
            if real:
                rows.append(("tarndb vector", quality(lambda i: db.vector(qv[i], K_RECALL), qrels)))
                rows.append(("tarndb hybrid", quality(lambda i: db.hybrid(qv[i], qs[i], K_RECALL), qrels)))
            for name, (nd, rc) in rows:
                ctx["quality"].append((f"{label}: {qname} ({len(qs)})", name, f"{nd:.3f}", f"{rc:.3f}"))
        if not real:
            ctx["quality"].append((label, "tarndb vector, hybrid", "-", "-"))
            extra.append(f"vector and hybrid quality not measured: {ctx['no_vectors']}")
        print(f"  {label}: quality measured", flush=True)
        db.close()
    finally:
        shutil.rmtree(d, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="3,000 documents, seconds, no torch")
    ap.add_argument("--sizes", default=None, help="corpus sizes (default 100000; --full adds 1000000)")
    ap.add_argument("--full", action="store_true", help="sizes 100000,1000000")
    ap.add_argument("--queries", type=int, default=None, help="queries per set (default 200)")
    ap.add_argument("--dir", default=None, help="where the indexes are built (default /dev/shm)")
    ap.add_argument("--quality-docs", type=int, default=QUALITY_DOCS,
                    help="documents of the hybrid and quality corpus when the prepared kernel-docs "
                         "embeddings are absent and the passages are embedded here "
                         f"(default {QUALITY_DOCS:,})")
    ap.add_argument("--no-quality", action="store_true", help="skip hybrid latency and quality")
    ap.add_argument("--baseline-max", type=int, default=200_000,
                    help="largest size at which the records are also written without text")
    args = ap.parse_args()
    quick = args.quick
    if args.sizes:
        sizes = [int(s) for s in args.sizes.split(",")]
    else:
        sizes = [QUICK_DOCS] if quick else ([100_000, 1_000_000] if args.full else [100_000])
    args.queries = args.queries or (50 if quick else 200)
    workdir = args.dir or ("/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK)
                           else None)
    have_html = kernel_docs.HTML_ROOT.is_dir()
    if not have_html and not quick:
        raise SystemExit(f"{kernel_docs.HTML_ROOT} not found (apt-get install {kernel_docs.DOC_PACKAGE})")

    versions = (f"tantivy {metadata.version('tantivy')}, bm25s {metadata.version('bm25s')}, "
                f"SQLite {sqlite3.sqlite_version} FTS5")
    t = time.perf_counter()
    if have_html:
        print(f"text benchmark: the Linux kernel documentation's passages ({kernel_docs.DOC_PACKAGE}"
              f"{', first 150 pages' if quick else ''}), {', '.join(f'{s:,}' for s in sizes)} "
              f"documents, queries from its index terms and held-out passages; against {versions} "
              f"({'quick' if quick else 'full'})", flush=True)
        held, base, sentences, n_pages = read_kernel_docs(quick)
        terms = kernel_docs.index_terms()
        print(f"  {n_pages:,} pages read in {time.perf_counter() - t:.1f} s: {len(base):,} base "
              f"passages, {len(held):,} held out, {len(terms):,} index terms", flush=True)
    else:
        print(f"text benchmark: synthetic Zipf documents, {', '.join(f'{s:,}' for s in sizes)} "
              f"documents; against {versions} (quick)", flush=True)
        print(f"  {kernel_docs.HTML_ROOT} not found ({kernel_docs.DOC_PACKAGE} not installed): "
              "synthetic data instead", flush=True)
        held, base, sentences, terms = synthetic(QUICK_DOCS, QUICK_HELD_OUT)
    rng = np.random.default_rng(SEED)
    term_rows, term_queries = term_spread(terms, args.queries if quick else QUALITY_TERMS)
    windows = window_queries(sentences, args.queries, rng)
    step = max(1, len(term_queries) // args.queries)
    query_sets = [("index-term queries", term_queries[::step][:args.queries]),
                  ("1-5-word queries", windows),
                  ("sentence queries", [" ".join(words(s)) for s in sentences[:args.queries]])]
    lens = {name: statistics.mean(len(q.split()) for q in qs) for name, qs in query_sets}
    print("  queries: " + ", ".join(f"{len(qs)} {name} (mean {lens[name]:.1f} words)"
                                     for name, qs in query_sets), flush=True)
    print(f"  indexes built under {workdir or tempfile.gettempdir()}; load average "
          f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} cores", flush=True)

    ctx = {"held": held, "base": base, "sentences": sentences, "order": page_order(base),
           "query_sets": query_sets, "term_queries": term_queries, "quality": [], "sizes": sizes,
           "vectors": None, "no_vectors": "quick mode uses no embedding model",
           "disk_row_due": True}
    ctx["term_qrels"] = (term_qrels(terms, term_rows, held, base) if have_html
                         else [set() for _ in term_rows])
    if not quick and not args.no_quality:
        ctx["vectors"], why = real_vectors(held, base, sentences,
                                           [terms[r]["text"] for r in term_rows], term_rows,
                                           args.quality_docs)
        if ctx["vectors"] is None:
            ctx["no_vectors"] = why
            print(f"  no real vectors: {why}; hybrid latency uses stand-in vectors and the quality "
                  "table has text rows only", flush=True)
        else:
            print(f"  hybrid and quality on {ctx['vectors'][0]:,} documents with all-MiniLM-L6-v2 "
                  "vectors", flush=True)

    table = Table()
    extra = []
    header = ("measure", "tarndb", "tantivy", "ratio", "bm25s", "ratio", "FTS5", "ratio", "target")
    for n in sizes:
        run_size(n, ctx, table, extra, workdir, args)
        if len(sizes) > 1:
            print(f"\n  so far (the full table follows at the end):\n")
            table.print(header)
    if not args.no_quality:
        hybrid_and_quality(ctx, table, extra, workdir, args)

    print(f"\n  load average at the end: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores "
          "(other work on the machine makes timings noisy)")
    print("\n  ratios: tarndb over the peer (the target says which side of 1 is good); latency "
          "is per query, k = 10, one thread")
    print()
    table.print(header)
    print()
    for line in extra:
        print("  " + line)
    if ctx["quality"]:
        print("\n  quality (nDCG@10, recall@100): judgments as in the docstring")
        print()
        qt = Table()
        for row in ctx["quality"]:
            qt.add(*row)
        qt.print(("query set", "engine", "nDCG@10", "recall@100"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
