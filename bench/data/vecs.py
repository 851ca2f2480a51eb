"""The standard ANN file formats and exact nearest neighbours, for preparing and reading data sets.

fvecs / ivecs: every row is its dimension as a little-endian int32 followed by that many
little-endian float32 (fvecs) or int32 (ivecs) values. All rows of a file have one dimension.

Benchmark scripts in bench/ can use this module as `from data import vecs` and read a prepared
set with `vecs.load_set("fashion-mnist")`.
"""

from __future__ import annotations

import json
import os
from dataclasses import dataclass
from pathlib import Path

import numpy as np

CACHE_DIR = Path(__file__).resolve().parent / "cache"


def _read_rows(path: Path, dtype: str, mmap: bool) -> np.ndarray:
    raw = np.memmap(path, dtype="<i4", mode="r") if mmap else np.fromfile(path, dtype="<i4")
    if raw.size == 0:
        return np.zeros((0, 0), dtype=dtype)
    dim = int(raw[0])
    if dim <= 0 or raw.size % (dim + 1) != 0:
        raise ValueError(f"{path}: not a {dtype} vecs file (first dimension {dim}, {raw.size} words)")
    rows = raw.reshape(-1, dim + 1)
    if not np.all(rows[:, 0] == dim):
        raise ValueError(f"{path}: rows of different dimensions")
    return rows[:, 1:].view(dtype)


def read_fvecs(path: str | os.PathLike, mmap: bool = False) -> np.ndarray:
    """An (n, dim) float32 array; with mmap=True a read-only view of the file (strided)."""
    return _read_rows(Path(path), "<f4", mmap)


def read_ivecs(path: str | os.PathLike, mmap: bool = False) -> np.ndarray:
    """An (n, dim) int32 array; with mmap=True a read-only view of the file (strided)."""
    return _read_rows(Path(path), "<i4", mmap)


def _write_rows(path: Path, x: np.ndarray, dtype: str) -> None:
    x = np.asarray(x)
    if x.ndim != 2 or x.shape[1] == 0:
        raise ValueError(f"expected a 2-d array with at least one column, got shape {x.shape}")
    out = np.empty((x.shape[0], x.shape[1] + 1), dtype=dtype)
    out[:, 1:] = x
    out.view("<i4")[:, 0] = x.shape[1]
    tmp = path.with_name(path.name + ".tmp")
    out.tofile(tmp)
    os.replace(tmp, path)  # a file under its final name is always complete


def write_fvecs(path: str | os.PathLike, x: np.ndarray) -> None:
    _write_rows(Path(path), x, "<f4")


def write_ivecs(path: str | os.PathLike, x: np.ndarray) -> None:
    _write_rows(Path(path), x, "<i4")


def write_json(path: str | os.PathLike, value) -> None:
    path = Path(path)
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_text(json.dumps(value, indent=2) + "\n")
    os.replace(tmp, path)


def write_jsonl(path: str | os.PathLike, rows) -> None:
    path = Path(path)
    tmp = path.with_name(path.name + ".tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        for row in rows:
            f.write(json.dumps(row, ensure_ascii=False) + "\n")
    os.replace(tmp, path)


def read_jsonl(path: str | os.PathLike) -> list:
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f]


# ---------------------------------------------------------------------------------------------
# Exact k nearest neighbours
#
# Distances are found with a float32 matrix product (fast), the best k + PAD candidates of every
# query are re-ranked with distances computed in float64, and a query whose candidate list might
# have missed a true neighbour because of float32 rounding is recomputed in float64 against the
# whole base. The float32 dot product of dimension d errs by at most about d * 2^-24 * |q| |b|,
# which bounds how far a vector outside the candidates can be from where the product put it.
# Ties in the float64 distance are broken by the smaller base id, so the result is deterministic.

PAD = 100
_F32_UNIT = 2.0**-24


def _exact_dist(base: np.ndarray, q: np.ndarray, ids: np.ndarray | None, metric: str) -> np.ndarray:
    """float64 distances from query q to the base rows ids (None: every row), from the vectors
    as given; base may be float32 or a float64 copy (faster when every row is asked for)."""
    b = np.asarray(base if ids is None else base[ids], dtype=np.float64)
    q = q.astype(np.float64)
    if metric == "l2":
        diff = b - q
        return np.einsum("ij,ij->i", diff, diff)
    norms = np.linalg.norm(b, axis=1) * np.linalg.norm(q)
    return 1.0 - (b @ q) / np.where(norms == 0, 1.0, norms)


def exact_dist_all(base64: np.ndarray, q: np.ndarray, k: int, metric: str) -> tuple[np.ndarray, np.ndarray]:
    """The k nearest rows of base64 (a float64 array) to q, by brute force in float64."""
    all_ids = np.arange(len(base64))
    return _rank(_exact_dist(base64, q, None, metric), all_ids, k)


def _rank(dist: np.ndarray, ids: np.ndarray, k: int) -> tuple[np.ndarray, np.ndarray]:
    order = np.lexsort((ids, dist))[:k]
    return ids[order], dist[order]


def normalise(x: np.ndarray) -> np.ndarray:
    """Rows scaled to unit length in float64 and returned as float32 (zero rows stay zero)."""
    x64 = np.asarray(x, dtype=np.float64)
    norms = np.linalg.norm(x64, axis=1, keepdims=True)
    return (x64 / np.where(norms == 0, 1, norms)).astype(np.float32)


