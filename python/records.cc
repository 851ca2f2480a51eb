// VectorDatabase record methods: set (single, keyword-batch and list forms, with documents
// embedded through the handle's embedding function), get, get_batch, delete,
// delete_by_filter, update, exists, count, is_empty and items.
//
// Every method converts its Python arguments first, then borrows the handle and takes the
// store lock (waited for without the interpreter lock), calls one store operation and converts
// the result. The batch forms of set, get_batch and items run the store call with the
// interpreter lock released; nothing there touches a Python object.

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <algorithm>
#include <limits>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "convert.h"
#include "database.h"
#include "multi_vector.h"
#include "filter_parse.h"

namespace tarndb::python {

using namespace nb::literals;

namespace {

// Raised by embedding_fn_or_raise when a document has to be embedded but the handle holds no
// embedding function.
constexpr const char* kNoEmbeddingFn =
    "No embedding function configured. Pass embedding_fn to open() or provide vectors directly.";
// Raised in two places: by the keyword form when ids come with neither vectors nor documents, and
// by set itself when no argument selects a form.
constexpr const char* kSetForms =
    "set() requires either (id, vector) or a list of items or (ids=, vectors=)";

// One parsed item of the single-vector list form.
struct ParsedItem {
  std::string id;
  std::optional<std::vector<float>> vector;  // absent until a document is embedded
  // Whatever JSON item_metadata produced, not necessarily an object, so test is_object() before
  // looking inside.
  nlohmann::json metadata;
  // parse_item refuses an item that gives both this and a "text" key in its metadata, so the two
  // cannot disagree.
  std::optional<std::string> text;
  std::optional<std::string> document;
};

// One parsed item of the multi-vector list form.
struct ParsedMultiVectorItem {
  std::string id;
  // One inner vector per token; parse_multi_vector_item refuses an empty outer list.
  std::vector<std::vector<float>> vectors;
  nlohmann::json metadata;
};

// The value of `key` in the dict `d`, or a null handle.
nb::object item_get(nb::handle d, const char* key) {
  // The lookup returns a borrowed reference, or null for a missing key; nb::borrow takes a
  // reference of its own, so the value survives a later change to the dict. A key that is present
  // with None gives a valid object, so callers that want to treat None as absent have to test
  // is_none() as well as is_valid().
  PyObject* v = PyDict_GetItemString(d.ptr(), key);
  return v == nullptr ? nb::object() : nb::borrow(v);
}

// len() of an argument, with failure reported under the argument's name.
Py_ssize_t length_of(nb::handle obj, const char* name) {
  const Py_ssize_t n = PyObject_Length(obj.ptr());
  if (n < 0) {
    // The exception from len() is still pending and has to be cleared before another one is raised
    // in its place.
    PyErr_Clear();
    raise_error(PyExc_TypeError, std::string("argument '") + name + "': '" +
                                     python_type_name(obj) + "' object has no len()");
  }
  return n;
}

// The elements of a non-str sequence (a list, tuple, ...) as a list owning references.
nb::object as_fast_sequence(nb::handle obj, const char* name) {
  // Python counts a str as a sequence of its characters. Without this test, ids="ab" would be
  // taken for the two ids "a" and "b".
  if (PyUnicode_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) {
    raise_error(PyExc_TypeError, std::string("argument '") + name + "': '" +
                                     python_type_name(obj) + "' object is not a sequence");
  }
  // A list or tuple comes back as itself with one more reference; another sequence is copied into
  // a new list. The PySequence_Fast macros in the callers accept both.
  PyObject* fast = PySequence_Fast(obj.ptr(), "");
  if (fast == nullptr) throw nb::python_error();
  return nb::steal(fast);
}

// A sequence of str, as UTF-8 strings.
std::vector<std::string> str_list(nb::handle obj, const char* name) {
  // Has to stay alive for the whole loop, because the elements fetched below are borrowed from it.
  nb::object fast = as_fast_sequence(obj, name);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(arg_str(PySequence_Fast_GET_ITEM(fast.ptr(), i), name));
  return out;
}

// The `metadata` argument: a dict converted to JSON, or nothing for None.
std::optional<nlohmann::json> metadata_dict_arg(nb::handle metadata) {
  // Nothing and an empty object mean different things to the callers: update hands nothing on so
  // that the stored metadata is kept, while the single form of set replaces it with an empty
  // object.
  if (metadata.is_none()) return std::nullopt;
  if (!PyDict_Check(metadata.ptr())) {
    raise_error(PyExc_TypeError, "argument 'metadata': '" + python_type_name(metadata) +
                                     "' object is not a dict");
  }
  return pyobject_to_json(metadata);
}

// The result is borrowed from the handle and stays valid only while db keeps its function. All
// three forms of set go through here before they embed a document.
nb::handle embedding_fn_or_raise(const VectorDatabase& db) {
  if (!db.embedding_fn.is_valid()) raise_error(PyExc_ValueError, kNoEmbeddingFn);
  return db.embedding_fn;
}

}  // namespace

// Turns a float32 vector into a list of Python floats. Widening to double is exact, so a value
// written as 0.1 reads back as 0.10000000149011612, the nearest float32.
nb::list vector_to_py(const std::vector<float>& v) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
  if (list == nullptr) throw nb::python_error();
  // Takes over the new list at once, so that an exception in the loop frees the list together with
  // the floats already placed in it.
  nb::list out = nb::steal<nb::list>(list);
  for (size_t i = 0; i < v.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(static_cast<double>(v[i]));
    if (f == nullptr) throw nb::python_error();
    // This macro steals the reference to f, so f must not be released here. It is meant for a new
    // list whose slots are still empty.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), f);
  }
  return out;
}

