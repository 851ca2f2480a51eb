"""Filter parsing (messages, exception types, operator semantics) and filter evaluation: the
store answers some conditions from its metadata index as bitmaps and tests the others record
by record; count() and filtered search() must agree with a pure-Python evaluation of the same
filter over the records in every case."""
import math
import random

import numpy as np
import pytest

import tarndb

DIM = 8


# ---- a pure-Python reference evaluator ----------------------------------------------------

def json_equal(a, b):
    """Structural equality of the metadata model: bool, int and float never equal each other."""
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, int) and isinstance(b, int):
        return a == b
    if isinstance(a, float) and isinstance(b, float):
        return a == b
    if isinstance(a, str) and isinstance(b, str):
        return a == b
    if a is None or b is None:
        return a is None and b is None
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(json_equal(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(json_equal(a[k], b[k]) for k in a)
    return False


def number(v):
    return float(v) if isinstance(v, (int, float)) and not isinstance(v, bool) else None


def leaf(meta, field, test):
    return isinstance(meta, dict) and field in meta and test(meta[field])


def evaluate(f, meta):
    """The filter dict `f` evaluated on one record's metadata, as the store defines it: every
    key is a condition (the logical keys too) and all of them must hold."""
    results = []
    for field, cond in f.items():
        if field == "$and":
            results.append(all(evaluate(g, meta) for g in cond))
            continue
        if field == "$or":
            results.append(any(evaluate(g, meta) for g in cond))
            continue
        if field == "$not":
            results.append(not evaluate(cond, meta))
            continue
        ops = cond.items() if isinstance(cond, dict) else [("$eq", cond)]
        for op, x in ops:
            if op == "$eq":
                results.append(leaf(meta, field, lambda v: json_equal(v, x)))
            elif op == "$ne":
                results.append(leaf(meta, field, lambda v: not json_equal(v, x)))
            elif op == "$in":
                results.append(leaf(meta, field, lambda v: any(json_equal(v, y) for y in x)))
            elif op == "$contains":
                # A substring of a str field, or an element of a list field.
                results.append(leaf(meta, field, lambda v: (isinstance(v, str) and x in v) or (
                    isinstance(v, list) and any(isinstance(e, str) and e == x for e in v))))
            else:
                cmp = {"$gt": lambda n: n > float(x), "$gte": lambda n: n >= float(x),
                       "$lt": lambda n: n < float(x), "$lte": lambda n: n <= float(x)}[op]
                results.append(leaf(meta, field,
                                    lambda v: number(v) is not None and cmp(number(v))))
    return all(results)


# ---- the fixture: a few hundred records with mixed metadata --------------------------------

TAGS = ["news", "sport", "tech", "art", "food"]


def make_metadata(rng, i):
    if i % 37 == 0:
        return [1, 2]            # not an object: no leaf matches
    meta = {"tag": TAGS[i % 5], "year": 2000 + i % 25, "flag": i % 3 == 0,
            "title": f"item {i} about {TAGS[(i * 7) % 5]}"}
    kind = i % 11
    if kind == 0:
        meta["n"] = 1.0          # float one: never equal to the integer 1
    elif kind == 1:
        meta["n"] = "1"
    elif kind == 2:
        pass                      # no n at all
    elif kind == 3:
        meta["n"] = None
    else:
        meta["n"] = i % 4 - 1    # -1, 0, 1, 2 as integers
    if i % 4 == 0:
        meta["score"] = rng.uniform(-1, 1)
    if i % 13 == 0:
        meta["a.b"] = 1
        meta["a"] = {"b": 1}
    if i % 17 == 0:
        meta["tags"] = ["x", "y"]
    if i % 31 == 0:
        meta["labels"] = ["red", 1, "re", ["blue"]]
    if i % 19 == 0:
        del meta["tag"]
    return meta


@pytest.fixture(scope="module")
def corpus():
    rng = random.Random(7)
    nprng = np.random.default_rng(7)
    n = 400
    vectors = nprng.standard_normal((n, DIM)).astype(np.float32)
    metas = [make_metadata(rng, i) for i in range(n)]
    db = tarndb.open(":memory:", dimensions=DIM)
    ids = [f"r{i}" for i in range(n)]
    db.set(ids=ids[:300], vectors=vectors[:300], metadatas=metas[:300])
    for i in range(300, n):        # single writes take another path through the index
        if isinstance(metas[i], dict):
            db.set(ids[i], vectors[i], metas[i])
        else:                      # the single form takes dicts only
            db.set([{"id": ids[i], "vector": vectors[i], "metadata": metas[i]}])
    # Replacements move index entries to new slots; deletes leave tombstones in the bitmaps.
    for i in range(0, n, 23):
        metas[i] = {"tag": "moved", "year": 1999, "n": 1}
        db.set(ids[i], vectors[i], metas[i])
    deleted = set(range(5, n, 29))
    db.delete([ids[i] for i in deleted])
    live = [i for i in range(n) if i not in deleted]
    return db, ids, vectors, metas, live


FILTERS = [
    {},
    {"tag": "news"},                                   # keyword bitmap
    {"tag": "nowhere"},                                # term absent from the index: scanned
    {"tag": {"$eq": "moved"}},
    {"flag": True},                                    # boolean bitmap
    {"flag": 1},                                       # 1 is not True
    {"n": 1},                                          # never the float 1.0
    {"n": 1.0},
    {"n": "1"},
    {"n": None},
    {"n": {"$gte": 1}},                                # includes 1.0; not "1"
    {"n": {"$gt": 0, "$lt": 2}},
    {"n": {"$lte": -1}},
    {"n": {"$gt": float("nan")}},
    {"year": {"$gte": 2010, "$lt": 2015}},             # numeric range bitmap
    {"year": {"$gt": 3000}},                           # empty range
    {"year": {"$gte": float("-inf")}},
    {"flag": {"$gt": 0}},                              # booleans are not numbers
    {"score": {"$lt": 0}},
    {"year": {"$in": [2001, 2003, 1999]}},
    {"year": {"$in": [2001, 2003.0]}},                 # a float the index lacks
    {"tag": {"$in": []}},
    {"tag": {"$in": ["art", "food", None]}},
    {"tag": {"$ne": "news"}},                          # per record; missing tag never matches
    {"title": {"$contains": "about tech"}},
    {"title": {"$contains": ""}},
    {"tags": ["x", "y"]},                              # whole-list equality
    {"tags": ["x"]},
    {"tags": {"$contains": "x"}},                      # an element of a list field
    {"tags": {"$contains": "z"}},
    {"labels": {"$contains": "re"}},                   # the element "re", not a substring
    {"labels": {"$contains": "e"}},
    {"labels": {"$contains": "blue"}},                 # nested lists are not searched
    {"$or": [{"labels": {"$contains": "red"}}, {"title": {"$contains": "red"}}]},
    {"a.b": 1},
    {"a": {"$eq": {"b": 1}}},
    {"$not": {"tag": "news"}},
    {"$not": {"$not": {"flag": False}}},
    {"$and": [{"tag": "tech"}, {"year": {"$gte": 2012}}]},
    {"$and": [{"tag": "tech"}, {"title": {"$contains": "food"}}]},
    {"$or": [{"tag": "art"}, {"n": 2}]},
    {"$or": [{"tag": "art"}, {"tag": {"$ne": "food"}}]},
    {"$or": []},
    {"$and": []},
    {"tag": "sport", "flag": False, "year": {"$lte": 2012}},
    # A logical key is one condition beside the others of its dict, at every level; the
    # indexed fields are answered as bitmaps, "$contains" and "$ne" record by record.
    {"$and": [{"tag": "news"}], "year": 1},
    {"tag": "tech", "$or": [{"year": {"$lt": 2005}}, {"flag": True}]},
    {"tag": "tech", "$or": [{"year": {"$lt": 2005}}, {"title": {"$contains": "art"}}]},
    {"$or": [{"tag": "art"}, {"tag": "food"}], "year": {"$gte": 2010}, "flag": False},
    {"flag": True, "$not": {"tag": "news"}},
    {"$not": {"tag": "news", "$or": [{"n": 1}, {"n": 2}]}},
    {"$and": [{"year": {"$lte": 2012}}], "$or": [{"tag": "art"}, {"n": 0}],
     "$not": {"flag": True}},
    {"$and": [{"tag": "sport", "$or": [{"n": -1}, {"n": 2}]}, {"year": {"$gt": 2003}}]},
    {"$or": [{"tag": "art", "$not": {"flag": True}}, {"tag": "news", "$and": []}]},
    {"$or": [], "tag": "news"},                        # an empty $or still fails the record
]


def matching(corpus, f):
    _, _, _, metas, live = corpus
    return {i for i in live if evaluate(f, metas[i])}


@pytest.mark.parametrize("f", FILTERS, ids=[repr(f) for f in FILTERS])
def test_count_agrees_with_reference(corpus, f):
    db = corpus[0]
    assert db.count(f) == len(matching(corpus, f))


@pytest.mark.parametrize("f", FILTERS, ids=[repr(f) for f in FILTERS])
def test_filtered_search_agrees_with_reference(corpus, f):
    db, ids, vectors, metas, _ = corpus
    expected = sorted(matching(corpus, f))
    rng = np.random.default_rng(len(repr(f)))
    for _ in range(3):
        q = rng.standard_normal(DIM).astype(np.float32)
        hits = db.search(q, 10, ef=400, filter=f)
        dist = np.sqrt(((vectors[expected] - q) ** 2).sum(axis=1)) if expected else np.array([])
        best = [ids[expected[j]] for j in np.argsort(dist, kind="stable")[:10]]
        got = [h["id"] for h in hits]
        assert set(got) <= {ids[i] for i in expected}
        assert got == best
        for h in hits:
            i = int(h["id"][1:])
            assert h["metadata"] == metas[i]


def test_delete_by_filter_agrees_with_reference():
    rng = random.Random(3)
    metas = [make_metadata(rng, i) for i in range(120)]
    for f in [{"n": 1}, {"tag": {"$ne": "art"}}, {"year": {"$gte": 2020}}]:
        db = tarndb.open(":memory:", dimensions=2)
        db.set(ids=[str(i) for i in range(120)], vectors=np.ones((120, 2), dtype=np.float32),
               metadatas=metas)
        expected = {str(i) for i in range(120) if evaluate(f, metas[i])}
        assert db.delete_by_filter(f) == len(expected)
        assert not expected & {r["id"] for r in db.items()}
        assert len(db) == 120 - len(expected)


def test_a_repeated_filter_sees_every_write_between_its_queries(tmp_path):
    # The same filters asked again and again, with writes of every kind in between: each answer
    # must describe the records as they are at that query, never an earlier one.
    db = tarndb.open(str(tmp_path / "db"), dimensions=2)
    db.set(ids=[str(i) for i in range(200)], vectors=np.ones((200, 2), dtype=np.float32),
           metadatas=[{"a": i % 50, "t": "x" if i % 2 else "y"} for i in range(200)])
    filters = [{"a": {"$lt": 10}}, {"t": "x"}, {"$and": [{"a": {"$gte": 45}}, {"t": "y"}]}]

    def check():
        metas = {r["id"]: r["metadata"] for r in db.items()}
        for f in filters:
            want = {i for i, m in metas.items() if evaluate(f, m)}
            assert db.count(f) == len(want), f
            got = {h["id"] for h in db.search([1.0, 1.0], k=500, filter=f)}
            assert got == want, f

    check()
    db.update("3", metadata={"a": 48, "t": "y"})   # leaves two answers, joins the third
    check()
    db.delete("10")
    db.set("new", [1.0, 1.0], {"a": 1, "t": "x"})
    check()
    db.delete_by_filter({"t": "x", "a": 5})
    check()
    db.compact()
    check()
    db.close()
    db = tarndb.open(str(tmp_path / "db"))
    check()
    db.set("after", [1.0, 1.0], {"a": 0})
    check()


def test_logical_key_keeps_the_other_keys_of_its_dict():
    # Deleting alice's old or expired records must leave bob's alone; count and search must
    # read the same filter the same way, whether the index (all keyword fields) or the
    # per-record test ("$contains") answers it.
    users = ["alice", "bob", "carol"]
    statuses = ["old", "expired", "live"]
    metas = [{"user": u, "status": s, "note": f"{u} {s}"} for u in users for s in statuses]
    ids = [f"{m['user']}-{m['status']}" for m in metas]
    for f in [{"user": "alice", "$or": [{"status": "old"}, {"status": "expired"}]},
              {"$or": [{"status": "old"}, {"status": "expired"}], "user": "alice"},
              {"user": "alice", "$or": [{"status": "old"}, {"note": {"$contains": "expired"}}]},
              {"$and": [{"user": "alice", "$not": {"status": "live"}}]}]:
        db = tarndb.open(":memory:", dimensions=2)
        db.set(ids=ids, vectors=np.ones((len(ids), 2), dtype=np.float32), metadatas=metas)
        assert db.count(f) == 2
        assert sorted(h["id"] for h in db.search([1, 1], 9, filter=f)) == [
            "alice-expired", "alice-old"]
        assert db.delete_by_filter(f) == 2
        assert sorted(r["id"] for r in db.items()) == sorted(
            set(ids) - {"alice-expired", "alice-old"})


def test_integer_one_never_counts_float_one():
    db = tarndb.open(":memory:", dimensions=2)
    db.set(ids=["int", "float", "bool"], vectors=np.ones((3, 2), dtype=np.float32),
           metadatas=[{"n": 1}, {"n": 1.0}, {"n": True}])
    assert db.count({"n": 1}) == 1
    assert db.count({"n": 1.0}) == 1
    assert db.count({"n": True}) == 1
    assert db.count({"n": {"$in": [1]}}) == 1
    assert db.count({"n": {"$gte": 1}}) == 2
    assert [h["id"] for h in db.search([1, 1], 3, filter={"n": 1})] == ["int"]


# ---- parsing: messages and types -----------------------------------------------------------

@pytest.mark.parametrize("f, exc, message", [
    ({"$and": ({"a": 1},)}, ValueError, "$and must be an array of filters"),
    ({"$and": {"a": 1}}, ValueError, "$and must be an array of filters"),
    ({"$and": [{"a": 1}, 5]}, ValueError, "Each $and element must be a dict"),
    ({"$or": "x"}, ValueError, "$or must be an array of filters"),
    ({"$or": [{"a": 1}, 5]}, ValueError, "Each $or element must be a dict"),
    ({"$not": [{"a": 1}]}, ValueError, "$not must be a filter dict"),
    ({"a": {"$regex": "x"}}, ValueError, "Unknown filter operator: $regex"),
    ({"a": {"$EQ": 1}}, ValueError, "Unknown filter operator: $EQ"),
    ({"a": {"a": 1}}, ValueError, "Unknown filter operator: a"),
    ({"a": {"$eq": 1, "$bad": 2}}, ValueError, "Unknown filter operator: $bad"),
    ({"$or": [{"$not": {"a": {"$x": 1}}}]}, ValueError, "Unknown filter operator: $x"),
    ({"a": 1, "$and": 5}, ValueError, "$and must be an array of filters"),
    ({"$and": [{"a": 1, "$or": [5]}]}, ValueError, "Each $or element must be a dict"),
    ({"a": 1, "$not": 3}, ValueError, "$not must be a filter dict"),
    ({"$or": [{"a": 1}], "b": {"$x": 1}}, ValueError, "Unknown filter operator: $x"),
    ({"a": (1, 2)}, ValueError,
     "Unsupported type 'tuple' for metadata. Supported: str, int, float, bool, None, list, dict"),
    ({"a": {"$in": (1, 2)}}, TypeError, None),
    ({"a": {"$in": "ab"}}, TypeError, None),
    ({"a": {"$gt": "1"}}, TypeError, None),
    ({"a": {"$lte": None}}, TypeError, None),
    ({"a": {"$contains": 5}}, TypeError, None),
    ({1: 2}, TypeError, None),
    ({"a": {1: 2}}, TypeError, None),
])
def test_parse_errors(f, exc, message):
    db = tarndb.open(":memory:", dimensions=2)
    db.set("x", [1, 2], {"a": 1})
    for call in (lambda: db.count(f), lambda: db.search([1, 2], 1, filter=f),
                 lambda: db.search_batch([[1, 2]], 1, filter=f), lambda: db.delete_by_filter(f)):
        with pytest.raises(exc) as info:
            call()
        if message is not None:
            assert str(info.value) == message
    assert len(db) == 1


@pytest.mark.parametrize("value", [[{"a": 1}], "a", 5])
def test_filter_argument_must_be_a_dict(value):
    db = tarndb.open(":memory:", dimensions=2)
    with pytest.raises(TypeError, match="filter"):
        db.count(value)
    with pytest.raises(TypeError, match="filter"):
        db.search([1, 2], 1, filter=value)


def test_operator_semantics():
    db = tarndb.open(":memory:", dimensions=2)
    db.set(ids=["a", "b", "c", "d"], vectors=np.ones((4, 2), dtype=np.float32),
           metadatas=[{"age": 17}, {"age": 18}, {"age": 64.5}, {"age": 65, "$odd": "x"}])
    assert db.count({"age": {"$gte": 18, "$lt": 65}}) == 2
    assert db.count({"age": {"$gt": True}}) == 4          # True compares as 1.0
    assert db.count({"age": {"$lt": np.float32(18)}}) == 1
    assert db.count({"age": {}}) == 4                     # no condition at all
    assert db.count({"$odd": "x"}) == 1                   # a "$" field that is not logical
    assert db.count({"age": {"$in": []}}) == 0


def test_deeply_nested_filter_raises_and_never_crashes():
    db = tarndb.open(":memory:", dimensions=2)
    db.set("x", [1, 2], {"a": 1})
    f = {"a": 1}
    for _ in range(20000):
        f = {"$not": f}
    with pytest.raises(RecursionError):
        db.count(f)
    g = {"a": 1}
    for _ in range(20000):
        g = {"$and": [g]}
    with pytest.raises(RecursionError):
        db.search([1, 2], 1, filter=g)
    deep_value = []
    for _ in range(20000):
        deep_value = [deep_value]
    with pytest.raises(RecursionError):
        db.count({"a": deep_value})
    # Within the interpreter's limit the nesting evaluates normally.
    f = {"a": 1}
    for _ in range(300):
        f = {"$not": f}
    assert db.count(f) == 1
