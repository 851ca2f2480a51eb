// tarndb.open(): argument validation in its fixed order, then one core call
// (store/database_open.h) that chooses and opens the store, and the VectorDatabase handle.

#include <nanobind/nanobind.h>

#include <optional>
#include <string>

#include "args.h"
#include "convert.h"
#include "database.h"
#include "interrupt.h"
#include "index/muvera/multi_vector_config.h"
#include "store/database_open.h"
#include "store/options.h"
#include "store/vector_store.h"

namespace tarndb::python {

using namespace nb::literals;

namespace {

// Used when dimensions is 0, which is also the parameter's default. kOpenDoc quotes the same
// number.
constexpr size_t kDefaultDimensions = 128;

// Changes the 26 ASCII capitals and nothing else, so the result does not depend on the locale and
// the bytes of multi-byte UTF-8 characters pass through as they are.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    // For 'Q' this is 81 - 65 + 97 = 113, which is 'q'.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Maps a metric name in any letter case to its enum value: "IP" becomes "ip" and then
// InnerProduct. An unknown name gives nothing, and open_database turns that into an error which
// lists these five names, so a new alias belongs in that message and in kOpenDoc too.
std::optional<Metric> parse_metric(const std::string& name) {
  const std::string lower = ascii_lower(name);
  if (lower == "l2" || lower == "euclidean") return Metric::L2;
  if (lower == "cosine") return Metric::Cosine;
  if (lower == "dot" || lower == "ip") return Metric::InnerProduct;
  return std::nullopt;
}

// The value of `key` in `dict` as an integer in [0, max], or `fallback` when the key is absent.
// A present None is a type error like any other non-integer.
uint64_t dict_unsigned(nb::dict dict, const char* key, uint64_t fallback, uint64_t max) {
  if (!dict.contains(key)) return fallback;
  nb::object v = dict[key];
  // The key doubles as the argument name, so an error points at the dict entry.
  return arg_unsigned(v, key, max);
}

// As above for the optional keys: absent gives `fallback`, None gives nothing.
std::optional<uint8_t> dict_opt_u8(nb::dict dict, const char* key,
                                   std::optional<uint8_t> fallback) {
  if (!dict.contains(key)) return fallback;
  nb::object v = dict[key];
  if (v.is_none()) return std::nullopt;
  // The UINT8_MAX bound is what keeps this cast lossless; without it 300 would turn into 44.
  return static_cast<uint8_t>(arg_unsigned(v, key, UINT8_MAX));
}

// Builds the settings for multi_vector given as a dict. A key that is left out takes the value of
// a default-constructed config, so an empty dict gives ordinary multi-vector settings. Keys other
// than the five read here are ignored, and the bounds applied are those of the integer types only.
MultiVectorConfig parse_multi_vector_dict(nb::dict d) {
  MultiVectorConfig defaults;
  MultiVectorConfig c;
  c.repetitions = static_cast<uint8_t>(dict_unsigned(d, "repetitions", defaults.repetitions, UINT8_MAX));
  c.partition_bits =
      static_cast<uint8_t>(dict_unsigned(d, "partition_bits", defaults.partition_bits, UINT8_MAX));
  c.seed = dict_unsigned(d, "seed", defaults.seed, UINT64_MAX);
  c.d_proj = dict_opt_u8(d, "d_proj", defaults.d_proj);
  // The fallback is spelled out as nothing, so pooling is off unless the dict asks for it.
  c.pool_factor = dict_opt_u8(d, "pool_factor", std::nullopt);
  // Not settable from the dict.
  c.max_tokens = std::nullopt;
  return c;
}

// The `path` argument: a str, or an os.PathLike (pathlib.Path) naming it.
std::string path_arg_str(nb::handle path_arg) {
  // A str or bytes argument, and any object without __fspath__, goes straight to arg_str, so that
  // a wrong type is reported under the name of the parameter. Only real path objects take the
  // longer way below.
  if (PyUnicode_Check(path_arg.ptr()) || PyBytes_Check(path_arg.ptr()) ||
      !PyObject_HasAttrString(path_arg.ptr(), "__fspath__")) {
    return arg_str(path_arg, "path");
  }
  // Returns a new reference, hence steal. A null result means a Python exception is already
  // pending, for example one raised inside __fspath__, and python_error carries it on unchanged.
  nb::object fs = nb::steal(PyOS_FSPath(path_arg.ptr()));
  if (!fs.is_valid()) throw nb::python_error();
  // __fspath__ may return bytes as well as str. Bytes are decoded with Python's file system
  // encoding so that arg_str below gets a str in both cases.
  if (PyBytes_Check(fs.ptr())) {
    fs = nb::steal(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(fs.ptr()),
                                                    PyBytes_GET_SIZE(fs.ptr())));
    if (!fs.is_valid()) throw nb::python_error();
  }
  return arg_str(fs, "path");
}

// Does the work of tarndb.open(). All arguments are converted to C++ values, then the numbered
// checks run, then the options are filled in, and only then is the store opened. The order decides
// which error a caller sees when several arguments are wrong: m=2 together with an unknown metric
// reports m. Moving a check therefore changes visible behaviour. Settings the caller left out stay
// empty optionals all the way down, so the core can tell "not given" from a value.
nb::object open_database(nb::handle path_arg, nb::handle dimensions_arg, nb::handle m_arg,
                         nb::handle ef_construction_arg, nb::handle ef_search_arg,
                         nb::handle quantization_arg, nb::handle metric_arg,
                         nb::handle multi_vector_arg, nb::handle config_arg,
                         nb::handle embedding_fn, nb::handle rescore_arg,
                         nb::handle oversample_arg, nb::handle progress) {
  // Python types first, in parameter order.
  const std::string path = path_arg_str(path_arg);
  const uint64_t dimensions = arg_unsigned(dimensions_arg, "dimensions");
  const std::optional<uint64_t> m = arg_opt_unsigned(m_arg, "m");
  const std::optional<uint64_t> ef_construction =
      arg_opt_unsigned(ef_construction_arg, "ef_construction");
  const std::optional<uint64_t> ef_search = arg_opt_unsigned(ef_search_arg, "ef_search");
  const std::optional<std::string> metric = arg_opt_str(metric_arg, "metric");
  // Only the type of config is checked here. Its contents are read further down, once the target
  // is known to be a new single-vector database.
  if (!config_arg.is_none() && !PyDict_Check(config_arg.ptr())) {
    raise_error(PyExc_TypeError, "argument 'config': '" + python_type_name(config_arg) +
                                     "' object is not an instance of 'dict'");
  }
  const std::optional<bool> rescore = arg_opt_bool(rescore_arg, "rescore");
  const std::optional<double> oversample = arg_opt_double(oversample_arg, "oversample");

  // 1. m range.
  if (m && (*m < 4 || *m > 64)) {
    raise_error(PyExc_ValueError, "m must be between 4 and 64, got " + std::to_string(*m));
  }
  // 2. quantization.
  bool quantization = false;
  // None and False both leave quantization off; the string forms can only switch it on.
  if (!quantization_arg.is_none()) {
    if (is_bool_like(quantization_arg)) {
      quantization = PyObject_IsTrue(quantization_arg.ptr()) == 1;
    } else if (PyUnicode_Check(quantization_arg.ptr())) {
      const std::string mode = arg_str(quantization_arg, "quantization");
      const std::string lower = ascii_lower(mode);
      // The comparison uses the lowered copy, while the message quotes the caller's own spelling.
      if (lower != "sq8" && lower != "scalar") {
        raise_error(PyExc_ValueError,
                    "Unknown quantization mode: '" + mode + "'. Valid: True, 'sq8'");
      }
      quantization = true;
    } else {
      raise_error(PyExc_ValueError, "quantization must be True, False, or 'sq8'");
    }
  }
  // 3. ef_construction against m.
  if (ef_construction && m && *ef_construction < *m) {
    // Reached only when both values were given: m=32 with ef_construction=20 is refused, while
    // ef_construction=20 alone passes this check.
    raise_error(PyExc_ValueError, "ef_construction (" + std::to_string(*ef_construction) +
                                      ") must be >= m (" + std::to_string(*m) + ")");
  }
  // 4. metric name.
  std::optional<Metric> parsed_metric;
  if (metric) {
    // Stays empty when no metric was named, which is different from naming l2: the empty value is
    // handed on in options.metric.
    parsed_metric = parse_metric(*metric);
    if (!parsed_metric) {
      raise_error(PyExc_ValueError,
                  "Unknown metric: '" + *metric + "'. Valid: l2, euclidean, cosine, dot, ip");
    }
  }
  // 5. effective dimension.
  const size_t effective_dimensions = dimensions == 0 ? kDefaultDimensions : dimensions;
  // 6. multi-vector mode.
  std::optional<MultiVectorConfig> multi_vector;
  if (!multi_vector_arg.is_none()) {
    // Tested before the dict case. True takes the default settings, and False leaves the optional
    // empty, the same as None.
    if (is_bool_like(multi_vector_arg)) {
      if (PyObject_IsTrue(multi_vector_arg.ptr()) == 1) multi_vector = MultiVectorConfig{};
    } else if (PyDict_Check(multi_vector_arg.ptr())) {
      // Any dict turns the mode on, an empty one included, since the branch looks at the type and
      // not at the truth value.
      multi_vector = parse_multi_vector_dict(nb::borrow<nb::dict>(multi_vector_arg));
    } else {
      raise_error(PyExc_ValueError,
                  "multi_vector must be True, False, or dict with {repetitions, partition_bits, "
                  "d_proj, pool_factor}");
    }
  }
  // 7. multi-vector with quantization.
  if (multi_vector && quantization) {
    raise_error(PyExc_ValueError, "Multi-vector stores don't support quantization yet");
  }
  // 8. quantization with a metric other than L2.
  if (quantization && parsed_metric && *parsed_metric != Metric::L2) {
    // Dereferencing metric is valid because parsed_metric is set only from it. Quantization
    // without a named metric does not come here, as there is nothing to compare yet.
    raise_error(PyExc_ValueError,
                "Quantization only supports L2 distance, got metric='" + *metric + "'");
  }

  // From here on the arguments have passed the checks. m, ef_construction and ef_search are copied
  // as optionals, because the config step below fills only those that are still empty.
  VectorStoreOptions options;
  options.dimensions = effective_dimensions;
  options.m = m;
  options.ef_construction = ef_construction;
  options.ef_search = ef_search;
  options.quantization = quantization;
  options.metric = parsed_metric;
  options.rescore = rescore;
  // Without the argument the field keeps the value that VectorStoreOptions gives it.
  if (oversample) options.oversample = narrow_to_f32(*oversample);

  // A new single-vector database on disk takes the "hnsw" settings of `config` for what the
  // arguments left open; every other kind of database ignores `config` (and never reads it).
  if (!config_arg.is_none() &&
      classify_open_target(path, multi_vector.has_value(), posix_file_system()) ==
          OpenTarget::kNew) {
    nb::dict config = nb::borrow<nb::dict>(config_arg);
    if (config.contains("hnsw")) {
      nb::object hnsw = config["hnsw"];
      // The type of config was a TypeError above; a wrong type inside it is a ValueError.
      if (!PyDict_Check(hnsw.ptr())) raise_error(PyExc_ValueError, "'hnsw' must be a dict");
      nb::dict h = nb::borrow<nb::dict>(hnsw);
      // An explicit argument wins over config. With m=8 and config={"hnsw": {"m": 32, "ef_search":
      // 50}}, m stays 8 and ef_search becomes 50. A key that is absent leaves the field empty. The
      // field is taken by reference, so the assignment lands in options.
      auto fill = [&h](std::optional<size_t>& field, const char* key) {
        if (field || !h.contains(key)) return;
        nb::object v = h[key];
        field = arg_opt_unsigned(v, key);
      };
      fill(options.m, "m");
      fill(options.ef_construction, "ef_construction");
      fill(options.ef_search, "ef_search");
    }
  }

  // Opening may rebuild a graph: it runs where Ctrl-C and the progress callback can stop it.
  ProgressReporter reporter(progress, "open", "vec");
  const DatabaseRequest request{path, options, multi_vector};
  // The two-argument call picks the core's open_database from store/database_open.h; the function
  // of the same name around it takes thirteen handles and cannot match.
  Result<OpenedDatabase> opened = run_interruptible(
      &reporter, [&] { return open_database(request, posix_file_system()); });
  if (!opened.ok()) convert_error(opened.status());
  // A null object, not Python's None, stands for "no function"; embedding_fn_or_raise in
  // records.cc tests for it with is_valid().
  nb::object fn = embedding_fn.is_none() ? nb::object() : nb::borrow(embedding_fn);
  // The dimension comes from the opened store and not from the argument, because an existing
  // database keeps its own: one created with 64 and reopened with 128 gives a handle with 64.
  // take_ownership makes the Python object delete the handle when it is collected.
  return nb::cast(new VectorDatabase(std::move(opened->store), path, opened->dimensions,
                                     opened->is_persistent, opened->is_multi_vector,
                                     std::move(fn)),
                  nb::rv_policy::take_ownership);
}

// The limits and defaults in this text are written by hand. The range of m, the 128 for dimensions
// and the accepted metric and quantization names repeat what open_database checks above and have
// to change with it.
constexpr const char* kOpenDoc =
    "Open or create a vector database.\n"
    "\n"
    "Args:\n"
    "    path: \":memory:\" for an in-memory database, otherwise the database path (a str or\n"
    "        an os.PathLike such as pathlib.Path).\n"
    "    dimensions: vector length, fixed when the database is created: every vector written\n"
    "        and every query must have exactly this many values. 0 (the default) means 128; it\n"
    "        never means \"taken from the first vector\". An existing database keeps the\n"
    "        dimension it was created with, whatever is passed here.\n"
    "    m: HNSW links per node, 4 to 64 (default 16).\n"
    "    ef_construction: HNSW build beam width, at least m (default 100).\n"
    "    ef_search: default search beam width (default 100).\n"
    "    quantization: True, 'sq8' or 'scalar' to store vectors as SQ8 codes (L2 only).\n"
    "    metric: 'l2'/'euclidean' (default), 'cosine', or 'dot'/'ip', in any letter case.\n"
    "    multi_vector: True, or a dict with repetitions, partition_bits, seed, d_proj and\n"
    "        pool_factor, for multi-vector (token embedding) records; `dimensions` is then\n"
    "        the token length (defaults 8, 4, 42, 16, no pooling; partition_bits at most 16,\n"
    "        d_proj at most the token length, encodings at most 1048576 values).\n"
    "    config: dict; its 'hnsw' dict may give m, ef_construction and ef_search for a new\n"
    "        on-disk database.\n"
    "    embedding_fn: callable turning a list of documents into a list of vectors.\n"
    "    rescore: rescore quantized candidates at full precision (default: quantization).\n"
    "    oversample: candidate multiplier when rescoring (default 3.0).\n"
    "    progress: a callable called as progress(done, total) about every 50 ms while opening\n"
    "        rebuilds the graph of an existing database, or True for a tqdm bar (when tqdm is\n"
    "        installed). Ctrl-C, or an exception from the callback, stops the open; nothing on\n"
    "        disk has changed then.\n"
    "\n"
    "Distances: L2 is the Euclidean distance (not squared, unlike hnswlib and FAISS);\n"
    "cosine is 1 - cosine similarity; dot/ip is the negated inner product. Smaller is closer\n"
    "for all three.\n"
    "\n"
    "Returns:\n"
    "    A VectorDatabase.\n"
    "\n"
    "Raises:\n"
    "    ValueError: an argument is out of range or inconsistent with another.\n"
    "    TypeError: an argument has the wrong type.\n"
    "    OverflowError: an integer argument is negative or too large.\n"
    "    RuntimeError: the store cannot be created.";

}  // namespace

