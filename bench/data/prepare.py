#!/usr/bin/env python3
"""Builds the benchmark data sets into bench/data/cache/<set>/.

    python bench/data/prepare.py            # every set (kernel-docs embeds 100k passages: slow)
    python bench/data/prepare.py --quick    # fashion-mnist only: no torch, no embedding, fast
    python bench/data/prepare.py --sets kernel-docs

Every step writes its outputs under their final names only once they are complete, and is
skipped when they already exist, so an interrupted run resumes where it stopped (the embedding
also resumes inside its step, chunk by chunk). info.json is written last and marks a finished
set. The script installs nothing; `make bench-data` installs what it needs and runs it.

Layout of a set (the format every benchmark reads):
    base.fvecs, query.fvecs        float32 vectors
    groundtruth.ivecs              ids of each query's 100 exact nearest base vectors, nearest first
    groundtruth_distances.fvecs    their distances (squared L2, or 1 - cosine similarity)
    info.json                      {"name", "metric", "dim", "n_base", "n_query", "source", ...}
plus metadata: base_labels.ivecs / query_labels.ivecs (fashion-mnist), base_meta.jsonl,
base_texts.jsonl and query_texts.jsonl (kernel-docs and its scaled sets).
"""

from __future__ import annotations

import argparse
import gzip
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import kernel_docs  # noqa: E402 (standard library only; numpy and the rest load once checked)

GT_K = 100
SEED = 20240607

FASHION_DIR = Path("/usr/share/datasets/fashion-mnist")
FASHION_PACKAGE = "dataset-fashion-mnist"

KERNEL_DOCS_BASE = 100_000
KERNEL_DOCS_QUERIES = 1_000
SCALED_SIZES = (10_000, 30_000, 100_000)
# A held-out passage serves as a query only if its first sentence has at least this many words.
MIN_QUERY_WORDS = 6
# Downloaded from Hugging Face by name on first use, then read from the local Hugging Face cache.
MODEL_NAME = "sentence-transformers/all-MiniLM-L6-v2"
EMBED_CHUNK = 2048  # passages per resumable unit of the embedding step

ALL_SETS = ("fashion-mnist", "kernel-docs")

LIGHT_PIP = "numpy tqdm"
EMBED_PIP = "torch==2.13.0 sentence-transformers==6.3.0"


# ---------------------------------------------------------------------------------------------
# Requirements


def _missing_modules(modules: list[str]) -> list[str]:
    return [m for m in modules if importlib.util.find_spec(m) is None]


def check_requirements(sets: list[str]) -> None:
    """Stops with a clear message when a package the chosen sets need is absent."""
    problems = []
    missing = _missing_modules(["numpy", "tqdm"])
    if missing:
        problems.append(f"Python packages {', '.join(missing)}: pip install {LIGHT_PIP}")
    if "fashion-mnist" in sets and not FASHION_DIR.is_dir():
        problems.append(f"Debian package {FASHION_PACKAGE}: apt-get install {FASHION_PACKAGE}")
    if "kernel-docs" in sets:
        if not kernel_docs.HTML_ROOT.is_dir():
            problems.append(f"Debian package {kernel_docs.DOC_PACKAGE}: apt-get install {kernel_docs.DOC_PACKAGE}")
        missing = _missing_modules(["torch", "sentence_transformers"])
        if missing:
            problems.append(
                f"Python packages {', '.join(missing)}: pip install torch==2.13.0 first (the CPU build), "
                f"then pip install {EMBED_PIP}"
            )
    if problems:
        print("prepare.py cannot run; missing:", file=sys.stderr)
        for p in problems:
            print(f"  - {p}", file=sys.stderr)
        print("`make bench-data` (or `make bench QUICK=1` for fashion-mnist) installs all of them.", file=sys.stderr)
        sys.exit(2)


def debian_version(package: str) -> str:
    try:
        out = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package],
                             capture_output=True, text=True, check=True)
        return out.stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


# ---------------------------------------------------------------------------------------------
# Steps


