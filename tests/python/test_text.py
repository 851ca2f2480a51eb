"""Text and hybrid search: the methods' arguments and messages, what text writes do to the
index, rank fusion, and the durability of texts across reopen and across a process killed at
random moments."""
import json
import random
import sys
import threading

import pytest

import tarndb
from killed_writer import check_killed_writer

NOT_ENABLED = "Text search not enabled. Call enable_text_search() first."

DOCS = [
    ("ext4", [1.0, 0.0, 0.0], "how to mount an ext4 filesystem", {"lang": "en", "n": 1}),
    ("net", [0.0, 1.0, 0.0], "configure the network interface", {"lang": "en", "n": 2}),
    ("journal", [0.0, 0.0, 1.0], "the ext4 journal and mount options", {"lang": "de", "n": 3}),
    ("boot", [0.7, 0.7, 0.0], "boot loader configuration", {"n": 4}),
]


@pytest.fixture(params=["memory", "disk"])
def db(request, tmp_path):
    path = ":memory:" if request.param == "memory" else str(tmp_path / "db")
    handle = tarndb.open(path, dimensions=3)
    handle.set([{"id": i, "vector": v, "text": t, "metadata": m} for i, v, t, m in DOCS])
    yield handle
    handle.close()


def ids(hits):
    return [h["id"] for h in hits]


def test_text_search_finds_unflushed_text_and_follows_writes(db):
    assert db.has_text_search()
    hits = db.search_text("mount ext4", k=10)
    assert set(ids(hits)) == {"ext4", "journal"}
    assert hits[0]["score"] >= hits[1]["score"] > 0
    # The text is kept in the metadata too.
    assert hits[0]["metadata"]["text"] in (DOCS[0][2], DOCS[2][2])
    assert db.search_text("   ", k=3) == []

    # A text write replaces the id's text; a plain write leaves it; a delete removes it.
    db.set("net", [0.0, 1.0, 0.0], {"k": 1}, text="wireless mount point")
    assert "net" in ids(db.search_text("wireless", k=5))
    assert "net" not in ids(db.search_text("interface", k=5))
    db.set("net", [0.0, 1.0, 0.1], {"k": 2})
    assert "net" in ids(db.search_text("wireless", k=5))
    db.delete("ext4")
    assert "ext4" not in ids(db.search_text("ext4", k=5))
    assert "ext4" not in ids(db.search_hybrid([1.0, 0.0, 0.0], "ext4", k=5))
    # update(text=...) indexes through the same path.
    db.update("boot", text="grub rescue shell")
    assert ids(db.search_text("grub", k=5)) == ["boot"]
    assert db.get("boot")["metadata"] == {"n": 4, "text": "grub rescue shell"}


def test_rejected_write_changes_no_text(db):
    with pytest.raises(ValueError):
        db.set("ext4", [1.0, 2.0], text="replacement words")
    with pytest.raises(ValueError):
        db.set([{"id": "ext4", "vector": [float("nan")] * 3, "text": "replacement words"}])
    assert db.search_text("replacement", k=5) == []
    assert "ext4" in ids(db.search_text("filesystem", k=5))


@pytest.mark.parametrize("call, message", [
    (lambda db: db.search_text("x", 0), "k must be greater than 0"),
    (lambda db: db.search_hybrid([1, 0, 0], "x", k=0), "k must be greater than 0"),
    (lambda db: db.search_hybrid([1, 0, 0], "x", alpha=1.5),
     "alpha must be between 0.0 and 1.0, got 1.5"),
    (lambda db: db.search_hybrid([1, 0, 0], "x", alpha=-0.1),
     "alpha must be between 0.0 and 1.0, got -0.1"),
    (lambda db: db.search_hybrid([1, 0, 0], "x", alpha=float("nan")),
     "alpha must be between 0.0 and 1.0, got nan"),
    (lambda db: db.search_hybrid([1, 0, 0], "x", rrf_k=0), "rrf_k must be greater than 0"),
    (lambda db: db.search_hybrid([1, 0, 0]), "query_text is required when query_vector is provided"),
    (lambda db: db.search_hybrid("words", "x"),
     "String query requires an embedding function. Pass embedding_fn to open() or provide "
     "(vector, text) arguments."),
    (lambda db: db.search_hybrid([1, 0], "x"),
     "Query vector dimension 2 does not match store dimension 3"),
    (lambda db: db.set("a", [1, 0, 0], {"text": "t"}, text="u"),
     "Cannot provide both 'text' parameter and 'metadata.text' - use one or the other"),
    (lambda db: db.set(["a"], text="u"), "text= belongs to the single form"),
])
def test_argument_errors(db, call, message):
    with pytest.raises(ValueError) as e:
        call(db)
    assert str(e.value).startswith(message)


