"""Typed edges between records: the graph methods, their arguments and messages, and the
durability of edges across reopen and across a process killed at random moments."""
import json
import random
import sys

import pytest

import tarndb
from killed_writer import check_killed_writer

DIRECTION_ERROR = "Invalid direction '{}'. Expected 'outgoing', 'incoming', or 'both'."


@pytest.fixture(params=["memory", "disk"])
def db(request, tmp_path):
    path = ":memory:" if request.param == "memory" else str(tmp_path / "db")
    handle = tarndb.open(path, dimensions=2)
    yield handle
    handle.close()


def key(e):
    return (e["from_id"], e["to_id"], e["edge_type"])


def test_adding_replacing_and_removing(db):
    db.add_edge("a", "b", "cites")
    assert db.get_edge("a", "b", "cites") == {
        "from_id": "a", "to_id": "b", "edge_type": "cites", "weight": 1.0, "metadata": None}
    db.add_edge("a", "b", "cites", weight=2.0, metadata={"page": [1, 2]})
    db.add_edge("a", "b", "likes")
    assert db.edge_count() == 2
    assert db.get_edge("a", "b", "cites")["weight"] == 2.0
    assert db.get_edge("a", "b", "cites")["metadata"] == {"page": [1, 2]}
    assert db.neighbors("a") == ["b", "b"]
    assert sorted(db.edge_types()) == ["cites", "likes"]
    assert db.get_edge("b", "a", "cites") is None

    assert db.add_edges([
        {"from_id": "a", "to_id": "c", "edge_type": "cites", "weight": None},
        {"from_id": "a", "to_id": "c", "edge_type": "cites", "weight": 0.5},
        {"from_id": "a", "to_id": "d", "edge_type": "cites", "metadata": "note"},
    ]) == 2
    assert db.get_edge("a", "c", "cites")["weight"] == 0.5
    assert db.get_edge("a", "d", "cites")["metadata"] == "note"
    assert db.neighbors("a", edge_type="cites") == ["b", "c", "d"]
    assert db.remove_edge("a", "b", "cites") is True
    assert db.remove_edge("a", "b", "cites") is False
    # The last edge of the list takes the removed one's place.
    assert db.neighbors("a", edge_type="cites") == ["d", "c"]
    assert db.add_edges([]) == 0


def test_directions_self_loops_and_degrees(db):
    db.add_edges([{"from_id": f, "to_id": t, "edge_type": "t"}
                  for f, t in [("x", "x"), ("x", "y"), ("z", "x")]])
    assert db.neighbors("x", "both") == ["x", "y", "x", "z"]
    assert db.neighbors("x", "incoming") == ["x", "z"]
    assert [key(e) for e in db.get_edges("x")] == [("x", "x", "t"), ("x", "y", "t"),
                                                    ("z", "x", "t")]
    assert db.node_degree("x") == 3
    assert db.node_degree("x", "outgoing") == 2
    assert db.node_degree("x", "both", "other") == 0
    assert sorted(db.node_ids()) == ["x", "y", "z"]
    for method, args in [("neighbors", ("x", "Outgoing")), ("get_edges", ("x", "out")),
                         ("traverse", ("x", "BOTH")), ("node_degree", ("x", ""))]:
        with pytest.raises(ValueError) as err:
            getattr(db, method)(*args)
        assert str(err.value) == DIRECTION_ERROR.format(args[1])


