#!/usr/bin/env python3
"""Storage benchmark: durable single writes, flush, reopen and size on disk.

    python bench/bench_storage.py [--quick] [--sizes 100000,1000000] [--dir DIR]

(a) Single durable writes: `db.set(id, vector, metadata)` (logged and synced before it returns)
    against SQLite in WAL mode with synchronous=FULL inserting the same rows (id, vector as a
    blob, metadata as JSON text), one transaction per row, in the same run and directory.
(b) For each size: flush time of a freshly batch-inserted database, then reopen time with the
    saved graph segments reused, against a reopen that rebuilds the graph from the records
    (the ".segments" directory deleted first). Target: reuse at least 20x faster than rebuild.
(c) On-disk size of all of the database's files against the raw vector bytes.

Data: random float32 vectors of 128 dimensions (the storage path does not depend on the data).
--quick: 300 single writes and one database of 10,000 vectors; the full run writes 2,000 single
rows and uses 100,000 and 1,000,000 vectors. The million case is dominated by the two graph builds
(the batch insert and the rebuild at reopen): on the shared 2-core development machine the batch
insert alone had not finished after 14 minutes, so `--sizes 100000` is the practical full run
there.
"""
import argparse
import gc
import json
import os
import shutil
import sqlite3
import sys
import tempfile
import time

import numpy as np

import tarndb

DIM = 128


def files_size(base):
    """Bytes of every file of the database at `base` (container, log, vector files, records
    snapshot and the segments directory): the total and a dict by file suffix."""
    parent, name = os.path.split(base)
    parts = {}
    for entry in os.listdir(parent):
        if not entry.startswith(name + "."):
            continue
        full = os.path.join(parent, entry)
        suffix = entry[len(name):]
        if os.path.isdir(full):
            for root, _, files in os.walk(full):
                parts[suffix] = parts.get(suffix, 0) + sum(
                    os.path.getsize(os.path.join(root, f)) for f in files)
        else:
            parts[suffix] = os.path.getsize(full)
    return sum(parts.values()), parts