@pytest.mark.parametrize("query", [
    "(mount", "mount)", '"mount ext4', "a OR OR b", "a^", "AND", "mount^x",
    "(" * 5000 + "x" + ")" * 5000, "x " * 600_000,
], ids=["open", "close", "quote", "or-or", "caret", "and", "boost", "deep", "huge"])
def test_malformed_and_hostile_queries_are_errors(db, query):
    with pytest.raises(RuntimeError, match="^Invalid query: "):
        db.search_text(query, k=5)


def test_query_syntax(db):
    assert set(ids(db.search_text("mount OR network", k=10))) == {"ext4", "journal", "net"}
    assert ids(db.search_text("+ext4 -journal", k=10)) == ["ext4"]
    assert ids(db.search_text("ext4 AND NOT journal", k=10)) == ["ext4"]
    assert ids(db.search_text('"mount options"', k=10)) == ["journal"]
    assert ids(db.search_text('"options mount"', k=10)) == []
    # Stemming and case folding: "Mounting" and "MOUNTS" meet "mount".
    assert set(ids(db.search_text("Mounting", k=10))) == {"ext4", "journal"}
    boosted = db.search_text("network^3 journal", k=10)
    assert ids(boosted)[0] == "net"


def test_hybrid_fusion(db):
    vector, text = [0.0, 0.0, 1.0], "network interface"
    only_vector = db.search_hybrid(vector, text, k=4, alpha=1.0)
    assert ids(only_vector) == ids(db.search(vector, k=4))
    only_text = db.search_hybrid(vector, text, k=4, alpha=0.0, subscores=True)
    assert ids(only_text)[0] == "net"
    both = db.search_hybrid([0.0, 1.0, 0.0], text, k=4, subscores=True)
    assert both[0]["id"] == "net"
    # First in both lists with rrf_k 60 and alpha 0.5.
    assert both[0]["score"] == pytest.approx(0.5 / 61 + 0.5 / 61, rel=1e-6)
    assert both[0]["keyword_score"] > 0 and both[0]["semantic_score"] == pytest.approx(0.0)
    vector_only_hit = next(h for h in both if h["id"] != "net")
    assert vector_only_hit["keyword_score"] is None
    assert vector_only_hit["semantic_score"] is not None
    assert set(both[0]) == {"id", "score", "metadata", "keyword_score", "semantic_score"}
    assert set(db.search_hybrid(vector, text, k=2)[0]) == {"id", "score", "metadata"}

    # A filter holds on both lists, and records without metadata never pass it.
    db.set("bare", [0.0, 1.0, 0.0], text="network interface")
    for alpha in (0.0, 0.5, 1.0):
        hits = db.search_hybrid([0.0, 1.0, 0.0], text, k=10, alpha=alpha,
                                filter={"lang": "en"})
        assert set(ids(hits)) <= {"ext4", "net"} and hits


