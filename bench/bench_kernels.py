#!/usr/bin/env python3
"""Distance kernel throughput: tarndb's dispatched kernels against a plain loop compiled with
-O3 -march=native (auto-vectorised with -ffast-math, and exact-order without it) and against
numpy, for dimensions 128, 384, 768 and 1536.

Runs the C++ binary build/bench/bench/bench_kernels (configure with -DTARN_BUILD_BENCH=ON and
build it first) and times numpy in this process. Each measurement computes the distances from
one query to every vector of a block of random float32 vectors. The C++ loops use a block that
stays in the L1 cache (32 KiB), so the kernels' arithmetic is measured; numpy needs a larger
batch to amortise its per-call overhead, so numpy and our kernels are also compared on a 1 MiB
block (L2-resident). Every timing is the best of many short repetitions, so that other load on
the machine inflates the ratios as little as possible.

Ratios are "how many times faster tarndb is": other time / tarndb time (above 1 is faster).
"""

import argparse
import json
import os
import subprocess
import sys
import timeit
from pathlib import Path

# One thread for numpy's BLAS, like our kernels: this measures per-core throughput.
for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import numpy as np  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
DIMS = (128, 384, 768, 1536)
LARGE_BLOCK_FLOATS = 1 << 18  # must match kLargeBlockFloats in bench/bench_kernels.cc


def find_binary(build_dir: Path) -> Path:
    exe = build_dir / "bench" / "bench_kernels"
    if not exe.exists():
        sys.exit(f"{exe} not found: configure with -DTARN_BUILD_BENCH=ON and build it first")
    return exe


def run_cpp(exe: Path, quick: bool) -> tuple[dict, str]:
    # Many short repetitions, best one kept: a repetition that another process interrupted
    # loses, one that ran undisturbed wins.
    reps = 10 if quick else 60
    min_time = "0.002"
    out = subprocess.run(
        [str(exe), "--benchmark_format=json", f"--benchmark_repetitions={reps}",
         f"--benchmark_min_time={min_time}", "--benchmark_enable_random_interleaving=true"],
        check=True, capture_output=True, text=True).stdout
    report = json.loads(out)
    best: dict[str, float] = {}
    for b in report["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        per_item = b["real_time"] * {"ns": 1.0, "us": 1e3, "ms": 1e6}[b["time_unit"]]
        per_item /= b["vectors"]
        best[b["run_name"]] = min(per_item, best.get(b["run_name"], float("inf")))
    return best, report["context"].get("tarndb_kernel", "?")


def best_ns_per_vector(fn, count: int, quick: bool) -> float:
    timer = timeit.Timer(fn)
    number, _ = timer.autorange()
    runs = timer.repeat(repeat=5 if quick else 30, number=max(1, number // 10))
    return min(runs) / max(1, number // 10) / count * 1e9


def run_numpy(quick: bool) -> dict:
    rng = np.random.default_rng(0)
    out = {}
    for dim in DIMS:
        count = LARGE_BLOCK_FLOATS // dim
        base = rng.standard_normal((count, dim), dtype=np.float32)
        q = rng.standard_normal(dim, dtype=np.float32)
        out[f"dot/numpy/{dim}"] = best_ns_per_vector(lambda: base @ q, count, quick)
        # Whole-array forms of the squared distances; the fastest one counts. The last expands
        # |b - q|^2 = |b|^2 - 2 b.q + |q|^2, which trades exactness for speed.
        def l2_difference():
            d = base - q
            return np.einsum("ij,ij->i", d, d)

        l2_forms = [
            l2_difference,
            lambda: ((base - q) ** 2).sum(axis=1),
            lambda: np.einsum("ij,ij->i", base, base) - 2.0 * (base @ q) + np.dot(q, q),
        ]
        out[f"l2/numpy/{dim}"] = min(best_ns_per_vector(f, count, quick) for f in l2_forms)
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer and shorter repetitions")
    parser.add_argument("--build-dir", type=Path, default=ROOT / "build" / "bench")
    args = parser.parse_args()

    cpp, kernel = run_cpp(find_binary(args.build_dir), args.quick)
    times = {**cpp, **run_numpy(args.quick)}

    print(f"Distance kernels (tarndb: {kernel}), random float32 vectors, ns per distance; "
          "ratio = other time / tarndb time. native = plain loop -O3 -march=native -ffast-math, "
          "strict = same without -ffast-math (32 KiB block); numpy vs tarndb on a 1 MiB block")
    head = (f"{'kernel':<6} {'dim':>5} {'tarndb':>7} {'native':>7} {'strict':>7} "
            f"{'vs native':>10} {'vs strict':>10} {'tarndb 1M':>10} {'numpy 1M':>9} "
            f"{'vs numpy':>9}")
    extra = sorted({k.split("/")[1] for k in cpp}
                   - {"ours", "ours_large", "native_fast", "native_strict"})
    for name in extra:
        head += f" {name + ' ns':>11}"
    print(head)
    for op in ("dot", "l2"):
        for dim in DIMS:
            t = lambda who: times[f"{op}/{who}/{dim}"]  # noqa: E731
            ours = t("ours")
            large = t("ours_large")
            row = (f"{op:<6} {dim:>5} {ours:>7.1f} {t('native_fast'):>7.1f} "
                   f"{t('native_strict'):>7.1f} "
                   f"{t('native_fast') / ours:>9.2f}x {t('native_strict') / ours:>9.2f}x "
                   f"{large:>10.1f} {t('numpy'):>9.1f} {t('numpy') / large:>8.2f}x")
            for name in extra:
                row += f" {t(name):>11.1f}"
            print(row)


if __name__ == "__main__":
    main()