// nanobind matches the argument list to the parameters of open_database by position, so a new
// parameter goes into the same place in both. The nb::sig text is shown to users as written and is
// not derived from the code, so it needs the same edit. Everything after nb::kw_only() can be
// passed by keyword only.
void register_open(nb::module_& m) {
  // `.none()` everywhere: every argument is type-checked by open_database itself, so that a
  // None reaches it and is reported with the parameter's name.
  m.def("open", &open_database, "path"_a.none(), "dimensions"_a.none() = 0,
        "m"_a.none() = nb::none(), "ef_construction"_a.none() = nb::none(),
        "ef_search"_a.none() = nb::none(), "quantization"_a.none() = nb::none(),
        "metric"_a.none() = nb::none(), "multi_vector"_a.none() = nb::none(),
        "config"_a.none() = nb::none(), "embedding_fn"_a.none() = nb::none(),
        "rescore"_a.none() = nb::none(), "oversample"_a.none() = nb::none(), nb::kw_only(),
        "progress"_a.none() = nb::none(),
        nb::sig("def open(path: str | os.PathLike[str], dimensions: int = 0, m: int | None = None, "
                "ef_construction: int | None = None, ef_search: int | None = None, "
                "quantization: bool | str | None = None, metric: str | None = None, "
                "multi_vector: bool | dict | None = None, config: dict | None = None, "
                "embedding_fn: object | None = None, rescore: bool | None = None, "
                "oversample: float | None = None, *, "
                "progress: bool | Callable[[int, int], object] | None = None) -> VectorDatabase"),
        kOpenDoc);
}

}  // namespace tarndb::python
