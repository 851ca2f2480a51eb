#!/usr/bin/env python3
"""Maintenance benchmark: compaction, optimize and merge of a store against hnswlib.

Runs the C++ binary build/bench/bench/maintenance_bench (built with -DTARN_BUILD_BENCH=ON),
which drives the store's C++ API directly, and prints its table:

- compaction of 100,000 records with 30 % deleted, against building a fresh hnswlib index from
  the 70,000 survivors (hnswlib's way to drop deleted items);
- optimize of a store filled by many small batches: its time and the single-thread query rate
  and recall@10 before and after;
- merge of two stores of 50,000 records, against hnswlib adding 50,000 vectors into an index
  that already holds the other 50,000.

Data: bench/data/cache/kernel-docs-100k (384-d, cosine) in the full run; --quick uses the first
6,000 vectors of fashion-mnist when prepared, else 6,000 synthetic clustered vectors.
"""
import argparse
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = os.path.join(ROOT, "build", "bench", "bench", "maintenance_bench")
CACHE = os.path.join(ROOT, "bench", "data", "cache")


def prepared(name: str) -> str | None:
    path = os.path.join(CACHE, name)
    return path if os.path.exists(os.path.join(path, "info.json")) else None


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="a small slice (well under a minute)")
    parser.add_argument("--data", help="data folder (base.fvecs, query.fvecs, info.json)")
    parser.add_argument("--n", type=int, help="records (default 100000, 6000 with --quick)")
    parser.add_argument("--queries", type=int, help="queries for the optimize part")
    parser.add_argument("--binary", default=BINARY, help="path of maintenance_bench")
    args = parser.parse_args()

    if not os.path.exists(args.binary):
        print(f"maintenance benchmark binary not found: {args.binary}\n"
              "configure and build it first: cmake -S . -B build/bench -DTARN_BUILD_BENCH=ON && "
              "cmake --build build/bench --target maintenance_bench", file=sys.stderr)
        return 2
    data = args.data or (prepared("fashion-mnist") if args.quick else prepared("kernel-docs-100k"))
    n = args.n or (6000 if args.quick else 100000)
    queries = args.queries or (100 if args.quick else 300)
    cmd = [args.binary, "--n", str(n), "--queries", str(queries)]
    if data:
        cmd += ["--data", data]
    print("maintenance benchmark: tarndb compact / optimize / merge vs hnswlib ("
          + ("quick" if args.quick else "full") + ")", flush=True)
    return subprocess.call(cmd)


if __name__ == "__main__":
    sys.exit(main())