class SetBuilder:
    """Runs the steps of one set, skipping those whose outputs exist, and keeps their timings."""

    def __init__(self, cache: Path, name: str):
        self.name = name
        self.dir = cache / name
        self.dir.mkdir(parents=True, exist_ok=True)
        self._timings_path = self.dir / "prepare_seconds.json"
        self.timings = json.loads(self._timings_path.read_text()) if self._timings_path.exists() else {}

    def done(self) -> bool:
        return (self.dir / "info.json").exists()

    def step(self, title: str, outputs: list[str], fn) -> None:
        if all((self.dir / o).exists() for o in outputs):  # a dangling symlink does not count
            print(f"[{self.name}] {title}: present, skipped")
            return
        print(f"[{self.name}] {title} ...", flush=True)
        start = time.monotonic()
        fn()
        seconds = round(time.monotonic() - start, 1)
        missing = [o for o in outputs if not (self.dir / o).exists()]
        if missing:
            raise RuntimeError(f"step {title!r} did not write {missing}")
        self.timings[title] = seconds
        import vecs

        vecs.write_json(self._timings_path, self.timings)
        print(f"[{self.name}] {title}: {seconds:.1f} s", flush=True)

    def finish(self, info: dict) -> None:
        import vecs

        info = dict(info, prepare_seconds=self.timings)
        vecs.write_json(self.dir / "info.json", info)
        size = sum(p.stat().st_size for p in self.dir.iterdir() if p.is_file() and not p.is_symlink())
        print(f"[{self.name}] ready: {info['n_base']} base, {info['n_query']} queries, "
              f"{info['dim']} dimensions, {size / 2**20:.0f} MiB on disk (symlinks not counted)")


def groundtruth_step(b: SetBuilder, base, queries, metric: str) -> None:
    """Writes groundtruth.ivecs / groundtruth_distances.fvecs and checks a sample of queries."""
    import vecs
    from tqdm import tqdm

    def run():
        with tqdm(total=len(queries), desc=f"{b.name} ground truth", unit="query") as bar:
            ids, dist = vecs.exact_knn(base, queries, GT_K, metric, progress=bar.update)
        verify_groundtruth(base, queries, ids, metric)
        vecs.write_fvecs(b.dir / "groundtruth_distances.fvecs", dist)
        vecs.write_ivecs(b.dir / "groundtruth.ivecs", ids)

    b.step("ground truth", ["groundtruth.ivecs", "groundtruth_distances.fvecs"], run)


def verify_groundtruth(base, queries, ids, metric: str, sample: int = 16) -> None:
    """Recomputes a few queries against the whole base in float64 and compares the ids."""
    import numpy as np
    import vecs

    rng = np.random.default_rng(SEED)
    base64 = base.astype(np.float64)
    for qi in rng.choice(len(queries), size=min(sample, len(queries)), replace=False):
        want, _ = vecs.exact_dist_all(base64, queries[qi], ids.shape[1], metric)
        if not np.array_equal(want, ids[qi]):
            raise RuntimeError(f"ground truth check failed for query {qi}")


# ---------------------------------------------------------------------------------------------
# Fashion-MNIST


def _read_idx(path: Path, magic: int):
    import numpy as np

    with gzip.open(path, "rb") as f:
        data = f.read()
    if int.from_bytes(data[:4], "big") != magic:
        raise ValueError(f"{path}: not an idx file of magic {magic:#x}")
    ndim = data[3]
    shape = [int.from_bytes(data[4 + 4 * i : 8 + 4 * i], "big") for i in range(ndim)]
    arr = np.frombuffer(data, dtype=np.uint8, offset=4 + 4 * ndim)
    return arr.reshape(shape)


