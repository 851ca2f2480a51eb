// VectorDatabase graph methods: typed, directed, weighted edges between ids (add_edge,
// add_edges, remove_edge, get_edge, get_edges), neighbourhoods (neighbors, expand, node_degree,
// node_ids, edge_count, edge_types) and breadth-first walks (traverse, traverse_edges,
// shortest_path, has_path, subgraph).
//
// Arguments are converted (and directions parsed) before any lock is taken. The changes sync
// the log, and the walks may visit much of the graph, so both run with the interpreter lock
// released; the lookups of one node's lists keep it.

#include <nanobind/nanobind.h>

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "convert.h"
#include "database.h"

namespace tarndb::python {

using namespace nb::literals;

namespace {

// Matches the three strings exactly, so 'Both' or an empty string reaches the error below and is
// quoted in its message.
EdgeDirection parse_direction(nb::handle value) {
  const std::string s = arg_str(value, "direction");
  if (s == "outgoing") return EdgeDirection::Outgoing;
  if (s == "incoming") return EdgeDirection::Incoming;
  if (s == "both") return EdgeDirection::Both;
  // No return statement follows this call, so it has to throw; a helper that came back would run
  // off the end of a function that must yield a value.
  raise_error(PyExc_ValueError,
              "Invalid direction '" + s + "'. Expected 'outgoing', 'incoming', or 'both'.");
}

// Handles three forms of "no weight". A null handle, which is what dict_get gives for an absent
// key, is answered before the converter sees it. An empty optional from the converter also gives
// 1.0. Any other number is narrowed to the 32-bit float that Edge stores.
float weight_arg(nb::handle value, const char* name) {
  if (!value.is_valid()) return 1.0f;
  const std::optional<double> w = arg_opt_double(value, name);
  return w ? narrow_to_f32(*w) : 1.0f;
}

// An absent dict key (null handle) and an explicit None both give an empty optional, so the two
// cannot be told apart once the edge is stored; edge_to_dict shows either as None.
std::optional<nlohmann::json> metadata_arg(nb::handle value) {
  if (!value.is_valid() || value.is_none()) return std::nullopt;
  return pyobject_to_json(value);
}

// Passes the length explicitly, so an id containing a NUL character comes back whole instead of
// being cut at the first one.
nb::str py_str(const std::string& s) { return nb::str(s.data(), s.size()); }

// A dict key, interned once and kept for the life of the process: walks return thousands of
// dicts, and making their key strings anew for each one costs more than their values.
PyObject* key(const char* name) {
  // The call returns a new reference which is deliberately not released: callers keep the bare
  // pointer in a function-local static, and that reference is what keeps the string alive. If it
  // throws, the static stays uninitialised and the next call tries again.
  PyObject* k = PyUnicode_InternFromString(name);
  if (k == nullptr) throw nb::python_error();
  return k;
}

// PyDict_SetItem takes its own references to key and value, so callers can pass a temporary such
// as py_str(...) and let it die at the end of the statement. A failure leaves a Python error set,
// which nb::python_error picks up and carries out.
void set_item(nb::dict& d, PyObject* k, nb::handle value) {
  if (PyDict_SetItem(d.ptr(), k, value.ptr()) != 0) throw nb::python_error();
}

// Shared by every method that reports an edge, so get_edge, get_edges, traverse_edges and subgraph
// give dicts of the same shape. Needs the interpreter lock, and is called after the store lock has
// been released.
nb::dict edge_to_dict(const Edge& e) {
  // The statics are initialised on the first call and reused by later ones, so converting a long
  // list of edges looks up no key names again.
  static PyObject* const from_key = key("from_id");
  static PyObject* const to_key = key("to_id");
  static PyObject* const type_key = key("edge_type");
  static PyObject* const weight_key = key("weight");
  static PyObject* const metadata_key = key("metadata");
  nb::dict d;
  set_item(d, from_key, py_str(e.from_id));
  set_item(d, to_key, py_str(e.to_id));
  set_item(d, type_key, py_str(e.edge_type));
  // Widening back to double shows the rounding done on input: a weight given as 0.1 is held as the
  // nearest 32-bit float and is read back as 0.10000000149011612, while 0.5 returns unchanged.
  set_item(d, weight_key, nb::float_(static_cast<double>(e.weight)));
  set_item(d, metadata_key, e.metadata ? json_to_pyobject(*e.metadata) : nb::none());
  return d;
}

// Keeps the order the store returned, which get_edges documents to its callers. An empty vector
// gives an empty list, not None.
nb::list edges_to_py(const std::vector<Edge>& edges) {
  nb::list out;
  for (const Edge& e : edges) out.append(edge_to_dict(e));
  return out;
}

nb::list strings_to_py(const std::vector<std::string>& ids) {
  nb::list out;
  for (const std::string& id : ids) out.append(py_str(id));
  return out;
}

// The value of `key` in the dict `d`, or a null handle.
nb::handle dict_get(nb::handle d, const char* key) { return PyDict_GetItemString(d.ptr(), key); }

// Only an absent key is reported as missing. A key that is present with the value None passes this
// check and is left to arg_str, which gets the key name for its message. The handle is a borrowed
// reference, valid while the dict holds the value, so the text is copied into a std::string here.
std::string required_str(nb::handle d, const char* key) {
  nb::handle v = dict_get(d, key);
  if (!v.is_valid()) raise_error(PyExc_ValueError, std::string("Edge dict missing '") + key + "'");
  return arg_str(v, key);
}

// Turns the whole argument into plain C++ edges before add_edges takes the store lock. If the
// third dict is bad, the exception discards the two edges already parsed and the store has seen
// none of them. An empty sequence gives an empty vector.
std::vector<Edge> parse_edge_dicts(nb::handle edges_arg) {
  // A str counts as a sequence in Python, so it is refused by name. Sets, dicts and generators
  // fail PySequence_Check. A bytes object such as b'ab' gets past this test and is turned down in
  // the loop, because its element 0 is an int and not a dict.
  if (PyUnicode_Check(edges_arg.ptr()) || !PySequence_Check(edges_arg.ptr())) {
    raise_error(PyExc_TypeError, "argument 'edges': '" + python_type_name(edges_arg) +
                                     "' object is not a sequence of dicts");
  }
  // For a list or tuple this is the same object with one more reference; other sequences are
  // copied into a new list. The nb::object owns that reference and drops it on every exit,
  // including the throws in the loop.
  nb::object fast = nb::steal(PySequence_Fast(edges_arg.ptr(), ""));
  if (!fast.is_valid()) throw nb::python_error();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
  std::vector<Edge> edges;
  edges.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The item is borrowed from `fast` and must not be released here.
    nb::handle d = PySequence_Fast_GET_ITEM(fast.ptr(), i);
    if (!PyDict_Check(d.ptr())) {
      raise_error(PyExc_TypeError, "argument 'edges': element " + std::to_string(i) + " is a '" +
                                       python_type_name(d) + "', not a dict");
    }
    // The fields are read in a set order, which decides the error a dict with several faults
    // reports: the three required strings first, then weight, then metadata.
    Edge e;
    e.from_id = required_str(d, "from_id");
    e.to_id = required_str(d, "to_id");
    e.edge_type = required_str(d, "edge_type");
    e.weight = weight_arg(dict_get(d, "weight"), "weight");
    e.metadata = metadata_arg(dict_get(d, "metadata"));
    edges.push_back(std::move(e));
  }
  return edges;
}

// Keeps a docstring assembled at registration alive for the life of the module.
const char* keep(std::string doc) {
  // A deque leaves existing elements in place when it grows at the end, so pointers handed out
  // earlier stay valid. In a vector, growth would move the strings, and the characters of a short
  // one live inside the string object itself.
  static std::deque<std::string> docs;
  docs.push_back(std::move(doc));
  // The pointer has to come from the stored string; the parameter `doc` is destroyed when the
  // function returns.
  return docs.back().c_str();
}

// Spliced into the docstring of each method that takes a direction. As this is a plain pointer,
// the concatenations begin with a std::string, since two char pointers cannot be added.
constexpr const char* kDirectionDoc =
    "direction: 'outgoing', 'incoming' or 'both' (exactly these strings).";
// Ends without a newline so that methods with a max_depth can append their OverflowError line
// directly after it.
constexpr const char* kRaisesRead =
    "Raises:\n    ValueError: the direction is not one of the three strings.\n"
    "    TypeError: an argument has the wrong type.";

}  // namespace

