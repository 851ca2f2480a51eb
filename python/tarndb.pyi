"""Type stub for the tarndb extension module."""

import os
from types import ModuleType
from typing import Any, Callable, Iterator, Optional, Sequence, Union

import numpy as np

Vector = Union[Sequence[float], np.ndarray]
Metadata = dict[str, Any]
Filter = dict[str, Any]

__all__ = ["open", "VectorDatabase", "VectorDatabaseIdIterator"]

#: The package version.
__version__: str

#: Sharded collections on a Ray cluster (open_sharded, connect): a pure-Python submodule,
#: imported on first access (or by `import tarndb.ray`); it needs the ray package.
ray: ModuleType

#: A progress argument: None or False for nothing, True for a tqdm bar (when tqdm is
#: installed), or a callable called as fn(done, total) about every 50 ms and once at the end.
#: An exception raised by the callable stops the call as Ctrl-C does.
Progress = Optional[Union[bool, Callable[[int, int], object]]]

def open(
    path: Union[str, os.PathLike[str]],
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
    *,
    progress: Progress = None,
) -> VectorDatabase:
    """Open or create a vector database.

    Args:
        path: ":memory:" for an in-memory database, otherwise the database path (a str or
            an os.PathLike such as pathlib.Path).
        dimensions: vector length, fixed when the database is created: every vector written
            and every query must have exactly this many values. 0 (the default) means 128;
            it never means "taken from the first vector". An existing database keeps the
            dimension it was created with, whatever is passed here.
        m: HNSW links per node, 4 to 64 (default 16).
        ef_construction: HNSW build beam width, at least m (default 100).
        ef_search: default search beam width (default 100).
        quantization: True, 'sq8' or 'scalar' to store vectors as SQ8 codes (L2 only).
        metric: 'l2'/'euclidean' (default), 'cosine', or 'dot'/'ip', in any letter case.
        multi_vector: True, or a dict with repetitions, partition_bits, seed, d_proj and
            pool_factor, for multi-vector (token embedding) records; `dimensions` is then
            the token length (defaults 8, 4, 42, 16, no pooling; partition_bits at most 16,
            d_proj at most the token length, encodings at most 1048576 values).
        config: dict; its 'hnsw' dict may give m, ef_construction and ef_search for a new
            on-disk database.
        embedding_fn: callable turning a list of documents into a list of vectors.
        rescore: rescore quantized candidates at full precision (default: quantization).
        oversample: candidate multiplier when rescoring (default 3.0).
        progress: reports how far opening got while it rebuilds the graph of an existing
            database (see Progress). Ctrl-C, or an exception from the callback, stops the
            open; nothing on disk has changed then.

    Distances: L2 is the Euclidean distance (not squared, unlike hnswlib and FAISS); cosine is
    1 - cosine similarity; dot/ip is the negated inner product. Smaller is closer for all three.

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
    def __repr__(self) -> str:
        """The path, dimension, metric and live-record count, e.g. <tarndb.VectorDatabase
        path='shop' dimensions=128 metric='L2' count=3>."""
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
        vector_bytes, graph_bytes, sparse_bytes (the sparse index's heap bytes),
        total_memory_bytes (the three together), wal_entries, is_persistent, hnsw_m,
        hnsw_ef_construction, hnsw_ef_search, quantization and segment_capacity.
        """
    def stats(self) -> dict[str, Union[int, str]]:
        """Summary counts.

        Returns a dict with, in this order: dimensions (as fixed when opened), count (live
        records) and path (the path given to open(), ":memory:" for in-memory databases).
        """

    # ---- records ----

    def set(
        self,
        id_or_items: Union[str, list[dict[str, Any]], None] = None,
        vector: Optional[Vector] = None,
        metadata: Optional[Metadata] = None,
        *,
        ids: Optional[Sequence[str]] = None,
        vectors: Union[Sequence[Vector], np.ndarray, None] = None,
        metadatas: Optional[Sequence[Any]] = None,
        document: Optional[str] = None,
        documents: Optional[Sequence[str]] = None,
        text: Optional[str] = None,
        progress: Progress = None,
    ) -> int:
        """Insert or replace records; returns how many were written.

        Forms, chosen in this order:
            set(ids=[...], vectors=[...], metadatas=[...])  keyword batch (or documents=[...]
                embedded with the embedding function instead of vectors);
            set(id, vector, metadata=None, text=None) or set(id, document=...)  one record;
            set([{"id": ..., "vector": ..., "metadata": ..., "text": ...}, ...])  list of
                item dicts (an item may give "document" instead of "vector").
        The batch forms release the interpreter lock while the store works. Metadata defaults
        to an empty dict. A text (an item's "text", or text= in the single form) is indexed
        for search_text and search_hybrid, creating the text index when there is none, and is
        also stored as metadata["text"]; records with text are written one by one, each
        durable. A write without text leaves the id's indexed text as it was.

        A multi-vector database (open(..., multi_vector=...)) takes only the list form, each
        item giving "vectors" (a 2-D float32 array or a list of token vectors) instead of
        "vector": the tokens are pooled when configured, encoded, and kept for MaxSim. Such a
        list is logged and synced before set returns, so it survives a crash with its tokens;
        the items before a failing one stay written. Single vectors are refused there.

        Vectors may be lists of numbers or NumPy float arrays of any layout and float dtype
        (strided, Fortran order, float16, float64, read-only): a C-contiguous float32 array is
        read without an intermediate copy, anything else is converted once.

        progress (batch forms): reports how far the graph build got (see Progress). Ctrl-C
        during a batch stops it within about a second with KeyboardInterrupt and nothing of
        the batch applied: a batch is applied whole or not at all. (An interrupt that comes
        once the records are being written is raised after the whole batch was applied. A
        list with "text" items is written item by item and runs to its end.)

        Raises:
            ValueError: an inconsistent combination of arguments, a malformed item, a vector of
                the wrong dimension or with NaN or infinite values, or an unsupported metadata
                value.
            TypeError: an argument of the wrong type.
            RuntimeError: the store failed.
        """
    def get(self, id: str) -> Optional[dict[str, Any]]:
        """The record of `id` as {"id", "vector", "metadata"}, or None when there is none.

        Raises:
            TypeError: id is not a str.
        """
    def get_batch(
        self, ids: Sequence[str], *, as_array: Optional[bool] = None
    ) -> Union[list[Optional[dict[str, Any]]], np.ndarray]:
        """The records of `ids`, in the same order, with None for ids that are not stored.

        With as_array=True, only their vectors, as one (len(ids), dimensions) float32 NumPy
        array; the row of an id that is not stored is all NaN (a stored vector never holds
        NaN).

        All lookups run under one read lock with the interpreter lock released.

        Raises:
            TypeError: ids is not a sequence of str.
        """
    def delete(self, ids: Union[str, Sequence[str]]) -> int:
        """Delete one id (a str) or several (a list of str); returns how many live records
        were deleted. Ids that are not stored are skipped.

        Raises:
            TypeError: ids is neither a str nor a sequence of str.
            RuntimeError: the store failed.
        """
    def delete_by_filter(self, filter: Filter) -> int:
        """Delete every live record whose metadata matches `filter`; returns how many. Records
        stored without metadata never match.

        Filter language: a dict in which every key is one condition, and all of them must hold.
            {"kind": "shoe"}                    equality; the same as {"kind": {"$eq": "shoe"}}
            {"kind": {"$ne": "shoe"}}           not equal (a record without the field never
                                                matches)
            {"year": {"$gt": 2020}}             greater than; also $gte, $lt, $lte (numbers)
            {"year": {"$gte": 2000, "$lt": 2010}}  several operators on one field: all hold
            {"kind": {"$in": ["shoe", "boot"]}}  equal to one of the values of the list
            {"name": {"$contains": "sun"}}      a str field holding "sun" as a substring, or a
                                                list field holding the element "sun"
            {"$and": [{...}, {...}]}            every filter of the list holds
            {"$or": [{...}, {...}]}             at least one filter of the list holds
            {"$not": {...}}                     the filter does not hold
        Logical keys combine with field keys like any other key: {"user": "al", "$or": [...]}
        needs both. Fields are top-level metadata keys (a dotted name is one key). Equality and
        $in compare by kind: the integer 1, the float 1.0 and True are three different values
        ($gt and the other comparisons read ints and floats alike as numbers, and never match a
        str or a bool). A field whose value has a type the operator does not take does not
        match. Equality with a list compares whole lists ({"tags": ["a", "b"]}); a dict value
        is always read as operators, so equality with a nested object cannot be written.

        Raises:
            ValueError: the filter is malformed.
            TypeError: filter is not a dict, or an operator value has the wrong type.
            RuntimeError: the store failed.
        """
    def update(
        self,
        id: str,
        vector: Optional[Vector] = None,
        metadata: Optional[Metadata] = None,
        text: Optional[str] = None,
    ) -> None:
        """Change a stored record: a new vector (the metadata is kept unless given), new
        metadata (replacing the old), and/or a text, stored as metadata["text"] and, when the
        database has a text index, indexed for search_text (update never creates the index).

        Raises:
            ValueError: nothing to update, an unknown id, a vector of the wrong dimension, or
                both text and metadata["text"].
            RuntimeError: a deleted id, an unknown id together with text, or a store failure.
            TypeError: an argument of the wrong type.
        """
    def exists(self, id: str) -> bool:
        """True when a live record with this id exists.

        Raises:
            TypeError: id is not a str.
        """
    def count(self, filter: Optional[Filter] = None) -> int:
        """Number of live records, or of those whose metadata matches `filter`.

        Filter language: a dict in which every key is one condition, and all of them must hold.
            {"kind": "shoe"}                    equality; the same as {"kind": {"$eq": "shoe"}}
            {"kind": {"$ne": "shoe"}}           not equal (a record without the field never
                                                matches)
            {"year": {"$gt": 2020}}             greater than; also $gte, $lt, $lte (numbers)
            {"year": {"$gte": 2000, "$lt": 2010}}  several operators on one field: all hold
            {"kind": {"$in": ["shoe", "boot"]}}  equal to one of the values of the list
            {"name": {"$contains": "sun"}}      a str field holding "sun" as a substring, or a
                                                list field holding the element "sun"
            {"$and": [{...}, {...}]}            every filter of the list holds
            {"$or": [{...}, {...}]}             at least one filter of the list holds
            {"$not": {...}}                     the filter does not hold
        Logical keys combine with field keys like any other key: {"user": "al", "$or": [...]}
        needs both. Fields are top-level metadata keys (a dotted name is one key). Equality and
        $in compare by kind: the integer 1, the float 1.0 and True are three different values
        ($gt and the other comparisons read ints and floats alike as numbers, and never match a
        str or a bool). A field whose value has a type the operator does not take does not
        match. Equality with a list compares whole lists ({"tags": ["a", "b"]}); a dict value
        is always read as operators, so equality with a nested object cannot be written.

        Raises:
            ValueError: the filter is malformed.
            TypeError: filter is not a dict, or an operator value has the wrong type.
        """
    def is_empty(self) -> bool:
        """True when the database holds no live record."""
    def items(self) -> list[dict[str, Any]]:
        """Every live record as {"id", "vector", "metadata"}, in storage order. The records
        are copied under one read lock with the interpreter lock released."""

    # ---- search ----

    def search(
        self,
        query: Union[Vector, str, Sequence[Vector]],
        k: int,
        ef: Optional[int] = None,
        filter: Optional[Filter] = None,
        max_distance: Optional[float] = None,
        rerank: Optional[bool] = None,
        rerank_factor: Optional[int] = None,
    ) -> list[dict[str, Any]]:
        """The k nearest records to `query`, closest first.

        Args:
            query: a list of floats or a 1-D NumPy float array of any layout and float dtype
                (a C-contiguous float32 array is read in place, anything else converted once);
                a str is embedded with the embedding function; a multi-vector database takes
                a 2-D float32 array or a list of token vectors.
            k: number of hits (> 0).
            ef: search beam width for this query (>= k); the database's ef_search when None.
            filter: metadata filter dict, e.g. {"year": {"$gte": 2020}, "tag": "news"}; the
                language is below.
            max_distance: drop hits farther than this (>= 0).
            rerank, rerank_factor: MaxSim reranking of multi-vector searches; ignored
                otherwise. By default (rerank None or True) a multi-vector search scores
                every record exactly by MaxSim while the stored tokens are few, and otherwise
                rescores k x rerank_factor (20 by default) graph candidates of the
                fixed-dimensional encoding; rerank=False ranks by the encodings alone.
                distance is then the negated MaxSim score (the negated inner product of the
                encodings with rerank=False), and metadata is None for records without any.
                Filters and max_distance are not supported there (RuntimeError).

        Returns:
            A list of {"id", "distance", "score", "metadata"} dicts, closest first. distance
            is the Euclidean distance for L2 (not squared, unlike hnswlib and FAISS), 1 - cosine
            similarity for cosine, and the negated inner product for dot/ip; smaller is closer.
            score is 1 / (1 + distance) for L2, 1 - distance (the cosine similarity) for
            cosine, -distance (the inner product) for dot/ip; larger is closer.

        Filter language: a dict in which every key is one condition, and all of them must hold.
            {"kind": "shoe"}                    equality; the same as {"kind": {"$eq": "shoe"}}
            {"kind": {"$ne": "shoe"}}           not equal (a record without the field never
                                                matches)
            {"year": {"$gt": 2020}}             greater than; also $gte, $lt, $lte (numbers)
            {"year": {"$gte": 2000, "$lt": 2010}}  several operators on one field: all hold
            {"kind": {"$in": ["shoe", "boot"]}}  equal to one of the values of the list
            {"name": {"$contains": "sun"}}      a str field holding "sun" as a substring, or a
                                                list field holding the element "sun"
            {"$and": [{...}, {...}]}            every filter of the list holds
            {"$or": [{...}, {...}]}             at least one filter of the list holds
            {"$not": {...}}                     the filter does not hold
        Logical keys combine with field keys like any other key: {"user": "al", "$or": [...]}
        needs both. Fields are top-level metadata keys (a dotted name is one key). Equality and
        $in compare by kind: the integer 1, the float 1.0 and True are three different values
        ($gt and the other comparisons read ints and floats alike as numbers, and never match a
        str or a bool). A field whose value has a type the operator does not take does not
        match. Equality with a list compares whole lists ({"tags": ["a", "b"]}); a dict value
        is always read as operators, so equality with a nested object cannot be written.

        Raises:
            ValueError: invalid k, ef or max_distance, a malformed filter, a query of the wrong
                dimension, with NaN or infinite values, or a zero vector under cosine.
            TypeError: an argument of the wrong type.
            RuntimeError: the store failed.
        """
    def search_batch(
        self,
        queries: Union[np.ndarray, Sequence[Sequence[float]], Sequence[str]],
        k: int,
        ef: Optional[int] = None,
        filter: Optional[Filter] = None,
        max_distance: Optional[float] = None,
        *,
        as_arrays: Optional[bool] = None,
        include_metadata: Optional[bool] = None,
    ) -> Union[
        list[list[dict[str, Any]]],
        tuple[np.ndarray, np.ndarray],
        tuple[np.ndarray, np.ndarray, list[list[Any]]],
    ]:
        """Search many queries at once on the worker pool; one hit list per query, in order.

        Args:
            queries: a 2-D NumPy float array with one query per row (C-contiguous float32 is
                read in place; any other layout or float dtype is converted once), a list of
                lists of numbers, or a list of str embedded in one call with the embedding
                function.
            k, ef, filter, max_distance: as for search(); the filter is shared by every query.
            as_arrays: return NumPy arrays instead of lists of dicts: a tuple (ids,
                distances), ids an (n, k) object array of str and distances an (n, k) float32
                array, in the same order and with the same values as the dicts; a query with
                fewer than k hits has None ids and inf distances after its last hit.
            include_metadata: with dicts, False leaves the "metadata" key out (default True);
                with arrays, True adds a third element, the metadata as one list per query
                (default False).

        Ctrl-C stops the search within about a second with KeyboardInterrupt.

        Raises:
            ValueError: as for search(); the first failing query (in order) fails the call;
                str queries without an embedding function.
            TypeError: an argument of the wrong type.
            RuntimeError: the store failed.
        """
    def _debug_search_timing(self, query: Vector, k: int, n_iterations: int = 100) -> dict[str, float]:
        """Diagnostic: time `n_iterations` searches for `query` three ways and return per-call
        microseconds: search_per_call_us, hnsw_per_call_us, hnsw_tight_per_call_us,
        overhead_per_call_us and gil_overhead_per_call_us.

        Raises:
            ValueError: k is 0, or the query is not a valid vector for this database.
        """

    # ---- iteration ----

    def ids(self) -> VectorDatabaseIdIterator:
        """Iterate over the ids of the live records.

        The ids are those live when ids() is called; records deleted later are skipped and
        records added later are not visited.
        """

    class VectorDatabaseIterator(Iterator[dict[str, Any]]):
        """Iterator over the records of a VectorDatabase, returned by iter(db).

        Walks a snapshot of the ids taken when it was made, skips records deleted since and
        yields each remaining record as {"id", "vector", "metadata"} with its current
        contents. Only iter(db) makes one; the module does not export the class.
        """

        def __iter__(self) -> VectorDatabase.VectorDatabaseIterator: ...
        def __next__(self) -> dict[str, Any]: ...

    def __iter__(self) -> VectorDatabase.VectorDatabaseIterator:
        """Iterate over the live records as {"id", "vector", "metadata"} dicts.

        The ids are those live when the iterator is made; records deleted later are skipped,
        records added later are not visited, and a record replaced later is given with its
        current contents.
        """

    # ---- collections ----

    def collection(
        self, name: str, embedding_fn: Optional[Callable[[list[str]], Any]] = None
    ) -> VectorDatabase:
        """Open or create the named collection stored beside this database.

        A collection is a separate database at <path>/collections/<name> with this
        database's dimensions. Asking again for the same name returns the same object.

        Args:
            name: letters, digits and underscores only.
            embedding_fn: the collection's embedding callable; this database's when None.
                Ignored when the collection handle already exists.

        Raises:
            ValueError: the name is empty or has other characters, or this database is
                in memory.
            RuntimeError: the collections directory or the store cannot be created.
        """
    def collections(self) -> list[str]:
        """Names of the collections on disk, sorted.

        Raises:
            RuntimeError: the collections directory cannot be read.
        """
    def delete_collection(self, name: str) -> None:
        """Delete the named collection and all of its files.

        A handle obtained earlier for it is no longer returned by collection().

        Raises:
            ValueError: this database is in memory, the name is invalid, or no such
                collection exists.
            RuntimeError: the collection's files cannot be removed.
        """

    # ---- Text search. Texts come from set (an item's "text", or text=) and update(text=...).
    # Query syntax: words are combined with OR; +word requires a word, -word excludes it; AND,
    # OR, NOT and parentheses combine clauses; "a phrase" matches words in sequence; word^2
    # weights a word, phrase or group. Words match after case folding, Unicode normalisation
    # and English stemming. Text written before a search is found by it.

    def enable_text_search(self, buffer_mb: int | None = None) -> None:
        """Create the text index if there is none (the first set with a text creates it too).
        On disk it lives in the directory "text_index" under the database path. buffer_mb is
        the memory for pending documents before the indexer writes them out (default 50).

        Raises:
            RuntimeError: the index could not be created or opened.
        """
    def has_text_search(self) -> bool:
        """True when the database has a text index."""
    def text_stats(self, query: str) -> dict[str, Any]:
        """The text index's collection statistics for the terms of a query: {'documents',
        'length', 'doc_freqs': {term: count}} over live documents and the analysed terms of
        every clause (terms no live document holds are left out).

        Raises:
            RuntimeError: a malformed query ("Invalid query: ..."), or no text index.
        """
    def search_text(self, query: str, k: int, *,
                    text_stats: dict[str, Any] | None = None) -> list[dict[str, Any]]:
        """BM25 search (k1 1.2, b 0.75) over the live records' texts: {'id', 'score',
        'metadata'} dicts, best first. An empty query returns []. text_stats replaces the
        database's own collection statistics in the scores: databases that split one
        collection add up their text_stats(query), and each searched with the sums scores
        exactly as one database holding everything.

        Raises:
            ValueError: k is 0, or text_stats lacks a key.
            TypeError, OverflowError: text_stats holds something other than counts.
            RuntimeError: a malformed query ("Invalid query: ..."), or no text index.
        """
    def search_hybrid(self, query_vector: Union[Vector, str], query_text: str | None = None,
                      k: int = 10, filter: Filter | None = None, alpha: float | None = None,
                      rrf_k: int | None = None, subscores: bool | None = None, *,
                      text_stats: dict[str, Any] | None = None) -> list[dict[str, Any]]:
        """Vector and text search fused by weighted reciprocal rank: rank r gains
        alpha/(rrf_k + r) in the vector list and (1 - alpha)/(rrf_k + r) in the text list
        (alpha 0.5 and rrf_k 60 by default). A str query_vector is embedded with the embedding
        function and is also the text query unless query_text is given. With subscores=True
        each hit also has 'keyword_score' (BM25) and 'semantic_score' (distance), None when it
        came from the other list only. A filter holds on both lists. text_stats is passed to
        the text search (see search_text).

        Raises:
            ValueError: k or rrf_k is 0, alpha outside 0.0..1.0, a bad vector or filter, or a
                vector without query_text.
            RuntimeError: a malformed text query, or no text index.
        """

    # ---- Sparse vectors. A sparse vector is a dict {dimension: weight} (values ignored) or a
    # sequence of dimensions with the weights in `values`; dimensions are unsigned 32-bit
    # integers, weights 32-bit floats, and for a repeated dimension the first weight wins.
    # Search hits are {'id', 'score', 'metadata'} dicts, best first.

    def enable_sparse(self) -> None:
        """Create the empty sparse index if there is none (the sparse writes create it)."""
    def has_sparse(self) -> bool:
        """True when the database has a sparse index."""
    def set_sparse(self, id: str, indices_or_dict: dict[int, float] | Sequence[int],
                   values: Sequence[float] | None = None, metadata: dict | None = None) -> None:
        """Give the record id a sparse vector and metadata (None: the empty dict). An existing
        record keeps its dense vector; a new id gets a zero dense vector. Durable when it
        returns on an on-disk database. With a dict {dim: weight}, values is ignored, or read
        as the metadata when it is a dict and metadata is not given.

        Raises:
            ValueError: values missing, or of another length than the indices.
            TypeError: an argument has the wrong type.
            OverflowError: a dimension outside 0..2**32-1.
            RuntimeError: a NaN or infinite weight, or the log could not be written.
        """
    def set_hybrid_sparse(self, id: str, vector: Sequence[float],
                          indices_or_dict: dict[int, float] | Sequence[int],
                          values: Sequence[float] | None = None,
                          metadata: dict | None = None) -> None:
        """Store the record with its dense vector, sparse vector and metadata in one durable
        write.

        Raises:
            ValueError: as set and set_sparse.
            TypeError: an argument has the wrong type.
            RuntimeError: a NaN or infinite weight, or the log could not be written.
        """
    def sparse_search(self, indices_or_dict: dict[int, float] | Sequence[int],
                      values: Sequence[float] | None = None, k: int = 10,
                      filter: dict | None = None) -> list[dict[str, Any]]:
        """The k records with the highest dot product with the query. A filter the metadata
        index cannot answer is tested on the 4*k best records only.

        Raises:
            ValueError: "k must be greater than 0", a bad query or filter.
            RuntimeError: the database has no sparse index.
        """
    def hybrid_sparse_search(self, query_vector: Sequence[float],
                             sparse_indices_or_dict: dict[int, float] | Sequence[int],
                             sparse_values: Sequence[float] | None = None, k: int = 10,
                             alpha: float = 0.5,
                             filter: dict | None = None) -> list[dict[str, Any]]:
        """Dense and sparse search fused by weighted reciprocal rank: rank r gains
        alpha/(60 + r) in the dense list and (1 - alpha)/(60 + r) in the sparse one. alpha 1.0
        is dense only (no sparse index needed), 0.0 sparse only.

        Raises:
            ValueError: "k must be greater than 0", "alpha must be between 0.0 and 1.0, got
                <alpha>", a bad query vector, sparse query or filter.
            RuntimeError: no sparse index while alpha is below 1.
        """

    # ---- Typed edges between ids. Directions are the exact strings 'outgoing', 'incoming'
    # and 'both'; any other raises ValueError "Invalid direction '<s>'. Expected 'outgoing',
    # 'incoming', or 'both'.". Edge dicts are {'from_id', 'to_id', 'edge_type', 'weight',
    # 'metadata'}. Ids need not be records; deleting a record removes its edges.

    def add_edge(self, from_id: str, to_id: str, edge_type: str, weight: float = 1.0,
                 metadata: Any = None) -> None:
        """Add the edge from_id -> to_id of type edge_type, or replace the weight and metadata
        of the edge with those three. Durable when it returns on an on-disk database.

        Raises:
            TypeError: an argument has the wrong type.
            ValueError: an id or type longer than 65536 bytes, or metadata that cannot be
                stored.
            RuntimeError: the log could not be written.
        """
    def add_edges(self, edges: Sequence[dict[str, Any]]) -> int:
        """Add many edges with one sync; returns how many were new. Each dict needs 'from_id',
        'to_id' and 'edge_type'; 'weight' (1.0 when missing or None) and 'metadata' are
        optional. Every dict is checked first, so a rejected call adds nothing.

        Raises:
            ValueError: "Edge dict missing 'from_id'" (or 'to_id', 'edge_type'), or an edge
                the store rejects.
            TypeError: edges is not a sequence of dicts, or a value has the wrong type.
            RuntimeError: the log could not be written.
        """
    def remove_edge(self, from_id: str, to_id: str, edge_type: str) -> bool:
        """Remove the edge; True when it existed."""
    def get_edge(self, from_id: str, to_id: str, edge_type: str) -> Optional[dict[str, Any]]:
        """The edge's dict, or None."""
    def get_edges(self, id: str, direction: str = "both",
                  edge_type: Optional[str] = None) -> list[dict[str, Any]]:
        """The edges of id; for 'both' the outgoing ones first, a self-loop once."""
    def neighbors(self, id: str, direction: str = "outgoing",
                  edge_type: Optional[str] = None) -> list[str]:
        """Ids one edge away, in edge order, once per edge."""
    def expand(self, ids: Sequence[str], direction: str = "outgoing",
               edge_type: Optional[str] = None) -> list[str]:
        """The ids and every id one edge away from them, each once, in no particular order
        (the ids exactly as given while the database has never had an edge)."""
    def traverse(self, start_id: str, direction: str = "outgoing", max_depth: int = 1,
                 edge_type: Optional[str] = None) -> list[str]:
        """Ids within max_depth edges of start_id, breadth first, start_id excluded."""
    def traverse_edges(self, start_id: str, direction: str = "outgoing", max_depth: int = 1,
                       edge_type: Optional[str] = None) -> list[dict[str, Any]]:
        """traverse, as dicts {'id', 'depth', 'edge'}: the hop count and the edge that first
        reached the id."""
    def shortest_path(self, from_id: str, to_id: str, direction: str = "outgoing",
                      max_depth: int = 10, edge_type: Optional[str] = None) -> Optional[list[str]]:
        """A path with the fewest edges, both ends included, or None; [from_id] for equal ids."""
    def has_path(self, from_id: str, to_id: str, direction: str = "outgoing",
                 max_depth: int = 10, edge_type: Optional[str] = None) -> bool:
        """True when to_id is within max_depth edges of from_id (always for equal ids)."""
    def subgraph(self, id: str, max_depth: int = 1, direction: str = "outgoing",
                 edge_type: Optional[str] = None) -> dict[str, list[Any]]:
        """{'node_ids': id and the ids traverse reaches, 'edges': the edges among them}.
        Note that max_depth comes before direction."""
    def node_ids(self) -> list[str]:
        """Every id that has at least one edge, in no particular order."""
    def node_degree(self, id: str, direction: str = "both",
                    edge_type: Optional[str] = None) -> int:
        """Number of edges of id (a self-loop counts once for 'both')."""
    def edge_count(self) -> int:
        """Number of edges."""
    def edge_types(self) -> list[str]:
        """Every edge type in use, each once."""

    # ---- lifecycle ----

    def flush(self) -> None:
        """Make every change durable on disk (a no-op for in-memory databases).

        Raises:
            RuntimeError: writing the database files failed.
        """
    def close(self) -> None:
        """Flush, then release the database's files and lock.

        The handle stays usable afterwards as an empty in-memory database of the same
        dimension, and the path can be opened again.

        Raises:
            RuntimeError: the flush failed; the database is then left open.
        """
    def compact(self, *, progress: Progress = None) -> int:
        """Remove deleted records for good and rebuild what refers to them.

        Ctrl-C stops it within about a second with KeyboardInterrupt and the database as it
        was before the call. progress reports how far the graph rebuild got (see Progress).

        Returns:
            The number of deleted records removed.

        Raises:
            RuntimeError: the store failed to compact.
        """
    def optimize(self, *, progress: Progress = None) -> int:
        """Compact, merge the graph segments and reorder the graph for cache locality.

        Ctrl-C stops it within about a second with KeyboardInterrupt; the records are
        unchanged, a compaction already finished stays, and a merge of graph segments in
        progress is dropped (the segments stay as they were). progress: see Progress.

        Returns:
            The number of graph nodes reordered (0 when there is no index).

        Raises:
            RuntimeError: the store failed to optimize.
        """
    def merge_from(
        self, other: VectorDatabase, key_prefix: Optional[str] = None, *, progress: Progress = None
    ) -> int:
        """Copy the live records of another database into this one.

        Args:
            other: the database to copy from; it is not modified.
            key_prefix: text put before every copied id.

        Ids already present here are skipped (existing records win). Ctrl-C stops it within
        about a second with KeyboardInterrupt and none of the records copied. progress: see
        Progress.

        Returns:
            The number of records copied.

        Raises:
            ValueError: other is this database.
            RuntimeError: the dimensions differ, or the store failed to merge.
            TypeError: other is not a VectorDatabase, or key_prefix is not a str.
        """
    def __enter__(self) -> VectorDatabase:
        """Return the database itself."""
    def __exit__(self, _exc_type: object, _exc_val: object, _exc_tb: object) -> bool:
        """Flush the database and return False, so an exception raised in the block propagates.

        Raises:
            RuntimeError: the flush failed.
        """

class VectorDatabaseIdIterator(Iterator[str]):
    """Iterator over the ids of a VectorDatabase, returned by VectorDatabase.ids().

    Walks a snapshot of the ids taken when it was made and skips records deleted since.
    """
    def __iter__(self) -> VectorDatabaseIdIterator: ...
    def __next__(self) -> str: ...

def _debug_reads_in_place(array: Any) -> bool:
    """Diagnostic: True when a vector, query or batch given as `array` is read in place (a
    C-contiguous float32 array), False when it would be converted or copied first."""