// Copies the vectors of ids into one row-major block under a single read lock, then hands the
// block to NumPy without a second copy. With 3 ids and 4 dimensions the block holds 12 floats and
// the last row starts at offset 8. Rows follow the order of ids, and an id listed twice gets two
// rows.
nb::object vectors_as_array(VectorDatabase& db, const std::vector<std::string>& ids) {
  const size_t n = ids.size();
  HandleBorrow borrow(db);
  size_t dimensions = 0;
  float* data = nullptr;
  call_read_nogil(db.inner, [&](const VectorStore& store) {
    // The store's own dimension wins; the handle's value is the fallback while the store reports
    // 0.
    dimensions = store.dimensions() != 0 ? store.dimensions() : db.dimensions;
    // Allocated inside the call because the row length is known only here. With no ids the product
    // is 0, and max still asks for one float.
    data = new float[std::max<size_t>(n * dimensions, 1)];
    for (size_t i = 0; i < n; ++i) {
      float* row = data + i * dimensions;
      std::optional<std::pair<std::vector<float>, nlohmann::json>> found = store.get(ids[i]);
      // A vector of another length is treated like a missing id. Copying it would write past the
      // row or leave part of the row unset.
      if (found && found->first.size() == dimensions) {
        std::copy(found->first.begin(), found->first.end(), row);
      } else {
        std::fill(row, row + dimensions, std::numeric_limits<float>::quiet_NaN());
      }
    }
    // The value is not used; the results leave through the captured data and dimensions.
    return 0;
  });
  // The capsule owns the block from here on and frees it with delete[], matching the new[] above,
  // once no array refers to it.
  nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<float*>(p); });
  nb::ndarray<nb::numpy, float, nb::ndim<2>> array(data, {n, dimensions}, owner);
  // The reference policy makes NumPy use the block in place; the array's owner keeps it alive
  // after this function returns.
  return nb::cast(array, nb::rv_policy::reference);
}

// Shared by get, get_batch and items, so a change to the keys shows in all three. It creates
// Python objects and therefore needs the interpreter lock: callers use it on copied records after
// their store call.
nb::dict record_to_py(const std::string& id, const std::vector<float>& vector,
                      const nlohmann::json& metadata) {
  nb::dict d;
  // Passing the length keeps an id that contains a NUL character whole.
  d["id"] = nb::str(id.data(), id.size());
  d["vector"] = vector_to_py(vector);
  d["metadata"] = json_to_pyobject(metadata);
  return d;
}