def single_writes(workdir, n):
    """Durable single-row writes per second: tarndb and SQLite (WAL, synchronous=FULL)."""
    rng = np.random.default_rng(1)
    vectors = rng.standard_normal((n, DIM), dtype=np.float32)
    metas = [{"i": i, "tag": f"t{i % 7}"} for i in range(n)]

    db = tarndb.open(os.path.join(workdir, "single"), dimensions=DIM)
    t = time.perf_counter()
    for i in range(n):
        db.set(f"id{i}", vectors[i], metas[i])
    tarn_s = time.perf_counter() - t
    db.close()

    con = sqlite3.connect(os.path.join(workdir, "single.sqlite"), isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=FULL")
    con.execute("CREATE TABLE records (id TEXT PRIMARY KEY, vector BLOB NOT NULL, metadata TEXT)")
    t = time.perf_counter()
    for i in range(n):
        # Autocommit: each statement is its own transaction, synced at commit.
        con.execute("INSERT OR REPLACE INTO records VALUES (?, ?, ?)",
                    (f"id{i}", vectors[i].tobytes(), json.dumps(metas[i], separators=(",", ":"))))
    sqlite_s = time.perf_counter() - t
    con.close()
    return n / tarn_s, n / sqlite_s


def flush_and_reopen(workdir, n, batch=50_000):
    """Flush seconds after a batch insert of n vectors, reopen seconds with the segments reused
    and after deleting them, the bytes on disk, and a check that both reopens search alike."""
    base = os.path.join(workdir, f"db{n}")
    rng = np.random.default_rng(n)
    db = tarndb.open(base, dimensions=DIM)
    t = time.perf_counter()
    probe = None
    for start in range(0, n, batch):
        block = rng.standard_normal((min(batch, n - start), DIM), dtype=np.float32)
        if probe is None:
            probe = block[:20].copy()
        db.set(ids=[f"v{i}" for i in range(start, start + len(block))], vectors=block,
               metadatas=[{"i": i} for i in range(start, start + len(block))])
    insert_s = time.perf_counter() - t
    t = time.perf_counter()
    db.flush()
    flush_s = time.perf_counter() - t
    db.close()
    del db
    gc.collect()
    disk, disk_parts = files_size(base)

    def reopen():
        t0 = time.perf_counter()
        d = tarndb.open(base, dimensions=DIM)
        open_s = time.perf_counter() - t0
        assert len(d) == n, (len(d), n)
        top = [d.search(q, 1)[0]["id"] for q in probe]
        d.close()
        del d
        gc.collect()
        return open_s, top

    reuse_s, top_reuse = reopen()
    shutil.rmtree(base + ".segments")
    rebuild_s, top_rebuild = reopen()
    found = sum(a == f"v{i}" for i, a in enumerate(top_reuse))
    found_rebuild = sum(a == f"v{i}" for i, a in enumerate(top_rebuild))
    for entry in os.listdir(workdir):
        if entry.startswith(f"db{n}."):
            full = os.path.join(workdir, entry)
            shutil.rmtree(full) if os.path.isdir(full) else os.remove(full)
    return {"n": n, "insert_s": insert_s, "flush_s": flush_s, "reuse_s": reuse_s,
            "rebuild_s": rebuild_s, "disk": disk, "disk_parts": disk_parts, "raw": n * DIM * 4,
            "self_hits": (found, found_rebuild, len(probe))}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="300 single writes, one 10,000-vector database")
    ap.add_argument("--sizes", help="comma-separated database sizes for (b) and (c)")
    ap.add_argument("--singles", type=int, help="single writes for (a)")
    ap.add_argument("--dir", help="work directory (default: a temporary directory)")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")] if args.sizes else (
        [10_000] if args.quick else [100_000, 1_000_000])
    singles = args.singles or (300 if args.quick else 2000)

    print(f"storage benchmark: random float32 vectors, {DIM} dimensions, durable writes vs "
          f"SQLite {sqlite3.sqlite_version} (WAL, synchronous=FULL) ({'quick' if args.quick else 'full'})",
          flush=True)
    workdir = tempfile.mkdtemp(prefix="tarn-bench-storage-", dir=args.dir)
    try:
        tarn_wps, sqlite_wps = single_writes(workdir, singles)
        rows = [("(a) durable single set, rows/s", f"{tarn_wps:,.0f}", f"SQLite {sqlite_wps:,.0f}",
                 f"{tarn_wps / sqlite_wps:.2f}x")]
        print(f"  single writes done: {singles} rows", flush=True)
        for n in sizes:
            r = flush_and_reopen(workdir, n)
            found, found_rebuild, probes = r["self_hits"]
            # Each size's figures as soon as they exist: the million case runs for long.
            print(f"  {n:,} vectors: batch insert {r['insert_s']:.1f} s, flush {r['flush_s']:.2f} s, "
                  f"reopen {r['reuse_s']:.3f} s reused / {r['rebuild_s']:.2f} s rebuilt, "
                  f"{r['disk'] / 2**20:.1f} MiB on disk; self-hits after reopen "
                  f"{found}/{probes} reused, {found_rebuild}/{probes} rebuilt", flush=True)
            print("    on disk by file: " + ", ".join(
                f"{k} {v / 2**20:.1f} MiB" for k, v in sorted(r["disk_parts"].items())), flush=True)
            rows += [
                (f"(b) flush {n:,} vectors, s", f"{r['flush_s']:.2f}", "", ""),
                (f"(b) reopen {n:,}: segments reused, s", f"{r['reuse_s']:.3f}",
                 f"rebuild {r['rebuild_s']:.2f} s",
                 f"{r['rebuild_s'] / r['reuse_s']:.1f}x faster (target 20x)"),
                (f"(c) on disk {n:,}, MiB", f"{r['disk'] / 2**20:.1f}",
                 f"raw vectors {r['raw'] / 2**20:.1f} MiB", f"{r['disk'] / r['raw']:.2f}x raw"),
            ]
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    w = [max(len(row[i]) for row in rows) for i in range(4)]
    header = ("measure", "tarndb", "peer / reference", "ratio")
    w = [max(w[i], len(header[i])) for i in range(4)]
    print()
    for row in [header] + [tuple("-" * x for x in w)] + rows:
        print("  ".join(c.ljust(w[i]) if i == 0 else c.rjust(w[i]) for i, c in enumerate(row)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
