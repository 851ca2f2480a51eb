"""Long calls answer Ctrl-C and report progress: a batch insert, compaction, optimisation, a
merge and an open that rebuilds the graph call the progress callback with growing counts, and
stop when it raises (or on SIGINT) leaving the database as before the call; a batch insert is
applied whole or not at all, and the database reopens consistent."""
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import tarndb

DIM = 16
N = 20000   # large enough that building its graph takes well over the 50 ms between reports


class Stop(Exception):
    pass


def vectors(n, seed=0):
    return np.random.default_rng(seed).random((n, DIM), dtype=np.float32)


def ids(n, prefix="v"):
    return [f"{prefix}{i}" for i in range(n)]


class Recorder:
    """A progress callback that records its calls and, when asked to, raises on the first."""

    def __init__(self, stop=False):
        self.calls = []
        self.stop = stop

    def __call__(self, done, total):
        self.calls.append((done, total))
        if self.stop:
            raise Stop()

    def stopped_early(self):
        """The last report came before the work was done (or before any was counted)."""
        done, total = self.calls[-1]
        return done < total or total == 0


def check_growing(calls):
    assert calls
    for (d0, t0), (d1, t1) in zip(calls, calls[1:]):
        assert d0 <= d1 and t0 <= t1
    assert all(d <= t for d, t in calls)
    assert calls[-1][0] == calls[-1][1] > 0


@pytest.fixture(scope="module")
def base():
    return vectors(N)


@pytest.fixture
def big(tmp_path, base):
    db = tarndb.open(tmp_path / "db", dimensions=DIM)
    db.set(ids=ids(N), vectors=base)
    db.delete(ids(50))
    db.flush()
    yield db
    db.close()


def test_progress_counts_grow(tmp_path, base):
    db = tarndb.open(":memory:", dimensions=DIM)
    calls = Recorder()
    assert db.set(ids=ids(N), vectors=base, progress=calls) == N
    check_growing(calls.calls)
    assert calls.calls[-1] == (N, N)
    db.delete(ids(10))
    calls = Recorder()
    assert db.compact(progress=calls) == 10
    check_growing(calls.calls)
    # A second batch is a second graph segment, which optimize merges with the first (or the
    # background merge did already: then optimize has nothing left to count).
    db.set(ids=ids(5000, "w"), vectors=vectors(5000, 1))
    calls = Recorder()
    db.optimize(progress=calls)
    assert calls.calls and calls.calls[-1][0] == calls.calls[-1][1]
    other = tarndb.open(":memory:", dimensions=DIM)
    calls = Recorder()
    assert other.merge_from(db, progress=calls) == N - 10 + 5000
    check_growing(calls.calls)


def test_stopped_batch_is_not_applied_and_reopens_consistent(tmp_path, base):
    path = tmp_path / "db"
    db = tarndb.open(path, dimensions=DIM)
    db.set("keep", base[0])
    calls = Recorder(stop=True)
    with pytest.raises(Stop):
        db.set(ids=ids(N), vectors=base, metadatas=[{"i": i} for i in range(N)], progress=calls)
    assert calls.stopped_early()
    assert len(db) == 1 and db.count({"i": {"$gte": 0}}) == 0 and db.get("v1") is None
    assert [h["id"] for h in db.search(base[0], 2)] == ["keep"]
    # The list form takes the same path.
    with pytest.raises(Stop):
        db.set([{"id": f"w{i}", "vector": base[i]} for i in range(N)], progress=Recorder(True))
    assert len(db) == 1
    db.close()
    reopened = tarndb.open(path)
    assert len(reopened) == 1 and reopened.get("v0") is None
    assert reopened.set(ids=ids(100), vectors=base[:100]) == 100
    assert reopened.search(base[5], 1)[0]["id"] == "v5"
    reopened.close()


# (what, the call with a progress argument) on the fixture `big` (and another database).
STOPPABLE = [
    ("compact", lambda db, other, p: db.compact(progress=p)),
    ("optimize", lambda db, other, p: db.optimize(progress=p)),
    ("merge_from", lambda db, other, p: other.merge_from(db, key_prefix="m", progress=p)),
]