def test_summed_text_stats_make_parts_rank_like_the_whole(tmp_path):
    words = "mount filesystem ext4 journal network interface kernel module page cache".split()
    rng = random.Random(4)
    items = [{"id": f"d{i}", "vector": [1.0, 0.0, 0.0],
              "text": " ".join(rng.choice(words) for _ in range(rng.randint(2, 12)))}
             for i in range(200)]
    whole = tarndb.open(":memory:", dimensions=3)
    parts = [tarndb.open(str(tmp_path / f"p{n}"), dimensions=3) for n in range(2)]
    whole.set(items)
    for n, part in enumerate(parts):
        part.set(items[n::2])
    whole.delete(["d4", "d7"])
    parts[0].delete("d4")
    parts[1].delete("d7")

    stats = whole.text_stats('"page cache" +mounting -kernel unknownword')
    assert stats["documents"] == 198 and stats["length"] > 0
    assert set(stats["doc_freqs"]) == {"page", "cach", "mount", "kernel"}  # analysed terms
    for q in ["mount", "page cache journal", '"page cache"', "+ext4 -kernel", "module^3 OR page"]:
        each = [p.text_stats(q) for p in parts]
        total = {"documents": sum(e["documents"] for e in each),
                 "length": sum(e["length"] for e in each),
                 "doc_freqs": {t: sum(e["doc_freqs"].get(t, 0) for e in each)
                               for e in each for t in e["doc_freqs"]}}
        assert total == whole.text_stats(q)
        merged = sorted((h for p in parts for h in p.search_text(q, 10, text_stats=total)),
                        key=lambda h: (-h["score"], h["id"]))[:10]
        assert merged == whole.search_text(q, 10), q
        assert whole.search_text(q, 10, text_stats=whole.text_stats(q)) == whole.search_text(q, 10)
        hybrid = parts[0].search_hybrid([1, 0, 0], q, k=5, subscores=True, text_stats=total)
        assert {h["id"]: h["keyword_score"] for h in hybrid if h["keyword_score"] is not None} == \
            {h["id"]: h["score"] for h in parts[0].search_text(q, 10, text_stats=total)
             if h["id"] in {x["id"] for x in hybrid}}


@pytest.mark.parametrize("stats, error, message", [
    ({"documents": 1, "length": 1}, ValueError, "text_stats is missing the key 'doc_freqs'"),
    ([1, 2], TypeError, "expected a dict as text_stats() returns"),
    ({"documents": -1, "length": 1, "doc_freqs": {}}, OverflowError, "can't convert negative"),
    ({"documents": 1, "length": 1, "doc_freqs": {"a": "x"}}, TypeError, "cannot be interpreted"),
    ({"documents": 1, "length": 1, "doc_freqs": {3: 1}}, TypeError, "doc_freqs'] key"),
])
def test_bad_text_stats_are_refused(db, stats, error, message):
    with pytest.raises(error) as e:
        db.search_text("mount", 3, text_stats=stats)
    assert message in str(e.value)
    with pytest.raises(RuntimeError, match="Invalid query"):
        db.text_stats("(mount")


def test_string_query_embeds_and_searches_text(tmp_path):
    def embed(texts):
        return [[1.0, 0.0, 0.0] if "ext4" in t else [0.0, 1.0, 0.0] for t in texts]

    db = tarndb.open(":memory:", dimensions=3, embedding_fn=embed)
    db.set([{"id": i, "vector": v, "text": t} for i, v, t, _ in DOCS])
    hits = db.search_hybrid("ext4", k=2, subscores=True)
    assert hits[0]["id"] == "ext4"
    assert hits[0]["keyword_score"] is not None and hits[0]["semantic_score"] is not None


def test_enable_and_update_without_index(tmp_path):
    db = tarndb.open(":memory:", dimensions=2)
    assert not db.has_text_search()
    with pytest.raises(RuntimeError, match="^" + NOT_ENABLED.replace(".", r"\.").replace("(", r"\(")
                       .replace(")", r"\)") + "$"):
        db.search_text("x", k=1)
    with pytest.raises(RuntimeError):
        db.search_hybrid([1.0, 0.0], "x")
    db.set("a", [1.0, 0.0])
    db.update("a", text="kept in metadata only")
    assert not db.has_text_search()
    assert db.get("a")["metadata"] == {"text": "kept in metadata only"}
    db.enable_text_search()
    db.enable_text_search(buffer_mb=8)  # a second call changes nothing
    assert db.has_text_search() and db.search_text("kept", k=1) == []


def test_texts_survive_reopen_flush_and_compaction(tmp_path):
    path = str(tmp_path / "db")
    db = tarndb.open(path, dimensions=2)
    db.set([{"id": f"d{i}", "vector": [1.0, float(i)], "text": f"word{i} common"}
            for i in range(40)])
    db.flush()
    db.delete([f"d{i}" for i in range(0, 40, 2)])
    db.set("d1", [1.0, 1.0], text="replaced common")
    db.compact()
    db.close()

    db = tarndb.open(path)
    assert db.has_text_search()
    assert sorted(ids(db.search_text("common", k=100))) == sorted(f"d{i}" for i in range(1, 40, 2))
    assert ids(db.search_text("replaced", k=5)) == ["d1"]
    assert db.search_text("word1", k=5) == []
    assert db.search_text("word2", k=5) == []
    db.close()


