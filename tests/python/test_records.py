"""Record methods: the forms of set with their precedence and messages, get, get_batch,
delete, delete_by_filter, update, exists, count, is_empty, items, the embedding-function
paths, and metadata conversion as seen through a round trip."""
import numpy as np
import pytest

import tarndb

NO_EMBED = ("No embedding function configured. Pass embedding_fn to open() or provide "
            "vectors directly.")
SET_FORMS = "set() requires either (id, vector) or a list of items or (ids=, vectors=)"


@pytest.fixture
def db():
    return tarndb.open(":memory:", dimensions=3)


def embed(docs):
    """A deterministic embedding: the document's length and two letter counts."""
    return [[float(len(d)), float(d.count("a")), float(d.count("b"))] for d in docs]


# ---- set: forms, precedence, messages --------------------------------------------------

def test_single_form_stores_empty_metadata(db):
    assert db.set("a", [1, 2, 3]) == 1
    assert db.get("a") == {"id": "a", "vector": [1.0, 2.0, 3.0], "metadata": {}}


@pytest.mark.parametrize("args, kwargs, message", [
    (("a",), {"vector": [1, 2, 3], "document": "x"}, "Cannot provide both vector and document"),
    (("a",), {}, "vector or document required when id is a string"),
    ((), {"ids": ["a", "b"], "vectors": [[1, 2, 3]]},
     "ids and vectors must have same length: 2 vs 1"),
    ((), {"ids": ["a"], "vectors": [[1, 2, 3]], "documents": ["x"]},
     "Cannot provide both vectors and documents"),
    ((), {"ids": ["a", "b"], "documents": ["x"]}, "ids and documents must have same length: 2 vs 1"),
    ((), {"ids": ["a"]}, SET_FORMS),
    ((), {}, SET_FORMS),
    ((5,), {}, "First argument must be a string (id) or list of dicts"),
    ((("a", [1, 2, 3]),), {}, "First argument must be a string (id) or list of dicts"),
    (("a",), {"document": "x"}, NO_EMBED),
    ((), {"ids": ["a"], "documents": ["x"]}, NO_EMBED),
    (([{"id": "a", "document": "x"}],), {}, NO_EMBED),
])
def test_set_messages(db, args, kwargs, message):
    with pytest.raises(ValueError) as info:
        db.set(*args, **kwargs)
    assert str(info.value) == message
    assert len(db) == 0


def test_keyword_form_takes_precedence_over_positional(db):
    assert db.set("ignored", [9, 9, 9], ids=["a"], vectors=[[1, 2, 3]]) == 1
    assert db.exists("a") and not db.exists("ignored")


def test_keyword_form_metadatas_shorter_than_ids(db):
    assert db.set(ids=["a", "b"], vectors=[[1, 0, 0], [0, 1, 0]], metadatas=[{"k": 1}]) == 2
    assert db.get("a")["metadata"] == {"k": 1}
    assert db.get("b")["metadata"] == {}


@pytest.mark.parametrize("vectors", [
    np.arange(6, dtype=np.float32).reshape(2, 3),
    np.arange(6, dtype=np.float64).reshape(2, 3),
    [np.arange(3, dtype=np.float32), (3, 4, 5)],
    ((0, 1, 2), [3, 4, 5]),
])
def test_keyword_vectors_accept_arrays_and_sequences(db, vectors):
    db.set(ids=["a", "b"], vectors=vectors)
    assert db.get("b")["vector"] == [3.0, 4.0, 5.0]


@pytest.mark.parametrize("kwargs, param", [
    ({"ids": "ab", "vectors": [[1, 2, 3]]}, "ids"),
    ({"ids": ["a", 1], "vectors": [[1, 2, 3], [1, 2, 3]]}, "ids"),
    ({"ids": ["a"], "vectors": [[1, "x", 3]]}, "vectors"),
    ({"ids": ["a"], "vectors": 5}, "vectors"),
    ({"ids": ["a"], "vectors": [[1, 2, 3]], "metadatas": 7}, "metadatas"),
])
def test_keyword_form_type_errors(db, kwargs, param):
    with pytest.raises(TypeError, match=param):
        db.set(**kwargs)


@pytest.mark.parametrize("args, param", [
    (("a", "abc"), "vector"),
    (("a", [1, 2, 3], [1]), "metadata"),
])
def test_single_form_type_errors(db, args, param):
    with pytest.raises(TypeError, match=param):
        db.set(*args)


