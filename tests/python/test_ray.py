"""Sharded collections (tarndb.ray) on a local multi-node Ray cluster started by each test.

Each test starts a cluster of two nodes on this machine (ray.cluster_utils.Cluster, one CPU
each, on the loopback address) and shuts it down at its end, whatever happened. Results are
compared with a single database holding the same records.
"""

import os
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import tarndb

# Without this, Ray advertises the machine's network address for a local cluster; the tests
# keep every connection on the loopback interface. It is read when Ray is imported.
os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")
ray = pytest.importorskip("ray")
from ray.cluster_utils import Cluster  # noqa: E402

import tarndb.ray as tray  # noqa: E402

DIM = 16
SHARD_CPUS = 0.25  # several shards fit on a one-CPU node


@pytest.fixture
def cluster(monkeypatch):
    # Workers import tarndb from the same build as this process, whatever the working
    # directory Ray gives them.
    here = os.path.dirname(os.path.abspath(tarndb.__file__))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(
        p for p in (here, os.environ.get("PYTHONPATH", "")) if p))
    local = {"node_ip_address": "127.0.0.1", "num_cpus": 1}
    c = Cluster(initialize_head=True, head_node_args={**local, "include_dashboard": False})
    try:
        c.add_node(**local)
        c.wait_for_nodes()
        ray.init(address=c.address, log_to_driver=False)
        yield c
    finally:
        ray.shutdown()
        c.shutdown()


def test_routing_is_stable_and_even():
    # Stored shards depend on these values: a record must map to the same shard in every
    # process, on every machine, for the collection's life.
    assert [tray.shard_of(i, 8) for i in ("a", "doc-1", "doc-2", "\u00e9", "")] == [0, 6, 5, 3, 4]
    counts = np.bincount([tray.shard_of(f"doc-{i}", 4) for i in range(20_000)], minlength=4)
    assert counts.min() > 4_700 and counts.max() < 5_300


def corpus(n, seed=7):
    rng = np.random.default_rng(seed)
    vectors = rng.standard_normal((n, DIM)).astype(np.float32)
    ids = [f"r{i}" for i in range(n)]
    metadatas = [{"kind": ["a", "b", "c"][i % 3], "year": 2000 + i % 25} for i in range(n)]
    return ids, vectors, metadatas


def both(tmp_path, name, shards, **settings):
    """A sharded collection and a single database with the same settings."""
    sharded = tray.open_sharded(name, dimensions=DIM, shards=shards, root=str(tmp_path / "shards"),
                                num_cpus=SHARD_CPUS, **settings)
    single = tarndb.open(str(tmp_path / f"{name}-single"), dimensions=DIM, **settings)
    return sharded, single


def ids_and_distances(hits):
    return [h["id"] for h in hits], np.array([h["distance"] for h in hits], dtype=np.float32)


