#!/usr/bin/env python3
"""Runs every benchmark script bench/bench_*.py and prints each one's table.

    python bench/run.py            # full benchmarks on the prepared data sets
    python bench/run.py --quick    # a small slice of fashion-mnist: proves the benchmarks work
    python bench/run.py --only engine,kernels

`make bench` builds build/bench (with -DTARN_BUILD_BENCH=ON) and then runs this. Every script is
started from the repository root with --quick passed through, the module built in
build/bench/python first on PYTHONPATH, and the C++ bench binaries in build/bench/bench/. A
script that exits non-zero counts as failed; the run exits non-zero if any failed.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
ROOT = BENCH_DIR.parent
BUILD = ROOT / "build" / "bench"
CACHE = BENCH_DIR / "data" / "cache"
FULL_SETS = ("fashion-mnist", "kernel-docs", "kernel-docs-10k", "kernel-docs-30k", "kernel-docs-100k")


def discover(only: list[str]) -> list[Path]:
    scripts = sorted(BENCH_DIR.glob("bench_*.py"))
    if only:
        scripts = [s for s in scripts if s.stem.removeprefix("bench_") in only or s.stem in only]
    return scripts


def check_inputs(quick: bool) -> None:
    """Warns (only) about missing inputs; each script decides what it can run without them."""
    if not list((BUILD / "python").glob("tarndb*.so")):
        print(f"note: no tarndb module under {BUILD.relative_to(ROOT)}/python; `make bench` builds it",
              flush=True)
    wanted = ("fashion-mnist",) if quick else FULL_SETS
    missing = [s for s in wanted if not (CACHE / s / "info.json").exists()]
    if missing:
        hint = "python bench/data/prepare.py --quick" if quick else "make bench-data"
        print(f"note: data sets not prepared: {', '.join(missing)} (run `{hint}`)", flush=True)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="pass --quick to every script")
    ap.add_argument("--only", default="", help="comma-separated script names (kernels or bench_kernels)")
    ap.add_argument("--timeout", type=float, default=None,
                    help="seconds after which a script is stopped and counted as failed")
    args = ap.parse_args()

    only = [s.strip() for s in args.only.split(",") if s.strip()]
    scripts = discover(only)
    if not scripts:
        print("no benchmark scripts bench/bench_*.py found" + (f" matching {only}" if only else ""))
        return 1
    check_inputs(args.quick)

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in (str(BUILD / "python"), str(BENCH_DIR), env.get("PYTHONPATH", "")) if p)
    env["PYTHONUNBUFFERED"] = "1"

    results = []
    for script in scripts:
        cmd = [sys.executable, str(script)] + (["--quick"] if args.quick else [])
        mode = "quick" if args.quick else "full"
        print(f"\n===== {script.name} ({mode}) =====", flush=True)
        start = time.monotonic()
        try:
            rc = subprocess.run(cmd, cwd=ROOT, env=env, timeout=args.timeout).returncode
        except subprocess.TimeoutExpired:
            print(f"{script.name}: stopped after {args.timeout:.0f} s", flush=True)
            rc = "timeout"
        results.append((script.name, rc, time.monotonic() - start))

    print("\n===== summary =====")
    width = max(len(name) for name, _, _ in results)
    for name, rc, seconds in results:
        status = "ok" if rc == 0 else f"FAILED ({rc})"
        print(f"{name:<{width}}  {seconds:7.1f} s  {status}")
    failed = sum(1 for _, rc, _ in results if rc != 0)
    print(f"benchmarks: {len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