def test_list_form_and_replacement(db):
    items = [{"id": "a", "vector": [1, 0, 0], "metadata": {"n": 1}},
             {"id": "b", "vector": np.array([0, 1, 0], dtype=np.float32)}]
    assert db.set(items) == 2
    assert db.set([{"id": "a", "vector": [0, 0, 1]}]) == 1
    assert len(db) == 2
    assert db.get("a") == {"id": "a", "vector": [0.0, 0.0, 1.0], "metadata": {}}
    assert db.set([]) == 0


@pytest.mark.parametrize("items, exc, message", [
    ([{"id": "a", "vector": [1, 2, 3]}, 5], ValueError, "Item at index 1 must be a dict"),
    ([{"vector": [1, 2, 3]}], ValueError, "Item at index 0 missing 'id' field"),
    ([{"id": "a"}], ValueError, "Item 'a' must have either 'vector' or 'document' field"),
    ([{"id": "a", "vector": [1, 2, 3], "document": "d"}], ValueError,
     "Item 'a': cannot have both 'vector' and 'document' - use one or the other"),
    ([{"id": "a", "vector": [1, 2, 3], "document": 5}], ValueError,
     "Item 'a': 'document' must be a string"),
    ([{"id": "a", "vector": [1, 2, 3], "text": 5}], ValueError, "Item 'a': 'text' must be a string"),
    ([{"id": "ok", "vector": [1, 2, 3]},
      {"id": "a", "vector": [1, 2, 3], "text": "t", "metadata": {"text": "u"}}], ValueError,
     "Item 'a': cannot have both 'text' field and 'metadata.text' - use one or the other"),
    ([{"id": "a", "vector": None}], TypeError, None),
    ([{"id": 1, "vector": [1, 2, 3]}], TypeError, None),
    ([{"id": "a", "vector": [1, 2, 3], "metadata": (1,)}], ValueError,
     "Unsupported type 'tuple' for metadata. Supported: str, int, float, bool, None, list, dict"),
])
def test_list_item_errors_store_nothing(db, items, exc, message):
    with pytest.raises(exc) as info:
        db.set(items)
    if message is not None:
        assert str(info.value) == message
    assert len(db) == 0


def test_list_item_text_goes_into_metadata(db):
    db.set([{"id": "a", "vector": [1, 2, 3], "text": "hello", "metadata": {"k": 1}},
            {"id": "b", "vector": [1, 2, 3], "text": "bye", "metadata": [1, 2]},
            {"id": "c", "vector": [1, 2, 3], "text": None}])
    assert db.get("a")["metadata"] == {"k": 1, "text": "hello"}
    assert db.get("b")["metadata"] == [1, 2]
    assert db.get("c")["metadata"] == {}


def test_list_with_text_stops_at_first_store_failure(db):
    with pytest.raises(ValueError, match="dimension"):
        db.set([{"id": "a", "vector": [1, 2, 3], "text": "x"},
                {"id": "b", "vector": [1, 2], "text": "y"},
                {"id": "c", "vector": [1, 2, 3], "text": "z"}])
    assert db.exists("a") and not db.exists("b") and not db.exists("c")


def test_batch_without_text_is_validated_before_writing(db):
    with pytest.raises(ValueError, match="dimension"):
        db.set([{"id": "a", "vector": [1, 2, 3]}, {"id": "b", "vector": [1, 2]}])
    with pytest.raises(ValueError, match="NaN or Infinity"):
        db.set(ids=["a", "b"], vectors=[[1, 2, 3], [1, float("nan"), 3]])
    assert len(db) == 0


# ---- embedding function ------------------------------------------------------------------

def test_documents_are_embedded_in_one_call_in_order():
    calls = []

    def fn(docs):
        calls.append(list(docs))
        return np.array(embed(docs), dtype=np.float32)

    db = tarndb.open(":memory:", dimensions=3, embedding_fn=fn)
    db.set([{"id": "x", "document": "ab"}, {"id": "y", "vector": [9, 9, 9]},
            {"id": "z", "document": "aab"}])
    db.set(ids=["p", "q"], documents=["b", "bb"])
    db.set("r", document="aaa", metadata={"m": 1})
    assert calls == [["ab", "aab"], ["b", "bb"], ["aaa"]]
    assert db.get("z")["vector"] == [3.0, 2.0, 1.0]
    assert db.get("y")["vector"] == [9.0, 9.0, 9.0]
    assert db.get("q")["vector"] == [2.0, 0.0, 2.0]
    assert db.get("r") == {"id": "r", "vector": [3.0, 3.0, 0.0], "metadata": {"m": 1}}