def exact_knn(
    base: np.ndarray,
    queries: np.ndarray,
    k: int,
    metric: str,
    block: int = 256,
    progress=None,
) -> tuple[np.ndarray, np.ndarray]:
    """Ids (int32) and distances (float32) of every query's k nearest base vectors, nearest first.

    metric "l2" ranks by squared Euclidean distance, "cosine" by 1 - cosine similarity (both
    sides normalised first). progress, if given, is called with the number of queries finished.
    """
    if metric not in ("l2", "cosine"):
        raise ValueError(f"unknown metric {metric!r}")
    n, dim = base.shape
    if queries.shape[1] != dim:
        raise ValueError(f"queries have dimension {queries.shape[1]}, base {dim}")
    k = min(k, n)
    cand = min(n, k + PAD)
    base = np.ascontiguousarray(base, dtype=np.float32)
    queries = np.ascontiguousarray(queries, dtype=np.float32)
    # The matrix product runs on these; exact distances are taken from the vectors as given.
    if metric == "cosine":
        fast_base, fast_queries = normalise(base), normalise(queries)
    else:
        fast_base, fast_queries = base, queries
    base_sq = np.einsum("ij,ij->i", fast_base.astype(np.float64), fast_base.astype(np.float64))
    base_norm_max = float(np.sqrt(base_sq.max())) if n else 0.0
    gamma = 1.01 * dim * _F32_UNIT
    base64 = None  # made on the first query that needs the whole base in float64

    out_ids = np.empty((len(queries), k), dtype=np.int32)
    out_dist = np.empty((len(queries), k), dtype=np.float32)
    for start in range(0, len(queries), block):
        q = fast_queries[start : start + block]
        dots = q @ fast_base.T  # float32
        if metric == "l2":
            q_sq = np.einsum("ij,ij->i", q.astype(np.float64), q.astype(np.float64))
            approx = (q_sq[:, None] + base_sq[None, :]) - 2.0 * dots
            err = 2.0 * gamma * np.sqrt(q_sq) * base_norm_max
        else:
            approx = 1.0 - dots.astype(np.float64)
            # Plus the rounding of the float32 normalisation of both sides.
            err = np.full(len(q), gamma + 4 * _F32_UNIT)
        if cand < n:
            part = np.argpartition(approx, cand - 1, axis=1)
            top = part[:, :cand]
            # Smallest approximate distance of any vector left out of the candidates.
            rest = np.take_along_axis(approx, part[:, cand - 1 : cand], axis=1)[:, 0]
        else:
            top = np.broadcast_to(np.arange(n), (len(q), n))
            rest = np.full(len(q), np.inf)
        for i in range(len(q)):
            query = queries[start + i]
            ids, dist = _rank(_exact_dist(base, query, top[i], metric), top[i], k)
            # A left-out vector is at least rest - err away; if that is not strictly beyond the
            # k-th candidate, rank this query against the whole base instead.
            if cand < n and not dist[-1] < rest[i] - err[i]:
                if base64 is None:
                    base64 = base.astype(np.float64)
                ids, dist = exact_dist_all(base64, query, k, metric)
            out_ids[start + i] = ids
            out_dist[start + i] = dist
        if progress is not None:
            progress(len(q))
    return out_ids, out_dist


# ---------------------------------------------------------------------------------------------
# Reading a prepared set


@dataclass
class DataSet:
    name: str
    metric: str  # "l2" or "cosine"
    base: np.ndarray  # (n_base, dim) float32
    queries: np.ndarray  # (n_query, dim) float32
    groundtruth: np.ndarray  # (n_query, k) int32, nearest first
    info: dict
    path: Path


def set_path(name: str) -> Path:
    return CACHE_DIR / name


def load_set(name: str, max_base: int | None = None, max_query: int | None = None) -> DataSet:
    """A prepared set from bench/data/cache/<name>, optionally cut to its first rows.

    When max_base cuts the base, the ground truth is recomputed for the smaller base (the stored
    one refers to the whole base); queries keep their order.
    """
    path = set_path(name)
    if not (path / "info.json").exists():
        raise FileNotFoundError(
            f"data set {name!r} is not prepared; run `make bench-data` "
            f"(or `python bench/data/prepare.py --quick` for fashion-mnist only)"
        )
    info = json.loads((path / "info.json").read_text())
    base = read_fvecs(path / "base.fvecs")
    queries = read_fvecs(path / "query.fvecs")
    gt = read_ivecs(path / "groundtruth.ivecs")
    if max_query is not None:
        queries, gt = queries[:max_query], gt[:max_query]
    if max_base is not None and max_base < len(base):
        base = base[:max_base]
        gt, _ = exact_knn(base, queries, gt.shape[1], info["metric"])
    return DataSet(name, info["metric"], np.ascontiguousarray(base), np.ascontiguousarray(queries),
                   np.ascontiguousarray(gt), info, path)


def recall(found: np.ndarray, groundtruth: np.ndarray, k: int) -> float:
    """Mean share of each query's k true nearest ids among the ids found for it (first k)."""
    found = np.asarray(found)[:, :k]
    truth = np.asarray(groundtruth)[:, :k]
    hits = sum(len(np.intersect1d(f, t)) for f, t in zip(found, truth))
    return hits / (k * len(truth))