// The methods share one pattern: convert the arguments to C++ values, borrow the handle, call the
// store, then build the Python result. Conversion may run Python code, so it comes before the
// borrow and the store lock. Parameters are taken as nb::handle and marked none() so that None
// also reaches the converters here, which name the argument in their errors, instead of being
// refused by nanobind with a general signature error.
void register_edges(DatabaseClass& cls) {
  cls.def(
      "add_edge",
      [](VectorDatabase& db, nb::handle from, nb::handle to, nb::handle type, nb::handle weight,
         nb::handle metadata) {
        // A braced list is evaluated from left to right, so metadata is converted before weight,
        // following the field order of Edge. When both are bad, the metadata error is the one
        // raised.
        Edge e{arg_str(from, "from_id"), arg_str(to, "to_id"), arg_str(type, "edge_type"),
               metadata_arg(metadata), weight_arg(weight, "weight")};
        // Taken while the interpreter lock is still held, as borrow_state requires, and kept until
        // the lambda ends. The handle therefore stays borrowed while the store call runs without
        // the interpreter lock, and a concurrent ef_search setter fails meanwhile.
        HandleBorrow borrow(db);
        // The inner lambda runs without the interpreter lock, so it may use only C++ data such as
        // `e`. It does not run at all on a closed handle, where the helper raises instead.
        const Status st =
            call_write_nogil(db.inner, [&](VectorStore& store) { return store.add_edge(e); });
        // Raising needs the interpreter lock, so the store's status is carried out of the helper
        // and turned into an exception only here, when that lock is held again.
        if (!st.ok()) convert_error(st);
      },
      "from_id"_a.none(), "to_id"_a.none(), "edge_type"_a.none(), "weight"_a.none() = 1.0,
      "metadata"_a.none() = nb::none(),
      nb::sig("def add_edge(self, from_id: str, to_id: str, edge_type: str, weight: float = 1.0, "
              "metadata: Any = None) -> None"),
      "Add the directed edge from_id -> to_id of type edge_type, or replace the weight and\n"
      "metadata of the edge with those three. The ids need not be records. Durable when it\n"
      "returns on an on-disk database (logged and synced).\n\n"
      "Args:\n    weight: stored as a 32-bit float.\n"
      "    metadata: any JSON-convertible value, or None for none.\n\n"
      "Raises:\n    TypeError: an argument has the wrong type.\n"
      "    ValueError: an id or type longer than 65536 bytes, or metadata that cannot be stored.\n"
      "    RuntimeError: the log could not be written.");

  cls.def(
      "add_edges",
      [](VectorDatabase& db, nb::handle edges_arg) {
        // Done before the borrow and the store lock, so a long list or a bad element holds up no
        // other user of the store's lock.
        std::vector<Edge> edges = parse_edge_dicts(edges_arg);
        HandleBorrow borrow(db);
        // Moving `edges` out is allowed because the helper calls the lambda at most once and
        // nothing reads the vector afterwards.
        Result<size_t> added = call_write_nogil(
            db.inner, [&](VectorStore& store) { return store.add_edges(std::move(edges)); });
        if (!added.ok()) convert_error(added.status());
        return added.value();
      },
      "edges"_a.none(), nb::sig("def add_edges(self, edges: Sequence[dict[str, Any]]) -> int"),
      "Add many edges with one sync, and return how many were new (not replacements).\n\n"
      "Each dict has 'from_id', 'to_id' and 'edge_type' (str), and optionally 'weight' (float,\n"
      "1.0 when missing or None) and 'metadata'. Every dict is read and checked before any edge\n"
      "is stored, so a rejected call adds nothing.\n\n"
      "Raises:\n    ValueError: \"Edge dict missing 'from_id'\" (or 'to_id', 'edge_type'), or an\n"
      "        edge the store rejects.\n"
      "    TypeError: edges is not a sequence of dicts, or a value has the wrong type.\n"
      "    RuntimeError: the log could not be written.");

  cls.def(
      "remove_edge",
      [](VectorDatabase& db, nb::handle from, nb::handle to, nb::handle type) {
        const std::string f = arg_str(from, "from_id");
        const std::string t = arg_str(to, "to_id");
        const std::string ty = arg_str(type, "edge_type");
        HandleBorrow borrow(db);
        // Two outcomes are kept apart: an edge that was not there is a successful result holding
        // false, while a failure of the store is an error status and raises.
        Result<bool> removed = call_write_nogil(
            db.inner, [&](VectorStore& store) { return store.remove_edge(f, t, ty); });
        if (!removed.ok()) convert_error(removed.status());
        return removed.value();
      },
      "from_id"_a.none(), "to_id"_a.none(), "edge_type"_a.none(),
      nb::sig("def remove_edge(self, from_id: str, to_id: str, edge_type: str) -> bool"),
      "Remove the edge; True when it existed. Durable when it returns on an on-disk database.\n\n"
      "Raises:\n    TypeError: an argument is not a str.\n"
      "    RuntimeError: the log could not be written.");

  cls.def(
      "get_edge",
      [](VectorDatabase& db, nb::handle from, nb::handle to, nb::handle type) -> nb::object {
        const std::string f = arg_str(from, "from_id");
        const std::string t = arg_str(to, "to_id");
        const std::string ty = arg_str(type, "edge_type");
        HandleBorrow borrow(db);
        // Declared outside the block so that the result outlives the read guard. The dict is then
        // built with the store lock released.
        std::optional<Edge> e;
        {
          // Waits for the store with the interpreter lock released, then keeps the interpreter
          // lock for the lookup itself, which is a single edge.
          InnerRead read(db.inner);
          e = read.store().get_edge(f, t, ty);
        }
        // Both branches must have one type, hence the explicit nb::object around the dict.
        return e ? nb::object(edge_to_dict(*e)) : nb::none();
      },
      "from_id"_a.none(), "to_id"_a.none(), "edge_type"_a.none(),
      nb::sig("def get_edge(self, from_id: str, to_id: str, edge_type: str) -> dict[str, Any] | "
              "None"),
      "The edge as a dict {'from_id', 'to_id', 'edge_type', 'weight', 'metadata'}, or None.\n\n"
      "Raises:\n    TypeError: an argument is not a str.");

  cls.def(
      "get_edges",
      [](VectorDatabase& db, nb::handle id, nb::handle direction, nb::handle type) {
        const std::string i = arg_str(id, "id");
        // Parsed ahead of the borrow, so a wrong direction raises without touching the store.
        const EdgeDirection d = parse_direction(direction);
        const std::optional<std::string> ty = arg_opt_str(type, "edge_type");
        HandleBorrow borrow(db);
        std::vector<Edge> edges;
        {
          // The block ends before edges_to_py runs. Creating Python objects can start garbage
          // collection and with it arbitrary Python code; a close() called from there would need
          // the lock exclusively while this same thread still held it shared.
          InnerRead read(db.inner);
          edges = read.store().get_edges(i, d, ty);
        }
        return edges_to_py(edges);
      },
      "id"_a.none(), "direction"_a.none() = "both", "edge_type"_a.none() = nb::none(),
      nb::sig("def get_edges(self, id: str, direction: str = 'both', edge_type: str | None = "
              "None) -> list[dict[str, Any]]"),
      keep(std::string("The edges of id (as get_edge's dicts), of one type when edge_type is given;\n"
                   "for 'both' the outgoing ones first, a self-loop once.\n\nArgs:\n    ") +
       kDirectionDoc + "\n\n" + kRaisesRead)
);

  cls.def(
      "neighbors",
      [](VectorDatabase& db, nb::handle id, nb::handle direction, nb::handle type) {
        const std::string i = arg_str(id, "id");
        const EdgeDirection d = parse_direction(direction);
        const std::optional<std::string> ty = arg_opt_str(type, "edge_type");
        HandleBorrow borrow(db);
        std::vector<std::string> ids;
        {
          // Only the copy into `ids` happens under the store lock; the Python list is built after
          // the guard is gone, as in get_edges.
          InnerRead read(db.inner);
          ids = read.store().neighbors(i, d, ty);
        }
        return strings_to_py(ids);
      },
      "id"_a.none(), "direction"_a.none() = "outgoing", "edge_type"_a.none() = nb::none(),
      nb::sig("def neighbors(self, id: str, direction: str = 'outgoing', edge_type: str | None "
              "= None) -> list[str]"),
      keep(std::string("Ids one edge away from id, in edge order; an id joined by edges of several\n"
                   "types (or both ways, for 'both') appears once per edge.\n\nArgs:\n    ") +
       kDirectionDoc + "\n\n" + kRaisesRead)
);

  cls.def(
      "expand",
      [](VectorDatabase& db, nb::handle ids_arg, nb::handle direction, nb::handle type) {
        std::vector<std::string> ids;
        // Accepts any iterable, so sets and generators work here although add_edges refuses them.
        // The result owns a list or tuple that keeps the items alive during the loop below.
        nb::object fast = nb::steal(PySequence_Fast(ids_arg.ptr(), ""));
        // A str would be split into its characters, 'ab' becoming the ids 'a' and 'b', so it is
        // refused even though PySequence_Fast succeeded on it.
        if (PyUnicode_Check(ids_arg.ptr()) || !fast.is_valid()) {
          // When PySequence_Fast failed it left its own error set; that one is dropped in favour
          // of the TypeError below. For a str no error is set and the call does nothing.
          PyErr_Clear();
          raise_error(PyExc_TypeError, "argument 'ids': '" + python_type_name(ids_arg) +
                                           "' object is not a sequence of str");
        }
        // Each id is copied into a std::string, because the walk runs without the interpreter lock
        // and may not look at Python objects.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.ptr()); ++i) {
          ids.push_back(arg_str(PySequence_Fast_GET_ITEM(fast.ptr(), i), "ids"));
        }
        const EdgeDirection d = parse_direction(direction);
        const std::optional<std::string> ty = arg_opt_str(type, "edge_type");
        HandleBorrow borrow(db);
        // The helper drops the store lock before it takes the interpreter lock back, so `out` is
        // plain data by the time the list is made.
        std::vector<std::string> out = call_read_nogil(
            db.inner, [&](const VectorStore& store) { return store.expand(ids, d, ty); });
        return strings_to_py(out);
      },
      "ids"_a.none(), "direction"_a.none() = "outgoing", "edge_type"_a.none() = nb::none(),
      nb::sig("def expand(self, ids: Sequence[str], direction: str = 'outgoing', edge_type: str "
              "| None = None) -> list[str]"),
      keep(std::string("The given ids and every id one edge away from them, each once, in no\n"
                   "particular order (the ids exactly as given while the database has never had\n"
                   "an edge).\n\nArgs:\n    ") +
       kDirectionDoc + "\n\n" + kRaisesRead)
);

  cls.def(
      "traverse",
      [](VectorDatabase& db, nb::handle start, nb::handle direction, nb::handle max_depth,
         nb::handle type) {
        const std::string s = arg_str(start, "start_id");
        const EdgeDirection d = parse_direction(direction);
        // Converted to an unsigned 64-bit count here, so a negative depth is refused before the
        // walk and cannot wrap round to a huge one.
        const uint64_t depth = arg_unsigned(max_depth, "max_depth");
        const std::optional<std::string> ty = arg_opt_str(type, "edge_type");
        HandleBorrow borrow(db);
        std::vector<std::string> out = call_read_nogil(
            db.inner, [&](const VectorStore& store) { return store.traverse(s, d, depth, ty); });
        return strings_to_py(out);
      },
      "start_id"_a.none(), "direction"_a.none() = "outgoing", "max_depth"_a.none() = 1,
      "edge_type"_a.none() = nb::none(),
      nb::sig("def traverse(self, start_id: str, direction: str = 'outgoing', max_depth: int = 1, "
              "edge_type: str | None = None) -> list[str]"),
      keep(std::string("Ids reachable from start_id within max_depth edges, breadth first, in the\n"
                   "order they are found; start_id itself is not listed.\n\nArgs:\n    ") +
       kDirectionDoc + "\n\n" + kRaisesRead + "\n    OverflowError: max_depth is negative.")
);

  cls.def(
      "traverse_edges",
      [](VectorDatabase& db, nb::handle start, nb::handle direction, nb::handle max_depth,
         nb::handle type) {
        const std::string s = arg_str(start, "start_id");
        const EdgeDirection d = parse_direction(direction);
        const uint64_t depth = arg_unsigned(max_depth, "max_depth");
        const std::optional<std::string> ty = arg_opt_str(type, "edge_type");
        HandleBorrow borrow(db);
        // The hits come back as C++ values, each with its own edge, and become dicts only after
        // the store lock is released. A change made by another thread in between does not alter
        // them.
        std::vector<TraversalHit> hits = call_read_nogil(db.inner, [&](const VectorStore& store) {
          return store.traverse_edges(s, d, depth, ty);
        });
        // Initialised after the walk, when the interpreter lock is held again, which creating the
        // strings requires.
        static PyObject* const id_key = key("id");
        static PyObject* const depth_key = key("depth");
        static PyObject* const edge_key = key("edge");
        nb::list out;
        for (const TraversalHit& h : hits) {
          // A fresh dict for each hit; the list takes its own reference, so `item` can go out of
          // scope at the end of the turn.
          nb::dict item;
          set_item(item, id_key, py_str(h.id));
          set_item(item, depth_key, nb::int_(h.depth));
          set_item(item, edge_key, edge_to_dict(h.edge));
          out.append(item);
        }
        return out;
      },
      "start_id"_a.none(), "direction"_a.none() = "outgoing", "max_depth"_a.none() = 1,
      "edge_type"_a.none() = nb::none(),
      nb::sig("def traverse_edges(self, start_id: str, direction: str = 'outgoing', max_depth: "
              "int = 1, edge_type: str | None = None) -> list[dict[str, Any]]"),
      keep(std::string("traverse, reporting each id found as {'id', 'depth', 'edge'}: its hop count\n"
                   "and the edge it was first reached through.\n\nArgs:\n    ") +
       kDirectionDoc + "\n\n" + kRaisesRead + "\n    OverflowError: max_depth is negative.")
);

  cls.def(
      "shortest_path",
      [](VectorDatabase& db, nb::handle from, nb::handle to, nb::handle direction,
         nb::handle max_depth, nb::handle type) -> nb::object {
        const std::string f = arg_str(from, "from_id");
        const std::string t = arg_str(to, "to_id");
        const EdgeDirection d = parse_direction(direction);
        const uint64_t depth = arg_unsigned(max_depth, "max_depth");
        const std::optional<std::string> ty = arg_opt_str(type, "edge_type");
        HandleBorrow borrow(db);
        // The optional separates "no path" from a path: an empty optional becomes None, and equal
        // ids give a list of one id, so a caller can test the result for None.
        std::optional<std::vector<std::string>> path = call_read_nogil(
            db.inner,
            [&](const VectorStore& store) { return store.shortest_path(f, t, d, depth, ty); });
        return path ? nb::object(strings_to_py(*path)) : nb::none();
      },
      "from_id"_a.none(), "to_id"_a.none(), "direction"_a.none() = "outgoing",
      "max_depth"_a.none() = 10, "edge_type"_a.none() = nb::none(),
      nb::sig("def shortest_path(self, from_id: str, to_id: str, direction: str = 'outgoing', "
              "max_depth: int = 10, edge_type: str | None = None) -> list[str] | None"),
      keep(std::string("A path with the fewest edges from from_id to to_id (both included), or None\n"
                   "when none is within max_depth edges; [from_id] when the two are equal.\n\n"
                   "Args:\n    ") +
       kDirectionDoc + "\n\n" + kRaisesRead + "\n    OverflowError: max_depth is negative.")
);

  cls.def(
      "has_path",
      [](VectorDatabase& db, nb::handle from, nb::handle to, nb::handle direction,
         nb::handle max_depth, nb::handle type) {
        const std::string f = arg_str(from, "from_id");
        const std::string t = arg_str(to, "to_id");
        const EdgeDirection d = parse_direction(direction);
        const uint64_t depth = arg_unsigned(max_depth, "max_depth");
        const std::optional<std::string> ty = arg_opt_str(type, "edge_type");
        HandleBorrow borrow(db);
        // The bool needs no conversion here: nanobind turns it into a Python object after the
        // lambda returns, with the interpreter lock held and the store lock released.
        return call_read_nogil(
            db.inner, [&](const VectorStore& store) { return store.has_path(f, t, d, depth, ty); });
      },
      "from_id"_a.none(), "to_id"_a.none(), "direction"_a.none() = "outgoing",
      "max_depth"_a.none() = 10, "edge_type"_a.none() = nb::none(),
      nb::sig("def has_path(self, from_id: str, to_id: str, direction: str = 'outgoing', "
              "max_depth: int = 10, edge_type: str | None = None) -> bool"),
      keep(std::string("True when to_id is within max_depth edges of from_id (always for equal\n"
                   "ids).\n\nArgs:\n    ") +
       kDirectionDoc + "\n\n" + kRaisesRead + "\n    OverflowError: max_depth is negative.")
);

  cls.def(
      "subgraph",
      [](VectorDatabase& db, nb::handle id, nb::handle max_depth, nb::handle direction,
         nb::handle type) {
        const std::string i = arg_str(id, "id");
        // max_depth precedes direction here, unlike in the other walks, and the store call takes
        // them in this order too. Keep the lambda's parameters, the argument annotations and the
        // signature string in step, since nanobind matches the first two by position.
        const uint64_t depth = arg_unsigned(max_depth, "max_depth");
        const EdgeDirection d = parse_direction(direction);
        const std::optional<std::string> ty = arg_opt_str(type, "edge_type");
        HandleBorrow borrow(db);
        // Nodes and edges come from one store call under one hold of the read lock, rather than
        // from two calls between which close could replace the store.
        Subgraph g = call_read_nogil(
            db.inner, [&](const VectorStore& store) { return store.subgraph(i, depth, d, ty); });
        nb::dict out;
        // One outer dict is made per call, so its two keys are ordinary strings; the many edge
        // dicts inside it use the interned keys of edge_to_dict.
        out["node_ids"] = strings_to_py(g.node_ids);
        out["edges"] = edges_to_py(g.edges);
        return out;
      },
      "id"_a.none(), "max_depth"_a.none() = 1, "direction"_a.none() = "outgoing",
      "edge_type"_a.none() = nb::none(),
      nb::sig("def subgraph(self, id: str, max_depth: int = 1, direction: str = 'outgoing', "
              "edge_type: str | None = None) -> dict[str, list[Any]]"),
      keep(std::string("The ego graph of id: {'node_ids': id and every id traverse reaches,\n"
                   "'edges': every edge (of edge_type, when given) between two of them}, in no\n"
                   "particular order. Note that max_depth comes before direction.\n\nArgs:\n    ") +
       kDirectionDoc + "\n\n" + kRaisesRead + "\n    OverflowError: max_depth is negative.")
);

  cls.def(
      "node_ids",
      [](VectorDatabase& db) {
        HandleBorrow borrow(db);
        std::vector<std::string> ids;
        {
          // The scope confines the store lock to the copy of the ids, which may be as many as the
          // graph has nodes, and leaves the list building outside it.
          InnerRead read(db.inner);
          ids = read.store().node_ids();
        }
        return strings_to_py(ids);
      },
      nb::sig("def node_ids(self) -> list[str]"),
      "Every id that has at least one edge, in no particular order.");

  cls.def(
      "node_degree",
      [](VectorDatabase& db, nb::handle id, nb::handle direction, nb::handle type) {
        const std::string i = arg_str(id, "id");
        const EdgeDirection d = parse_direction(direction);
        const std::optional<std::string> ty = arg_opt_str(type, "edge_type");
        HandleBorrow borrow(db);
        // No inner block is needed, as the result is not a Python object yet. The guards are
        // destroyed in reverse order on return, store lock first and handle borrow second, and
        // nanobind makes the int after that.
        InnerRead read(db.inner);
        return read.store().node_degree(i, d, ty);
      },
      "id"_a.none(), "direction"_a.none() = "both", "edge_type"_a.none() = nb::none(),
      nb::sig("def node_degree(self, id: str, direction: str = 'both', edge_type: str | None = "
              "None) -> int"),
      keep(std::string("Number of edges of id (a self-loop counts once for 'both').\n\nArgs:\n    ") +
       kDirectionDoc + "\n\n" + kRaisesRead)
);

  cls.def(
      "edge_count",
      [](VectorDatabase& db) {
        HandleBorrow borrow(db);
        // Held to the end of the lambda for the same reason as in node_degree: only a plain number
        // leaves it.
        InnerRead read(db.inner);
        return read.store().edge_count();
      },
      nb::sig("def edge_count(self) -> int"), "Number of edges.");

  cls.def(
      "edge_types",
      [](VectorDatabase& db) {
        HandleBorrow borrow(db);
        std::vector<std::string> types;
        {
          // Released before the strings are converted, like the other methods that return lists.
          InnerRead read(db.inner);
          types = read.store().edge_types();
        }
        return strings_to_py(types);
      },
      nb::sig("def edge_types(self) -> list[str]"),
      "Every edge type in use, each once, in no particular order.");
}

}  // namespace tarndb::python
