// VectorDatabase vector-search methods: search (a vector, a text embedded through the handle's
// embedding function, or a multi-vector token set), search_batch (many vector queries on the
// worker pool, answered as dicts or as NumPy arrays; run where Ctrl-C reaches it) and
// _debug_search_timing (the time the search path takes, in three ways).
//
// Arguments are validated and converted, and the filter parsed, with the interpreter lock
// held; then the index-readiness check and the store call run with it released and only the
// store's read lock held, so searches from several Python threads run in parallel.

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "convert.h"
#include "database.h"
#include "multi_vector.h"
#include "filter_parse.h"
#include "interrupt.h"

namespace tarndb::python {

using namespace nb::literals;

namespace {

// The validated arguments shared by search and search_batch.
struct QueryArgs {
  // Greater than 0 once query_args has returned; query_args rejects 0.
  size_t k = 0;
  // Empty when the caller gave None, which leaves the beam width to the store; otherwise at least
  // k.
  std::optional<size_t> ef;
  // Held by shared_ptr so that search can move it into its SearchOptions, while search_batch lends
  // the raw pointer to the store and keeps this struct alive until the call is over.
  std::shared_ptr<const MetadataFilter> filter;
  std::optional<float> max_distance;
};

// Type conversions first (TypeError / OverflowError naming the parameter), then the checks in
// their fixed order: k, ef against k, max_distance, the filter.
QueryArgs query_args(nb::handle k_arg, nb::handle ef_arg, nb::handle filter_arg,
                     nb::handle max_distance_arg) {
  // Runs with the interpreter lock held, since it reads Python objects. Both search and
  // search_batch call it before touching the query, so a bad k or filter is reported without first
  // paying for an embedding call.
  QueryArgs a;
  a.k = arg_unsigned(k_arg, "k");
  a.ef = arg_opt_unsigned(ef_arg, "ef");
  // A filter that is neither None nor a dict is a type error and must come out before the value
  // checks, while the contents of a dict wait until those have passed. With k=0, a list as filter
  // raises the TypeError, but a dict with a bad operator raises the ValueError about k.
  if (!filter_arg.is_none() && !PyDict_Check(filter_arg.ptr())) {
    parse_filter_arg(filter_arg, "filter");  // raises the TypeError
  }
  const std::optional<double> max_distance = arg_opt_double(max_distance_arg, "max_distance");

  if (a.k == 0) raise_error(PyExc_ValueError, "k must be greater than 0");
  // An ef equal to k passes. With k=10, ef=5 fails with "ef (5) must be >= k (10)". An absent ef
  // skips the test.
  if (a.ef && *a.ef < a.k) {
    raise_error(PyExc_ValueError, "ef (" + std::to_string(*a.ef) + ") must be >= k (" +
                                      std::to_string(a.k) + ")");
  }
  if (max_distance) {
    // The sign is tested on the double, before narrowing to the float32 in which the store
    // compares distances. Zero is allowed.
    if (*max_distance < 0) raise_error(PyExc_ValueError, "max_distance must be non-negative");
    a.max_distance = narrow_to_f32(*max_distance);
  }
  a.filter = parse_filter_arg(filter_arg, "filter");
  return a;
}

// The outcome of one store search, taken back to the interpreter.
struct SearchOutcome {
  // Carries either the readiness failure or the store's own failure; hits stays empty unless this
  // is ok.
  Status status;
  std::vector<SearchResult> hits;
  // Travels with the hits because results_to_py needs it to turn them into dicts after the store
  // lock is gone. The L2 default is a placeholder until run_search reads the real metric.
  Metric metric = Metric::L2;
};

// Does the part of a search that needs no Python: readiness check, read lock, store call. Errors
// come back as a Status instead of being raised, because a Python exception can't be set without
// the interpreter lock. The query span and the options must outlive the call; search keeps both as
// locals.
SearchOutcome run_search(const std::shared_ptr<SharedInner>& shared,
                         std::span<const float> query, const SearchOptions& options, size_t k) {
  // Declared first so that it is destroyed last: the store lock is dropped before this thread
  // waits to get the interpreter lock back. In the other order, a thread holding the interpreter
  // lock and waiting for the store could deadlock with this one. Nothing below may touch a Python
  // object.
  nb::gil_scoped_release release;
  SearchOutcome out;
  // Done before the shared lock is taken, and a failure returns without taking it.
  out.status = ensure_index_ready_nogil(*shared);
  if (!out.status.ok()) return out;
  std::shared_lock lock(shared->mu);
  const VectorStore& store = *shared->inner.store;
  // Read under the same lock as the search, so the metric and the hits describe the same store
  // state.
  out.metric = store.metric();
  Result<std::vector<SearchResult>> found = store.search_with_options(query, k, options);
  if (found.ok()) {
    out.hits = std::move(found).value();
  } else {
    out.status = found.status();
  }
  return out;
}

// What a batch search brings back to the interpreter.
struct BatchOutcome {
  // Covers index readiness alone. The failure of a single query sits in its own entry of results.
  Status ready;
  Metric metric = Metric::L2;
  // One entry per query, in the order of the queries; the caller checks them all before reading a
  // value.
  std::vector<Result<std::vector<SearchResult>>> results;
};

// The queries of search_batch: rows of floats, or strings embedded in one call when the
// handle has an embedding function.
F32Rows batch_queries(const VectorDatabase& db, nb::handle queries_arg) {
  // A str is itself a sequence, so it is excluded here; otherwise "abc" would be embedded as the
  // three texts "a", "b" and "c". It goes on to read_f32_rows instead, as does an empty sequence,
  // which has no first element to look at.
  if (!PyUnicode_Check(queries_arg.ptr()) && PySequence_Check(queries_arg.ptr()) &&
      PySequence_Size(queries_arg.ptr()) > 0) {
    nb::object first = nb::steal(PySequence_GetItem(queries_arg.ptr(), 0));
    if (!first.is_valid()) throw nb::python_error();
    // The first element alone decides between texts and vectors. In a list that starts with a str,
    // each further element must pass arg_str too.
    if (PyUnicode_Check(first.ptr())) {
      if (!db.embedding_fn.is_valid()) {
        raise_error(PyExc_ValueError,
                    "String query requires an embedding function. Pass embedding_fn to "
                    "open() or provide a vector query.");
      }
      // Gives a list or tuple whose items can be read by index. The items are borrowed references,
      // kept alive by fast while the loop copies their text into texts.
      nb::object fast = nb::steal(PySequence_Fast(queries_arg.ptr(), ""));
      if (!fast.is_valid()) throw nb::python_error();
      std::vector<std::string> texts;
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.ptr()); ++i) {
        texts.push_back(arg_str(PySequence_Fast_GET_ITEM(fast.ptr(), i), "queries"));
      }
      F32Rows rows;
      rows.owned = call_embedding_fn(db.embedding_fn, texts);
      // The row spans point into the vectors of owned, so owned has to be filled first and must
      // stay with the rows. Returning the struct moves the outer vector, which leaves the float
      // buffers where they are.
      rows.rows.assign(rows.owned.begin(), rows.owned.end());
      return rows;
    }
  }
  std::optional<F32Rows> rows = read_f32_rows(queries_arg);
  // An empty optional means the argument could not be read as rows of floats.
  if (!rows) raise_error(PyExc_ValueError, "queries must be a 2D numpy array or list of lists");
  return std::move(*rows);
}