namespace {

// Stores a keyword or list batch in one store call with the interpreter lock released; Ctrl-C
// or the progress callback stop it with nothing of the batch applied.
size_t store_batch(VectorDatabase& db, std::vector<BatchItem> batch, nb::handle progress) {
  ProgressReporter reporter(progress, "set", "vec");
  HandleBorrow borrow(db);
  auto written = call_write_interruptible(db.inner, &reporter, [&](VectorStore& store) {
    // The batch is moved into the store, so this lambda can run only once.
    return store.set_batch(std::move(batch));
  });
  if (!written.ok()) convert_error(written.status());
  // set_batch returns a collection, and its size is the count that set reports.
  return written.value().size();
}

// ---- set: keyword batch form ----

size_t set_keyword_form(VectorDatabase& db, nb::handle ids_arg, nb::handle vectors_arg,
                        nb::handle metadatas_arg, nb::handle documents_arg, nb::handle progress) {
  // Only None counts as not given. An empty list is a given argument, so vectors=[] next to
  // documents is refused like any other pair.
  const bool has_vectors = !vectors_arg.is_none();
  const bool has_documents = !documents_arg.is_none();
  if (has_vectors && has_documents) {
    raise_error(PyExc_ValueError, "Cannot provide both vectors and documents");
  }
  std::vector<std::string> ids = str_list(ids_arg, "ids");
  std::vector<std::vector<float>> vectors;
  if (has_documents) {
    std::vector<std::string> documents = str_list(documents_arg, "documents");
    // Compared before the embedding function is called, so that a mismatch costs no embedding
    // work.
    if (ids.size() != documents.size()) {
      raise_error(PyExc_ValueError, "ids and documents must have same length: " +
                                        std::to_string(ids.size()) + " vs " +
                                        std::to_string(documents.size()));
    }
    // This runs Python code that may call back into the same database, so it has to come before
    // store_batch borrows the handle.
    vectors = call_embedding_fn(embedding_fn_or_raise(db), documents);
  } else if (has_vectors) {
    // The lengths are compared before any row is converted: 3 ids with 2 vectors fail without the
    // data being read.
    const size_t n = static_cast<size_t>(length_of(vectors_arg, "vectors"));
    if (ids.size() != n) {
      raise_error(PyExc_ValueError, "ids and vectors must have same length: " +
                                        std::to_string(ids.size()) + " vs " + std::to_string(n));
    }
    std::optional<F32Rows> rows = read_f32_rows(vectors_arg);
    // An empty result means the argument is not in a form that can be read as rows of numbers.
    if (!rows) {
      raise_error(PyExc_TypeError,
                  "argument 'vectors': must be a 2D numpy array or a sequence of sequences of "
                  "numbers");
    }
    vectors.reserve(rows->size());
    // Each row becomes a vector of its own, because the store call runs with the interpreter lock
    // released and must not read memory that belongs to Python.
    for (size_t i = 0; i < rows->size(); ++i) vectors.push_back(rows->take(i));
  } else {
    raise_error(PyExc_ValueError, kSetForms);
  }

  nb::object metadatas;
  if (!metadatas_arg.is_none()) metadatas = as_fast_sequence(metadatas_arg, "metadatas");
  // Stays 0 without metadatas, which sends every record to the empty-object branch below.
  const size_t n_metadatas =
      metadatas.is_valid() ? static_cast<size_t>(PySequence_Fast_GET_SIZE(metadatas.ptr())) : 0;

  std::vector<BatchItem> batch;
  batch.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    // The list may be shorter than ids: with 3 ids and 1 entry, the second and third records get
    // an empty object. Entries past the last id are not read.
    nlohmann::json metadata =
        i < n_metadatas
            ? pyobject_to_json(PySequence_Fast_GET_ITEM(metadatas.ptr(), static_cast<Py_ssize_t>(i)))
            : nlohmann::json::object();
    // ids[i] and vectors[i] are moved from, so neither list may be used after this loop.
    batch.push_back(BatchItem{std::move(ids[i]), std::move(vectors[i]), std::move(metadata)});
  }
  return store_batch(db, std::move(batch), progress);
}

// ---- set: single form ----

size_t set_single_form(VectorDatabase& db, nb::handle id_arg, nb::handle vector_arg,
                       nb::handle metadata_arg, nb::handle document_arg, nb::handle text_arg) {
  // Everything that can run Python code or fail on a bad argument is done before the handle is
  // borrowed. After that the record takes one of two ways: set_items when there is a text, plain
  // set when there is none.
  std::string id = arg_str(id_arg, "id");
  const bool has_vector = !vector_arg.is_none();
  const bool has_document = !document_arg.is_none();
  if (has_vector && has_document) {
    raise_error(PyExc_ValueError, "Cannot provide both vector and document");
  }
  if (!has_vector && !has_document) {
    raise_error(PyExc_ValueError, "vector or document required when id is a string");
  }
  std::vector<float> vector;
  if (has_document) {
    std::string document = arg_str(document_arg, "document");
    // The document goes through the batch embedding call as a list of one, and the first vector of
    // the answer is used.
    vector = std::move(call_embedding_fn(embedding_fn_or_raise(db), {std::move(document)}).front());
  } else {
    vector = extract_vector_arg(vector_arg, "vector");
  }
  // Always an object at this point, since metadata_dict_arg accepts only a dict and None turns
  // into an empty one.
  nlohmann::json metadata = metadata_dict_arg(metadata_arg).value_or(nlohmann::json::object());
  std::optional<std::string> text = arg_opt_str(text_arg, "text");

  HandleBorrow borrow(db);
  if (text) {
    // The text ends up as metadata["text"], so a second value under that key would compete with
    // it.
    if (metadata.contains("text")) {
      raise_error(PyExc_ValueError,
                  "Cannot provide both 'text' parameter and 'metadata.text' - use one or the other");
    }
    // As one text item of the list form: creates the text index when there is none.
    std::vector<BatchItem> one;
    one.push_back(BatchItem{std::move(id), std::move(vector), std::move(metadata), std::move(text)});
    auto written = call_write_nogil(db.inner,
                                    [&](VectorStore& store) { return store.set_items(std::move(one)); });
    if (!written.ok()) convert_error(written.status());
    // The list held exactly one item, so the count is 1 once the status is known to be good.
    return 1;
  }
  // Held until the function returns or convert_error throws. Of the result only the status matters
  // here; the slot number is dropped.
  InnerWrite write(db.inner);
  Result<uint32_t> slot = write.store().set(std::move(id), std::move(vector), std::move(metadata));
  if (!slot.ok()) convert_error(slot.status());
  return 1;
}