def test_walks(db):
    # a -> b -> c, a -> c, c -> d (type u), e -> a
    db.add_edges([{"from_id": f, "to_id": t, "edge_type": ty} for f, t, ty in
                  [("a", "b", "t"), ("b", "c", "t"), ("a", "c", "t"), ("c", "d", "u"),
                   ("e", "a", "t")]])
    assert db.traverse("a") == ["b", "c"]
    assert db.traverse("a", max_depth=0) == []
    assert db.traverse("a", max_depth=5) == ["b", "c", "d"]
    assert db.traverse("a", max_depth=5, edge_type="t") == ["b", "c"]
    assert db.traverse("c", "incoming", 5) == ["b", "a", "e"]
    hits = db.traverse_edges("e", max_depth=3)
    assert [(h["id"], h["depth"]) for h in hits] == [("a", 1), ("b", 2), ("c", 2), ("d", 3)]
    assert key(hits[3]["edge"]) == ("c", "d", "u")
    assert db.shortest_path("a", "c") == ["a", "c"]
    assert db.shortest_path("e", "d") == ["e", "a", "c", "d"]
    assert db.shortest_path("e", "d", max_depth=2) is None
    assert db.shortest_path("d", "a") is None
    assert db.shortest_path("d", "a", "both") == ["d", "c", "a"]
    assert db.has_path("e", "d") and not db.has_path("e", "d", max_depth=2)
    assert db.has_path("q", "q", max_depth=0)
    # Positional arguments: the second one of subgraph is the depth.
    g = db.subgraph("e", 2)
    assert sorted(g["node_ids"]) == ["a", "b", "c", "e"]
    assert sorted(key(e) for e in g["edges"]) == [("a", "b", "t"), ("a", "c", "t"),
                                                  ("b", "c", "t"), ("e", "a", "t")]
    assert sorted(db.expand(["a", "a", "zz"])) == ["a", "b", "c", "zz"]
    with pytest.raises(OverflowError):
        db.traverse("a", max_depth=-1)


def test_a_database_without_edges_answers_as_an_empty_graph(db):
    assert db.expand(["a", "a"]) == ["a", "a"]
    assert db.neighbors("a") == [] and db.get_edges("a") == [] and db.node_ids() == []
    assert db.edge_count() == 0 and db.node_degree("a") == 0 and db.edge_types() == []
    assert db.get_edge("a", "b", "t") is None and db.remove_edge("a", "b", "t") is False
    assert db.traverse("a", max_depth=3) == [] and db.subgraph("a") == {"node_ids": [],
                                                                        "edges": []}
    assert db.has_path("a", "a") and not db.has_path("a", "b")
    assert db.shortest_path("a", "a") == ["a"] and db.shortest_path("a", "b") is None


@pytest.mark.parametrize("edges, error, message", [
    ([{"from_id": "a", "to_id": "b", "edge_type": "t"}, {"from_id": "a", "edge_type": "t"}],
     ValueError, "Edge dict missing 'to_id'"),
    ([{"to_id": "b", "edge_type": "t"}], ValueError, "Edge dict missing 'from_id'"),
    ([{"from_id": "a", "to_id": "b"}], ValueError, "Edge dict missing 'edge_type'"),
    ([{"from_id": "a", "to_id": "b", "edge_type": "t"}, "a->c"], TypeError, None),
    ([{"from_id": 1, "to_id": "b", "edge_type": "t"}], TypeError, None),
    ([{"from_id": "a", "to_id": "b", "edge_type": "t", "weight": "heavy"}], TypeError, None),
    ([{"from_id": "a", "to_id": "b", "edge_type": "t", "metadata": {1: 2}}], TypeError, None),
    ([{"from_id": "a" * 70000, "to_id": "b", "edge_type": "t"}], ValueError,
     "String ID length 70000 exceeds maximum 65536"),
    ("edges", TypeError, None),
])
def test_rejected_batches_add_nothing(db, edges, error, message):
    with pytest.raises(error) as err:
        db.add_edges(edges)
    if message is not None:
        assert str(err.value) == message
    assert db.edge_count() == 0


def test_record_deletes_take_their_edges_and_nothing_else(tmp_path):
    path = str(tmp_path / "db")
    with tarndb.open(path, dimensions=2) as db:
        for rid in ["a", "b", "c"]:
            db.set(rid, [1.0, 0.0])
        db.add_edges([{"from_id": f, "to_id": t, "edge_type": "t"} for f, t in
                      [("a", "b"), ("b", "c"), ("a", "c"), ("ghost", "a"), ("x", "y")]])
        assert db.delete("b") == 1
        assert db.edge_count() == 3
        db.delete_by_filter({"missing": 1})
        # Compaction renumbers records and keeps edges, those of ids without records too.
        db.compact()
        db.set("b", [0.0, 1.0])
        assert db.neighbors("a") == ["c"]
    db.close()
    with tarndb.open(path) as db:
        assert sorted(key(e) for e in db.get_edges("a")) == [("a", "c", "t"), ("ghost", "a", "t")]
        assert db.neighbors("x") == ["y"]