// Batch hits as arrays: ids (an (n, k) object array, None past a short hit list) and distances
// (an (n, k) float32 array, inf past a short hit list), and the metadata as lists of dicts when
// asked for.
nb::object batch_arrays(const BatchOutcome& outcome, size_t k, bool with_metadata) {
  // Needs every result to be ok, which search_batch has checked, and the interpreter lock, as it
  // builds Python objects throughout.
  const size_t n = outcome.results.size();
  // Tests by division, since n * k itself could wrap around and give a buffer too small for the
  // loops below. The k != 0 part guards the division.
  if (k != 0 && n > SIZE_MAX / k) raise_error(PyExc_OverflowError, "result too large");
  // With no queries n * k is 0, and the minimum of 1 still gives the (0, k) array a real block to
  // point at.
  float* distances = new float[std::max<size_t>(n * k, 1)];
  // Takes ownership straight after the allocation, so a throw further down frees the buffer. Later
  // the NumPy array holds the capsule, and the buffer lives as long as the array does.
  nb::capsule owner(distances, [](void* p) noexcept { delete[] static_cast<float*>(p); });
  PyObject* flat = PyList_New(static_cast<Py_ssize_t>(n * k));
  if (flat == nullptr) throw nb::python_error();
  // Owns the list from here on. Its slots start out as null pointers, which list deallocation
  // tolerates, so an exception halfway through the fill releases just what was stored.
  nb::object ids_flat = nb::steal(flat);
  nb::list metadatas;
  for (size_t q = 0; q < n; ++q) {
    const std::vector<SearchResult>& hits = outcome.results[q].value();
    nb::list row_metadata;
    // Runs to k and not to hits.size(), so that every slot of the row is filled. With k=3 and two
    // hits for query 1, slots 3 and 4 take the hits and slot 5 gets None and inf.
    for (size_t j = 0; j < k; ++j) {
      PyObject* id = nullptr;
      if (j < hits.size()) {
        const SearchResult& hit = hits[j];
        // A null error mode means strict decoding: an id that is not valid UTF-8 raises instead of
        // being altered.
        id = PyUnicode_DecodeUTF8(hit.id.data(), static_cast<Py_ssize_t>(hit.id.size()), nullptr);
        if (id == nullptr) throw nb::python_error();
        distances[q * k + j] = hit.distance;
        // Metadata rows are not padded: a row has as many dicts as the query has hits, even where
        // the id row ends in None.
        if (with_metadata) row_metadata.append(json_to_pyobject(hit.metadata));
      } else {
        // PyList_SET_ITEM takes over a reference, so None needs one of its own for each slot it
        // fills.
        Py_INCREF(Py_None);
        id = Py_None;
        distances[q * k + j] = std::numeric_limits<float>::infinity();
      }
      // This macro checks no bounds and does not release an old item. Both are fine here because q
      // * k + j stays below n * k and each slot is written once.
      PyList_SET_ITEM(flat, static_cast<Py_ssize_t>(q * k + j), id);
    }
    if (with_metadata) metadatas.append(row_metadata);
  }
  // Imported on the first call and kept for the life of the process. Releasing the reference into
  // a plain handle means no destructor tries to drop it after the interpreter has shut down.
  static nb::handle numpy = nb::module_::import_("numpy").release();
  // fromiter takes the objects as they are, without looking into the strings (the fastest of
  // NumPy's ways to an object array: about 25 ns an element).
  nb::object ids = numpy.attr("fromiter")(ids_flat, nb::arg("dtype") = "object",
                                          nb::arg("count") = n * k)
                       .attr("reshape")(n, k);
  nb::ndarray<nb::numpy, float, nb::ndim<2>> dist(distances, {n, k}, owner);
  // The reference policy hands the buffer over without copying it; the capsule given as owner
  // keeps it valid.
  nb::object dist_obj = nb::cast(dist, nb::rv_policy::reference);
  if (with_metadata) return nb::make_tuple(ids, dist_obj, metadatas);
  return nb::make_tuple(ids, dist_obj);
}