def prepare_fashion_mnist(cache: Path) -> None:
    import numpy as np
    import vecs

    b = SetBuilder(cache, "fashion-mnist")
    if b.done():
        print("[fashion-mnist] complete, skipped")
        return

    def convert():
        # Train images are the base and test images the queries, pixel values 0..255 as float32
        # (the layout of ann-benchmarks' fashion-mnist-784-euclidean).
        for split, prefix in (("base", "train"), ("query", "t10k")):
            images = _read_idx(FASHION_DIR / f"{prefix}-images-idx3-ubyte.gz", 0x0803)
            labels = _read_idx(FASHION_DIR / f"{prefix}-labels-idx1-ubyte.gz", 0x0801)
            vecs.write_ivecs(b.dir / f"{split}_labels.ivecs", labels.astype(np.int32).reshape(-1, 1))
            vecs.write_fvecs(b.dir / f"{split}.fvecs", images.reshape(len(images), -1).astype(np.float32))

    b.step("convert images", ["base.fvecs", "query.fvecs", "base_labels.ivecs", "query_labels.ivecs"], convert)
    base = vecs.read_fvecs(b.dir / "base.fvecs")
    queries = vecs.read_fvecs(b.dir / "query.fvecs")
    groundtruth_step(b, base, queries, "l2")
    b.finish({
        "name": "fashion-mnist",
        "metric": "l2",
        "dim": int(base.shape[1]),
        "n_base": int(base.shape[0]),
        "n_query": int(queries.shape[0]),
        "source": f"Debian package {FASHION_PACKAGE} {debian_version(FASHION_PACKAGE)}: "
                  "train images as base, t10k images as queries, pixels 0..255 as float32",
        "groundtruth_k": GT_K,
        "labels": "base_labels.ivecs / query_labels.ivecs: class 0..9 of each image",
    })


# ---------------------------------------------------------------------------------------------
# Kernel documentation passages


def select_passages(passages, terms):
    """Splits the distinct passages into held-out query passages and base passages.

    The passages are shuffled with a fixed seed first, so every prefix of the base (the scaled
    sets) is a uniform sample of the documentation rather than its first few folders.
    """
    import numpy as np

    unique = {}
    for p in passages:
        unique.setdefault(p.text, p)  # first occurrence in page order wins
    pool = list(unique.values())
    order = np.random.default_rng(SEED).permutation(len(pool))
    held_out, base = [], []
    for i in order:
        p = pool[i]
        if len(held_out) < KERNEL_DOCS_QUERIES:
            sentence = kernel_docs.first_sentence(p.text)
            if len(sentence.split()) >= MIN_QUERY_WORDS:
                held_out.append((p, sentence))
                continue
        if len(base) < KERNEL_DOCS_BASE:
            base.append(p)
    queries = [{"text": s, "kind": "sentence", "subsystem": p.subsystem, "page": p.page, "section": p.section}
               for p, s in held_out]
    queries += [{"text": t["text"], "kind": "index", "entry": t["kind"], "page": t["page"]} for t in terms]
    return base, queries, len(pool)


def embed(model, texts: list[str], work: Path, label: str, batch_size: int):
    """Embeddings of texts (float32, unit length), computed in resumable chunks under work/."""
    import numpy as np
    from tqdm import tqdm

    work.mkdir(parents=True, exist_ok=True)
    # Longest first, so each batch holds texts of similar length and little padding is computed.
    order = sorted(range(len(texts)), key=lambda i: -len(texts[i]))
    chunks = [order[s : s + EMBED_CHUNK] for s in range(0, len(order), EMBED_CHUNK)]
    out = None
    with tqdm(total=len(texts), desc=f"embed {label}", unit="text", smoothing=0.05) as bar:
        for ci, chunk in enumerate(chunks):
            path = work / f"{label}_{ci:04d}.npy"
            if path.exists():
                emb = np.load(path)
                bar.update(len(chunk))
            else:
                parts = []
                for s in range(0, len(chunk), 4 * batch_size):  # several batches per bar update
                    part = [texts[i] for i in chunk[s : s + 4 * batch_size]]
                    parts.append(model.encode(part, batch_size=batch_size, convert_to_numpy=True,
                                              normalize_embeddings=True,
                                              show_progress_bar=False).astype(np.float32))
                    bar.update(len(part))
                emb = np.concatenate(parts)
                tmp = work / f"{label}_{ci:04d}.tmp.npy"
                np.save(tmp, emb)
                os.replace(tmp, path)
            if out is None:
                out = np.empty((len(texts), emb.shape[1]), dtype=np.float32)
            out[chunk] = emb
    return out