@pytest.mark.parametrize("result, message", [
    (lambda docs: [[1.0, 2.0, 3.0]] * (len(docs) - 1), "embedding_fn returned 1 vectors for 2 documents"),
    (lambda docs: np.zeros((1, 3), dtype=np.float32), "embedding_fn returned 1 vectors for 2 documents"),
    (lambda docs: {"a": 1}, "embedding_fn must return a 2D numpy array or list of lists of floats"),
])
def test_embedding_result_errors(result, message):
    db = tarndb.open(":memory:", dimensions=3, embedding_fn=result)
    with pytest.raises(ValueError) as info:
        db.set(ids=["a", "b"], documents=["x", "y"])
    assert str(info.value) == message


def test_embedding_exceptions_propagate_and_wrong_dimension_is_the_stores():
    def boom(docs):
        raise KeyError("boom")

    with pytest.raises(KeyError):
        tarndb.open(":memory:", dimensions=3, embedding_fn=boom).set("a", document="x")
    db = tarndb.open(":memory:", dimensions=3, embedding_fn=lambda d: [[1.0, 2.0]] * len(d))
    with pytest.raises(ValueError, match="dimension"):
        db.set("a", document="x")


def test_embedding_fn_may_use_the_handle():
    holder = {}

    def fn(docs):
        holder["db"].ef_search = 33  # an exclusive borrow: must not collide with set()
        return embed(docs)

    db = tarndb.open(":memory:", dimensions=3, embedding_fn=fn)
    holder["db"] = db
    db.set("a", document="ab")
    assert db.ef_search == 33 and db.exists("a")


# ---- reads -------------------------------------------------------------------------------

def test_get_batch_order_and_missing(db):
    db.set("a", [1, 2, 3], {"x": 1})
    got = db.get_batch(["a", "missing", "a"])
    assert got[1] is None and got[0] == got[2] == db.get("a")
    assert db.get_batch([]) == []
    assert db.get("missing") is None
    with pytest.raises(TypeError):
        db.get_batch(["a", 1])
    with pytest.raises(TypeError):
        db.get(1)


def test_items_exists_is_empty_len(db):
    assert db.is_empty() and db.items() == []
    db.set(ids=["a", "b", "c"], vectors=np.eye(3, dtype=np.float32))
    db.delete("b")
    assert [r["id"] for r in db.items()] == ["a", "c"]
    assert db.items()[1] == {"id": "c", "vector": [0.0, 0.0, 1.0], "metadata": {}}
    assert db.exists("a") and not db.exists("b") and "c" in db
    assert not db.is_empty() and len(db) == db.count() == 2
    with pytest.raises(TypeError):
        db.exists(None)


# ---- deletes -----------------------------------------------------------------------------

def test_delete_forms(db):
    db.set(ids=["a", "b", "c"], vectors=np.eye(3, dtype=np.float32))
    assert db.delete("a") == 1
    assert db.delete(["b"]) == 1
    assert db.delete(["a", "b", "nope"]) == 0
    assert db.delete(("c", "c")) == 1
    assert len(db) == 0
    with pytest.raises(TypeError):
        db.delete(5)
    with pytest.raises(TypeError):
        db.delete([1])


def test_delete_by_filter(db):
    db.set(ids=[f"r{i}" for i in range(6)], vectors=np.ones((6, 3), dtype=np.float32),
           metadatas=[{"n": i % 3} for i in range(6)])
    assert db.delete_by_filter({"n": {"$gte": 1}}) == 4
    assert sorted(r["id"] for r in db.items()) == ["r0", "r3"]
    assert db.delete_by_filter({"n": 7}) == 0
    with pytest.raises(TypeError):
        db.delete_by_filter(None)
    with pytest.raises(ValueError, match="Unknown filter operator: \\$regex"):
        db.delete_by_filter({"n": {"$regex": "x"}})


# ---- update ------------------------------------------------------------------------------

def test_update_vector_keeps_metadata_and_metadata_replaces(db):
    db.set("a", [1, 2, 3], {"k": 1, "j": 2})
    db.update("a", vector=[3, 2, 1])
    assert db.get("a") == {"id": "a", "vector": [3.0, 2.0, 1.0], "metadata": {"k": 1, "j": 2}}
    db.update("a", metadata={"z": None})
    assert db.get("a")["metadata"] == {"z": None}
    assert len(db) == 1