// Cuts to whole microseconds, so a single fast call could read as 0. The timing code therefore
// measures a whole loop and divides by the iteration count.
double elapsed_us(std::chrono::steady_clock::time_point start) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

// TARN_FILTER_DOC is joined in by literal concatenation, so it has to expand to a string literal.
constexpr const char* kSearchDoc =
    "The k nearest records to `query`, closest first.\n"
    "\n"
    "Args:\n"
    "    query: a list of floats or a 1-D NumPy float array of any layout and float dtype (a\n"
    "        C-contiguous float32 array is read in place, anything else converted once); a str\n"
    "        is embedded with the embedding function; a multi-vector database takes a 2-D\n"
    "        float32 array or a list of token vectors.\n"
    "    k: number of hits (> 0).\n"
    "    ef: search beam width for this query (>= k); the database's ef_search when None.\n"
    "    filter: metadata filter dict, e.g. {\"year\": {\"$gte\": 2020}, \"tag\": \"news\"}; the\n"
    "        language is below.\n"
    "    max_distance: drop hits farther than this (>= 0).\n"
    "    rerank, rerank_factor: MaxSim reranking of multi-vector searches; ignored otherwise.\n"
    "        By default every record is scored exactly while the stored tokens are few, else\n"
    "        k x rerank_factor (20) graph candidates are rescored; rerank=False ranks by the\n"
    "        encodings alone. distance is the negated score; filters and max_distance are\n"
    "        not supported there.\n"
    "\n"
    "Returns:\n"
    "    A list of {\"id\", \"distance\", \"score\", \"metadata\"} dicts, closest first. distance is\n"
    "    the Euclidean distance for L2 (not squared, unlike hnswlib and FAISS), 1 - cosine\n"
    "    similarity for cosine, and the negated inner product for dot/ip; smaller is closer.\n"
    "    score is 1 / (1 + distance) for L2, 1 - distance (the cosine similarity) for cosine,\n"
    "    -distance (the inner product) for dot/ip; larger is closer.\n"
    "\n" TARN_FILTER_DOC
    "\n"
    "Raises:\n"
    "    ValueError: invalid k, ef or max_distance, a malformed filter, a query of the wrong\n"
    "        dimension, with NaN or infinite values, or a zero vector under cosine.\n"
    "    TypeError: an argument of the wrong type.\n"
    "    RuntimeError: the store failed.";