def test_damaged_text_index_fails_the_open(tmp_path):
    path = tmp_path / "db"
    db = tarndb.open(str(path), dimensions=2)
    db.set("a", [1.0, 0.0], text="some words")
    db.flush()
    db.close()
    files = [p for p in (path / "text_index").iterdir() if p.is_file()]
    assert files
    for f in files:
        f.write_bytes(b"\x00garbage" * 3)
    with pytest.raises(RuntimeError):
        tarndb.open(str(path))


def test_threads_search_text_while_others_write(tmp_path):
    db = tarndb.open(str(tmp_path / "db"), dimensions=2)
    db.set([{"id": f"s{i}", "vector": [1.0, float(i)], "text": "seed words"} for i in range(20)])
    errors = []

    def writer(t):
        try:
            for i in range(60):
                db.set(f"w{t}-{i}", [1.0, float(i)], text=f"written by thread{t}")
                if i % 20 == 0:
                    db.delete(f"s{i % 20}")
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    def reader():
        try:
            for _ in range(60):
                for h in db.search_text("written thread0 thread1", k=10):
                    assert h["id"].startswith("w")
                db.search_hybrid([1.0, 0.0], "seed", k=5)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(t,)) for t in range(2)]
    threads += [threading.Thread(target=reader) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len(db.search_text("written", k=1000)) == 120
    db.close()


# ---- A writer killed at random moments ------------------------------------------------------

IDS = 8
CYCLES = 6
OPS = 150


def child_writer(path, seed, ops):
    """Random text writes, plain writes, deletes, searches (which commit the text index) and
    flushes. Record i's text is "tag{i} w{n}" for the write number n."""
    rng = random.Random(seed)
    db = tarndb.open(path, dimensions=2)
    print("R", flush=True)
    for n in range(ops):
        i = rng.randrange(IDS)
        rid = f"r{i}"
        r = rng.random()
        if r < 0.4:
            word = f"w{seed}x{n}"
            print(f"B text {rid} {word}", flush=True)
            db.set(rid, [1.0, float(n)], text=f"tag{i} {word}")
        elif r < 0.55:
            print(f"B set {rid}", flush=True)
            db.set(rid, [1.0, float(n)])
        elif r < 0.75:
            print(f"B del {rid}", flush=True)
            db.delete(rid)
        elif r < 0.9:
            print("B search", flush=True)
            db.search_text("tag0", k=1) if db.has_text_search() else None
        else:
            print("B flush", flush=True)
            db.flush()
        print("A", flush=True)
    print("E", flush=True)
    sys.stdin.read()


def child_dump(path, out):
    """Which ids each word a writer may have written finds."""
    db = tarndb.open(path)
    texts = {}
    if db.has_text_search():
        for cycle in range(CYCLES):
            for n in range(OPS):
                for h in db.search_text(f"w{cycle}x{n}", k=IDS):
                    texts.setdefault(h["id"], []).append(f"w{cycle}x{n}")
    with open(out, "w") as f:
        json.dump({"texts": texts, "ids": sorted(db.ids())}, f)


def apply(model, op):
    """Model: id -> the word of its last text write, or None for a record without a text."""
    model = dict(model)
    kind, rid = op[0], op[1] if len(op) > 1 else None
    if kind == "text":
        model[rid] = op[2]
    elif kind == "set":
        model.setdefault(rid, None)
    elif kind == "del":
        model.pop(rid, None)
    return model


def test_killed_writer_keeps_exactly_the_acknowledged_texts(tmp_path):
    def observed(state):
        # An id found by two words kept a stale text: it shows as the list, never as a model.
        found = state["texts"]
        return {rid: (found[rid][0] if len(found.get(rid, [])) == 1 else found.get(rid))
                for rid in state["ids"]}

    check_killed_writer(__file__, tmp_path, seed=23, model={}, apply=apply, observed=observed,
                        cycles=CYCLES, ops=OPS)


if __name__ == "__main__":
    if sys.argv[1] == "write":
        child_writer(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1] == "dump":
        child_dump(sys.argv[2], sys.argv[3])
