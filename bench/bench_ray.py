#!/usr/bin/env python3
"""Sharded collections on Ray (tarndb.ray) against one database in the same process.

    python bench/bench_ray.py                  # 100,000 x 384 (about ten minutes on two cores)
    python bench/bench_ray.py --n 1000000      # the full size
    python bench/bench_ray.py --quick          # 3,000 x 384: proves the script runs

Data: the synthetic clustered cosine set of the scale benchmark (bench/scale_bench.py, same
seed and noise): n / 10 base vectors around 2,000 Gaussian centres, each repeated ten times with
small Gaussian noise, normalised; queries are fresh draws of the same kind; exact ground truth
by numpy.

Ray runs as one local node with this machine's CPUs (ray.init on the loopback address); each
shard reserves one CPU. Rows:
- build: the whole set written by one `set(ids=..., vectors=...)`, until durable (the single
  database's flush included; a sharded set returns once every shard has flushed its part):
  one database in this process, 1 shard and 2 shards. On one machine the shards share its
  cores (each shard's graph build already uses every core), so 2 shards cannot build faster
  here. The method a user with more nodes runs is the same call with one shard per node; what
  it costs there is measured the same way as "one shard of n / S": a 1-shard collection
  built from n / S records, which is what each of S nodes (with this machine's cores) builds
  in parallel. Speed-up per shard = build(n, 1 shard) / build(n / S, 1 shard).
- search: single queries one after another from the driver (p50 latency and QPS), and
  `search_batch` of all queries (QPS), recall@10 against the exact truth; one database, 1 and
  2 shards, ef 64.
- Ray's own cost per query: a no-op actor method call and wait (one shard), and the same to
  every shard at once (the fan-out a sharded search pays before any search work).
- Text search latency (p50) on the texts below: one in-process database, and 2 shards with the
  summed statistics (two rounds) and with their own (one round).
- Text ranking against one index, both ways a merge can rank: each shard with its own BM25
  statistics, and each shard with the statistics summed over the shards (what the sharded
  handle does: a first round gathers them). Synthetic texts (Zipf-distributed words, exponent 1.07 over a
  20,000-word vocabulary, 20 to 120 words each) split by the collection's routing into 2 and 4
  in-memory databases, merged as the sharded handle merges them (the tests check that the
  sharded handle returns exactly this merge); 200 queries of 1 to 4 words drawn the same way:
  mean overlap of the top 10 with one index's, and how many top-10 lists are identical.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

# Keep the local Ray node on the loopback interface (read when Ray is imported).
os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")

K, EF = 10, 64


def recall(found_ids: np.ndarray, truth: np.ndarray) -> float:
    hit = sum(len(set(f) & set(t.tolist())) for f, t in zip(found_ids, truth))
    return hit / truth.size


def to_rows(ids: np.ndarray) -> np.ndarray:
    return np.vectorize(lambda s: -1 if s is None else int(s), otypes=[np.int64])(ids)


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def shard_cpu(db) -> float:
    return sum(p["cpu_seconds"] for p in db.placement())


def latencies(fn, queries) -> list[float]:
    out = []
    for q in queries:
        start = time.perf_counter()
        fn(q)
        out.append(time.perf_counter() - start)
    return out


def text_items(docs_n: int, seed: int) -> tuple[list[dict], list[str]]:
    """Synthetic texts (Zipf words) as set() items with a 2-d vector, and 200 queries."""
    rng = np.random.default_rng(seed)
    vocab_n = 20_000
    weights = 1.0 / np.arange(1, vocab_n + 1) ** 1.07
    weights /= weights.sum()
    vocab = np.array([f"w{i}" for i in range(vocab_n)])
    items = [{"id": f"d{i}", "vector": [1.0, 0.0],
              "text": " ".join(vocab[rng.choice(vocab_n, size=int(rng.integers(20, 120)), p=weights)])}
             for i in range(docs_n)]
    queries = [" ".join(vocab[rng.choice(vocab_n, size=int(rng.integers(1, 5)), p=weights)])
               for _ in range(200)]
    return items, queries


def text_agreement(docs_n: int, seed: int) -> list[tuple[int, int, str, float, int, int]]:
    import tarndb
    import tarndb.ray as tray

    items, queries = text_items(docs_n, seed)
    single = tarndb.open(":memory:", dimensions=2)
    single.set(items)
    out = []
    for shards in (2, 4):
        parts = [tarndb.open(":memory:", dimensions=2) for _ in range(shards)]
        for s, part in enumerate(parts):
            part.set([it for it in items if tray.shard_of(it["id"], shards) == s])
        for summed in (False, True):
            overlaps, identical = [], 0
            for q in queries:
                want = [h["id"] for h in single.search_text(q, K)]
                if not want:
                    continue
                stats = None
                if summed:
                    each = [part.text_stats(q) for part in parts]
                    stats = {"documents": sum(e["documents"] for e in each),
                             "length": sum(e["length"] for e in each), "doc_freqs": {}}
                    for e in each:
                        for term, df in e["doc_freqs"].items():
                            stats["doc_freqs"][term] = stats["doc_freqs"].get(term, 0) + df
                merged = sorted((h for part in parts for h in part.search_text(q, K, text_stats=stats)),
                                key=lambda h: (-h["score"], h["id"]))[:K]
                got = [h["id"] for h in merged]
                overlaps.append(len(set(want) & set(got)) / len(want))
                identical += got == want
            out.append((docs_n, shards, "summed" if summed else "own", float(np.mean(overlaps)),
                        identical, len(overlaps)))
    return out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--queries", type=int, default=500)
    ap.add_argument("--noise", type=float, default=0.25)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--text-docs", type=int, default=20_000, help="texts of the ranking comparison")
    ap.add_argument("--quick", action="store_true", help="3,000 vectors, 100 queries, 2,000 texts")
    ap.add_argument("--dir", default=None, help="where the databases go (default: a temp dir)")
    args = ap.parse_args()
    if args.quick:
        args.n, args.queries, args.text_docs = 3_000, 100, 2_000

    try:
        import ray
    except ImportError:
        print("ray is not installed (make setup installs it): skipped")
        return 0
    import tarndb
    import tarndb.ray as tray

    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from scale_bench import exact_truth, make_data

    # Shard workers import tarndb from the same build as this process.
    here = os.path.dirname(os.path.abspath(tarndb.__file__))
    os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (here, os.environ.get("PYTHONPATH", "")) if p)

    print(f"data: synthetic clustered cosine set, {args.n:,} x {args.dim}, {args.queries} queries",
          flush=True)
    data, queries, _, _ = make_data(args.n, args.dim, args.queries, args.noise, args.seed)
    truth = exact_truth(data, queries)
    ids = [str(i) for i in range(args.n)]
    cpus = os.cpu_count() or 1

    work = Path(args.dir) if args.dir else Path(tempfile.mkdtemp(prefix="tarndb-bench-ray-"))
    work.mkdir(parents=True, exist_ok=True)
    rows = []  # (what, build s, p50 ms, QPS single, QPS batch, recall)
    try:
        # One database in this process.
        single = tarndb.open(str(work / "single"), dimensions=args.dim, metric="cosine")
        cpu0 = time.process_time()
        build_single, _ = timed(lambda: (single.set(ids=ids, vectors=data), single.flush()))
        cpu_single = time.process_time() - cpu0
        print(f"single database: built in {build_single:.1f} s ({cpu_single:.1f} CPU s)", flush=True)
        lat = latencies(lambda q: single.search(q, k=K, ef=EF), queries)
        t_batch, (found, _) = timed(lambda: single.search_batch(queries, k=K, ef=EF, as_arrays=True))
        rows.append(("one database, in process", build_single, cpu_single, statistics.median(lat) * 1e3,
                     len(lat) / sum(lat), len(queries) / t_batch, recall(to_rows(found), truth)))
        single.close()
        del single

        ray.init(num_cpus=cpus, include_dashboard=False, log_to_driver=False)
        builds = {}
        noop = {}
        for shards in (1, 2):
            db = tray.open_sharded(f"bench{shards}", dimensions=args.dim, shards=shards,
                                   metric="cosine", root=str(work / "shards"),
                                   num_cpus=cpus / shards, strategy="PACK")
            cpu0 = shard_cpu(db)
            t_build, _ = timed(lambda: db.set(ids=ids, vectors=data))
            cpu_build = shard_cpu(db) - cpu0
            builds[shards] = (t_build, cpu_build)
            print(f"{shards} shard(s): built in {t_build:.1f} s ({cpu_build:.1f} CPU s)", flush=True)
            db.search(queries[0], k=K, ef=EF)  # warm the actors
            lat = latencies(lambda q: db.search(q, k=K, ef=EF), queries)
            t_batch, (found, _) = timed(lambda: db.search_batch(queries, k=K, ef=EF, as_arrays=True))
            rows.append((f"{shards} shard(s) on Ray", t_build, cpu_build, statistics.median(lat) * 1e3,
                         len(lat) / sum(lat), len(queries) / t_batch, recall(to_rows(found), truth)))
            actors = db.actors
            one = latencies(lambda _: ray.get(actors[0].ping.remote()), range(300))
            fan = latencies(lambda _: ray.get([a.ping.remote() for a in actors]), range(300))
            noop[shards] = (statistics.median(one) * 1e3, statistics.median(fan) * 1e3)
            db.shutdown()

        # What each node builds when the collection has one shard per node.
        per_node = {}
        for parts in (2, 4):
            m = args.n // parts
            db = tray.open_sharded(f"part{parts}", dimensions=args.dim, shards=1,
                                   metric="cosine", root=str(work / "shards"), num_cpus=cpus)
            cpu0 = shard_cpu(db)
            t_part, _ = timed(lambda: db.set(ids=ids[:m], vectors=data[:m]))
            per_node[parts] = (t_part, shard_cpu(db) - cpu0)
            print(f"one shard of n/{parts}: built in {t_part:.1f} s ({per_node[parts][1]:.1f} CPU s)",
                  flush=True)
            db.shutdown()

        # Text search latency: one database in process, and 2 shards ranking by the summed
        # statistics (two rounds: statistics, then search) or by their own (one round).
        items, text_queries = text_items(args.text_docs, args.seed)
        local = tarndb.open(":memory:", dimensions=2)
        local.set(items)
        db = tray.open_sharded("text2", dimensions=2, shards=2, root=str(work / "shards"),
                               num_cpus=cpus / 2, strategy="PACK")
        db.set(items)
        db.search_text(text_queries[0], K)  # warm the actors and commit the texts
        actors = db.actors
        text_lat = {
            "one database, in process": latencies(lambda q: local.search_text(q, K), text_queries),
            "2 shards, summed statistics": latencies(lambda q: db.search_text(q, K), text_queries),
            "2 shards, own statistics": latencies(
                lambda q: ray.get([a.search_text.remote(q, K) for a in actors]), text_queries),
        }
        db.shutdown()
        ray.shutdown()
    finally:
        if not args.dir:
            shutil.rmtree(work, ignore_errors=True)

    text_rows = text_agreement(args.text_docs, args.seed)

    print()
    print(f"| {'what':<26} | build s | build CPU s | p50 ms | QPS single | QPS batch | recall@10 |")
    print(f"|{'-' * 28}|--------:|------------:|-------:|-----------:|----------:|----------:|")
    for what, b, cpu, p50, qps, qpsb, rec in rows:
        print(f"| {what:<26} | {b:7.1f} | {cpu:11.1f} | {p50:6.2f} | {qps:10.0f} | {qpsb:9.0f} "
              f"| {rec:9.3f} |")
    for parts, (t, cpu) in per_node.items():
        what = f"one shard of n/{parts}"
        print(f"| {what:<26} | {t:7.1f} | {cpu:11.1f} |        |            |           |           |")
    base = rows[0]
    print()
    (b1, c1), (b2, c2) = builds[1], builds[2]
    print(f"build, 1 shard vs one database: {b1 / base[1]:.2f}x the time, {c1 / base[2]:.2f}x the CPU "
          "(Ray's transfer of the batch and the actor's flush on top)")
    print(f"build, 2 shards vs 1 shard on this {cpus}-core machine: {b2 / b1:.2f}x the time, "
          f"{c2 / c1:.2f}x the CPU")
    for parts, (t, cpu) in per_node.items():
        print(f"S = {parts} nodes, one shard of n/{parts} each: speed-up over 1 shard {b1 / t:.2f}x by "
              f"wall time ({b1 / t / parts:.2f} per shard), {c1 / cpu:.2f}x by CPU time "
              f"({c1 / cpu / parts:.2f} per shard)")
    for shards, (one, fan) in noop.items():
        print(f"Ray no-op call with {shards} shard(s): {one:.3f} ms to one actor, {fan:.3f} ms to all")
    for row in rows[1:]:
        print(f"{row[0]}: p50 latency {row[3] / base[3]:.2f}x one database's (+{row[3] - base[3]:.2f} ms), "
              f"QPS single {row[4] / base[4]:.2f}x, QPS batch {row[5] / base[5]:.2f}x")
    print()
    for what, lat in text_lat.items():
        print(f"search_text, {what}: p50 {statistics.median(lat) * 1e3:.2f} ms")
    print()
    print("| texts  | shards | statistics | top-10 overlap with one index | identical top-10 lists |")
    print("|-------:|-------:|:-----------|------------------------------:|-----------------------:|")
    for docs_n, shards, kind, overlap, identical, total in text_rows:
        print(f"| {docs_n:6d} | {shards:6d} | {kind:10s} | {overlap:29.3f} | {identical:12d} of {total:3d} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