def test_sharded_results_equal_a_single_database(cluster, tmp_path):
    # ef above the record count: each search is exhaustive, so results must be equal exactly.
    db, single = both(tmp_path, "equal", shards=3, metric="cosine", ef_search=2000)
    nodes = {p["node_id"] for p in db.placement()}
    assert len(nodes) == 2  # SPREAD puts the three shards on both nodes

    ids, vectors, metadatas = corpus(1500)
    # Every write form: a keyword batch, list items, single records, then deletes.
    for target in (db, single):
        assert target.set(ids=ids[:1200], vectors=vectors[:1200], metadatas=metadatas[:1200]) == 1200
        assert target.set([{"id": i, "vector": v, "metadata": m}
                           for i, v, m in zip(ids[1200:1490], vectors[1200:1490],
                                              metadatas[1200:1490])]) == 290
        for i, v, m in zip(ids[1490:], vectors[1490:], metadatas[1490:]):
            target.set(i, v, m)
        target.set("r3", vectors[4], {"kind": "z"})  # replaces a record
        assert target.delete(["r10", "r11", "missing"]) == 2
    owners = {db.shard_of(i) for i in ids}
    assert owners == {0, 1, 2}

    assert len(db) == len(single) == 1498
    filters = [None, {"kind": "a"}, {"year": {"$gte": 2020}}, {"kind": {"$in": ["b", "z"]}},
               {"$or": [{"kind": "c"}, {"year": 2003}]}, {"kind": "nothing"}]
    for f in filters:
        assert db.count(f) == single.count(f), f
    for i in ("r0", "r3", "r10", "r1499", "nope"):
        assert db.get(i) == single.get(i)
        assert (i in db) == (i in single)
    assert db.get_batch(["r5", "nope", "r3"]) == single.get_batch(["r5", "nope", "r3"])

    rng = np.random.default_rng(1)
    queries = rng.standard_normal((20, DIM)).astype(np.float32)
    for f in filters:
        for q in queries[:5]:
            got, want = db.search(q, k=10, filter=f), single.search(q, k=10, filter=f)
            assert [h["id"] for h in got] == [h["id"] for h in want], f
            assert [h["metadata"] for h in got] == [h["metadata"] for h in want]
            np.testing.assert_allclose(ids_and_distances(got)[1], ids_and_distances(want)[1],
                                       rtol=1e-5, atol=1e-6)
            assert [h["score"] for h in got] == [1.0 - h["distance"] for h in got]
    assert db.search(queries[0], k=5, max_distance=0.0) == []

    got_ids, got_d = db.search_batch(queries, k=10, filter={"kind": "a"}, as_arrays=True)
    want_ids, want_d = single.search_batch(queries, k=10, filter={"kind": "a"}, as_arrays=True)
    assert (got_ids == want_ids).all()
    np.testing.assert_allclose(got_d, want_d, rtol=1e-5, atol=1e-6)
    # Dicts, metadata, and a short list (fewer matches than k) padded like a database's arrays.
    assert [ids_and_distances(h)[0] for h in db.search_batch(queries[:3], k=4)] == \
        [ids_and_distances(h)[0] for h in single.search_batch(queries[:3], k=4)]
    few = {"kind": "z"}
    got = db.search_batch(queries[:2], k=3, filter=few, as_arrays=True, include_metadata=True)
    want = single.search_batch(queries[:2], k=3, filter=few, as_arrays=True, include_metadata=True)
    assert (got[0] == want[0]).all() and got[2] == want[2]
    assert np.isinf(got[1][:, 1:]).all()

    # Errors read as a single database's, and bad input fails before anything is written.
    with pytest.raises(ValueError, match="k must be greater than 0"):
        db.search(queries[0], k=0)
    with pytest.raises(ValueError, match="dimension"):
        db.search(queries[0][:5], k=3)
    with pytest.raises(ValueError):
        db.search(queries[0], k=3, filter={"kind": {"$bogus": 1}})
    bad = vectors[:50].copy()
    bad[49, 0] = np.nan
    with pytest.raises(ValueError, match="NaN"):
        db.set(ids=[f"new{i}" for i in range(50)], vectors=bad)
    with pytest.raises(ValueError, match="dimension"):
        db.set(ids=["x", "y"], vectors=np.zeros((2, DIM + 1)))
    assert len(db) == 1498
    with pytest.raises(RuntimeError, match="Text search not enabled"):
        db.search_text("anything", k=3)


WORDS = ("mount filesystem ext4 journal network interface kernel module driver memory page "
         "cache scheduler thread lock socket buffer device disk block inode").split()


def text_corpus(n, seed=3):
    rng = np.random.default_rng(seed)
    ids, vectors, _ = corpus(n, seed)
    items = []
    for n_, (i, v) in enumerate(zip(ids, vectors)):
        words = rng.choice(WORDS, size=int(rng.integers(3, 12)), p=None)
        items.append({"id": i, "vector": v, "text": " ".join(words),
                      "metadata": {"lang": "en" if n_ % 2 else "de"}})
    return items


def assert_hybrid_equal(got, want):
    # Fused scores tie often (rank r in one list only, on either side), and a tie's order is
    # unspecified: compare the scores in order, and the ids above the last tie.
    assert [h["score"] for h in got] == pytest.approx([h["score"] for h in want], rel=1e-6)
    last = want[-1]["score"]
    assert {h["id"]: h for h in got if h["score"] > last} == \
        {h["id"]: h for h in want if h["score"] > last}


def test_text_and_hybrid_rank_like_one_database(cluster, tmp_path):
    items = text_corpus(300)
    queries = ["mount ext4", "kernel thread lock", '"page cache"', "+socket -buffer", "disk^2 inode",
               "memory AND (page OR cache)"]
    qvec = np.random.default_rng(5).standard_normal(DIM).astype(np.float32)

    for shards in (1, 3):
        sharded, single = both(tmp_path, f"text{shards}", shards=shards)
        assert sharded.set(items) == single.set(items) == 300
        # A few deletes, so that the statistics count live documents only.
        gone = [it["id"] for it in items[::17]]
        assert sharded.delete(gone) == single.delete(gone) == len(gone)
        for q in queries:
            # Every shard scores with the summed statistics: the same floats as one index.
            assert sharded.search_text(q, k=10) == single.search_text(q, k=10), (shards, q)
            for f in (None, {"lang": "en"}):
                got = sharded.search_hybrid(qvec, q, k=8, filter=f, subscores=True)
                assert_hybrid_equal(got, single.search_hybrid(qvec, q, k=8, filter=f, subscores=True))
                if f:
                    assert all(h["metadata"]["lang"] == "en" for h in got)
    three = sharded

    # Deleted records leave both searches.
    top = three.search_text("mount", k=1)[0]["id"]
    three.delete(top)
    assert top not in [h["id"] for h in three.search_text("mount", k=50)]
    assert top not in [h["id"] for h in three.search_hybrid(qvec, "mount", k=50)]

    with pytest.raises(ValueError, match="alpha must be between 0.0 and 1.0, got 1.5"):
        three.search_hybrid(qvec, "mount", alpha=1.5)
    with pytest.raises(ValueError, match="query_text is required"):
        three.search_hybrid(qvec)
    with pytest.raises(RuntimeError, match="Invalid query"):
        three.search_text('"unclosed', k=3)
    assert three.search_hybrid(qvec, "mount", k=5, alpha=1.0) == \
        [{"id": h["id"], "score": pytest.approx(1.0 / (60 + r), rel=1e-6), "metadata": h["metadata"]}
         for r, h in enumerate(three.search(qvec, k=5), start=1)]


