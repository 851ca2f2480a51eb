#!/usr/bin/env python3
"""Graph benchmark: typed edges and graph queries against networkx and SQLite.

    python bench/bench_graph.py [--quick] [--dir DIR] [--skip-real]

Data:
(1) kernel-docs links: the hyperlink graph of the Linux kernel documentation as Debian's
    linux-doc-6.1 renders it (the HTML the kernel-docs passages come from). Nodes are pages
    ("core-api/kobject") and their sections ("core-api/kobject#ksets"); a page "contains" its
    top sections and a section "contains" its direct subsections; a link in a section's own text
    (outside its subsections) "links_to" the section holding the link's anchor on the target
    page, or the target page when the anchor is not inside a section. The weight of a links_to
    edge is the number of such links; self-links and links that repeat a containment edge are
    dropped, so every ordered pair has one edge and networkx's DiGraph holds the same graph.
    Skipped with a printed line when the HTML is not installed. --quick reads the first 300
    pages only.
(2) power law: a synthetic directed graph of 1,000,000 edges (--quick: 20,000) with a fixed
    seed: one hub with 100,000 (2,000) outgoing edges, 1,000 (100) nodes with exactly 10
    outgoing edges each, and the rest drawn with Zipf-like weights over 200,000 (4,000) nodes,
    the source and target popularity ranks independent of each other; three edge types.

Peers, in the same run: networkx (a DiGraph whose edges carry "type" and "weight") and SQLite
(in memory for queries; a table edges(src, dst, type, weight) with a unique index on
(src, dst, type), which also serves lookups by src, and an index on (dst, type)).

Measured (per operation, the median pass over a fixed sample of start nodes):
- 2-hop traversal (outgoing): db.traverse(id, max_depth=2) against networkx's
  single_source_shortest_path_length(cutoff=2) and a recursive CTE; target at least 5x faster
  than networkx. On the kernel graph also restricted to links_to edges (a filtered BFS in
  networkx, the CTE with a type condition).
- subgraph extraction, 2 hops outgoing: db.subgraph against nx.ego_graph(radius=2) and the CTE
  joined back to the edges among the reached nodes; target at least 5x faster than networkx.
- neighbours lookup (outgoing ids), and the hub's neighbours on the power-law graph.
- bulk load into an in-memory database: add_edges in batches of 10,000 against
  DiGraph.add_edges_from and executemany plus index creation.
On the power-law graph only:
- durable single add_edge on disk (logged and synced before it returns) against SQLite in WAL
  mode with synchronous=FULL, one INSERT OR REPLACE per transaction; target at least SQLite's
  rate.
- removing and re-adding edges of the hub against removing and re-adding all edges of 10-edge
  nodes, in memory: the per-edge time ratio hub/small, target about 1.
- on disk: add_edges in batches of 10,000 (one sync per batch) against SQLite executemany in one
  transaction (WAL, synchronous=FULL) for context, the flush, and the reopen of the flushed
  database (target under 1 s for 1,000,000 edges).

Every query's result is compared with networkx's and SQLite's on the sample; a difference makes
the script fail (it is a correctness check, not a timing one).
"""
import argparse
import gc
import os
import posixpath
import random
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time
from collections import deque
from html.parser import HTMLParser

import networkx as nx
import numpy as np

import tarndb
from data import kernel_docs

DIM = 4  # edges only: the databases hold no vectors
BATCH = 10_000
HTML_ROOT = kernel_docs.HTML_ROOT


# ---------------------------------------------------------------------------------------------
# Data