def test_edges_survive_reopen_with_and_without_flush(tmp_path):
    path = str(tmp_path / "db")
    db = tarndb.open(path, dimensions=2)
    db.add_edge("a", "b", "t", weight=1.0)
    db.remove_edge("a", "b", "t")
    db.add_edge("a", "b", "t", weight=3.0, metadata={"k": "v"})
    db.add_edge("b", "c", "t")
    db.remove_edge("b", "c", "t")
    # Dropping the handle flushes it only when unlogged writes exist; edges are logged.
    del db
    with tarndb.open(path) as db:
        assert [(key(e), e["weight"], e["metadata"]) for e in db.get_edges("a")] == [
            (("a", "b", "t"), 3.0, {"k": "v"})]
        assert db.edge_count() == 1
        db.flush()
    db.close()
    with tarndb.open(path) as db:
        assert db.get_edge("a", "b", "t")["metadata"] == {"k": "v"}
        assert db.get_edge("b", "c", "t") is None


# ---- A writer killed at random moments ------------------------------------------------------

NODES = 12


def child_writer(path, seed, ops):
    """Runs `ops` random graph and record operations, reporting each on stdout before ("B ...")
    and after ("A") it, then waits to be killed."""
    rng = random.Random(seed)
    db = tarndb.open(path, dimensions=2)
    print("R", flush=True)
    for _ in range(ops):
        a, b = f"n{rng.randrange(NODES)}", f"n{rng.randrange(NODES)}"
        etype = rng.choice(["t", "u"])
        r = rng.random()
        if r < 0.45:
            w = float(rng.randrange(1, 100))
            print(f"B add {a} {b} {etype} {w}", flush=True)
            db.add_edge(a, b, etype, weight=w)
        elif r < 0.7:
            print(f"B rm {a} {b} {etype}", flush=True)
            db.remove_edge(a, b, etype)
        elif r < 0.8:
            print(f"B del {a}", flush=True)
            db.delete(a)
        elif r < 0.95:
            print(f"B set {a}", flush=True)
            db.set(a, [1.0, 2.0])
        else:
            print("B flush", flush=True)
            db.flush()
        print("A", flush=True)
    print("E", flush=True)
    sys.stdin.read()


def child_dump(path, out):
    db = tarndb.open(path)
    edges = sorted([e["from_id"], e["to_id"], e["edge_type"], e["weight"]]
                   for n in db.node_ids() for e in db.get_edges(n, "outgoing"))
    with open(out, "w") as f:
        json.dump({"edges": edges, "ids": sorted(db.ids())}, f)


def apply(model, op):
    edges, records = model
    edges, records = dict(edges), set(records)
    if op[0] == "add":
        edges[(op[1], op[2], op[3])] = float(op[4])
    elif op[0] == "rm":
        edges.pop((op[1], op[2], op[3]), None)
    elif op[0] == "del":
        if op[1] in records:
            records.discard(op[1])
            edges = {k: w for k, w in edges.items() if op[1] not in (k[0], k[1])}
    elif op[0] == "set":
        records.add(op[1])
    return edges, records


def test_killed_writer_keeps_exactly_the_acknowledged_edges(tmp_path):
    def observed(state):
        return ({(f, t, ty): w for f, t, ty, w in state["edges"]}, set(state["ids"]))

    check_killed_writer(__file__, tmp_path, seed=5, model=({}, set()), apply=apply,
                        observed=observed)


if __name__ == "__main__":
    if sys.argv[1] == "write":
        child_writer(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1] == "dump":
        child_dump(sys.argv[2], sys.argv[3])
