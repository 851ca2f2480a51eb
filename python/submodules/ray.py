"""Sharded tarndb collections on a Ray cluster.

A collection too large for one machine is split into shards, each an ordinary on-disk tarndb
database owned by one Ray actor on some node of the cluster. The handle returned by
open_sharded() (or connect()) offers the database methods set, get, get_batch, delete, count,
search, search_batch, search_text and search_hybrid, and routes or fans them out:

    import ray, tarndb
    ray.init(address="auto")                      # or ray.init() for a local cluster
    db = tarndb.ray.open_sharded("docs", dimensions=384, shards=8, metric="cosine",
                                 root="/var/lib/tarndb")
    db.set(ids=ids, vectors=matrix, metadatas=metadatas)   # split per shard, built in parallel
    db.search(query, k=10, filter={"lang": "en"})
    db = tarndb.ray.connect("docs")               # the same handle, from a restarted driver

Placement. One actor per shard, each in its own bundle of a detached placement group (SPREAD by
default, so the shards spread over the nodes), each named "<collection>.shard<i>" in the Ray
namespace "tarndb" and detached, so the collection outlives the driver that made it. A shard
keeps its files in <root>/<collection>/shard-<i> on its node's disk (root defaults to
~/tarndb-shards on that node). Actors restart when their process dies (max_restarts=-1) and
reopen their directory; calls in flight are retried (max_task_retries=-1). Every write returns
only once its records are durable (logged and synced, or flushed), so an acknowledged write
survives the death of the worker process. A shard whose node is lost cannot be restarted
elsewhere: its files are on that node; the restarted actor refuses to start with an empty
database in their place and the shard's calls fail.

Routing. A record lives on the shard chosen by a stable hash of its id (BLAKE2b of the UTF-8
bytes, modulo the shard count, fixed when the collection is created). Writes of one record go
to that shard; batches are split per shard and the parts written in parallel, each part a batch
with its own graph build; get and delete go to the owning shard.

What equals a single database holding the same records:
  - get, get_batch, count (with or without a filter), len: exactly.
  - search and search_batch, dense and filtered: every shard returns its own top k and the
    lists are merged by distance. The global top k is always inside the union of the per-shard
    top k, so the merge is exact: when each shard's search is exact (a filtered search that
    scans its matches, or a graph search that finds the true neighbours) the result equals
    the single database's. Graph searches are approximate on both sides, and each shard's graph
    is smaller than one graph over everything, so recall at the same ef is at least as high in
    practice. Records at exactly equal distance on different shards come out in shard order.
  - search_text: exactly, when no write lands between its two rounds. A first round asks every
    shard for its BM25 statistics of the query's terms (live documents, their total length,
    each term's document frequency); the driver adds them up, and the second round has every
    shard rank with the sums, so each record scores exactly as in one index holding the whole
    collection. The per-shard top k are merged by score, ties by id as one index breaks them.
    A write or delete that lands between the rounds shifts the statistics by that record only.
  - search_hybrid: fused after the merge, from the same two-round text statistics. The vector
    candidates are the exact merge above; the text candidates are the merged text list (with a
    filter, each shard's text candidates are filtered by that shard before they are merged);
    then weighted reciprocal rank fusion (alpha/(rrf_k + r) for the vector side,
    (1 - alpha)/(rrf_k + r) for the text side) runs over the merged lists. The candidate counts
    follow a single database: 2k per side, 4k with a filter. So hybrid results equal a single
    database's whenever its vector candidates do (see search above); records whose fused
    scores tie may come out in another order.

Not atomic across shards: a batch is applied whole or not at all on each shard, but when one
shard fails mid-batch (a full disk) the other shards' parts stay written. Vectors are checked
(dimension, finite values) before anything is sent, so ordinary bad input fails the whole call
first. A write retried after a worker died is applied again, which is harmless for set (same id,
same record) but makes delete count a record deleted before the crash as not found.
"""

from __future__ import annotations

import hashlib
import json
import logging
import os
import time
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Optional, Sequence, Union

import numpy as np

try:
    import ray
    from ray.util.placement_group import PlacementGroup, placement_group, remove_placement_group
    from ray.util.scheduling_strategies import PlacementGroupSchedulingStrategy
except ImportError as exc:  # the core module works without Ray; this submodule needs it
    raise ImportError("tarndb.ray needs the ray package: pip install ray") from exc

import tarndb

__all__ = ["open_sharded", "connect", "ShardedDatabase", "shard_of", "NAMESPACE"]