constexpr const char* kSearchBatchDoc =
    "Search many queries at once on the worker pool; one hit list per query, in order.\n"
    "\n"
    "Args:\n"
    "    queries: a 2-D NumPy float array with one query per row (C-contiguous float32 is read\n"
    "        in place; any other layout or float dtype is converted once), a list of lists of\n"
    "        numbers, or a list of str embedded in one call with the embedding function.\n"
    "    k, ef, filter, max_distance: as for search(); the filter is shared by every query.\n"
    "    as_arrays: return NumPy arrays instead of lists of dicts: a tuple (ids, distances),\n"
    "        ids an (n, k) object array of str and distances an (n, k) float32 array, in the\n"
    "        same order and with the same values as the dicts; a query with fewer than k hits\n"
    "        has None ids and inf distances after its last hit.\n"
    "    include_metadata: with dicts, False leaves the \"metadata\" key out (default True);\n"
    "        with arrays, True adds a third element, the metadata as one list per query\n"
    "        (default False).\n"
    "\n"
    "Ctrl-C stops the search within about a second with KeyboardInterrupt.\n"
    "\n"
    "Raises:\n"
    "    ValueError: as for search(); the first failing query (in order) fails the call; str\n"
    "        queries without an embedding function.\n"
    "    TypeError: an argument of the wrong type.\n"
    "    RuntimeError: the store failed.";

constexpr const char* kTimingDoc =
    "Diagnostic: time `n_iterations` searches for `query` three ways and return per-call\n"
    "microseconds: search_per_call_us (the full store search, releasing the interpreter lock\n"
    "and taking the read lock each time), hnsw_per_call_us (the graph alone, ef 100, releasing\n"
    "the interpreter lock each time), hnsw_tight_per_call_us (the graph alone in one tight\n"
    "loop), overhead_per_call_us (first minus second) and gil_overhead_per_call_us (second\n"
    "minus third). The graph timings are 0 while the database has no graph.\n"
    "\n"
    "Raises:\n"
    "    ValueError: k is 0, or the query is not a valid vector for this database.";

}  // namespace

