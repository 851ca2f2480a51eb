// VectorDatabase text methods: enable_text_search, has_text_search, text_stats, search_text and
// search_hybrid.
//
// Text written before a search is found by it: both searches first commit the text index's
// pending changes (only the text index, and only when it has any). They then run like vector
// searches: the handle's lock held shared and the interpreter lock released, so several
// threads search at once.

#include <nanobind/nanobind.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "convert.h"
#include "database.h"
#include "filter_parse.h"

namespace tarndb::python {

using namespace nb::literals;

namespace {

// Both searches call this before they touch the store, so a refused k leaves pending text
// uncommitted.
size_t positive_k(nb::handle value) {
  const size_t k = arg_unsigned(value, "k");
  if (k == 0) raise_error(PyExc_ValueError, "k must be greater than 0");
  return k;
}

// The shortest decimal text that reads back as the same 32-bit float.
std::string f32_text(float x) {
  // to_chars without a precision writes the shortest form that round-trips, so 1.1f gives "1.1",
  // where widening it to double first would give 1.10000002384.... It writes no terminating NUL,
  // hence the string built from buf and end. 64 bytes are ample for a float in this form; the
  // to_string branch only covers an error return.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(x);
}

// Reads a `text_stats` argument: None, or a dict as `text_stats()` returns it ("documents",
// "length" and "doc_freqs", a dict of term to count). Counts are unsigned 64-bit integers.
std::optional<TextCollectionStats> stats_arg(nb::handle value) {
  // No value means that the callers pass a null pointer to the store in place of statistics. An
  // empty dict is not the same as None: it fails below for lack of "documents".
  if (value.is_none()) return std::nullopt;
  if (!PyDict_Check(value.ptr())) {
    raise_error(PyExc_TypeError, "argument 'text_stats': expected a dict as text_stats() returns, "
                                 "got '" + python_type_name(value) + "'");
  }
  const nb::dict d = nb::borrow<nb::dict>(value);
  // PyDict_GetItemString lends its result and returns null for a missing key. The handle stays
  // good because d holds a reference to the dict. Keys other than the three asked for are ignored.
  const auto field = [&](const char* key) -> nb::handle {
    PyObject* v = PyDict_GetItemString(d.ptr(), key);
    if (v == nullptr) {
      raise_error(PyExc_ValueError, std::string("text_stats is missing the key '") + key + "'");
    }
    return v;
  };
  TextCollectionStats stats;
  stats.documents = arg_unsigned(field("documents"), "text_stats['documents']");
  stats.length = arg_unsigned(field("length"), "text_stats['length']");
  // Fetched after the two counts, so an empty dict is reported as missing 'documents' first, then
  // 'length', then this key as the caller fills it in.
  const nb::handle freqs = field("doc_freqs");
  if (!PyDict_Check(freqs.ptr())) {
    raise_error(PyExc_TypeError, "argument 'text_stats['doc_freqs']': expected a dict of term to "
                                 "count, got '" + python_type_name(freqs) + "'");
  }
  // An empty dict is accepted and leaves doc_freqs empty. A term with count 0 is kept as an entry
  // and not dropped. In the assignment below C++17 evaluates the right side first, so when a term
  // and its count are both wrong, the error is about the count.
  for (auto [term, count] : nb::borrow<nb::dict>(freqs)) {
    stats.doc_freqs[arg_str(term, "text_stats['doc_freqs'] key")] =
        arg_unsigned(count, "text_stats['doc_freqs'] value");
  }
  return stats;
}

// A text hit with the metadata of its record ({} when the record has none).
struct TextHitWithMetadata {
  TextHit hit;
  // Copied out of the store inside the search callback, so the Python dicts can be built later
  // without going back to the store.
  nlohmann::json metadata;
};

constexpr const char* kEnableDoc =
    "Create the text index if the database has none (search_text and search_hybrid need one;\n"
    "the first set with a text creates it too). On disk it lives in the directory\n"
    "\"text_index\" under the database path.\n\n"
    "Args:\n"
    "    buffer_mb: memory the indexer may use for pending documents before it writes them\n"
    "        out, in MB (default 50).\n\n"
    "Raises:\n    RuntimeError: the index could not be created or opened.";

constexpr const char* kSearchTextDoc =
    "Full-text search by BM25 (k1 1.2, b 0.75) over the records' texts: the k best live\n"
    "records as {\"id\", \"score\", \"metadata\"} dicts, best first.\n\n"
    "Words are matched after case folding, Unicode normalisation and English stemming. Query\n"
    "syntax: words are combined with OR; +word requires a word and -word excludes it; AND,\n"
    "OR, NOT and parentheses combine clauses; \"a phrase\" matches the words in sequence;\n"
    "word^2 weights a word (or a phrase or group) twice. An empty query returns [].\n\n"
    "text_stats, when given, replaces this database's own collection statistics in the scores:\n"
    "a collection split over several databases adds up their text_stats(query) (the counts,\n"
    "and the frequencies term by term), and each database searched with the sums scores its\n"
    "records exactly as one database holding all of them would.\n\n"
    "Raises:\n"
    "    ValueError: k is 0, or text_stats lacks a key.\n"
    "    TypeError, OverflowError: text_stats holds something other than counts.\n"
    "    RuntimeError: the query is malformed (\"Invalid query: ...\"), or the database has\n"
    "        no text index.";

constexpr const char* kTextStatsDoc =
    "The text index's collection statistics for the terms of a query, as search_text scores\n"
    "with them: {\"documents\": live documents, \"length\": their total length in terms,\n"
    "\"doc_freqs\": {term: live documents holding it}} over the analysed (folded, stemmed)\n"
    "terms of every clause; a term no live document holds is left out. Pending text is\n"
    "committed first, as for a search.\n\n"
    "Raises:\n"
    "    RuntimeError: the query is malformed (\"Invalid query: ...\"), or the database has\n"
    "        no text index.";

constexpr const char* kSearchHybridDoc =
    "Vector search and text search fused by weighted reciprocal rank: a record at rank r of the\n"
    "vector list gains alpha/(rrf_k + r), at rank r of the text list (1 - alpha)/(rrf_k + r).\n"
    "Returns {\"id\", \"score\", \"metadata\"} dicts, best first; with subscores=True each also\n"
    "has \"keyword_score\" (its BM25 score) and \"semantic_score\" (its vector distance), None\n"
    "when the record came from the other list only.\n\n"
    "Args:\n"
    "    query_vector: the vector query, or a str embedded with the embedding function (and\n"
    "        then also the text query unless query_text is given).\n"
    "    query_text: the text query (see search_text for its syntax).\n"
    "    k: number of results.\n"
    "    filter: a metadata filter both lists must match (see search).\n"
    "    alpha: weight of the vector list, 0.0 to 1.0 (default 0.5).\n"
    "    rrf_k: rank offset (default 60).\n"
    "    subscores: add each list's own score to the results.\n"
    "    text_stats: collection statistics for the text list's scores (see search_text).\n\n"
    "Raises:\n"
    "    ValueError: k or rrf_k is 0, alpha outside 0.0..1.0, a bad vector or filter, or a\n"
    "        vector without query_text.\n"
    "    RuntimeError: a malformed text query, or the database has no text index.";

}  // namespace

// As the arguments are marked none(), None reaches the bodies: the optional ones read it as not
// given, and arg_str and the other converters report it for the required ones. All conversion
// happens before HandleBorrow, while the interpreter lock is held, and the store calls then work
// on C++ values alone.
void register_text(DatabaseClass& cls) {
  cls.def(
      "enable_text_search",
      [](VectorDatabase& db, nb::handle buffer_arg) {
        const std::optional<uint64_t> buffer_mb = arg_opt_unsigned(buffer_arg, "buffer_mb");
        std::optional<TextSearchConfig> config;
        // Tests whether a value was given, not whether it is nonzero: buffer_mb=0 builds a config
        // holding 0, while None leaves config empty and the choice of size to the store.
        if (buffer_mb) config = TextSearchConfig{static_cast<size_t>(*buffer_mb)};
        HandleBorrow borrow(db);
        // The lambda captures config by reference; that holds because call_write_nogil hands back
        // its status before config goes out of scope.
        const Status st = call_write_nogil(db.inner, [&](VectorStore& store) {
          return store.enable_text_search_with_config(config);
        });
        if (!st.ok()) convert_error(st);
      },
      "buffer_mb"_a.none() = nb::none(),
      nb::sig("def enable_text_search(self, buffer_mb: int | None = None) -> None"), kEnableDoc);

  cls.def(
      "has_text_search",
      [](VectorDatabase& db) {
        // Only a flag is read, so no status is checked and no callback is needed. The read lock is
        // declared after the borrow and therefore released before it.
        HandleBorrow borrow(db);
        InnerRead read(db.inner);
        return read.store().has_text_search();
      },
      "True when the database has a text index.");

  cls.def(
      "text_stats",
      [](VectorDatabase& db, nb::handle query_arg) {
        const std::string query = arg_str(query_arg, "query");
        HandleBorrow borrow(db);
        // Although this only reports numbers, it uses the write helper: commit_text needs a store
        // that may be changed, and the read helper is used with a const one. Commit and statistics
        // share one callback, and a failed commit returns its error before any statistics are
        // read.
        Result<TextCollectionStats> stats =
            call_write_nogil(db.inner, [&](VectorStore& store) -> Result<TextCollectionStats> {
              TARN_RETURN_IF_ERROR(store.commit_text());
              return store.text_stats(query);
            });
        if (!stats.ok()) convert_error(stats.status());
        // From here on Python objects are created, which needs the interpreter lock that
        // call_write_nogil gave up for the store call. The terms are built from pointer and
        // length, so their full text is kept.
        nb::dict freqs;
        for (const auto& [term, count] : stats->doc_freqs) {
          freqs[nb::str(term.data(), term.size())] = nb::int_(count);
        }
        // The three keys are the ones stats_arg reads, so the result can be passed back as
        // text_stats. For two databases with 100 and 50 documents and doc_freqs {"cat": 4} and
        // {"cat": 1, "dog": 2}, the caller adds up the lengths as well and passes documents 150
        // and doc_freqs {"cat": 5, "dog": 2} to both.
        nb::dict out;
        out["documents"] = nb::int_(stats->documents);
        out["length"] = nb::int_(stats->length);
        out["doc_freqs"] = std::move(freqs);
        return out;
      },
      "query"_a.none(), nb::sig("def text_stats(self, query: str) -> dict[str, Any]"),
      kTextStatsDoc);

  cls.def(
      "search_text",
      [](VectorDatabase& db, nb::handle query_arg, nb::handle k_value, nb::handle stats_value) {
        const std::string query = arg_str(query_arg, "query");
        const size_t k = positive_k(k_value);
        // Read into C++ form here because the callback below runs without the interpreter lock and
        // could not look into a Python dict. The store gets a pointer into this optional, so it
        // has to stay alive until the search is done.
        const std::optional<TextCollectionStats> stats = stats_arg(stats_value);
        HandleBorrow borrow(db);
        // The callback does three things in turn: commit pending text, search, and look up the
        // metadata of each hit. An error in either of the first two ends it and is raised after
        // the helper returns; no partial list comes back.
        Result<std::vector<TextHitWithMetadata>> hits =
            call_write_nogil(db.inner, [&](VectorStore& store) -> Result<std::vector<TextHitWithMetadata>> {
              TARN_RETURN_IF_ERROR(store.commit_text());
              TARN_ASSIGN_OR_RETURN(std::vector<TextHit> found,
                                    store.search_text(query, k, stats ? &*stats : nullptr));
              std::vector<TextHitWithMetadata> out;
              out.reserve(found.size());
              for (TextHit& h : found) {
                // The hits carry no metadata here, so each record is fetched by id. A hit whose
                // record is not found is still returned, with {} as its metadata, so the number of
                // results stays what the search gave. The lookup has to come before h is moved
                // into the result, since it reads h.id.
                auto record = store.get(h.id);
                nlohmann::json metadata =
                    record ? std::move(record->second) : nlohmann::json::object();
                out.push_back({std::move(h), std::move(metadata)});
              }
              return out;
            });
        if (!hits.ok()) convert_error(hits.status());
        nb::list out;
        for (const TextHitWithMetadata& h : *hits) {
          nb::dict d;
          d["id"] = nb::str(h.hit.id.data(), h.hit.id.size());
          // The score is passed on with its sign unchanged. Widening a 32-bit float shows its
          // exact value, so a score stored as 0.1f appears in Python as 0.10000000149011612.
          d["score"] = nb::float_(static_cast<double>(h.hit.score));
          d["metadata"] = json_to_pyobject(h.metadata);
          out.append(std::move(d));
        }
        return out;
      },
      "query"_a.none(), "k"_a.none(), nb::kw_only(), "text_stats"_a.none() = nb::none(),
      nb::sig("def search_text(self, query: str, k: int, *, "
              "text_stats: dict[str, Any] | None = None) -> list[dict[str, Any]]"),
      kSearchTextDoc);

  cls.def(
      "search_hybrid",
      [](VectorDatabase& db, nb::handle vector_arg, nb::handle text_arg, nb::handle k_value,
         nb::handle filter_arg, nb::handle alpha_arg, nb::handle rrf_k_arg,
         nb::handle subscores_arg, nb::handle stats_value) {
        const size_t k = positive_k(k_value);
        const std::optional<double> alpha_value = arg_opt_double(alpha_arg, "alpha");
        // An alpha that was not given stays empty and is passed on like that, so the default is
        // applied by the store and not here. An explicit 0.0 is a value of its own.
        std::optional<float> alpha;
        if (alpha_value) {
          // Narrowed before the range test, so the number that is tested, shown in the message and
          // handed to the store is the same 32-bit value. The negated test also refuses NaN, for
          // which both comparisons are false.
          alpha = narrow_to_f32(*alpha_value);
          if (!(*alpha >= 0.0f && *alpha <= 1.0f)) {
            raise_error(PyExc_ValueError,
                        "alpha must be between 0.0 and 1.0, got " + f32_text(*alpha));
          }
        }
        const std::optional<uint64_t> rrf_k = arg_opt_unsigned(rrf_k_arg, "rrf_k");
        // Tests for presence first, so None passes through and only an explicit 0 is refused. This
        // and the checks above come before the embedding function is called, so a bad number does
        // not cost an embedding.
        if (rrf_k && *rrf_k == 0) raise_error(PyExc_ValueError, "rrf_k must be greater than 0");
        const bool subscores = arg_opt_bool(subscores_arg, "subscores").value_or(false);

        std::vector<float> vector;
        std::string text;
        // The type of the first argument picks the mode. search_hybrid("red shoes") embeds the
        // string and uses it as the text query too; search_hybrid("red shoes", "boots") embeds the
        // first and searches the text for the second; search_hybrid([0.1, 0.2], "boots") embeds
        // nothing.
        if (PyUnicode_Check(vector_arg.ptr())) {
          if (!db.embedding_fn.is_valid()) {
            raise_error(PyExc_ValueError,
                        "String query requires an embedding function. Pass embedding_fn to "
                        "open() or provide (vector, text) arguments.");
          }
          const std::string query = arg_str(vector_arg, "query_vector");
          // The function is called with a batch of one string and the first vector is moved out of
          // the temporary result, which lives until the end of this statement. It is Python code,
          // so it must run before the interpreter lock is released further down.
          vector = std::move(call_embedding_fn(db.embedding_fn, {query}).front());
          text = text_arg.is_none() ? query : arg_str(text_arg, "query_text");
        } else {
          // The vector is converted before query_text is looked at, so a bad vector is reported
          // ahead of a missing text. A vector cannot stand in for the text query, which is why
          // None is an error in this branch only.
          vector = extract_query_vector(vector_arg);
          if (text_arg.is_none()) {
            raise_error(PyExc_ValueError, "query_text is required when query_vector is provided");
          }
          text = arg_str(text_arg, "query_text");
        }
        const std::shared_ptr<const MetadataFilter> filter =
            parse_filter_arg(filter_arg, "filter");
        const std::optional<TextCollectionStats> stats = stats_arg(stats_value);

        HandleBorrow borrow(db);
        Result<std::vector<HybridResult>> hits = [&]() -> Result<std::vector<HybridResult>> {
          // The release object is the first local, so it is destroyed after the shared lock: mu is
          // free again before this thread waits for the interpreter lock. Index preparation comes
          // before mu is taken. The macros return from this lambda only, so a failure reaches the
          // check below with the interpreter lock held, as raising an exception requires.
          nb::gil_scoped_release release;
          TARN_RETURN_IF_ERROR(ensure_index_ready_nogil(*db.inner));
          std::shared_lock lock(db.inner->mu);
          VectorStore& store = *db.inner->inner.store;
          TARN_RETURN_IF_ERROR(store.commit_text());
          // Options that were not given travel as empty optionals and text_stats as a null
          // pointer, which leaves those choices to the store. The filter and stats pointers refer
          // to locals of the enclosing function, which outlive this call.
          return store.search_hybrid(vector, text, k, filter.get(), alpha,
                                     rrf_k ? std::optional<size_t>(*rrf_k) : std::nullopt,
                                     std::nullopt, stats ? &*stats : nullptr);
        }();
        if (!hits.ok()) convert_error(hits.status());
        nb::list out;
        // Turns an absent score into None and not into 0.0, which would look like a real score.
        // The explicit return type lets both outcomes share one type.
        const auto optional_float = [](const std::optional<float>& v) -> nb::object {
          return v ? nb::object(nb::float_(static_cast<double>(*v))) : nb::none();
        };
        for (const HybridResult& h : *hits) {
          nb::dict d;
          d["id"] = nb::str(h.id.data(), h.id.size());
          d["score"] = nb::float_(static_cast<double>(h.score));
          d["metadata"] = json_to_pyobject(h.metadata);
          // Without subscores the two keys are left out altogether. With it both are present in
          // each result, so a caller can read them without testing for the key but has to expect
          // None.
          if (subscores) {
            d["keyword_score"] = optional_float(h.keyword_score);
            d["semantic_score"] = optional_float(h.semantic_score);
          }
          out.append(std::move(d));
        }
        return out;
      },
      "query_vector"_a.none(), "query_text"_a.none() = nb::none(), "k"_a.none() = 10,
      "filter"_a.none() = nb::none(), "alpha"_a.none() = nb::none(),
      "rrf_k"_a.none() = nb::none(), "subscores"_a.none() = nb::none(), nb::kw_only(),
      "text_stats"_a.none() = nb::none(),
      nb::sig("def search_hybrid(self, query_vector: Sequence[float] | str, "
              "query_text: str | None = None, k: int = 10, filter: dict | None = None, "
              "alpha: float | None = None, rrf_k: int | None = None, "
              "subscores: bool | None = None, *, "
              "text_stats: dict[str, Any] | None = None) -> list[dict[str, Any]]"),
      kSearchHybridDoc);
}

}  // namespace tarndb::python