#: The Ray namespace of every shard actor, so that any driver finds them by name.
NAMESPACE = "tarndb"

# A shard's part of a batch with at most this many records is written as single logged writes
# (each synced before it returns, concurrent ones sharing syncs); a larger part is one batch
# followed by a flush. A flush rewrites the database's container, which costs far more than a
# few dozen syncs on a large shard.
SMALL_PART = 32

DEFAULT_ALPHA = 0.5
DEFAULT_RRF_K = 60


def shard_of(id: str, shards: int) -> int:
    """The shard of record `id` in a collection of `shards` shards: stable across processes,
    machines and Python versions (BLAKE2b of the UTF-8 bytes, not Python's salted hash)."""
    digest = hashlib.blake2b(id.encode("utf-8"), digest_size=8).digest()
    return int.from_bytes(digest, "little") % shards


def _actor_name(collection: str, index: int) -> str:
    return f"{collection}.shard{index}"


def _score(metric: str, distance: float) -> float:
    # The same score a database reports for a distance (distance read as a 32-bit float).
    if metric == "L2":
        return 1.0 / (1.0 + distance)
    if metric == "Cosine":
        return 1.0 - distance
    return -distance


# ---------------------------------------------------------------------------------------------
# The shard actor


class ShardServer:
    """One shard: a tarndb database in <root>/<collection>/shard-<index> on this node.

    Ray may run several calls at once (max_concurrency); a tarndb handle takes any number of
    threads. Every write method returns only once its records are durable.
    """

    def __init__(self, config: dict, index: int):
        self._config = dict(config)
        self._index = index
        self._pool = ThreadPoolExecutor(max_workers=8)
        self._error: Optional[BaseException] = None
        root = os.path.expanduser(config["root"])
        self._dir = os.path.join(root, config["name"], f"shard-{index:04d}")
        # A failure to open is kept and raised by every call (ready() first) rather than
        # raised here: Ray would report it as the actor's death, with the cause buried.
        try:
            self._handle = self._open(config, index)
        except Exception as exc:  # noqa: BLE001 - re-raised by every call
            self._error = exc
            self._handle = None

    def _open(self, config: dict, index: int):
        marker = os.path.join(self._dir, "shard.json")
        identity = {"collection": config["name"], "shard": index, "shards": config["shards"]}
        reconstructed = ray.get_runtime_context().was_current_actor_reconstructed
        if os.path.exists(marker):
            with open(marker, encoding="utf-8") as f:
                found = json.load(f)
            if {k: found.get(k) for k in identity} != identity:
                raise RuntimeError(f"{self._dir} holds {found}, not {identity}")
        elif reconstructed or config.get("must_exist"):
            # A restart on a node that does not hold this shard's files (its node was lost), or
            # a reattach that landed elsewhere: starting empty would silently drop the records.
            raise RuntimeError(
                f"shard {index} of collection '{config['name']}' has no files at {self._dir} "
                f"on this node; refusing to start it empty")
        else:
            os.makedirs(self._dir, exist_ok=True)
            self._write_marker(marker, identity)
        db = tarndb.open(
            os.path.join(self._dir, "db"), dimensions=config.get("dimensions", 0),
            metric=config.get("metric"), m=config.get("m"),
            ef_construction=config.get("ef_construction"), ef_search=config.get("ef_search"),
            quantization=config.get("quantization"))
        self._config["dimensions"] = db.dimensions
        self._config["metric_name"] = db.info()["metric"]
        return db

    @property
    def _db(self):
        if self._error is not None:
            raise self._error
        return self._handle

    @staticmethod
    def _write_marker(path: str, identity: dict) -> None:
        tmp = path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(identity, f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
        fd = os.open(os.path.dirname(path), os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)

    # ---- introspection ----

    def ready(self) -> dict:
        """The collection's settings as this shard opened them (dimensions, metric_name)."""
        self._db  # raises the error of a shard that failed to open
        return self._config

    def where(self) -> dict:
        ctx = ray.get_runtime_context()
        return {"node_id": ctx.get_node_id(), "pid": os.getpid(), "dir": self._dir,
                "placement_group_id": ctx.get_placement_group_id(),
                "cpu_seconds": time.process_time()}

    def ping(self) -> None:
        return None

    # ---- writes: each returns once its records are durable ----

    def set_one(self, id: str, vector, metadata, text) -> int:
        return self._db.set(id, vector, metadata, text=text)

    def _set_singles(self, items: list) -> int:
        def one(item):
            return self._db.set(item["id"], item["vector"], item.get("metadata"),
                                text=item.get("text"))
        return sum(self._pool.map(one, items))

    def set_batch(self, ids: list, vectors: np.ndarray, metadatas: Optional[list]) -> int:
        if len(ids) <= SMALL_PART:
            return self._set_singles([
                {"id": i, "vector": vectors[n], "metadata": metadatas[n] if metadatas else None}
                for n, i in enumerate(ids)])
        written = self._db.set(ids=ids, vectors=vectors, metadatas=metadatas)
        self._db.flush()
        return written

    def set_items(self, items: list) -> int:
        if len(items) <= SMALL_PART or all(it.get("text") is not None for it in items):
            # Items with a text are logged and synced one by one by the database itself.
            if all(it.get("text") is not None for it in items):
                return self._db.set(items)
            return self._set_singles(items)
        written = self._db.set(items)
        self._db.flush()
        return written

    def delete(self, ids: list) -> int:
        return self._db.delete(ids)

    def flush(self) -> None:
        self._db.flush()

    # ---- reads ----

    def get(self, id: str):
        return self._db.get(id)

    def get_batch(self, ids: list) -> list:
        return self._db.get_batch(ids)

    def count(self, filter) -> int:
        return self._db.count(filter)

    def contains(self, id: str) -> bool:
        return id in self._db

    def search(self, query, k, ef, filter, max_distance) -> list:
        return self._db.search(query, k, ef=ef, filter=filter, max_distance=max_distance)

    def search_batch(self, queries, k, ef, filter, max_distance, with_metadata):
        out = self._db.search_batch(queries, k, ef=ef, filter=filter, max_distance=max_distance,
                                    as_arrays=True, include_metadata=with_metadata)
        return out

    def text_stats(self, query: str):
        """The shard's BM25 statistics for the query's terms, or None without a text index."""
        if not self._db.has_text_search():
            return None
        return self._db.text_stats(query)

    def search_text(self, query: str, k: int, stats: Optional[dict] = None):
        """The shard's top k by BM25 with the given collection statistics (its own when None),
        or None when it has no text index."""
        if not self._db.has_text_search():
            return None
        return self._db.search_text(query, k, text_stats=stats)

    def hybrid_candidates(self, vector, text: str, count: int, filter, ef,
                          stats: Optional[dict] = None):
        """The shard's vector candidates (its top `count` by distance, filtered) and text
        candidates (its top `count` by BM25 with `stats`, filtered; None without a text
        index)."""
        vec = self._db.search(vector, count, ef=ef, filter=filter)
        if not self._db.has_text_search():
            return vec, None
        if filter is None:
            return vec, self._db.search_text(text, count, text_stats=stats)
        # The database filters text candidates inside search_hybrid only; with alpha 0 its
        # fused order is the filtered text order (every text candidate scores above the
        # vector-only ones, which score 0), and keyword_score carries the BM25 score.
        fused = self._db.search_hybrid(vector, text, k=count, filter=filter, alpha=0.0,
                                       subscores=True, text_stats=stats)
        hits = [{"id": h["id"], "score": h["keyword_score"], "metadata": h["metadata"]}
                for h in fused if h["keyword_score"] is not None]
        return vec, hits


_ShardActor = ray.remote(ShardServer)


# ---------------------------------------------------------------------------------------------
# The driver-side handle


def _gather(refs):
    """ray.get that raises the shard's own exception (ValueError, RuntimeError, ...) rather
    than Ray's wrapper, so errors read as a single database's."""
    try:
        return ray.get(refs)
    except ray.exceptions.RayTaskError as exc:
        cause = getattr(exc, "cause", None)
        if isinstance(cause, BaseException):
            raise cause from None
        raise


def _positive_k(k) -> int:
    if isinstance(k, bool) or not isinstance(k, (int, np.integer)):
        raise TypeError("k must be an int")
    if k <= 0:
        raise ValueError("k must be greater than 0")
    return int(k)


class ShardedDatabase:
    """A handle on a sharded collection; made by open_sharded() or connect().

    The handle holds only actor handles and the collection's settings: any number of handles,
    in any number of drivers, may use the same collection at once, and a handle may be used
    from several threads.
    """

    def __init__(self, config: dict, actors: list):
        self._config = config
        self._actors: Optional[list] = actors

    @property
    def _shards(self) -> list:
        if self._actors is None:
            raise RuntimeError(f"collection '{self.name}' was shut down through this handle")
        return self._actors

    # ---- properties ----

    @property
    def name(self) -> str:
        """The collection's name."""
        return self._config["name"]

    @property
    def shards(self) -> int:
        """The number of shards (fixed when the collection was created)."""
        return self._config["shards"]

    @property
    def dimensions(self) -> int:
        """The vector dimension."""
        return self._config["dimensions"]

    @property
    def metric(self) -> str:
        """"L2", "Cosine" or "InnerProduct"."""
        return self._config["metric_name"]

    @property
    def actors(self) -> list:
        """The shard actors, shard 0 first."""
        return list(self._shards)

    def __repr__(self) -> str:
        return (f"<tarndb.ray.ShardedDatabase name={self.name!r} shards={self.shards} "
                f"dimensions={self.dimensions} metric={self.metric!r}>")

    def shard_of(self, id: str) -> int:
        """The shard that holds (or would hold) record `id`."""
        return shard_of(id, self.shards)

    def placement(self) -> list[dict]:
        """Where each shard runs, shard 0 first: node_id, pid, dir, placement_group_id, and
        cpu_seconds (the CPU time its worker process has used so far, all threads)."""
        return _gather([a.where.remote() for a in self._shards])

    # ---- writes ----

    def _check_matrix(self, vectors, n: int) -> np.ndarray:
        try:
            matrix = np.ascontiguousarray(vectors, dtype=np.float32)
        except (TypeError, ValueError) as exc:
            raise ValueError("vectors must be a 2D numpy array or a list of lists of numbers") from exc
        if matrix.ndim != 2 or matrix.shape[0] != n:
            raise ValueError(f"ids and vectors must have same length: {n} ids, "
                             f"vectors of shape {matrix.shape}")
        if n and matrix.shape[1] != self.dimensions:
            raise ValueError(f"Vector dimension ({matrix.shape[1]}) does not match database "
                             f"dimension ({self.dimensions})")
        if not np.isfinite(matrix).all():
            raise ValueError("vectors must not contain NaN or infinite values")
        return matrix

    def set(self, id_or_items: Union[str, list, None] = None, vector=None, metadata=None, *,
            ids: Optional[Sequence[str]] = None, vectors=None, metadatas=None,
            text: Optional[str] = None) -> int:
        """Insert or replace records; returns how many were written. The forms of a database's
        set: set(id, vector, metadata=None, text=None); set(ids=[...], vectors=..., metadatas=
        [...]); set([{"id", "vector", "metadata", "text"}, ...]).

        Each record goes to its shard; a batch is split per shard and the parts are written in
        parallel, each part built as one batch (its own graph build) on its shard. Returns once
        every record is durable on its shard.

        Raises:
            ValueError: a malformed call, ids and vectors of different lengths, a vector of the
                wrong dimension or with NaN or infinite values (checked before anything is
                written), or what a shard's database raises.
            TypeError: an argument of the wrong type.
        """
        if ids is not None or vectors is not None:
            if id_or_items is not None or vector is not None:
                raise ValueError("Use either set(id, vector, ...), set(items) or "
                                 "set(ids=..., vectors=...)")
            if ids is None or vectors is None:
                raise ValueError("set(ids=..., vectors=...) needs both ids and vectors")
            ids = list(ids)
            if not all(isinstance(i, str) for i in ids):
                raise TypeError("ids must be a list of str")
            matrix = self._check_matrix(vectors, len(ids))
            if metadatas is not None:
                metadatas = list(metadatas)
                if len(metadatas) != len(ids):
                    raise ValueError(f"ids and metadatas must have same length: {len(ids)} vs "
                                     f"{len(metadatas)}")
            return self._set_batch(ids, matrix, metadatas)
        if isinstance(id_or_items, str):
            if vector is None:
                raise ValueError("vector or document required when id is a string")
            actor = self._shards[self.shard_of(id_or_items)]
            return _gather(actor.set_one.remote(id_or_items, vector, metadata, text))
        if isinstance(id_or_items, (list, tuple)):
            return self._set_items(list(id_or_items))
        raise ValueError("First argument must be a string (id) or list of dicts")

    def _set_batch(self, ids: list, matrix: np.ndarray, metadatas: Optional[list]) -> int:
        owner = np.fromiter((self.shard_of(i) for i in ids), dtype=np.int64, count=len(ids))
        refs = []
        for s in range(self.shards):
            rows = np.flatnonzero(owner == s)
            if rows.size == 0:
                continue
            part_ids = [ids[r] for r in rows]
            part_meta = [metadatas[r] for r in rows] if metadatas is not None else None
            # One object-store copy of the part; the actor reads it without another copy.
            refs.append(self._shards[s].set_batch.remote(part_ids, ray.put(matrix[rows]),
                                                         part_meta))
        return sum(_gather(refs))

    def _set_items(self, items: list) -> int:
        parts: dict[int, list] = {}
        for n, item in enumerate(items):
            if not isinstance(item, dict):
                raise ValueError(f"Item at index {n} must be a dict")
            if not isinstance(item.get("id"), str):
                raise ValueError(f"Item at index {n}: 'id' must be a string")
            if "vector" not in item:
                raise ValueError(f"Item '{item['id']}': 'vector' is required")
            vec = np.asarray(item["vector"], dtype=np.float32)
            if vec.ndim != 1 or vec.shape[0] != self.dimensions or not np.isfinite(vec).all():
                raise ValueError(f"Item '{item['id']}': the vector must have "
                                 f"{self.dimensions} finite values")
            parts.setdefault(self.shard_of(item["id"]), []).append(item)
        refs = [self._shards[s].set_items.remote(part) for s, part in parts.items()]
        return sum(_gather(refs))

    def delete(self, ids: Union[str, Sequence[str]]) -> int:
        """Delete one id or several; returns how many live records were deleted. Durable when
        it returns."""
        if isinstance(ids, str):
            ids = [ids]
        parts: dict[int, list] = {}
        for i in ids:
            if not isinstance(i, str):
                raise TypeError("ids must be a str or a sequence of str")
            parts.setdefault(self.shard_of(i), []).append(i)
        return sum(_gather([self._shards[s].delete.remote(p) for s, p in parts.items()]))

    def flush(self) -> None:
        """Flush every shard (writes through this handle are already durable)."""
        _gather([a.flush.remote() for a in self._shards])

    # ---- reads ----

    def get(self, id: str) -> Optional[dict]:
        """The record of `id` as {"id", "vector", "metadata"}, or None."""
        if not isinstance(id, str):
            raise TypeError("id must be a str")
        return _gather(self._shards[self.shard_of(id)].get.remote(id))

    def get_batch(self, ids: Sequence[str]) -> list:
        """The records of `ids`, in order, None for ids that are not stored."""
        ids = list(ids)
        parts: dict[int, list] = {}
        for n, i in enumerate(ids):
            if not isinstance(i, str):
                raise TypeError("ids must be a sequence of str")
            parts.setdefault(self.shard_of(i), []).append(n)
        shards = list(parts)
        found = _gather([self._shards[s].get_batch.remote([ids[n] for n in parts[s]])
                         for s in shards])
        out: list = [None] * len(ids)
        for s, records in zip(shards, found):
            for n, record in zip(parts[s], records):
                out[n] = record
        return out

    def exists(self, id: str) -> bool:
        """True when a live record with this id exists."""
        if not isinstance(id, str):
            raise TypeError("id must be a str")
        return _gather(self._shards[self.shard_of(id)].contains.remote(id))

    __contains__ = exists

    def count(self, filter: Optional[dict] = None) -> int:
        """Number of live records, or of those matching `filter`: the sum over the shards."""
        return sum(_gather([a.count.remote(filter) for a in self._shards]))

    def __len__(self) -> int:
        return self.count()

    def search(self, query, k: int, ef: Optional[int] = None, filter: Optional[dict] = None,
               max_distance: Optional[float] = None) -> list[dict]:
        """The k nearest records, closest first, as a database's search returns them
        ({"id", "distance", "score", "metadata"}). Every shard searches in parallel and the
        per-shard top k are merged by distance (exact merge; see the module docstring).

        Raises:
            ValueError, TypeError, RuntimeError: as a database's search.
        """
        k = _positive_k(k)
        if isinstance(query, np.ndarray):
            query = np.ascontiguousarray(query, dtype=np.float32)
        lists = _gather([a.search.remote(query, k, ef, filter, max_distance)
                         for a in self._shards])
        merged = [hit for hits in lists for hit in hits]
        merged.sort(key=lambda h: h["distance"])  # stable: equal distances keep shard order
        return merged[:k]

    def search_batch(self, queries, k: int, ef: Optional[int] = None,
                     filter: Optional[dict] = None, max_distance: Optional[float] = None, *,
                     as_arrays: Optional[bool] = None, include_metadata: Optional[bool] = None):
        """Many queries at once: one hit list per query, in order, as a database's
        search_batch returns them (dicts, or (ids, distances[, metadatas]) with
        as_arrays=True). The query matrix is put once in Ray's object store; every shard
        answers all queries on its worker pool; the per-query lists are merged by distance.
        """
        k = _positive_k(k)
        as_arrays = bool(as_arrays)
        with_metadata = (not as_arrays) if include_metadata is None else bool(include_metadata)
        try:
            matrix = np.ascontiguousarray(queries, dtype=np.float32)
        except (TypeError, ValueError) as exc:
            raise ValueError("queries must be a 2D numpy array or list of lists") from exc
        if matrix.ndim != 2:
            raise ValueError("queries must be a 2D numpy array or list of lists")
        ref = ray.put(matrix)
        results = _gather([a.search_batch.remote(ref, k, ef, filter, max_distance, with_metadata)
                           for a in self._shards])
        ids = np.concatenate([r[0] for r in results], axis=1)
        dist = np.concatenate([r[1] for r in results], axis=1)
        order = np.argsort(dist, axis=1, kind="stable")[:, :k]
        ids = np.take_along_axis(ids, order, axis=1)
        dist = np.take_along_axis(dist, order, axis=1)
        metas = None
        if with_metadata:
            # Each shard's metadata row lists its hits only; pad to k to line up with the arrays.
            metas = []
            for q in range(matrix.shape[0]):
                row = []
                for r in results:
                    m = list(r[2][q])
                    row.extend(m + [None] * (k - len(m)))
                metas.append([row[j] for j in order[q]])
        if as_arrays:
            if with_metadata:
                return ids, dist, [[m for m, i in zip(row, ids[q]) if i is not None]
                                   for q, row in enumerate(metas)]
            return ids, dist
        out = []
        for q in range(matrix.shape[0]):
            hits = []
            for j in range(k):
                if ids[q, j] is None:
                    break
                d = float(dist[q, j])
                hit = {"id": ids[q, j], "distance": d, "score": _score(self.metric, d)}
                if with_metadata:
                    hit["metadata"] = metas[q][j]
                hits.append(hit)
            out.append(hits)
        return out

    def _text_lists(self, calls) -> list:
        lists = _gather(calls)
        if all(hits is None for hits in lists):
            raise RuntimeError("Text search not enabled. Call enable_text_search() first.")
        return [hits or [] for hits in lists]

    def _text_stats(self, query: str) -> dict:
        """The collection's BM25 statistics for the query's terms: the shards' own, added up."""
        parts = [p for p in _gather([a.text_stats.remote(query) for a in self._shards])
                 if p is not None]
        if not parts:
            raise RuntimeError("Text search not enabled. Call enable_text_search() first.")
        total = {"documents": 0, "length": 0, "doc_freqs": {}}
        for part in parts:
            total["documents"] += part["documents"]
            total["length"] += part["length"]
            freqs = total["doc_freqs"]
            for term, df in part["doc_freqs"].items():
                freqs[term] = freqs.get(term, 0) + df
        return total

    @staticmethod
    def _merge_text(lists: list, k: int) -> list:
        merged = [hit for hits in lists for hit in hits]
        merged.sort(key=lambda h: (-h["score"], h["id"]))  # ties by id, as one index breaks them
        return merged[:k]

    def search_text(self, query: str, k: int) -> list[dict]:
        """BM25 text search: the k best records as {"id", "score", "metadata"}, best first.
        Two rounds: the shards' statistics for the query's terms are added up, then every shard
        ranks with the sums and the lists are merged by score, so the result is one index's
        (see the module docstring).

        Raises:
            ValueError: k is 0.
            RuntimeError: a malformed query, or no shard has a text index.
        """
        k = _positive_k(k)
        if not isinstance(query, str):
            raise TypeError("query must be a str")
        stats = self._text_stats(query)
        return self._merge_text(
            self._text_lists([a.search_text.remote(query, k, stats) for a in self._shards]), k)

    def search_hybrid(self, query_vector, query_text: Optional[str] = None, k: int = 10,
                      filter: Optional[dict] = None, alpha: Optional[float] = None,
                      rrf_k: Optional[int] = None, subscores: Optional[bool] = None) -> list[dict]:
        """Vector and text search fused by weighted reciprocal rank after the merge: each side's
        candidates (2k, or 4k with a filter) are merged over the shards, then a record at rank r
        of the vector list gains alpha/(rrf_k + r) and at rank r of the text list
        (1 - alpha)/(rrf_k + r). Returns {"id", "score", "metadata"} dicts, best first, with
        "keyword_score" and "semantic_score" (None when from the other list only) when
        subscores=True.

        Raises:
            ValueError: k or rrf_k is 0, alpha outside 0.0..1.0, a bad vector or filter, or no
                query_text.
            RuntimeError: a malformed text query, or no shard has a text index.
        """
        k = _positive_k(k)
        if alpha is not None and not (0.0 <= float(alpha) <= 1.0):
            raise ValueError(f"alpha must be between 0.0 and 1.0, got {np.float32(alpha)}")
        if rrf_k is not None and int(rrf_k) < 0:
            raise OverflowError("rrf_k must be non-negative")
        if rrf_k is not None and int(rrf_k) == 0:
            raise ValueError("rrf_k must be greater than 0")
        if isinstance(query_vector, str):
            raise ValueError("String query requires an embedding function. Pass embedding_fn "
                             "to open() or provide (vector, text) arguments.")
        if query_text is None:
            raise ValueError("query_text is required when query_vector is provided")
        weight = np.float32(DEFAULT_ALPHA if alpha is None else alpha)
        offset = DEFAULT_RRF_K if rrf_k is None else int(rrf_k)
        count = (2 if filter is None else 4) * k
        ef = 2 * count
        vector = np.ascontiguousarray(query_vector, dtype=np.float32)
        stats = self._text_stats(query_text)
        results = _gather([a.hybrid_candidates.remote(vector, query_text, count, filter, ef, stats)
                           for a in self._shards])
        vec = [h for r in results for h in r[0]]
        vec.sort(key=lambda h: h["distance"])
        vec = vec[:count]
        if all(r[1] is None for r in results):
            raise RuntimeError("Text search not enabled. Call enable_text_search() first.")
        text = self._merge_text([r[1] or [] for r in results], count)

        fused: dict[str, dict] = {}
        for side, hits, w in (("semantic_score", vec, weight),
                              ("keyword_score", text, np.float32(1.0) - weight)):
            for rank, hit in enumerate(hits, start=1):
                entry = fused.setdefault(hit["id"], {
                    "id": hit["id"], "score": np.float32(0.0), "metadata": hit["metadata"],
                    "keyword_score": None, "semantic_score": None})
                entry["score"] = np.float32(entry["score"] +
                                            np.float32(1.0) / np.float32(offset + rank) * w)
                entry[side] = hit["distance"] if side == "semantic_score" else hit["score"]
        ranked = sorted(fused.values(), key=lambda e: -e["score"])[:k]
        out = []
        for e in ranked:
            hit = {"id": e["id"], "score": float(e["score"]), "metadata": e["metadata"]}
            if subscores:
                hit["keyword_score"] = e["keyword_score"]
                hit["semantic_score"] = e["semantic_score"]
            out.append(hit)
        return out

    # ---- lifecycle ----

    def shutdown(self) -> None:
        """Flush every shard, stop the shard actors and release their placement group. The
        files stay on the nodes; open_sharded(name, ..., create=False) starts the actors again
        and reopens them (each shard must be placed on the node that holds its files)."""
        placement = self.placement()
        self.flush()
        for actor in self._shards:
            ray.kill(actor, no_restart=True)
        pg_id = placement[0]["placement_group_id"] if placement else None
        if pg_id:
            remove_placement_group(PlacementGroup(ray.PlacementGroupID(bytes.fromhex(pg_id))))
        self._actors = None


class _DropMessage(logging.Filter):
    def __init__(self, fragment: str):
        super().__init__()
        self._fragment = fragment

    def filter(self, record: logging.LogRecord) -> bool:
        return self._fragment not in record.getMessage()


def connect(name: str, *, namespace: str = NAMESPACE) -> ShardedDatabase:
    """The handle of an existing collection, found by name among the cluster's actors: what a
    restarted driver calls. Connects to Ray first (ray.init()) when this process has not.

    Raises:
        ValueError: no collection of that name is running on the cluster.
    """
    if not ray.is_initialized():
        ray.init()
    try:
        first = ray.get_actor(_actor_name(name, 0), namespace=namespace)
    except ValueError:
        raise ValueError(f"no sharded collection '{name}' is running on this Ray cluster") from None
    config = _gather(first.ready.remote())
    actors = [first] + [ray.get_actor(_actor_name(name, i), namespace=namespace)
                        for i in range(1, config["shards"])]
    return ShardedDatabase(config, actors)


def open_sharded(name: str, dimensions: int = 0, shards: int = 2, *,
                 metric: Optional[str] = None, m: Optional[int] = None,
                 ef_construction: Optional[int] = None, ef_search: Optional[int] = None,
                 quantization: Union[bool, str, None] = None, root: str = "~/tarndb-shards",
                 num_cpus: float = 1.0, max_concurrency: int = 4, strategy: str = "SPREAD",
                 create: bool = True, namespace: str = NAMESPACE,
                 timeout: float = 120.0) -> ShardedDatabase:
    """Open the sharded collection `name`, creating it when it does not run yet.

    When its shard actors already run on the cluster, returns a handle on them (the other
    arguments are then only checked: `dimensions` and `shards`, when given, must match).
    Otherwise reserves a detached placement group of `shards` bundles of `num_cpus` CPUs placed
    by `strategy` ("SPREAD": over the nodes where possible; "STRICT_SPREAD": one node each;
    "PACK"), starts one detached named actor per bundle, and each opens (or creates) its
    database under `root` on its node with the given settings (as tarndb.open takes them).

    Args:
        name: the collection's name; also the prefix of its actors' names.
        dimensions, metric, m, ef_construction, ef_search, quantization: as for tarndb.open.
        shards: number of shards, fixed for the collection's life (records are placed by a
            hash of their id modulo this number).
        root: directory on every node under which the shards keep their files (~ is the
            home directory of the user running the node).
        num_cpus: CPUs reserved per shard; max_concurrency: calls one shard runs at once.
        create: False to only reopen shards whose files exist (after shutdown() or a cluster
            restart): a shard placed on a node without its files then fails instead of starting
            empty.
        timeout: seconds to wait for the cluster to grant the placement group.

    Raises:
        ValueError: shards < 1, or settings that contradict the running collection.
        TimeoutError: the cluster cannot place the shards (too few CPUs or nodes).
        RuntimeError: a shard failed to open its database.
    """
    if not isinstance(shards, int) or isinstance(shards, bool) or shards < 1:
        raise ValueError("shards must be a positive int")
    if not ray.is_initialized():
        ray.init()
    try:
        handle = connect(name, namespace=namespace)
    except ValueError:
        handle = None
    if handle is not None:
        if handle.shards != shards:
            raise ValueError(f"collection '{name}' has {handle.shards} shards, not {shards}")
        if dimensions and handle.dimensions != dimensions:
            raise ValueError(f"collection '{name}' has dimension {handle.dimensions}, "
                             f"not {dimensions}")
        return handle

    config = {"name": name, "shards": shards, "dimensions": dimensions, "metric": metric,
              "m": m, "ef_construction": ef_construction, "ef_search": ef_search,
              "quantization": quantization, "root": root, "must_exist": not create}
    pg = placement_group([{"CPU": num_cpus}] * shards, strategy=strategy,
                         lifetime="detached", name=f"tarndb:{name}")
    try:
        ray.get(pg.ready(), timeout=timeout)
    except ray.exceptions.GetTimeoutError:
        remove_placement_group(pg)
        raise TimeoutError(f"the cluster could not place {shards} shards of {num_cpus} CPUs "
                           f"({strategy}) within {timeout:.0f} s") from None
    actors = []
    # Ray warns that removing a placement group kills its restartable detached actors: ours is
    # detached too and only removed by shutdown(), after the actors are stopped.
    quiet = _DropMessage("restartable detached actor with a placement group")
    logging.getLogger("ray.actor").addFilter(quiet)
    try:
        for i in range(shards):
            actors.append(_ShardActor.options(
                name=_actor_name(name, i), namespace=namespace, lifetime="detached",
                get_if_exists=True, max_restarts=-1, max_task_retries=-1,
                max_concurrency=max_concurrency, num_cpus=num_cpus,
                scheduling_strategy=PlacementGroupSchedulingStrategy(
                    pg, placement_group_bundle_index=i)).remote(config, i))
    finally:
        logging.getLogger("ray.actor").removeFilter(quiet)
    try:
        configs = _gather([a.ready.remote() for a in actors])
    except BaseException:
        for a in actors:
            ray.kill(a, no_restart=True)
        remove_placement_group(pg)
        raise
    return ShardedDatabase(configs[0], actors)