class _LinkParser(HTMLParser):
    """Collects a Sphinx page's sections (nested <section id=...>), the anchors inside each and
    the internal links in each section's own text, within the article body."""

    _VOID = {"br", "img", "hr", "meta", "link", "input", "wbr", "col", "area", "source"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.depth = 0  # element depth inside the article body; 0 = outside
        self.stack = []  # (section id, depth at which it opened)
        self.sections = []  # (section id, parent section id or None)
        self.anchors = {}  # element id -> innermost section id holding it
        self.links = []  # (section id or None, href)

    def handle_starttag(self, tag, attrs):
        if self.depth == 0:
            if tag == "div" and ("itemprop", "articleBody") in attrs:
                self.depth = 1
            return
        if tag in self._VOID:
            return
        self.depth += 1
        a = dict(attrs)
        eid = a.get("id")
        if tag == "section" and eid:
            parent = self.stack[-1][0] if self.stack else None
            self.stack.append((eid, self.depth))
            self.sections.append((eid, parent))
        elif eid:
            self.anchors.setdefault(eid, self.stack[-1][0] if self.stack else None)
        if tag == "a" and "reference internal" in (a.get("class") or "") and a.get("href"):
            self.links.append((self.stack[-1][0] if self.stack else None, a["href"]))

    def handle_endtag(self, tag):
        if self.depth == 0 or tag in self._VOID:
            return
        if self.stack and self.stack[-1][1] == self.depth:
            self.stack.pop()
        self.depth -= 1


def kernel_graph(max_pages=None):
    """(edges as (src, dst, type, weight) tuples, pages read) of the documentation's links."""
    pages = kernel_docs.list_pages(HTML_ROOT)
    if max_pages:
        pages = pages[:max_pages]
    names = {p.relative_to(HTML_ROOT).with_suffix("").as_posix() for p in pages}
    parsed = {}
    for path in pages:
        name = path.relative_to(HTML_ROOT).with_suffix("").as_posix()
        p = _LinkParser()
        p.feed(path.read_text(encoding="utf-8", errors="replace"))
        p.close()
        parsed[name] = p

    def node(page, section):
        return f"{page}#{section}" if section else page

    contains = {}
    for name, p in parsed.items():
        for sec, parent in p.sections:
            contains[(node(name, parent), node(name, sec))] = 1.0
    section_ids = {name: {s for s, _ in p.sections} for name, p in parsed.items()}
    links = {}
    for name, p in parsed.items():
        for src_sec, href in p.links:
            path, _, anchor = href.partition("#")
            if path:
                target = posixpath.normpath(posixpath.join(posixpath.dirname(name), path))
                if not target.endswith(".html"):
                    continue
                target = target[:-5]
            else:
                target = name
            if target not in names:
                continue
            if anchor in section_ids[target]:
                dst_sec = anchor
            else:
                dst_sec = parsed[target].anchors.get(anchor) if anchor else None
            src, dst = node(name, src_sec), node(target, dst_sec)
            if src == dst or (src, dst) in contains:
                continue
            links[(src, dst)] = links.get((src, dst), 0.0) + 1.0
    edges = [(s, d, "contains", w) for (s, d), w in contains.items()]
    edges += [(s, d, "links_to", w) for (s, d), w in links.items()]
    return edges, len(pages)


def power_law_graph(n_edges, hub_edges, n_nodes, n_small, seed=7):
    """(edges, hub id, ids of the 10-edge nodes): see the module docstring."""
    rng = np.random.default_rng(seed)
    types = ("cites", "follows", "mentions")
    edges = []
    hub = "hub"
    targets = rng.choice(n_nodes, size=hub_edges, replace=False)
    ws = rng.random(hub_edges)
    tt = rng.integers(0, 3, hub_edges)
    edges += [(hub, f"n{t}", types[k], float(w)) for t, k, w in zip(targets, tt, ws)]
    small = [f"s{i}" for i in range(n_small)]
    for s in small:
        for t in rng.choice(n_nodes, size=10, replace=False):
            edges.append((s, f"n{t}", types[int(rng.integers(0, 3))], float(rng.random())))
    # The rest: Zipf-like popularity (weight 1 / rank^0.8) for sources and, under an independent
    # ranking, for targets; repeated pairs and self-loops are drawn again.
    pop = 1.0 / np.arange(1, n_nodes + 1) ** 0.8
    pop /= pop.sum()
    src_rank = rng.permutation(n_nodes)
    dst_rank = rng.permutation(n_nodes)
    seen = set()
    rest = n_edges - len(edges)
    while len(seen) < rest:
        m = int((rest - len(seen)) * 1.1) + 100
        s = src_rank[rng.choice(n_nodes, size=m, p=pop)]
        d = dst_rank[rng.choice(n_nodes, size=m, p=pop)]
        for a, b in zip(s.tolist(), d.tolist()):
            if a != b and len(seen) < rest:
                seen.add((a, b))
    pairs = sorted(seen)
    tt = rng.integers(0, 3, len(pairs))
    ws = rng.random(len(pairs))
    edges += [(f"n{a}", f"n{b}", types[k], float(w)) for (a, b), k, w in zip(pairs, tt.tolist(), ws.tolist())]
    return edges, hub, small


# ---------------------------------------------------------------------------------------------
# Loading


def edge_dicts(edges):
    return [{"from_id": s, "to_id": d, "edge_type": t, "weight": w} for s, d, t, w in edges]


def load_tarn(db, dicts):
    t = time.perf_counter()
    for i in range(0, len(dicts), BATCH):
        db.add_edges(dicts[i:i + BATCH])
    return time.perf_counter() - t


def load_nx(edges):
    t = time.perf_counter()
    g = nx.DiGraph()
    g.add_edges_from((s, d, {"type": ty, "weight": w}) for s, d, ty, w in edges)
    return g, time.perf_counter() - t


SQL_SCHEMA = ("CREATE TABLE edges (src TEXT NOT NULL, dst TEXT NOT NULL, type TEXT NOT NULL, "
              "weight REAL NOT NULL)")
SQL_INDEXES = ("CREATE UNIQUE INDEX edges_key ON edges (src, dst, type)",
               "CREATE INDEX edges_dst ON edges (dst, type)")


def load_sqlite(con, edges):
    """executemany in one transaction, then the indexes (faster than inserting into them)."""
    t = time.perf_counter()
    con.execute("BEGIN")
    con.execute(SQL_SCHEMA)
    con.executemany("INSERT INTO edges VALUES (?, ?, ?, ?)", edges)
    for sql in SQL_INDEXES:
        con.execute(sql)
    con.execute("COMMIT")
    return time.perf_counter() - t


# ---------------------------------------------------------------------------------------------
# Queries: each peer's version of the same operation


SQL_2HOP = """
WITH RECURSIVE r(id, d) AS (
  SELECT ?1, 0
  UNION
  SELECT e.dst, r.d + 1 FROM edges e JOIN r ON e.src = r.id WHERE r.d < ?2 {cond}
)
SELECT DISTINCT id FROM r WHERE id <> ?1"""
# The unary + keeps SQLite from looking up every (src, dst) pair of reached nodes in the unique
# index (quadratic in the reached nodes); it then tests each reached node's out-edges instead.
SQL_SUBGRAPH = """
WITH RECURSIVE r(id, d) AS (
  SELECT ?1, 0
  UNION
  SELECT e.dst, r.d + 1 FROM edges e JOIN r ON e.src = r.id WHERE r.d < ?2
)
SELECT e.src, e.dst, e.type, e.weight FROM edges e
WHERE e.src IN (SELECT id FROM r) AND +e.dst IN (SELECT id FROM r)"""


def nx_bfs_typed(g, start, depth, edge_type):
    """Ids within depth outgoing edges of start over edges of one type (start excluded)."""
    seen = {start}
    frontier = [start]
    for _ in range(depth):
        nxt = []
        for u in frontier:
            for v, attr in g._succ[u].items():
                if attr["type"] == edge_type and v not in seen:
                    seen.add(v)
                    nxt.append(v)
        frontier = nxt
    seen.discard(start)
    return seen


def query_set(db, g, con, edge_type=None):
    """name -> (tarndb fn, networkx fn, sqlite fn, normaliser for the comparison)."""
    if edge_type is None:
        trav = (lambda s: db.traverse(s, max_depth=2),
                lambda s: nx.single_source_shortest_path_length(g, s, cutoff=2),
                lambda s: con.execute(SQL_2HOP.format(cond=""), (s, 2)).fetchall())
    else:
        sql = SQL_2HOP.format(cond="AND e.type = ?3")
        trav = (lambda s: db.traverse(s, max_depth=2, edge_type=edge_type),
                lambda s: nx_bfs_typed(g, s, 2, edge_type),
                lambda s: con.execute(sql, (s, 2, edge_type)).fetchall())
    return trav


def norm_ids(result, start):
    if isinstance(result, (dict, set)):
        return set(result) - {start}
    if result and isinstance(result[0], tuple):
        return {r[0] for r in result}
    return set(result)


def timed(fn, args, reps):
    """Median seconds per call over reps passes through args (each pass times every arg)."""
    passes = []
    for _ in range(reps):
        t = time.perf_counter()
        for a in args:
            fn(a)
        passes.append((time.perf_counter() - t) / len(args))
    return statistics.median(passes)


def check(name, starts, fns, normalise):
    for s in starts:
        results = [normalise(fn(s), s) for fn in fns]
        if any(r != results[0] for r in results[1:]):
            sizes = [len(r) for r in results]
            raise SystemExit(f"{name}: results differ for start {s!r}: sizes {sizes} "
                             "(tarndb, networkx, SQLite)")


def compare_queries(label, db, g, con, starts, reps, rows, typed=None, hub=None):
    """Adds the query rows (2-hop traversal, subgraph, neighbours) for one graph."""
    def add(name, fns, normalise, args, target=None):
        check(f"{label} {name}", args, fns, normalise)
        t_ours, t_nx, t_sql = (timed(fn, args, reps) for fn in fns)
        rows.append((f"{label}: {name}, µs/op", f"{t_ours * 1e6:,.1f}",
                     f"networkx {t_nx * 1e6:,.1f}", f"{t_nx / t_ours:.2f}x",
                     f"SQLite {t_sql * 1e6:,.1f}", f"{t_sql / t_ours:.2f}x",
                     target or ""))

    sizes = [len(db.traverse(s, max_depth=2)) for s in starts]
    print(f"  {label}: {len(starts)} start nodes, 2-hop sizes median {statistics.median(sizes):.0f}, "
          f"max {max(sizes)}", flush=True)
    add("2-hop traversal", query_set(db, g, con), norm_ids, starts, "≥5x nx")
    if typed:
        add(f"2-hop traversal, {typed} only", query_set(db, g, con, typed), norm_ids, starts)

    def sub_norm(result, start):
        if isinstance(result, dict):
            return {(e["from_id"], e["to_id"], e["edge_type"]) for e in result["edges"]}
        if isinstance(result, nx.DiGraph):
            return {(u, v, a["type"]) for u, v, a in result.edges(data=True)}
        return {r[:3] for r in result}

    add("subgraph, 2 hops", (lambda s: db.subgraph(s, max_depth=2),
                            lambda s: nx.ego_graph(g, s, radius=2),
                            lambda s: con.execute(SQL_SUBGRAPH, (s, 2)).fetchall()),
        sub_norm, starts, "≥5x nx")

    def nb_norm(result, start):
        return sorted(r[0] if isinstance(r, tuple) else r for r in result)

    nb = (lambda s: db.neighbors(s),
          lambda s: list(g.successors(s)),
          lambda s: con.execute("SELECT dst FROM edges WHERE src = ?", (s,)).fetchall())
    add("neighbours", nb, nb_norm, starts)
    if hub is not None:
        add(f"neighbours of the hub ({g.out_degree(hub):,})", nb, nb_norm, [hub])


# ---------------------------------------------------------------------------------------------
# Writes (power-law graph)


def durable_singles(workdir, edges, round_size=100):
    """Durable single adds per second: tarndb on disk and SQLite (WAL, synchronous=FULL). The two
    take turns in rounds of round_size edges, so that a change in the machine's load (other
    processes syncing) falls on both alike."""
    db = tarndb.open(os.path.join(workdir, "singles"), dimensions=DIM)
    con = sqlite3.connect(os.path.join(workdir, "singles.sqlite"), isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=FULL")
    con.execute(SQL_SCHEMA)
    for sql in SQL_INDEXES:
        con.execute(sql)
    ours_s = peer_s = 0.0
    for start in range(0, len(edges), round_size):
        chunk = edges[start:start + round_size]
        t = time.perf_counter()
        for s, d, ty, w in chunk:
            db.add_edge(s, d, ty, w)
        ours_s += time.perf_counter() - t
        t = time.perf_counter()
        for e in chunk:
            # Autocommit: each statement is its own transaction, synced at commit.
            con.execute("INSERT OR REPLACE INTO edges VALUES (?, ?, ?, ?)", e)
        peer_s += time.perf_counter() - t
    if db.edge_count() != len(edges):
        raise SystemExit(f"edge_count {db.edge_count()} after {len(edges)} single adds")
    db.close()
    con.close()
    return len(edges) / ours_s, len(edges) / peer_s


def hub_vs_small(db, edges, hub, small, k, reps=5):
    """Per-edge seconds of remove_edge then add_edge (putting the edge back) for k random edges
    of the hub and k random edges of the 10-edge nodes, each the median of reps."""
    rng = random.Random(11)
    hub_edges = [e for e in edges if e[0] == hub]
    small_set = set(small)
    by_small = [e for e in edges if e[0] in small_set]

    def run(sample):
        rm, add = [], []
        for _ in range(reps):
            t = time.perf_counter()
            for s, d, ty, _w in sample:
                if not db.remove_edge(s, d, ty):
                    raise SystemExit(f"edge {s}->{d} ({ty}) missing")
            rm.append((time.perf_counter() - t) / len(sample))
            t = time.perf_counter()
            for s, d, ty, w in sample:
                db.add_edge(s, d, ty, w)
            add.append((time.perf_counter() - t) / len(sample))
        return statistics.median(rm), statistics.median(add)

    # Both samples in random order, so both pay the same cache misses for reaching the nodes
    # and only the length of the hub's lists sets them apart.
    hub_sample = rng.sample(hub_edges, k)
    small_sample = rng.sample(by_small, min(k, len(by_small)))
    return run(hub_sample), run(small_sample), len(hub_sample), len(small_sample)


def dir_size(path):
    total = 0
    parent, name = os.path.split(path)
    for entry in os.listdir(parent):
        if entry.startswith(name + ".") or entry == name:
            full = os.path.join(parent, entry)
            if os.path.isdir(full):
                for root, _, files in os.walk(full):
                    total += sum(os.path.getsize(os.path.join(root, f)) for f in files)
            else:
                total += os.path.getsize(full)
    return total


def disk_load_and_reopen(workdir, edges, dicts):
    base = os.path.join(workdir, "bulk")
    db = tarndb.open(base, dimensions=DIM)
    load_s = load_tarn(db, dicts)
    t = time.perf_counter()
    db.flush()
    flush_s = time.perf_counter() - t
    db.close()
    del db
    gc.collect()
    size = dir_size(base)
    reopens = []
    for _ in range(3):
        t = time.perf_counter()
        db = tarndb.open(base, dimensions=DIM)
        reopens.append(time.perf_counter() - t)
        if db.edge_count() != len(edges):
            raise SystemExit(f"reopened {db.edge_count()} edges, wrote {len(edges)}")
        db.close()
        del db
        gc.collect()

    con = sqlite3.connect(os.path.join(workdir, "bulk.sqlite"), isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=FULL")
    sql_s = load_sqlite(con, edges)
    con.close()
    sql_size = dir_size(os.path.join(workdir, "bulk.sqlite"))
    return load_s, flush_s, statistics.median(reopens), max(reopens), size, sql_s, sql_size


# ---------------------------------------------------------------------------------------------


def build_all(edges):
    """In-memory tarndb, networkx and SQLite holding edges, and their load seconds."""
    dicts = edge_dicts(edges)
    db = tarndb.open(":memory:", dimensions=DIM)
    tarn_s = load_tarn(db, dicts)
    if db.edge_count() != len(edges):
        raise SystemExit(f"edge_count {db.edge_count()} after adding {len(edges)} edges")
    g, nx_s = load_nx(edges)
    con = sqlite3.connect(":memory:", isolation_level=None)
    sql_s = load_sqlite(con, edges)
    return db, g, con, dicts, (tarn_s, nx_s, sql_s)


def load_row(label, n, times):
    tarn_s, nx_s, sql_s = times
    return (f"{label}: bulk load in memory, s", f"{tarn_s:.2f}", f"networkx {nx_s:.2f}",
            f"{nx_s / tarn_s:.2f}x", f"SQLite {sql_s:.2f}", f"{sql_s / tarn_s:.2f}x", "")


def pick_starts(g, n, rng):
    nodes = sorted(v for v in g.nodes if g.out_degree(v) > 0)
    return rng.sample(nodes, min(n, len(nodes)))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true",
                    help="300 pages of the documentation, a 20,000-edge power-law graph")
    ap.add_argument("--dir", help="work directory for the on-disk parts (default: a temporary one)")
    ap.add_argument("--skip-real", action="store_true", help="leave out the kernel-docs graph")
    args = ap.parse_args()
    q = args.quick
    n_edges, hub_edges, n_nodes, n_small = (20_000, 2_000, 4_000, 100) if q else (
        1_000_000, 100_000, 200_000, 1_000)
    n_starts, reps = (60, 3) if q else (300, 5)
    singles = 200 if q else 2_000
    hub_k = 500 if q else 5_000

    have_html = HTML_ROOT.is_dir() and not args.skip_real
    print(f"graph benchmark: {'the first 300 pages of ' if q else ''}the Linux kernel documentation's "
          f"link graph ({kernel_docs.DOC_PACKAGE}) and a {n_edges:,}-edge power-law graph with a "
          f"{hub_edges:,}-edge hub, against networkx {nx.__version__} and SQLite "
          f"{sqlite3.sqlite_version} ({'quick' if q else 'full'})", flush=True)
    rows = []
    rng = random.Random(5)

    if have_html:
        t = time.perf_counter()
        edges, n_pages = kernel_graph(300 if q else None)
        parse_s = time.perf_counter() - t
        db, g, con, _, times = build_all(edges)
        n_contains = sum(1 for e in edges if e[2] == "contains")
        print(f"  kernel-docs: {n_pages:,} pages parsed in {parse_s:.1f} s: {g.number_of_nodes():,} "
              f"nodes ({sum(1 for v in g if '#' not in v):,} pages), {len(edges):,} edges "
              f"({n_contains:,} contains, {len(edges) - n_contains:,} links_to)", flush=True)
        rows.append(load_row("kernel-docs", len(edges), times))
        compare_queries("kernel-docs", db, g, con, pick_starts(g, n_starts, rng), reps, rows,
                        typed="links_to")
        del db, g, con
        gc.collect()
    else:
        why = "--skip-real" if args.skip_real else f"{HTML_ROOT} not found (apt-get install {kernel_docs.DOC_PACKAGE})"
        print(f"  kernel-docs graph skipped: {why}", flush=True)

    t = time.perf_counter()
    edges, hub, small = power_law_graph(n_edges, hub_edges, n_nodes, n_small)
    gen_s = time.perf_counter() - t
    db, g, con, dicts, times = build_all(edges)
    degs = sorted((d for _, d in g.out_degree()), reverse=True)
    print(f"  power law: generated in {gen_s:.1f} s: {g.number_of_nodes():,} nodes, {len(edges):,} "
          f"edges; out-degrees: hub {degs[0]:,}, next {degs[1]:,}, {degs[2]:,}; max in-degree "
          f"{max(d for _, d in g.in_degree()):,}", flush=True)
    rows.append(load_row("power law", len(edges), times))
    compare_queries("power law", db, g, con, pick_starts(g, n_starts, rng), reps, rows, hub=hub)
    del g, con
    gc.collect()

    (hub_rm, hub_add), (sm_rm, sm_add), nh, ns = hub_vs_small(db, edges, hub, small, hub_k)
    if db.edge_count() != len(edges):
        raise SystemExit(f"edge_count {db.edge_count()} after removing and re-adding, not {len(edges)}")
    rows.append((f"power law: remove_edge on the hub ({nh:,}), µs/edge", f"{hub_rm * 1e6:.2f}",
                 f"10-edge nodes ({ns:,}) {sm_rm * 1e6:.2f}", f"hub/small {hub_rm / sm_rm:.2f}",
                 "", "", "≈1"))
    rows.append((f"power law: add_edge on the hub ({nh:,}), µs/edge", f"{hub_add * 1e6:.2f}",
                 f"10-edge nodes ({ns:,}) {sm_add * 1e6:.2f}", f"hub/small {hub_add / sm_add:.2f}",
                 "", "", "≈1"))
    del db
    gc.collect()
    print("  hub against small nodes done", flush=True)

    workdir = tempfile.mkdtemp(prefix="tarn-bench-graph-", dir=args.dir)
    try:
        ours, peer = durable_singles(workdir, edges[-singles:])
        rows.append((f"power law: durable single add_edge ({singles:,}), edges/s", f"{ours:,.0f}",
                     "", "", f"SQLite {peer:,.0f}", f"{ours / peer:.2f}x", "≥1x SQLite"))
        print("  durable single adds done", flush=True)
        load_s, flush_s, reopen_s, reopen_max, size, sql_s, sql_size = disk_load_and_reopen(
            workdir, edges, dicts)
        rows.append((f"power law: bulk load on disk, add_edges by {BATCH:,}, s", f"{load_s:.2f}",
                     "", "", f"SQLite {sql_s:.2f}", f"{sql_s / load_s:.2f}x", ""))
        rows.append((f"power law: flush {len(edges):,} edges, s", f"{flush_s:.2f}", "", "", "", "", ""))
        rows.append((f"power law: reopen {len(edges):,} edges, s (median of 3)", f"{reopen_s:.3f}",
                     f"max {reopen_max:.3f}", "", "", "", "<1 s"))
        rows.append(("power law: size on disk, MiB", f"{size / 2**20:.1f}", "", "",
                     f"SQLite {sql_size / 2**20:.1f}", f"{sql_size / size:.2f}x", ""))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    header = ("measure", "tarndb", "networkx / reference", "ratio", "SQLite", "ratio", "target")
    w = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
    print("\n  ratios are the peer's time over ours (above 1: we are faster); for rates ours over the peer's")
    print()
    for row in [header] + [tuple("-" * x for x in w)] + rows:
        print("  ".join(c.ljust(w[i]) if i == 0 else c.rjust(w[i]) for i, c in enumerate(row)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