def load_model(threads: int):
    import torch
    from sentence_transformers import SentenceTransformer

    torch.set_num_threads(threads)
    model = SentenceTransformer(MODEL_NAME, device="cpu")
    model.max_seq_length = 256  # longer passages are cut to their first 256 word pieces
    return model


def prepare_kernel_docs(cache: Path, threads: int, batch_size: int) -> None:
    import vecs
    from tqdm import tqdm

    b = SetBuilder(cache, "kernel-docs")
    work = b.dir / "work"
    if not b.done():
        stats = {}

        def extract():
            pages = kernel_docs.list_pages()
            passages = []
            for page in tqdm(pages, desc="parse kernel docs", unit="page"):
                passages += kernel_docs.page_passages(page)
            terms = kernel_docs.index_terms()
            base, queries, n_distinct = select_passages(passages, terms)
            stats.update(pages=len(pages), paragraphs=len(passages), distinct=n_distinct, index_terms=len(terms))
            vecs.write_jsonl(b.dir / "base_meta.jsonl",
                             ({"subsystem": p.subsystem, "page": p.page, "section": p.section,
                               "words": len(p.text.split())} for p in base))
            vecs.write_jsonl(b.dir / "query_texts.jsonl", queries)
            vecs.write_json(work / "extract_stats.json", stats)
            vecs.write_jsonl(b.dir / "base_texts.jsonl", ({"text": p.text} for p in base))

        work.mkdir(parents=True, exist_ok=True)
        b.step("extract passages", ["base_meta.jsonl", "query_texts.jsonl", "base_texts.jsonl"], extract)

        model = None

        def get_model():
            nonlocal model
            if model is None:
                model = load_model(threads)
            return model

        def embed_base():
            texts = [r["text"] for r in vecs.read_jsonl(b.dir / "base_texts.jsonl")]
            vecs.write_fvecs(b.dir / "base.fvecs", embed(get_model(), texts, work, "base", batch_size))

        def embed_queries():
            texts = [r["text"] for r in vecs.read_jsonl(b.dir / "query_texts.jsonl")]
            vecs.write_fvecs(b.dir / "query.fvecs", embed(get_model(), texts, work, "query", batch_size))

        b.step("embed queries", ["query.fvecs"], embed_queries)
        b.step("embed base passages", ["base.fvecs"], embed_base)
        base = vecs.read_fvecs(b.dir / "base.fvecs")
        queries = vecs.read_fvecs(b.dir / "query.fvecs")
        groundtruth_step(b, base, queries, "cosine")

        query_rows = vecs.read_jsonl(b.dir / "query_texts.jsonl")
        n_sentences = sum(1 for q in query_rows if q["kind"] == "sentence")
        stats_path = work / "extract_stats.json"
        stats = json.loads(stats_path.read_text()) if stats_path.exists() else {}
        b.finish({
            "name": "kernel-docs",
            "metric": "cosine",
            "dim": int(base.shape[1]),
            "n_base": int(base.shape[0]),
            "n_query": int(queries.shape[0]),
            "source": f"Debian package {kernel_docs.DOC_PACKAGE} {debian_version(kernel_docs.DOC_PACKAGE)}: "
                      "prose paragraphs of the HTML documentation (translations skipped, duplicates "
                      f"dropped, shuffled with seed {SEED}), embedded with {MODEL_NAME} "
                      "(sentence-transformers, CPU, at most 256 word pieces)",
            "groundtruth_k": GT_K,
            "query_kinds": {"sentence": [0, n_sentences], "index": [n_sentences, len(query_rows)]},
            "texts": "base_texts.jsonl, base_meta.jsonl, query_texts.jsonl: one JSON object a line, "
                     "in vector order",
            "extract": stats,
        })
        shutil.rmtree(work, ignore_errors=True)
    else:
        print("[kernel-docs] complete, skipped")

    full = json.loads((b.dir / "info.json").read_text())
    for n in SCALED_SIZES:
        prepare_scaled(cache, full, n)


