"""Type stub for the tarndb extension module."""

from typing import Any, Callable, Iterator, Optional, Union

__all__ = ["open", "VectorDatabase", "VectorDatabaseIdIterator"]

def open(
    path: str,
    dimensions: int = 0,
    m: Optional[int] = None,
    ef_construction: Optional[int] = None,
    ef_search: Optional[int] = None,
    quantization: Union[bool, str, None] = None,
    metric: Optional[str] = None,
    multi_vector: Union[bool, dict[str, Optional[int]], None] = None,
    config: Optional[dict[str, Any]] = None,
    embedding_fn: Optional[Callable[[list[str]], Any]] = None,
    rescore: Optional[bool] = None,
    oversample: Optional[float] = None,
) -> VectorDatabase:
    """Open or create a vector database.

    Args:
        path: ":memory:" for an in-memory database, otherwise the database path.
        dimensions: vector length; 0 means 128.
        m: HNSW links per node, 4 to 64 (default 16).
        ef_construction: HNSW build beam width, at least m (default 100).
        ef_search: default search beam width (default 100).
        quantization: True, 'sq8' or 'scalar' to store vectors as SQ8 codes (L2 only).
        metric: 'l2'/'euclidean' (default), 'cosine', or 'dot'/'ip', in any letter case.
        multi_vector: True, or a dict with repetitions, partition_bits, seed, d_proj and
            pool_factor, for multi-vector (token embedding) records.
        config: dict; its 'hnsw' dict may give m, ef_construction and ef_search for a new
            on-disk database.
        embedding_fn: callable turning a list of documents into a list of vectors.
        rescore: rescore quantized candidates at full precision (default: quantization).
        oversample: candidate multiplier when rescoring (default 3.0).

    Returns:
        A VectorDatabase.

    Raises:
        ValueError: an argument is out of range or inconsistent with another.
        TypeError: an argument has the wrong type.
        OverflowError: an integer argument is negative or too large.
        RuntimeError: the store cannot be created.
    """

class VectorDatabase:
    """High-performance embedded vector database.

    A handle on one database: records made of a string id, a float32 vector of a fixed
    dimension and optional JSON metadata, searched by k-nearest-neighbour queries over an
    HNSW graph. Handles are made by tarndb.open(); the class cannot be instantiated directly.
    Any number of threads may use one handle at once.
    """

    @property
    def dimensions(self) -> int:
        """The vector dimension fixed when the database was opened."""
    @property
    def is_multi_vector(self) -> bool:
        """True when the database stores multi-vector (token embedding) records."""
    @property
    def embedding_fn(self) -> Optional[Callable[[list[str]], Any]]:
        """The embedding callable given to open(), or None."""
    @property
    def ef_search(self) -> int:
        """Default search beam width (ef) for later searches. Any non-negative int may be
        assigned; it is not range-checked. Raises RuntimeError when assigned while another
        call on this handle is running on another thread."""
    @ef_search.setter
    def ef_search(self, value: int) -> None: ...
    def __len__(self) -> int:
        """Number of live records."""
    def __bool__(self) -> bool:
        """True when the database holds at least one live record."""
    def __contains__(self, id: str) -> bool:
        """True when a live record with this id exists.

        Raises:
            TypeError: id is not a str.
        """
    def info(self) -> dict[str, Union[int, str, bool]]:
        """Describe the store.

        Returns a dict with, in this order: vector_count, deleted_count, dimensions, metric
        ("L2", "Cosine" or "InnerProduct"), frozen_segment_count, mutable_segment_vectors,
        vector_bytes, graph_bytes, total_memory_bytes, wal_entries, is_persistent, hnsw_m,
        hnsw_ef_construction, hnsw_ef_search, quantization and segment_capacity.
        """
    def stats(self) -> dict[str, Union[int, str]]:
        """Summary counts.

        Returns a dict with, in this order: dimensions (as fixed when opened), count (live
        records) and path (the path given to open(), ":memory:" for in-memory databases).
        """

class VectorDatabaseIdIterator(Iterator[str]):
    """Iterator over the ids of a VectorDatabase, returned by VectorDatabase.ids().

    Walks a snapshot of the ids taken when it was made and skips records deleted since.
    """