@pytest.mark.parametrize("what, call", STOPPABLE, ids=[s[0] for s in STOPPABLE])
def test_stopped_maintenance_leaves_the_database(big, base, what, call):
    other = tarndb.open(":memory:", dimensions=DIM)
    other.set("x", base[0])
    before = (len(big), big.info()["deleted_count"], len(other))
    calls = Recorder(stop=True)
    with pytest.raises(Stop):
        call(big, other, calls)
    assert calls.stopped_early()
    if what == "optimize":
        # A compaction that finished before the stop stays; the records are the same.
        assert len(big) == before[0]
    else:
        assert (len(big), big.info()["deleted_count"], len(other)) == before
    assert other.get("mv60") is None
    for db in (big, other):
        assert db.search(base[60], 1)[0]["id"] in ("v60", "x")
    assert big.get_batch(["v60"], as_array=True)[0].tolist() == base[60].tolist()


def test_stopped_open_changes_nothing(tmp_path, base):
    path = tmp_path / "db"
    db = tarndb.open(path, dimensions=DIM)
    db.set(ids=ids(N), vectors=base)
    db.close()
    # Without its saved graph the database rebuilds it while opening.
    shutil.rmtree(str(path) + ".segments")
    calls = Recorder(stop=True)
    with pytest.raises(Stop):
        tarndb.open(path, progress=calls)
    assert calls.stopped_early()
    calls = Recorder()
    reopened = tarndb.open(path, progress=calls)
    check_growing(calls.calls)
    assert len(reopened) == N and reopened.search(base[7], 1)[0]["id"] == "v7"
    reopened.close()


def test_callback_may_use_the_database_while_another_thread_searches(base):
    db = tarndb.open(":memory:", dimensions=DIM)
    db.set(ids=ids(1000, "s"), vectors=base[:1000])
    seen = []
    failures = []
    done = threading.Event()

    def searcher():
        try:
            while not done.is_set():
                assert db.search(base[3], 1)[0]["id"] == "s3"
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    def callback(d, t):
        seen.append((len(db), db.search(base[3], 1)[0]["id"]))

    thread = threading.Thread(target=searcher)
    thread.start()
    try:
        db.set(ids=ids(N), vectors=base, progress=callback)
    finally:
        done.set()
        thread.join()
    assert not failures
    # The batch becomes visible whole, once its graph is built.
    assert seen and set(seen) <= {(1000, "s3"), (N + 1000, "s3")}
    assert len(db) == N + 1000


def test_progress_argument_types(base):
    db = tarndb.open(":memory:", dimensions=DIM)
    with pytest.raises(TypeError, match="progress"):
        db.set(ids=["a"], vectors=base[:1], progress="yes")
    assert db.set(ids=["a"], vectors=base[:1], progress=True) == 1     # a bar, or nothing
    assert db.set(ids=["b"], vectors=base[:1], progress=False) == 1
    assert db.compact(progress=None) == 0


CHILD = textwrap.dedent("""
    import sys, numpy as np, tarndb
    path, n, dim = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    db = tarndb.open(path, dimensions=dim)
    db.set("keep", np.ones(dim, dtype=np.float32))
    vectors = np.random.default_rng(1).random((n, dim), dtype=np.float32)
    first = []

    def started(done, total):
        if not first:
            first.append(done)
            print("started", flush=True)

    try:
        db.set(ids=[f"v{i}" for i in range(n)], vectors=vectors, progress=started)
        print("completed", len(db), flush=True)
    except KeyboardInterrupt:
        print("interrupted", len(db), flush=True)
    db.close()
""")


def test_sigint_stops_a_large_batch_and_the_database_reopens(tmp_path):
    n = 200000
    path = tmp_path / "db"
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(path), str(n), "32"],
                             stdout=subprocess.PIPE, text=True,
                             env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    try:
        assert child.stdout.readline().strip() == "started"
        child.send_signal(signal.SIGINT)
        out = child.stdout.read().split()
        assert child.wait(timeout=120) == 0
    finally:
        if child.poll() is None:
            child.kill()
    # The graph of 200,000 vectors takes many seconds to build: the signal lands during it.
    assert out == ["interrupted", "1"]
    db = tarndb.open(path)
    assert len(db) == 1 and db.get("v0") is None and db.get("keep") is not None
    db.close()
