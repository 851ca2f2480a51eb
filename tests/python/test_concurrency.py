"""Threads sharing one handle: searches run while writers hold the store, writers are not
starved by searches, and everything acknowledged is there afterwards."""
import threading

import numpy as np

import tarndb

DIM = 32


def records(rng, n, prefix):
    return [f"{prefix}{i}" for i in range(n)], rng.random((n, DIM), dtype=np.float32)


def test_searches_answer_while_a_long_batch_insert_runs():
    rng = np.random.default_rng(7)
    db = tarndb.open(":memory:", dimensions=DIM)
    ids, vectors = records(rng, 500, "old")
    db.set(ids=ids, vectors=vectors, metadatas=[{"g": i % 2} for i in range(500)])
    big_ids, big = records(rng, 40_000, "new")

    calling = threading.Event()
    done = threading.Event()

    def batch():
        calling.set()
        db.set(ids=big_ids, vectors=big)
        done.set()

    writer = threading.Thread(target=batch)
    writer.start()
    calling.wait()
    answered_during_batch = 0
    i = 0
    while not done.is_set() and answered_during_batch < 25:
        hits = db.search(vectors[i], k=3)
        filtered = db.search(vectors[i], k=3, filter={"g": i % 2})
        assert hits[0]["id"] == ids[i] and hits[0]["distance"] < 1e-4
        assert filtered[0]["id"] == ids[i]
        assert all(h["metadata"]["g"] == i % 2 for h in filtered)
        if not done.is_set():
            answered_during_batch += 1
        i += 1
    writer.join()
    # Searches that had to wait for the batch would all return after it ended.
    assert answered_during_batch == 25
    assert len(db) == 40_500


def test_writers_and_searchers_together_lose_nothing(tmp_path):
    rng = np.random.default_rng(11)
    db = tarndb.open(str(tmp_path / "db"), dimensions=DIM)
    seed_ids, seed_vectors = records(rng, 200, "seed")
    db.set(ids=seed_ids, vectors=seed_vectors)
    plans = [records(rng, 120, f"w{w}-") for w in range(3)]
    writers_left = [len(plans)]
    lock = threading.Lock()
    errors = []

    def writer(w, ids, vectors):
        try:
            half = len(ids) // 2
            for i in range(half):
                db.set(ids[i], vectors[i].tolist(), {"w": w})
            db.set(ids=ids[half:], vectors=vectors[half:], metadatas=[{"w": w}] * (len(ids) - half))
            db.update(ids[0], metadata={"w": w, "updated": True})
            assert db.delete(ids[1]) == 1
        except Exception as e:  # noqa: BLE001 - reported by the main thread
            errors.append(e)
        finally:
            with lock:
                writers_left[0] -= 1

    def searcher(s):
        try:
            j = 0
            while True:
                with lock:
                    if writers_left[0] == 0:
                        break
                q = seed_vectors[(s * 31 + j) % len(seed_ids)]
                assert len(db.search(q, k=5)) == 5
                db.search(q, k=5, filter={"w": s % 3})
                db.count(filter={"w": 0})
                j += 1
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(w, *plan)) for w, plan in enumerate(plans)]
    threads += [threading.Thread(target=searcher, args=(s,)) for s in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "threads still running: deadlock?"
    assert errors == []

    def check(handle):
        for w, (ids, vectors) in enumerate(plans):
            assert handle.get(ids[1]) is None
            assert handle.get(ids[0])["metadata"] == {"w": w, "updated": True}
            for i in range(2, len(ids)):
                assert handle.get(ids[i])["vector"] == vectors[i].tolist()
                assert handle.search(vectors[i], k=1)[0]["id"] == ids[i]
        assert len(handle) == 200 + 3 * 119

    check(db)
    db.close()
    check(tarndb.open(str(tmp_path / "db")))