// ---- set: list form ----

std::string item_id(nb::handle item, size_t index) {
  nb::object id = item_get(item, "id");
  // Only a missing key is reported this way. An id of None is present and goes on to arg_str. The
  // index in the message counts from 0.
  if (!id.is_valid()) {
    raise_error(PyExc_ValueError,
                "Item at index " + std::to_string(index) + " missing 'id' field");
  }
  return arg_str(id, "id");
}

// Has to run before item_get, whose lookup expects a dict. The message gives the position because
// the id cannot be read yet.
void check_item_is_dict(nb::handle item, size_t index) {
  if (!PyDict_Check(item.ptr())) {
    raise_error(PyExc_ValueError, "Item at index " + std::to_string(index) + " must be a dict");
  }
}

// An optional str field of an item: absent or None give nothing, another type fails.
std::optional<std::string> item_opt_str(nb::handle item, const char* key, const std::string& id) {
  nb::object v = item_get(item, key);
  if (!v.is_valid() || v.is_none()) return std::nullopt;
  // Tested here so that the message can name the item by its id, which arg_str does not know.
  if (!PyUnicode_Check(v.ptr())) {
    raise_error(PyExc_ValueError, "Item '" + id + "': '" + key + "' must be a string");
  }
  return arg_str(v, key);
}

// A value that is present is converted as it stands, without the dict check that metadata_dict_arg
// makes; only a missing key gives an empty object.
nlohmann::json item_metadata(nb::handle item) {
  nb::object v = item_get(item, "metadata");
  return v.is_valid() ? pyobject_to_json(v) : nlohmann::json::object();
}

// Checks one item completely and converts it to C++ values, leaving document text to be embedded
// later by set_list_form. On return exactly one of vector and document is set, and the later steps
// depend on that.
ParsedItem parse_item(nb::handle item, size_t index) {
  check_item_is_dict(item, index);
  ParsedItem parsed;
  // Read before the other fields because the messages below name the item by its id.
  parsed.id = item_id(item, index);
  const std::string& id = parsed.id;
  parsed.document = item_opt_str(item, "document", id);
  nb::object vector = item_get(item, "vector");
  // A vector counts as given when its key is present, a document when its value is not None. An
  // item with "vector": None and a document is therefore refused, while one with a vector and
  // "document": None is accepted.
  if (vector.is_valid() && parsed.document) {
    raise_error(PyExc_ValueError, "Item '" + id +
                                      "': cannot have both 'vector' and 'document' - use one or "
                                      "the other");
  }
  if (!vector.is_valid() && !parsed.document) {
    raise_error(PyExc_ValueError,
                "Item '" + id + "' must have either 'vector' or 'document' field");
  }
  if (vector.is_valid()) parsed.vector = extract_vector_arg(vector, "Item '" + id + "': 'vector'");
  parsed.metadata = item_metadata(item);
  parsed.text = item_opt_str(item, "text", id);
  // The metadata of an item may be something other than an object, so its kind is tested before
  // the key is looked up.
  if (parsed.text && parsed.metadata.is_object() && parsed.metadata.contains("text")) {
    raise_error(PyExc_ValueError,
                "Item '" + id +
                    "': cannot have both 'text' field and 'metadata.text' - use one or the other");
  }
  return parsed;
}

