#!/usr/bin/env python3
"""Engine benchmark: our HNSW graph against hnswlib on the same vectors, in one process.

Runs the C++ binary build/bench/bench/engine_bench (the harness configures build/bench with
-DTARN_BUILD_BENCH=ON and builds it first) on bench/data/cache/fashion-mnist and prints its
table: build time, memory, recall@10 and single-thread QPS at ef 16..256 with ratios to
hnswlib (also at equal recall), and filtered search at 1 %, 10 % and 50 % selectivity.

--quick runs on a slice (10,000 base vectors, 500 queries; ground truth recomputed exactly).
"""
import argparse
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = os.path.join(ROOT, "build", "bench", "bench", "engine_bench")
DEFAULT_DATA = os.path.join(ROOT, "bench", "data", "cache", "fashion-mnist")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small slice of the data set")
    parser.add_argument("--data", default=DEFAULT_DATA, help="data folder (base.fvecs, query.fvecs, groundtruth.ivecs, info.json)")
    parser.add_argument("--limit-base", type=int, help="use only the first N base vectors")
    parser.add_argument("--limit-queries", type=int, help="use only the first Q queries")
    parser.add_argument("--filter-queries", type=int, help="queries for the filtered runs")
    args = parser.parse_args()

    if not os.path.exists(BINARY):
        print(f"engine benchmark binary not found: {BINARY}\n"
              "configure and build it first: cmake -S . -B build/bench -DTARN_BUILD_BENCH=ON && "
              "cmake --build build/bench --target engine_bench", file=sys.stderr)
        return 2
    if not os.path.exists(os.path.join(args.data, "info.json")):
        print(f"data set not prepared: {args.data} (see bench/data/)", file=sys.stderr)
        return 2

    limit_base = args.limit_base or (10000 if args.quick else None)
    limit_queries = args.limit_queries or (500 if args.quick else 2000)
    filter_queries = args.filter_queries or (200 if args.quick else 500)
    cmd = [BINARY, args.data, "--limit-queries", str(limit_queries), "--filter-queries", str(filter_queries)]
    if limit_base:
        cmd += ["--limit-base", str(limit_base)]
    print("engine benchmark: tarndb HNSW vs hnswlib (" + ("quick" if args.quick else "full") + ")", flush=True)
    return subprocess.call(cmd)


if __name__ == "__main__":
    sys.exit(main())