def prepare_scaled(cache: Path, full: dict, n: int) -> None:
    """kernel-docs-<n/1000>k: the first n base passages of kernel-docs, the same queries."""
    import numpy as np
    import vecs

    name = f"kernel-docs-{n // 1000}k"
    if n > full["n_base"]:
        print(f"[{name}] kernel-docs has only {full['n_base']} passages; set not made")
        return
    b = SetBuilder(cache, name)
    if b.done():
        print(f"[{name}] complete, skipped")
        return
    src = cache / "kernel-docs"
    whole = n == full["n_base"]

    def link(file: str) -> None:
        target = b.dir / file
        if target.is_symlink() or target.exists():
            target.unlink()
        target.symlink_to(Path("..") / "kernel-docs" / file)

    def prefix_lines(file: str) -> None:
        tmp = b.dir / (file + ".tmp")
        with open(src / file, encoding="utf-8") as fin, open(tmp, "w", encoding="utf-8") as fout:
            for i, line in enumerate(fin):
                if i == n:
                    break
                fout.write(line)
        os.replace(tmp, b.dir / file)

    def base_files():
        for file in ("query.fvecs", "query_texts.jsonl"):
            link(file)
        if whole:
            for file in ("base.fvecs", "base_texts.jsonl", "base_meta.jsonl"):
                link(file)
        else:
            vecs.write_fvecs(b.dir / "base.fvecs", vecs.read_fvecs(src / "base.fvecs", mmap=True)[:n])
            prefix_lines("base_texts.jsonl")
            prefix_lines("base_meta.jsonl")

    b.step("base prefix", ["base.fvecs", "query.fvecs", "base_texts.jsonl", "base_meta.jsonl",
                           "query_texts.jsonl"], base_files)
    if whole:
        b.step("ground truth", ["groundtruth.ivecs", "groundtruth_distances.fvecs"],
               lambda: [link(f) for f in ("groundtruth.ivecs", "groundtruth_distances.fvecs")])
    else:
        groundtruth_step(b, np.ascontiguousarray(vecs.read_fvecs(b.dir / "base.fvecs")),
                         vecs.read_fvecs(b.dir / "query.fvecs"), "cosine")
    b.finish({
        "name": name,
        "metric": "cosine",
        "dim": full["dim"],
        "n_base": n,
        "n_query": full["n_query"],
        "source": f"the first {n} base passages of kernel-docs ({full['source']})",
        "groundtruth_k": GT_K,
        "query_kinds": full["query_kinds"],
        "texts": full["texts"],
    })


# ---------------------------------------------------------------------------------------------


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="prepare fashion-mnist only (what quick benchmarks need)")
    ap.add_argument("--sets", default=",".join(ALL_SETS),
                    help=f"comma-separated sets to prepare, of {', '.join(ALL_SETS)} (kernel-docs includes "
                         "its scaled sets)")
    ap.add_argument("--cache", type=Path, default=HERE / "cache", help="output folder (default bench/data/cache)")
    ap.add_argument("--threads", type=int, default=os.cpu_count() or 1, help="torch threads for embedding")
    ap.add_argument("--batch-size", type=int, default=64, help="texts per embedding batch")
    args = ap.parse_args()

    sets = ["fashion-mnist"] if args.quick else [s.strip() for s in args.sets.split(",") if s.strip()]
    unknown = [s for s in sets if s not in ALL_SETS]
    if unknown:
        ap.error(f"unknown sets {unknown}; choose from {', '.join(ALL_SETS)}")
    check_requirements(sets)

    args.cache.mkdir(parents=True, exist_ok=True)
    start = time.monotonic()
    if "fashion-mnist" in sets:
        prepare_fashion_mnist(args.cache)
    if "kernel-docs" in sets:
        prepare_kernel_docs(args.cache, args.threads, args.batch_size)
    print(f"prepared {', '.join(sets)} in {time.monotonic() - start:.0f} s under {args.cache}")


if __name__ == "__main__":
    main()