// The counterpart of parse_item for a multi-vector handle. It reads "id", "vectors" and
// "metadata"; documents are not embedded here, so "vectors" is required.
ParsedMultiVectorItem parse_multi_vector_item(nb::handle item, size_t index) {
  check_item_is_dict(item, index);
  ParsedMultiVectorItem parsed;
  parsed.id = item_id(item, index);
  nb::object vectors = item_get(item, "vectors");
  if (!vectors.is_valid()) {
    raise_error(PyExc_ValueError,
                "Item '" + parsed.id + "' missing 'vectors' field (multi-vector store)");
  }
  parsed.vectors = extract_multi_vector_query(vectors);
  // A record needs at least one token vector. The test comes after conversion, so it covers every
  // accepted input form.
  if (parsed.vectors.empty()) {
    raise_error(PyExc_ValueError, "Item '" + parsed.id + "': 'vectors' must not be empty");
  }
  parsed.metadata = item_metadata(item);
  return parsed;
}

// Converts every item before the first write. A malformed item at index 5 therefore raises with
// nothing stored, even on the multi-vector path, where a failure during writing keeps the items
// before it.
size_t set_list_form(VectorDatabase& db, nb::handle items_arg, nb::handle progress) {
  nb::handle items = items_arg;
  // This macro does not check its argument; set calls this function only after PyList_Check.
  const Py_ssize_t n = PyList_GET_SIZE(items.ptr());

  if (db.is_multi_vector) {
    std::vector<ParsedMultiVectorItem> parsed;
    parsed.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      nb::object item = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
      parsed.push_back(parse_multi_vector_item(item, static_cast<size_t>(i)));
    }
    // Shadows the Python list of the same name, which is not needed beyond this point.
    std::vector<MultiVectorItem> items;
    items.reserve(parsed.size());
    for (ParsedMultiVectorItem& p : parsed) {
      items.push_back(MultiVectorItem{std::move(p.id), std::move(p.vectors), std::move(p.metadata)});
    }
    return set_multi_vector_items(db, std::move(items), progress);
  }

  std::vector<ParsedItem> parsed;
  parsed.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object item = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
    parsed.push_back(parse_item(item, static_cast<size_t>(i)));
  }

  // Documents are embedded in one call, in list order.
  std::vector<std::string> documents;
  for (const ParsedItem& p : parsed) {
    // parse_item lets through either a vector or a document, so an item without a vector is one
    // that waits for its embedding.
    if (!p.vector && p.document) documents.push_back(*p.document);
  }
  // A list made of vectors only must work on a handle without an embedding function, so the
  // function is looked up only when needed.
  if (!documents.empty()) {
    std::vector<std::vector<float>> embedded =
        call_embedding_fn(embedding_fn_or_raise(db), documents);
    size_t next = 0;
    for (ParsedItem& p : parsed) {
      // Uses the same test and the same order as the loop that collected the documents, which is
      // what ties embedded[next] to its item. For items with a document, a vector and a document,
      // the first takes embedded[0] and the third embedded[1].
      if (!p.vector && p.document) p.vector = std::move(embedded[next++]);
    }
  }

  std::vector<BatchItem> batch;
  batch.reserve(parsed.size());
  for (ParsedItem& p : parsed) {
    // Every item has a vector by now, either its own or the embedded one, so the dereference is
    // valid.
    batch.push_back(BatchItem{std::move(p.id), std::move(*p.vector), std::move(p.metadata),
                              std::move(p.text)});
  }
  ProgressReporter reporter(progress, "set", "vec");
  HandleBorrow borrow(db);
  // Calls set_items where the keyword form calls set_batch, because items can carry a text. It
  // returns the count itself.
  auto written = call_write_interruptible(
      db.inner, &reporter, [&](VectorStore& store) { return store.set_items(std::move(batch)); });
  if (!written.ok()) convert_error(written.status());
  return written.value();
}

// ---- docstrings ----