def test_update_errors(db):
    with pytest.raises(ValueError, match="^update\\(\\) requires at least one of vector, metadata, or text$"):
        db.update("a")
    with pytest.raises(ValueError, match="not found"):
        db.update("missing", metadata={"a": 1})
    with pytest.raises(RuntimeError, match="^Vector with ID 'missing' not found$") as info:
        db.update("missing", text="t")
    assert not isinstance(info.value, ValueError)
    db.set("a", [1, 2, 3])
    with pytest.raises(ValueError, match="dimension"):
        db.update("a", vector=[1, 2])
    with pytest.raises(ValueError, match="^Cannot provide both 'text' parameter and 'metadata.text'"):
        db.update("a", metadata={"text": "x"}, text="y")
    with pytest.raises(TypeError):
        db.update("a", metadata=[1])


def test_update_deleted_id_fails(db):
    db.set("a", [1, 2, 3])
    db.delete("a")
    with pytest.raises((RuntimeError, ValueError)) as info:
        db.update("a", metadata={"x": 1})
    # A tombstoned id is either reported as deleted (RuntimeError) or as unknown (ValueError),
    # depending on whether the store still maps it; never silently accepted.
    assert "a" in str(info.value)


def test_update_text_without_text_index(db):
    db.set("a", [1, 2, 3], {"k": 1})
    db.update("a", text="hello")
    assert db.get("a") == {"id": "a", "vector": [1.0, 2.0, 3.0],
                           "metadata": {"k": 1, "text": "hello"}}
    db.update("a", vector=[0, 0, 1], metadata={"j": 2}, text="bye")
    assert db.get("a") == {"id": "a", "vector": [0.0, 0.0, 1.0],
                           "metadata": {"j": 2, "text": "bye"}}
    assert len(db) == 1


# ---- metadata conversion through a round trip --------------------------------------------

class Index:
    def __index__(self):
        return 7


@pytest.mark.parametrize("value, stored", [
    (True, True),
    (np.bool_(False), False),
    (1, 1),
    (-5, -5),
    (2**63 - 1, 2**63 - 1),
    (2**63, 9.223372036854776e18),
    (-(2**63) - 1, -9.223372036854776e18),
    (1.5, 1.5),
    (float("nan"), None),
    (float("inf"), None),
    (np.int64(3), 3),
    (np.float32(0.5), 0.5),
    (Index(), 7),
    ("é", "é"),
    ([1, [True, None]], [1, [True, None]]),
    ({"b": 1, "a": {"d": 2, "c": 3}}, {"a": {"c": 3, "d": 2}, "b": 1}),
])
def test_metadata_round_trip(db, value, stored):
    db.set("a", [1, 2, 3], {"v": value})
    got = db.get("a")["metadata"]["v"]
    assert got == stored and type(got) is type(stored)


def test_metadata_keys_come_back_sorted(db):
    db.set("a", [1, 2, 3], {"b": 1, "a": 2, "B": 3})
    assert list(db.get("a")["metadata"]) == ["B", "a", "b"]


@pytest.mark.parametrize("value, name", [((1, 2), "tuple"), ({1, 2}, "set"), (b"x", "bytes"),
                                         (object(), "object")])
def test_unsupported_metadata_values(db, value, name):
    with pytest.raises(ValueError) as info:
        db.set("a", [1, 2, 3], {"v": value})
    assert str(info.value) == (f"Unsupported type '{name}' for metadata. Supported: str, int, "
                               "float, bool, None, list, dict")
    with pytest.raises(TypeError):
        db.set("a", [1, 2, 3], {1: "x"})
    assert len(db) == 0


def test_deeply_nested_metadata_raises_and_the_store_keeps_working(db):
    deep = {}
    node = deep
    for _ in range(5000):
        node["x"] = {}
        node = node["x"]
    with pytest.raises(RecursionError):
        db.set("a", [1, 2, 3], deep)
    deep_list = []
    node = deep_list
    for _ in range(5000):
        node.append([])
        node = node[0]
    with pytest.raises(RecursionError):
        db.set(ids=["a"], vectors=[[1, 2, 3]], metadatas=[deep_list])
    assert len(db) == 0
    # Nesting within the interpreter's limit is stored and read back intact.
    ok = {}
    node = ok
    for _ in range(200):
        node["x"] = {}
        node = node["x"]
    db.set("a", [1, 2, 3], ok)
    assert db.get("a")["metadata"] == ok