// The parameters are plain handles marked none(), so that wrong types and None reach the arg_
// converters, whose errors name the parameter, rather than failing in nanobind's own overload
// matching. The nb::sig strings give the real types, which the handles would hide; keep them in
// step with the argument lists.
void register_search(DatabaseClass& cls) {
  cls.def(
      "search",
      [](VectorDatabase& db, nb::handle query_arg, nb::handle k_arg, nb::handle ef_arg,
         nb::handle filter_arg, nb::handle max_distance_arg, nb::handle rerank_arg,
         nb::handle rerank_factor_arg) {
        // Converted for every database, so a wrong type is reported even where the value is then
        // ignored.
        const std::optional<bool> rerank = arg_opt_bool(rerank_arg, "rerank");
        const std::optional<uint64_t> rerank_factor =
            arg_opt_unsigned(rerank_factor_arg, "rerank_factor");
        QueryArgs a = query_args(k_arg, ef_arg, filter_arg, max_distance_arg);

        // Declared outside the branches because values may point into owned, and both must last
        // until run_search is done.
        F32Vector query;
        if (PyUnicode_Check(query_arg.ptr())) {
          if (!db.embedding_fn.is_valid()) {
            raise_error(PyExc_ValueError,
                        "String query requires an embedding function. Pass embedding_fn to "
                        "open() or provide a vector query.");
          }
          // The store checks the length of an embedded query itself.
          query.owned = std::move(
              call_embedding_fn(db.embedding_fn, {arg_str(query_arg, "query")}).front());
          // Set after owned has its final contents, as the span refers to that buffer.
          query.values = query.owned;
        } else if (db.is_multi_vector) {
          std::vector<std::vector<float>> tokens = extract_multi_vector_query(query_arg);
          Rerank mode = Rerank::On();
          // An empty optional does not equal false, so None falls through. rerank=False wins over
          // a rerank_factor given with it; rerank=True without a factor keeps the default mode.
          if (rerank == false) {
            mode = Rerank::Off();
          } else if (rerank_factor) {
            mode = Rerank::Factor(*rerank_factor);
          }
          SearchOptions options;
          options.ef = a.ef;
          options.filter = std::move(a.filter);
          // The filter and max_distance are passed on rather than dropped here, leaving their
          // handling to search_multi_vector.
          options.max_distance = a.max_distance;
          options.rerank = mode;
          return search_multi_vector(db, std::move(tokens), a.k, options);
        } else {
          query = read_query_vector(query_arg);
          // A dimension of 0 skips this check and leaves the length to the store.
          if (db.dimensions != 0 && query.values.size() != db.dimensions) {
            raise_error(PyExc_ValueError, "Query vector dimension (" +
                                              std::to_string(query.values.size()) +
                                              ") does not match database dimension (" +
                                              std::to_string(db.dimensions) + ")");
          }
        }

        SearchOptions options;
        options.ef = a.ef;
        options.filter = std::move(a.filter);
        options.max_distance = a.max_distance;
        // Taken after the query is read, as the embedding function can run arbitrary Python code,
        // and held until the hits have been converted.
        HandleBorrow borrow(db);
        SearchOutcome out = run_search(db.inner, query.values, options, a.k);
        if (!out.status.ok()) convert_error(out.status);
        return results_to_py(out.hits, out.metric);
      },
      "query"_a.none(), "k"_a.none(), "ef"_a.none() = nb::none(), "filter"_a.none() = nb::none(),
      "max_distance"_a.none() = nb::none(), "rerank"_a.none() = nb::none(),
      "rerank_factor"_a.none() = nb::none(),
      nb::sig("def search(self, query: Sequence[float] | str | Sequence[Sequence[float]], "
              "k: int, ef: int | None = None, filter: dict | None = None, "
              "max_distance: float | None = None, rerank: bool | None = None, "
              "rerank_factor: int | None = None) -> list[dict]"),
      kSearchDoc);

  cls.def(
      "search_batch",
      [](VectorDatabase& db, nb::handle queries_arg, nb::handle k_arg, nb::handle ef_arg,
         nb::handle filter_arg, nb::handle max_distance_arg, nb::handle as_arrays_arg,
         nb::handle include_metadata_arg) -> nb::object {
        // Comes before batch_queries, so a bad k or filter fails before any text is embedded.
        QueryArgs a = query_args(k_arg, ef_arg, filter_arg, max_distance_arg);
        const bool as_arrays = arg_opt_bool(as_arrays_arg, "as_arrays").value_or(false);
        // The default follows the output form: dicts carry metadata unless told not to, arrays
        // leave it out unless asked.
        const bool with_metadata =
            arg_opt_bool(include_metadata_arg, "include_metadata").value_or(!as_arrays);
        F32Rows rows = batch_queries(db, queries_arg);
        // Copies the spans, not the floats. The data stays in rows, or in the caller's array where
        // it is read in place, so rows must outlive the search.
        std::vector<std::span<const float>> queries = rows.rows;

        HandleBorrow borrow(db);
        std::shared_ptr<SharedInner> shared = db.inner;
        // The lambda runs without touching Python objects: it captures C++ values, and any error
        // travels back in the outcome to be raised below.
        BatchOutcome outcome = run_interruptible(nullptr, [&] {
          BatchOutcome out;
          out.ready = ensure_index_ready_nogil(*shared);
          if (!out.ready.ok()) return out;
          std::shared_lock lock(shared->mu);
          const VectorStore& store = *shared->inner.store;
          out.metric = store.metric();
          out.results =
              store.search_batch_with_filter(queries, a.k, a.filter.get(), a.ef, a.max_distance);
          return out;
        });
        if (!outcome.ready.ok()) convert_error(outcome.ready);
        // All results are checked before any output is built. The scan follows query order, so if
        // queries 2 and 5 both fail, the error of query 2 is raised. batch_arrays and the loop
        // below rely on this when they call value().
        for (const auto& result : outcome.results) {
          if (!result.ok()) convert_error(result.status());
        }
        if (as_arrays) return batch_arrays(outcome, a.k, with_metadata);
        nb::list out;
        for (const auto& result : outcome.results) {
          out.append(results_to_py(result.value(), outcome.metric, with_metadata));
        }
        return out;
      },
      "queries"_a.none(), "k"_a.none(), "ef"_a.none() = nb::none(),
      "filter"_a.none() = nb::none(), "max_distance"_a.none() = nb::none(), nb::kw_only(),
      "as_arrays"_a.none() = nb::none(), "include_metadata"_a.none() = nb::none(),
      nb::sig("def search_batch(self, queries: Sequence[Sequence[float]] | Sequence[str], "
              "k: int, ef: int | None = None, filter: dict | None = None, "
              "max_distance: float | None = None, *, as_arrays: bool | None = None, "
              "include_metadata: bool | None = None) "
              "-> list[list[dict]] | tuple[numpy.ndarray, numpy.ndarray] | "
              "tuple[numpy.ndarray, numpy.ndarray, list[list[dict]]]"),
      kSearchBatchDoc);

  cls.def(
      "_debug_search_timing",
      [](VectorDatabase& db, nb::handle query_arg, nb::handle k_arg, nb::handle n_arg) {
        const size_t k = arg_unsigned(k_arg, "k");
        const uint64_t n_iterations = arg_unsigned(n_arg, "n_iterations");
        const std::vector<float> query = extract_query_vector(query_arg);
        HandleBorrow borrow(db);
        // Has to precede reading the published view below, so that the view reflects a ready
        // index.
        ensure_index_ready(db.inner);

        // The graph phases search the view directly, past the store's own checks: check the
        // query here so that a wrong length never reaches the distance kernels.
        std::shared_ptr<const PublishedSegmentView> view;
        {
          // Lives in this block alone, so it is gone before the timed loops start. The view is a
          // shared_ptr and stays valid after that.
          InnerRead read(db.inner);
          const VectorStore& store = read.store();
          Status valid = validate_search_query(store.metric(), query, store.dimensions(), k);
          if (!valid.ok()) convert_error(valid);
          view = store.published_view();
        }
        // No filter, no distance limit and no ef, so the first phase runs with the store's own
        // beam width while the graph phases use kEf.
        const SearchOptions defaults;

        auto start = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < n_iterations; ++i) {
          call_read_nogil(db.inner, [&](const VectorStore& store) {
            // Reduces the result to a bool, so the hits are dropped in C++ and no conversion to
            // Python is timed.
            return store.search_with_options(query, k, defaults).ok();
          });
        }
        const double a_us = elapsed_us(start);

        // Both stay 0 when there is no view; overhead_per_call_us then equals the full search
        // time.
        double b_us = 0;
        double c_us = 0;
        if (view) {
          // The fixed beam of 100, widened for k above it (a beam narrower than k is invalid).
          const size_t kEf = std::max<size_t>(100, k);
          start = std::chrono::steady_clock::now();
          for (uint64_t i = 0; i < n_iterations; ++i) {
            // Built and destroyed on each pass, so the loop pays for giving up and regaining the
            // interpreter lock every time. That cost is what separates this phase from the next.
            nb::gil_scoped_release release;
            (void)view->search(query, k, kEf);
          }
          b_us = elapsed_us(start);
          start = std::chrono::steady_clock::now();
          {
            // One release for the whole loop. The block closes before the clock is read, so a
            // single reacquire is still counted.
            nb::gil_scoped_release release;
            for (uint64_t i = 0; i < n_iterations; ++i) (void)view->search(query, k, kEf);
          }
          c_us = elapsed_us(start);
        }

        // Totals become per-call figures here. With 100 iterations and totals of 5000, 3000 and
        // 2500 us, the calls take 50, 30 and 25 us, the overhead is 20 and the lock overhead 5.
        // The differences are not clamped and can be negative.
        const double n = static_cast<double>(n_iterations);
        nb::dict d;
        d["search_per_call_us"] = a_us / n;
        d["hnsw_per_call_us"] = b_us / n;
        d["hnsw_tight_per_call_us"] = c_us / n;
        d["overhead_per_call_us"] = (a_us - b_us) / n;
        d["gil_overhead_per_call_us"] = (b_us - c_us) / n;
        return d;
      },
      "query"_a.none(), "k"_a.none(), "n_iterations"_a.none() = 100,
      nb::sig("def _debug_search_timing(self, query: Sequence[float], k: int, "
              "n_iterations: int = 100) -> dict[str, float]"),
      kTimingDoc);
}

}  // namespace tarndb::python