constexpr const char* kSetDoc =
    "Insert or replace records; returns how many were written.\n"
    "\n"
    "Forms, chosen in this order:\n"
    "    set(ids=[...], vectors=[...], metadatas=[...])  keyword batch (or documents=[...]\n"
    "        embedded with the embedding function instead of vectors);\n"
    "    set(id, vector, metadata=None, text=None) or set(id, document=...)  one record;\n"
    "    set([{\"id\": ..., \"vector\": ..., \"metadata\": ..., \"text\": ...}, ...])  list of\n"
    "        item dicts (an item may give \"document\" instead of \"vector\").\n"
    "The batch forms release the interpreter lock while the store works. Metadata defaults to\n"
    "an empty dict. A text (an item's \"text\", or text= in the single form) is indexed for\n"
    "search_text and search_hybrid, creating the text index when there is none, and is also\n"
    "stored as metadata[\"text\"]; records with text are written one by one, each durable.\n"
    "A multi-vector database takes only the list form, each item giving \"vectors\" (a 2-D\n"
    "float32 array or a list of token vectors): logged and synced before set returns; the\n"
    "items before a failing one stay written. Single vectors are refused there.\n"
    "\n"
    "Vectors may be lists of numbers or NumPy float arrays of any layout and float dtype\n"
    "(strided, Fortran order, float16, float64, read-only): a C-contiguous float32 array is\n"
    "read without an intermediate copy, anything else is converted once.\n"
    "\n"
    "progress (batch forms): a callable called as progress(done, total) about every 50 ms\n"
    "while the graph is built and once at the end, or True for a tqdm bar (when tqdm is\n"
    "installed). An exception raised by the callback stops the batch like Ctrl-C does.\n"
    "Ctrl-C during a batch stops it within about a second with KeyboardInterrupt and nothing\n"
    "of the batch applied: a batch is applied whole or not at all. (An interrupt that comes\n"
    "once the records are being written is raised after the whole batch was applied. A list\n"
    "with \"text\" items is written item by item and runs to its end.)\n"
    "\n"
    "Raises:\n"
    "    ValueError: an inconsistent combination of arguments, a malformed item, a vector of the\n"
    "        wrong dimension or with NaN or infinite values, or an unsupported metadata value.\n"
    "    TypeError: an argument of the wrong type.\n"
    "    RuntimeError: the store failed.";

}  // namespace

