"""Collections: naming rules and their messages, the cache, what a collection inherits,
listing, and deletion with everything the collection left on disk."""
import gc

import pytest

import tarndb

EMPTY = "Collection name cannot be empty"
CHARS = "Collection name must contain only alphanumeric characters and underscores"
NEEDS_DISK = "Collections require persistent storage"


@pytest.fixture
def db(tmp_path):
    return tarndb.open(str(tmp_path / "db"), dimensions=3)


def embed(docs):
    return [[float(len(d)), 1.0, 0.0] for d in docs]


@pytest.mark.parametrize("name", ["_", "users", "a_1", "Données", "日本語", "x٣"])
def test_valid_names(db, name):
    c = db.collection(name)
    c.set("a", [1.0, 2.0, 3.0])
    assert name in db.collections()


@pytest.mark.parametrize("name, message", [
    ("", EMPTY),
    ("a-b", CHARS),
    ("a b", CHARS),
    ("a.b", CHARS),
    ("../x", CHARS),
])
def test_invalid_names(db, name, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        db.collection(name)
    with pytest.raises(ValueError, match=f"^{message}$"):
        db.delete_collection(name)
    assert db.collections() == []


def test_in_memory_databases_have_no_collections():
    mem = tarndb.open(":memory:", dimensions=3)
    assert mem.collections() == []
    with pytest.raises(ValueError, match=f"^{NEEDS_DISK}$"):
        mem.collection("users")
    # collection() checks the name first, delete_collection() the storage first.
    with pytest.raises(ValueError, match=f"^{EMPTY}$"):
        mem.collection("")
    for name in ["", "bad-name", "users"]:
        with pytest.raises(ValueError, match=f"^{NEEDS_DISK}$"):
            mem.delete_collection(name)


def test_cache_returns_the_same_handle(db):
    first = db.collection("users", embedding_fn=embed)
    assert db.collection("users", embedding_fn=lambda docs: []) is first
    assert first.embedding_fn is embed


def test_collection_inherits_dimensions_and_embedding_fn(tmp_path):
    parent = tarndb.open(str(tmp_path / "db"), dimensions=3, embedding_fn=embed)
    c = parent.collection("docs")
    assert c.dimensions == 3
    assert c.embedding_fn is embed
    assert c.is_multi_vector is False
    assert c.info()["is_persistent"] is True
    assert c.stats()["path"] == str(tmp_path / "db" / "collections" / "docs")
    c.set("d", document="hello")
    assert c.get("d")["vector"] == [5.0, 1.0, 0.0]
    with pytest.raises(ValueError, match="dimension"):
        c.set("bad", [1.0, 2.0])

    own = parent.collection("own", embedding_fn=len)
    assert own.embedding_fn is len
    assert tarndb.open(str(tmp_path / "plain"), dimensions=3).collection("x").embedding_fn is None


def test_collections_are_separate_and_persist(tmp_path):
    path = str(tmp_path / "db")
    db = tarndb.open(path, dimensions=3)
    db.set("parent", [1.0, 0.0, 0.0])
    users = db.collection("users")
    users.set("u", [0.0, 1.0, 0.0], {"role": "admin"})
    assert "u" not in db and "parent" not in users
    del db, users
    gc.collect()
    db = tarndb.open(path)
    assert db.collections() == ["users"]
    assert db.collection("users").get("u")["metadata"] == {"role": "admin"}
    assert list(db.ids()) == ["parent"]


def test_listing_order_and_what_counts(db, tmp_path):
    assert db.collections() == []
    db.collection("users")
    db.collection("products")
    db.collection("Zeta")
    assert db.collections() == ["Zeta", "products", "users"]  # byte order

    coll_dir = tmp_path / "db" / "collections"
    (coll_dir / "notes.txt").write_text("")
    (coll_dir / "dir.tarn").mkdir()
    (coll_dir / "link.tarn").symlink_to(coll_dir / "users.tarn")
    assert db.collections() == ["Zeta", "products", "users"]


def test_delete_removes_every_file_and_recreates_empty(db, tmp_path):
    old = db.collection("docs")
    old.set(ids=["a", "b"], vectors=[[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]])
    old.flush()
    old.set("c", [0.0, 0.0, 1.0])  # logged, not yet flushed
    old.collection("inner").set("x", [1.0, 1.0, 1.0])
    keep = db.collection("keep")
    keep.set("k", [1.0, 2.0, 3.0])

    coll_dir = tmp_path / "db" / "collections"
    assert any(p.name.startswith("docs.") for p in coll_dir.iterdir())
    db.delete_collection("docs")
    assert sorted(p.name for p in coll_dir.iterdir() if p.name.startswith("docs")) == []
    assert db.collections() == ["keep"]
    assert len(old) == 3  # the earlier handle still works for its holder

    fresh = db.collection("docs")
    assert fresh is not old
    assert len(fresh) == 0 and list(fresh.ids()) == []
    assert fresh.collections() == []
    assert fresh.search([1.0, 0.0, 0.0], 3) == []
    assert db.collection("keep").get("k")["vector"] == [1.0, 2.0, 3.0]


def test_delete_of_unknown_collection(db):
    with pytest.raises(ValueError, match="^Collection 'ghost' not found$"):
        db.delete_collection("ghost")