def test_killed_shard_restarts_and_keeps_every_acknowledged_write(cluster, tmp_path):
    db = tray.open_sharded("kill", dimensions=DIM, shards=2, root=str(tmp_path / "shards"),
                           num_cpus=SHARD_CPUS)
    ids, vectors, metadatas = corpus(400, seed=11)
    # A large batch (written as a batch and flushed) before the writers start.
    assert db.set(ids=ids[:200], vectors=vectors[:200], metadatas=metadatas[:200]) == 200

    acknowledged = []
    errors = []
    progress = threading.Condition()

    def writer(start, stop, step):
        try:
            for n in range(start, stop, step):
                if n % 10 < 2:  # now and then a small batch of two records
                    done = [f"w{n}", f"w{n}b"]
                    db.set(ids=done, vectors=vectors[[n % 400, n % 400]])
                else:
                    done = [f"w{n}"]
                    db.set(done[0], vectors[n % 400], {"n": n})
                with progress:
                    acknowledged.extend(done)
                    progress.notify_all()
        except BaseException as exc:  # reported by the main thread
            errors.append(exc)
            with progress:
                progress.notify_all()

    threads = [threading.Thread(target=writer, args=(t, 600, 2)) for t in range(2)]
    for t in threads:
        t.start()
    killed = []
    for after in (60, 250):  # kill shard 0's worker twice while both writers run
        with progress:
            progress.wait_for(lambda: len(acknowledged) >= after or errors)
        victim = db.placement()[0]["pid"]
        os.kill(victim, signal.SIGKILL)
        killed.append(victim)
    for t in threads:
        t.join()
    assert not errors, errors

    placement = db.placement()
    assert placement[0]["pid"] not in killed  # restarted by Ray, files reopened
    assert len(acknowledged) == 720  # 600 writes, 120 of them batches of two
    everything = ids[:200] + acknowledged
    found = db.get_batch(everything)
    assert [r["id"] if r else None for r in found] == everything
    for record in found[200:]:
        n = int(record["id"][1:].rstrip("b"))
        np.testing.assert_array_equal(record["vector"], vectors[n % 400])
    assert len(db) == 920


def test_driver_restart_finds_the_collection_by_name(cluster, tmp_path):
    root = str(tmp_path / "shards")
    # Another driver creates the collection, writes and exits; the actors are detached.
    script = textwrap.dedent(f"""
        import numpy as np, ray, tarndb
        ray.init(address={cluster.address!r}, log_to_driver=False)
        db = tarndb.ray.open_sharded("kept", dimensions={DIM}, shards=2, root={root!r},
                                     num_cpus={SHARD_CPUS})
        db.set(ids=[f"k{{i}}" for i in range(100)],
               vectors=np.eye(100, {DIM}, dtype=np.float32) + 0.5)
        db.set("t", [1.0] * {DIM}, {{"x": 1}}, text="orphaned text record")
    """)
    subprocess.run([sys.executable, "-c", script], check=True, timeout=120)

    db = tray.connect("kept")
    assert (db.shards, db.dimensions, len(db)) == (2, DIM, 101)
    assert db.get("t")["metadata"] == {"x": 1, "text": "orphaned text record"}
    assert [h["id"] for h in db.search_text("orphaned", k=3)] == ["t"]
    # open_sharded on a running collection returns it, and refuses contradicting settings.
    assert len(tray.open_sharded("kept", dimensions=DIM, shards=2)) == 101
    with pytest.raises(ValueError, match="has 2 shards, not 3"):
        tray.open_sharded("kept", shards=3)
    with pytest.raises(ValueError, match="no sharded collection 'absent'"):
        tray.connect("absent")

    # Stopped and started again on the same files: nothing is lost.
    db.shutdown()
    with pytest.raises(RuntimeError, match="shut down"):
        len(db)
    with pytest.raises(ValueError):
        tray.connect("kept")
    again = tray.open_sharded("kept", dimensions=DIM, shards=2, root=root, num_cpus=SHARD_CPUS,
                              create=False)
    assert len(again) == 101 and again.get("k7") is not None
    again.shutdown()
    # create=False never starts an empty shard where files are missing.
    with pytest.raises(RuntimeError, match="refusing to start it empty"):
        tray.open_sharded("kept", dimensions=DIM, shards=2, root=str(tmp_path / "elsewhere"),
                          num_cpus=SHARD_CPUS, create=False)