// Arguments arrive as bare handles marked .none(), so that conversion and error messages are made
// here and not by nanobind. Lambda parameters and the argument list are matched by position, and
// the nb::sig text is written by hand, so a new parameter has to be added to all three.
void register_records(DatabaseClass& cls) {
  cls.def(
      "set",
      [](VectorDatabase& db, nb::handle id_or_items, nb::handle vector, nb::handle metadata,
         nb::handle ids, nb::handle vectors, nb::handle metadatas, nb::handle document,
         nb::handle documents, nb::handle text, nb::handle progress) -> size_t {
        // Each form borrows the handle only around its store call, after every conversion
        // (an embedding function is Python code and may use the handle itself).
        const bool single = ids.is_none() && PyUnicode_Check(id_or_items.ptr());
        // Tested before the form is chosen, because the keyword and list forms are not passed text
        // and would drop it without a word.
        if (!text.is_none() && !single) {
          raise_error(PyExc_ValueError,
                      "text= belongs to the single form set(id, vector, ..., text=...); give "
                      "list items a \"text\" key instead");
        }
        // ids takes precedence over the first argument: set("a", ids=[...], vectors=[...]) is
        // handled as a keyword batch.
        if (!ids.is_none()) {
          return set_keyword_form(db, ids, vectors, metadatas, documents, progress);
        }
        if (single) return set_single_form(db, id_or_items, vector, metadata, document, text);
        // Only a list selects this form; a tuple of dicts falls through to the error below.
        if (PyList_Check(id_or_items.ptr())) return set_list_form(db, id_or_items, progress);
        if (!id_or_items.is_none()) {
          raise_error(PyExc_ValueError, "First argument must be a string (id) or list of dicts");
        }
        // raise_error throws, which is why the lambda can end without returning a count.
        raise_error(PyExc_ValueError, kSetForms);
      },
      "id_or_items"_a.none() = nb::none(), "vector"_a.none() = nb::none(),
      "metadata"_a.none() = nb::none(), nb::kw_only(), "ids"_a.none() = nb::none(),
      "vectors"_a.none() = nb::none(), "metadatas"_a.none() = nb::none(),
      "document"_a.none() = nb::none(), "documents"_a.none() = nb::none(),
      "text"_a.none() = nb::none(), "progress"_a.none() = nb::none(),
      nb::sig("def set(self, id_or_items: str | list[dict] | None = None, "
              "vector: Sequence[float] | None = None, metadata: dict | None = None, *, "
              "ids: list[str] | None = None, vectors: Sequence[Sequence[float]] | None = None, "
              "metadatas: list | None = None, document: str | None = None, "
              "documents: list[str] | None = None, text: str | None = None, "
              "progress: bool | Callable[[int, int], object] | None = None) -> int"),
      kSetDoc);

  cls.def(
      "get",
      [](VectorDatabase& db, nb::handle id_arg) -> nb::object {
        const std::string id = arg_str(id_arg, "id");
        HandleBorrow borrow(db);
        std::optional<std::pair<std::vector<float>, nlohmann::json>> found;
        {
          // The inner scope ends the read lock right after the lookup. The record found is a copy,
          // so its dict can be built without holding up writers.
          InnerRead read(db.inner);
          found = read.store().get(id);
        }
        if (!found) return nb::none();
        return record_to_py(id, found->first, found->second);
      },
      "id"_a.none(), nb::sig("def get(self, id: str) -> dict | None"),
      "The record of `id` as {\"id\", \"vector\", \"metadata\"}, or None when there is none.\n\n"
      "Raises:\n    TypeError: id is not a str.");

  cls.def(
      "get_batch",
      [](VectorDatabase& db, nb::handle ids_arg, nb::handle as_array_arg) -> nb::object {
        std::vector<std::string> ids = str_list(ids_arg, "ids");
        if (arg_opt_bool(as_array_arg, "as_array").value_or(false)) {
          // Leaves before the borrow below, since vectors_as_array makes its own.
          return vectors_as_array(db, ids);
        }
        HandleBorrow borrow(db);
        auto found = call_read_nogil(db.inner, [&](const VectorStore& store) {
          std::vector<std::optional<std::pair<std::vector<float>, nlohmann::json>>> out;
          out.reserve(ids.size());
          // One entry for each id, found or not, keeps found[i] in step with ids[i] for the loop
          // below. An id given twice is looked up twice.
          for (const std::string& id : ids) out.push_back(store.get(id));
          return out;
        });
        nb::list out;
        for (size_t i = 0; i < ids.size(); ++i) {
          if (found[i]) {
            out.append(record_to_py(ids[i], found[i]->first, found[i]->second));
          } else {
            // Keeps the positions aligned: for ["a", "x"] with "x" not stored, the answer is the
            // record of "a" followed by None.
            out.append(nb::none());
          }
        }
        return out;
      },
      "ids"_a.none(), nb::kw_only(), "as_array"_a.none() = nb::none(),
      nb::sig("def get_batch(self, ids: Sequence[str], *, as_array: bool | None = None) "
              "-> list[dict | None] | numpy.ndarray"),
      "The records of `ids`, in the same order, with None for ids that are not stored.\n\n"
      "With as_array=True, only their vectors, as one (len(ids), dimensions) float32 NumPy\n"
      "array; the row of an id that is not stored is all NaN (a stored vector never holds NaN).\n\n"
      "All lookups run under one read lock with the interpreter lock released.\n\n"
      "Raises:\n    TypeError: ids is not a sequence of str.");

  cls.def(
      "delete",
      [](VectorDatabase& db, nb::handle ids_arg) {
        std::vector<std::string> ids;
        // A lone str is one id. It has to be tested first, because str_list refuses a str.
        if (PyUnicode_Check(ids_arg.ptr())) {
          ids.push_back(arg_str(ids_arg, "ids"));
        } else {
          ids = str_list(ids_arg, "ids");
        }
        HandleBorrow borrow(db);
        InnerWrite write(db.inner);
        Result<size_t> deleted = write.store().delete_batch(ids);
        if (!deleted.ok()) convert_error(deleted.status());
        return deleted.value();
      },
      "ids"_a.none(), nb::sig("def delete(self, ids: str | Sequence[str]) -> int"),
      "Delete one id (a str) or several (a list of str); returns how many live records were\n"
      "deleted. Ids that are not stored are skipped.\n\n"
      "Raises:\n    TypeError: ids is neither a str nor a sequence of str.\n"
      "    RuntimeError: the store failed.");

  cls.def(
      "delete_by_filter",
      [](VectorDatabase& db, nb::handle filter_arg) {
        // None is refused because the filter is dereferenced below. count, in contrast, reads None
        // as "no filter".
        if (filter_arg.is_none()) {
          raise_error(PyExc_TypeError, "argument 'filter': 'NoneType' object is not a dict");
        }
        std::shared_ptr<const MetadataFilter> filter = parse_filter_arg(filter_arg, "filter");
        HandleBorrow borrow(db);
        InnerWrite write(db.inner);
        Result<size_t> deleted = write.store().delete_by_filter(*filter);
        if (!deleted.ok()) convert_error(deleted.status());
        return deleted.value();
      },
      "filter"_a.none(), nb::sig("def delete_by_filter(self, filter: dict) -> int"),
      "Delete every live record whose metadata matches `filter`; returns how many. Records\n"
      "stored without metadata never match.\n\n" TARN_FILTER_DOC "\n"
      "Raises:\n    ValueError: the filter is malformed.\n"
      "    TypeError: filter is not a dict, or an operator value has the wrong type.\n"
      "    RuntimeError: the store failed.");

  cls.def(
      "update",
      [](VectorDatabase& db, nb::handle id_arg, nb::handle vector_arg, nb::handle metadata_arg,
         nb::handle text_arg) {
        const std::string id = arg_str(id_arg, "id");
        // Tested before any conversion. A call with nothing to change is an error and not a silent
        // success.
        if (vector_arg.is_none() && metadata_arg.is_none() && text_arg.is_none()) {
          raise_error(PyExc_ValueError,
                      "update() requires at least one of vector, metadata, or text");
        }
        std::optional<std::vector<float>> vector;
        if (!vector_arg.is_none()) vector = extract_vector_arg(vector_arg, "vector");
        // None leaves this empty, which keeps the stored metadata; an empty dict is a value and
        // replaces it.
        std::optional<nlohmann::json> metadata = metadata_dict_arg(metadata_arg);
        const std::optional<std::string> text = arg_opt_str(text_arg, "text");

        HandleBorrow borrow(db);
        InnerWrite write(db.inner);
        // The choice depends on whether a text was given, not on what it holds, so an empty string
        // still goes through update_with_text.
        Status status =
            text ? write.store().update_with_text(id, std::move(vector), std::move(metadata), *text)
                 : write.store().update(id, std::move(vector), std::move(metadata));
        if (!status.ok()) convert_error(status);
      },
      "id"_a.none(), "vector"_a.none() = nb::none(), "metadata"_a.none() = nb::none(),
      "text"_a.none() = nb::none(),
      nb::sig("def update(self, id: str, vector: Sequence[float] | None = None, "
              "metadata: dict | None = None, text: str | None = None) -> None"),
      "Change a stored record: a new vector (the metadata is kept unless given), new metadata\n"
      "(replacing the old), and/or a text, stored as metadata[\"text\"] and, when the database\n"
      "has a text index, indexed for search_text (update never creates the index).\n\n"
      "Raises:\n    ValueError: nothing to update, an unknown id, a vector of the wrong\n"
      "        dimension, or both text and metadata[\"text\"].\n"
      "    RuntimeError: a deleted id, an unknown id together with text, or a store failure.\n"
      "    TypeError: an argument of the wrong type.");

  cls.def(
      "exists",
      [](VectorDatabase& db, nb::handle id_arg) {
        const std::string id = arg_str(id_arg, "id");
        HandleBorrow borrow(db);
        InnerRead read(db.inner);
        // The answer is computed while the read lock is held, but another thread may add or delete
        // the record as soon as it is returned.
        return read.store().contains(id);
      },
      "id"_a.none(), nb::sig("def exists(self, id: str) -> bool"),
      "True when a live record with this id exists.\n\nRaises:\n    TypeError: id is not a str.");

  cls.def(
      "count",
      [](VectorDatabase& db, nb::handle filter_arg) {
        std::shared_ptr<const MetadataFilter> filter = parse_filter_arg(filter_arg, "filter");
        HandleBorrow borrow(db);
        InnerRead read(db.inner);
        // The filter is null when the argument is None, and the total number of live records is
        // returned then.
        return filter ? read.store().count_by_filter(*filter) : read.store().len();
      },
      "filter"_a.none() = nb::none(), nb::sig("def count(self, filter: dict | None = None) -> int"),
      "Number of live records, or of those whose metadata matches `filter`.\n\n"
      TARN_FILTER_DOC "\n"
      "Raises:\n    ValueError: the filter is malformed.\n"
      "    TypeError: filter is not a dict, or an operator value has the wrong type.");

  cls.def(
      "is_empty",
      [](VectorDatabase& db) {
        HandleBorrow borrow(db);
        InnerRead read(db.inner);
        return read.store().is_empty();
      },
      "True when the database holds no live record.");

  cls.def(
      "items",
      [](VectorDatabase& db) {
        HandleBorrow borrow(db);
        // Copies the whole database out of the store so that the lock can go before any Python
        // object is made. The copy lives until the list is finished, so the records are held in
        // memory both as C++ values and as dicts for a while.
        std::vector<StoreItem> items =
            call_read_nogil(db.inner, [](const VectorStore& store) { return store.items(); });
        nb::list out;
        for (const StoreItem& item : items) {
          out.append(record_to_py(item.id, item.vector, item.metadata));
        }
        return out;
      },
      nb::sig("def items(self) -> list[dict]"),
      "Every live record as {\"id\", \"vector\", \"metadata\"}, in storage order. The records\n"
      "are copied under one read lock with the interpreter lock released.");
}

}  // namespace tarndb::python
