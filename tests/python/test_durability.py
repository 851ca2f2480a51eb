"""Durability of on-disk databases: processes killed at random moments (during single writes,
flushes, compactions and the log checkpoint), torn log tails, flipped bytes in every database
file, and the lock that keeps a second opener out.

Every database is opened in a child process (this file run as a script), so that a crash of
the interpreter shows up as a failed test instead of taking pytest down. The writer child
reports each operation on its stdout before starting it ("B ...") and after it returned ("A");
everything a killed child managed to write to the pipe is still read by the parent, so the
parent knows exactly which operations were acknowledged and which one, at most, was in flight.
"""
import json
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import time
import zlib

import numpy as np
import pytest

DIM = 8
WAL_HEADER = 20
LOG_CHECKPOINT_ENTRIES = 10_000


def vec(n, ver):
    """The vector of record k<n> at version `ver`: random float32 values, the same in every
    process, so the parent can check the stored bytes exactly."""
    rng = np.random.default_rng(n * 1_000_003 + ver)
    return rng.standard_normal(DIM).astype(np.float32)


def meta(n, ver):
    return {"n": n, "v": ver, "tag": f"t{n % 5}"}


def num(record_id):
    return int(record_id[1:])


# ---- child process ---------------------------------------------------------------------------

def dump_state(db, sample_seed):
    """The database's whole content plus a few exact-match searches, as a JSON-ready dict."""
    items = {r["id"]: [np.asarray(r["vector"], dtype=np.float32).tolist(), r["metadata"]]
             for r in db.items()}
    ids = sorted(items)
    rng = random.Random(sample_seed)
    searches = []
    for rid in rng.sample(ids, min(10, len(ids))):
        hits = db.search(items[rid][0], 1, ef=200)
        searches.append([rid, hits[0]["id"] if hits else None, hits[0]["distance"] if hits else None])
    return {"items": items, "len": len(db), "searches": searches}


def child_dump(path, out):
    """Opens the database and writes its state (or the open's error) to `out` as JSON."""
    import tarndb
    try:
        db = tarndb.open(path, dimensions=DIM)
    except Exception as e:  # the parent judges the exception type and message
        state = {"error": [type(e).__name__, str(e)]}
    else:
        state = dump_state(db, 1)
    with open(out, "w") as f:
        json.dump(state, f)


def child_writer(path, params):
    """Opens the database, reports "R", then runs the operations described by `params`,
    reporting each; at the end reports "E" and waits to be killed."""
    import tarndb
    p = json.loads(params)
    rng = random.Random(p["seed"])
    out = sys.stdout

    def say(line):
        out.write(line + "\n")
        out.flush()

    db = tarndb.open(path, dimensions=DIM)
    live = sorted(r for r in db.ids())
    say("R")
    next_n = p["start"]
    since_flush = 0
    for _ in range(p["ops"]):
        wal = db.info()["wal_entries"]
        if wal >= LOG_CHECKPOINT_ENTRIES - 1:
            say("K")  # this write makes the log reach the checkpoint threshold
            if p.get("pause_at_checkpoint"):
                sys.stdin.readline()  # the parent copies the files meanwhile
        r = rng.random()
        if live and r < p["delete"]:
            rid = live.pop(rng.randrange(len(live)))
            say(f"B D {rid}")
            db.delete(rid)
        elif live and r < p["delete"] + p["replace"]:
            rid = live[rng.randrange(len(live))]
            ver = rng.randrange(1, 1_000_000)
            say(f"B S {rid} {ver}")
            db.set(rid, vec(num(rid), ver), meta(num(rid), ver))
        else:
            rid = f"k{next_n}"
            next_n += 1
            say(f"B S {rid} 0")
            db.set(rid, vec(num(rid), 0), meta(num(rid), 0))
            live.append(rid)
        say("A")
        since_flush += 1
        if p["flush_every"] and since_flush >= p["flush_every"]:
            since_flush = 0
            if p["compact"] and rng.random() < 0.5:
                say("C")
                db.compact()
                say("c")
            say("F")
            db.flush()
            say("f")
    say("E")
    sys.stdin.read()  # stay alive (and locked) until the parent kills us


# ---- parent helpers ----------------------------------------------------------------------------

def spawn(*args):
    return subprocess.Popen([sys.executable, os.path.abspath(__file__), *args],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def open_in_child(path, tmp_path):
    """The state of the database at `path` as seen by a fresh process, or {"error": [...]}.
    A crashed interpreter fails the test."""
    out = str(tmp_path / f"dump-{time.monotonic_ns()}.json")
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "dump", path, out],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, f"open crashed (exit {proc.returncode}): {proc.stderr[-2000:]}"
    with open(out) as f:
        state = json.load(f)
    state["stderr"] = proc.stderr
    return state


def check_state(state, model, inflight):
    """Checks a dumped state against the acknowledged records (`model`: id -> version) and the
    operation in flight when the writer died; returns the model the state shows."""
    assert "error" not in state, f"reopen failed: {state.get('error')}"
    items = state["items"]
    assert state["len"] == len(items)
    seen = {}
    for rid, (vector, metadata) in items.items():
        ver = metadata.get("v") if isinstance(metadata, dict) else None
        allowed = set()
        if rid in model:
            allowed.add(model[rid])
        if inflight and inflight[0] == "S" and inflight[1] == rid:
            allowed.add(inflight[2])
        assert allowed, f"unexpected record {rid!r} (not acknowledged, not in flight)"
        assert ver in allowed, f"{rid}: version {ver}, expected one of {allowed}"
        assert metadata == meta(num(rid), ver), f"{rid}: metadata {metadata}"
        assert np.array_equal(np.asarray(vector, dtype=np.float32), vec(num(rid), ver)), \
            f"{rid}: vector differs"
        seen[rid] = ver
    for rid in model:
        if rid not in seen:
            assert inflight and inflight[0] == "D" and inflight[1] == rid, \
                f"acknowledged record {rid!r} lost"
    for rid, hit, dist in state["searches"]:
        assert hit == rid and dist == 0.0, f"search for {rid} gave {hit} at {dist}"
    return seen


def kill_cycle(path, model, start, params, kill_rng, kill_mode):
    """Runs one writer child, kills it as `kill_mode` says ("acks": after a random number of
    acknowledged writes; "flush" / "compact": just after a random flush or compaction started;
    "checkpoint": just after the write that runs the log checkpoint started; "acks-all": once
    the writer has finished) and returns (the model of acknowledged records, the operation in
    flight or None, whether the kill landed inside a flush, compaction or log checkpoint)."""
    params = dict(params, start=start)
    proc = spawn("write", path, json.dumps(params))
    acks, flushes, target = 0, 0, None
    if kill_mode == "acks":
        target = kill_rng.randrange(1, params["ops"])
    elif kill_mode in ("flush", "compact"):
        target = kill_rng.randrange(1, max(2, params["ops"] // max(1, params["flush_every"])))
    lines = []
    try:
        while True:
            line = proc.stdout.readline()
            assert line, "writer died before being killed"
            line = line.strip()
            lines.append(line)
            if line == "E":
                break
            if kill_mode == "acks" and line == "A":
                acks += 1
                if acks >= target:
                    time.sleep(kill_rng.uniform(0, 0.001))
                    break
            if (kill_mode == "flush" and line == "F") or (kill_mode == "compact" and line == "C"):
                flushes += 1
                if flushes >= target:
                    time.sleep(kill_rng.uniform(0, 0.004))
                    break
            if kill_mode == "checkpoint" and line == "K":
                time.sleep(params.get("kill_delay", 0.0))
                break
    finally:
        proc.send_signal(signal.SIGKILL)
        # Read through the same buffered stream as readline(): communicate() would skip what
        # that stream has already buffered.
        rest = proc.stdout.read()
        proc.wait()
        proc.stderr.close()
        proc.stdin.close()
    lines += rest.split("\n")[:-1]  # a line cut by the kill has no newline and is dropped
    assert "R" in lines, "writer never opened the database"
    model = dict(model)
    inflight = None
    in_maintenance = False
    for line in lines:
        if line.startswith("B "):
            parts = line.split()
            inflight = ("D", parts[2]) if parts[1] == "D" else ("S", parts[2], int(parts[3]))
        elif line == "A":
            if in_maintenance == "K":
                in_maintenance = False  # the write that ran the log checkpoint returned
            if inflight[0] == "D":
                model.pop(inflight[1], None)
            else:
                model[inflight[1]] = inflight[2]
            inflight = None
        elif line in ("F", "C", "K"):
            in_maintenance = line
        elif line in ("f", "c"):
            in_maintenance = False
        elif line == "E":
            in_maintenance = False
    return model, inflight, bool(in_maintenance)


def run_kill_cycles(tmp_path, seed, cycles, params, modes):
    path = str(tmp_path / "db")
    kill_rng = random.Random(seed)
    model, start, during = {}, 0, 0
    for cycle in range(cycles):
        mode = modes[cycle % len(modes)]
        p = dict(params, seed=seed * 1000 + cycle)
        model, inflight, in_maintenance = kill_cycle(path, model, start, p, kill_rng, mode)
        during += in_maintenance
        start += p["ops"]
        state = open_in_child(path, tmp_path)
        try:
            model = check_state(state, model, inflight)
        except AssertionError as e:
            raise AssertionError(f"cycle {cycle} ({mode}): {e}") from None
    return model, during


def test_kills_during_single_writes_and_flushes(tmp_path):
    params = {"ops": 240, "flush_every": 60, "delete": 0.0, "replace": 0.0, "compact": False}
    model, during = run_kill_cycles(tmp_path, 11, 12, params, ["acks", "flush", "acks", "flush"])
    assert len(model) > 500
    assert during >= 2, "no kill landed inside a flush"


def test_kills_with_deletes_replacements_and_compaction(tmp_path):
    params = {"ops": 240, "flush_every": 50, "delete": 0.2, "replace": 0.3, "compact": True}
    model, during = run_kill_cycles(tmp_path, 23, 8, params, ["acks", "compact", "flush", "acks"])
    assert len(model) > 100
    # Not every maintenance kill can land inside (a writer may finish before the compaction
    # it waits for starts), and where the others land is up to the scheduler.
    assert during >= 1, "no kill landed inside a compaction or flush"


class Checkpointed:
    """Copies of one database around a vectors-only log checkpoint (see `near_checkpoint`):
    paths `before` and `after`, the models `flushed`, `before_model` and `after_model`, and
    `checkpoint_write`, the [id, version] of the write that ran the checkpoint."""


@pytest.fixture(scope="module")
def near_checkpoint(tmp_path_factory):
    """A database with 40 flushed records (so a vector file exists and the log checkpoint takes
    the vectors-only path), closed; then one session that opens its empty log and writes, some
    writes replacing earlier records, until the log checkpoint runs, and 5 writes after it.
    `before` is a copy taken one write short of the checkpoint; `after` the final files.
    Built once (10,000 synced writes); the tests work on copies."""
    root = tmp_path_factory.mktemp("near")
    src = str(root / "src" / "db")
    os.makedirs(os.path.dirname(src))
    c = Checkpointed()
    c.flushed, _ = write_unflushed(src, 40, 0)
    p = {"ops": LOG_CHECKPOINT_ENTRIES + 5, "flush_every": 0, "delete": 0.0, "replace": 0.01,
         "compact": False, "seed": 4, "start": 40, "pause_at_checkpoint": True}
    proc = spawn("write", src, json.dumps(p))
    lines = []
    try:
        while not lines or lines[-1] != "E":
            line = proc.stdout.readline()
            assert line, "writer died"
            lines.append(line.strip())
            if lines[-1] == "K":
                c.before = copy_db(src, str(root / "before"))
                proc.stdin.write("go\n")
                proc.stdin.flush()
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.stdout.read()
        proc.wait()
        proc.stderr.close()
        proc.stdin.close()
    k = lines.index("K")
    c.before_model, c.after_model = dict(c.flushed), None
    for i, line in enumerate(lines):
        if i == k:
            c.after_model = dict(c.before_model)
        if line.startswith("B S "):
            _, _, rid, ver = line.split()
            (c.after_model if c.after_model is not None else c.before_model)[rid] = int(ver)
    c.checkpoint_write = next(l for l in lines[k:] if l.startswith("B S ")).split()[2:]
    c.after = src
    assert len(wal_entries(c.before + ".wal")) == LOG_CHECKPOINT_ENTRIES - 1
    assert not os.path.exists(c.before + ".records")
    assert len(wal_entries(c.after + ".wal")) == 5 and os.path.exists(c.after + ".records")
    return c


def test_kills_around_the_log_checkpoint(near_checkpoint, tmp_path):
    """Each round starts from a copy of the database one write short of the log checkpoint,
    kills the writer at a different delay after it started the write that runs the
    checkpoint, checks the reopened state, then lets a second writer add, replace and delete
    on the same database and kills it too."""
    src, base_model = near_checkpoint.before, near_checkpoint.before_model
    kill_rng = random.Random(5)
    params = {"ops": 200, "flush_every": 0, "delete": 0.05, "replace": 0.2, "compact": False}
    during = 0
    for rnd, delay in enumerate([0.0, 0.006]):
        path = copy_db(src, str(tmp_path / f"round{rnd}"))
        model, start = base_model, 20_000 + rnd * 1000
        for mode in ("checkpoint", "acks"):
            p = dict(params, seed=501 + rnd, kill_delay=delay)
            model, inflight, in_ckpt = kill_cycle(path, model, start, p, kill_rng, mode)
            start += p["ops"]
            during += in_ckpt and mode == "checkpoint"
            try:
                model = check_state(open_in_child(path, tmp_path), model, inflight)
            except AssertionError as e:
                raise AssertionError(f"round {rnd} ({mode}, delay {delay}): {e}") from None
    assert during >= 1, "no kill landed inside the log checkpoint"


def test_crash_between_records_snapshot_and_log_truncation(near_checkpoint, tmp_path):
    """The checkpoint's session opened an empty log after a flush had advanced the epoch. The
    disk state of a crash after the ".records" snapshot was renamed into place and before the
    log was emptied is put together from the copies: the new ".records" and ".vecs" with the
    log and epoch file from just before the checkpoint."""
    c = near_checkpoint
    assert check_state(open_in_child(c.after, tmp_path), c.after_model, None) == c.after_model
    crashed = copy_db(c.after, str(tmp_path / "crashed"))
    for suffix in (".wal", ".wal.meta"):
        shutil.copy2(c.before + suffix, crashed + suffix)
    os.utime(crashed + ".records")  # newer than the container, as it was then
    rid, ver = c.checkpoint_write
    # The write that ran the checkpoint had not returned: it may be there or not; everything
    # acknowledged before it is, with its last version (the log replays over the snapshot).
    got = check_state(open_in_child(crashed, tmp_path), c.before_model, ("S", rid, int(ver)))
    assert got in (c.before_model, dict(c.before_model, **{rid: int(ver)}))


# ---- torn log tail ------------------------------------------------------------------------------

def write_unflushed(path, n_flushed, n_logged, replace=0.0):
    """A database with n_flushed records in the container and n_logged single writes after it
    that only the log holds; the writer is killed once it has finished. Returns the models
    after the flushed part and after all of it."""
    model = {}
    if n_flushed:
        p = {"ops": n_flushed, "flush_every": n_flushed, "delete": 0.0, "replace": 0.0,
             "compact": False, "seed": 1}
        model, _, _ = kill_cycle(path, model, 0, p, random.Random(0), "acks-all")
    p = {"ops": n_logged, "flush_every": 0, "delete": 0.0, "replace": replace, "compact": False,
         "seed": 2}
    final, inflight, _ = kill_cycle(path, model, n_flushed, p, random.Random(0), "acks-all")
    assert inflight is None
    return model, final


def wal_entries(wal_path):
    """(offset, type, timestamp, data_len, crc, body) of every complete entry of a log."""
    data = open(wal_path, "rb").read()
    out, pos = [], 0
    while pos + WAL_HEADER <= len(data):
        etype, ts, dlen, crc = struct.unpack_from("<B3xQII", data, pos)
        out.append((pos, etype, ts, dlen, crc, data[pos + WAL_HEADER:pos + WAL_HEADER + dlen]))
        pos += WAL_HEADER + dlen
    assert pos == len(data)
    return out


def entry_id(body):
    (n,) = struct.unpack_from("<I", body, 0)
    return body[4:4 + n].decode()


def entry_version(body):
    """The record version logged by an InsertNode body (read from its metadata JSON)."""
    n = len(entry_id(body).encode())
    (mlen,) = struct.unpack_from("<I", body, 4 + n + 1 + 4 + 4 * DIM)
    return json.loads(body[len(body) - mlen:])["v"]


def copy_db(src_path, dst_dir, name="db"):
    """Copies every file of the database at src_path into dst_dir; returns the new path."""
    os.makedirs(dst_dir, exist_ok=True)
    base = os.path.basename(src_path)
    src_dir = os.path.dirname(src_path)
    for f in os.listdir(src_dir):
        if f.startswith(base + "."):
            s, d = os.path.join(src_dir, f), os.path.join(dst_dir, name + f[len(base):])
            shutil.copytree(s, d) if os.path.isdir(s) else shutil.copy2(s, d)
    return os.path.join(dst_dir, name)


def test_torn_log_tail(tmp_path):
    src = str(tmp_path / "src" / "db")
    os.makedirs(os.path.dirname(src))
    flushed, _ = write_unflushed(src, 30, 40, replace=0.25)
    entries = wal_entries(src + ".wal")
    assert len(entries) == 40
    size = os.path.getsize(src + ".wal")
    rng = random.Random(7)
    cuts = {0, size, entries[-1][0], entries[-1][0] + 1, entries[-1][0] + WAL_HEADER - 1,
            entries[-1][0] + WAL_HEADER, size - 1}
    cuts |= {rng.randrange(size) for _ in range(10)}
    for i, cut in enumerate(sorted(cuts)):
        path = copy_db(src, str(tmp_path / f"cut{i}"))
        with open(path + ".wal", "r+b") as f:
            f.truncate(cut)
        kept = [e for e in entries if e[0] + WAL_HEADER + e[3] <= cut]
        torn = [e for e in entries if e[0] < cut and e not in kept]
        state = open_in_child(path, tmp_path)
        # A header or a body cut short is a write that never returned: it is dropped, and the
        # open says so. Replaying the kept entries in order gives each id its last version.
        expected = dict(flushed)
        for e in kept:
            body = e[5]
            rid = entry_id(body)
            expected[rid] = entry_version(body)
        got = check_state(state, expected, None)
        assert got == expected, f"cut at {cut}"
        if torn:
            said = (f"tarndb: ignored an incomplete final entry of the write-ahead log "
                    f"{path}.wal ({cut - torn[0][0]} bytes from byte {torn[0][0]}), a write cut "
                    f"short before it was acknowledged\n")
            assert said in state["stderr"], (cut, state["stderr"])
        else:
            assert "incomplete" not in state["stderr"], (cut, state["stderr"])
    # The next write goes where the torn entry began, and everything written stays readable.
    path = copy_db(src, str(tmp_path / "rewrite"))
    with open(path + ".wal", "r+b") as f:
        f.truncate(entries[-1][0] + WAL_HEADER + 5)
    p = {"ops": 3, "flush_every": 0, "delete": 0.0, "replace": 0.0, "compact": False, "seed": 9}
    model = replay(flushed, entries[:-1])
    model, _, _ = kill_cycle(path, model, 1000, p, random.Random(0), "acks-all")
    state = open_in_child(path, tmp_path)
    assert check_state(state, model, None) == model
    assert "incomplete" not in state["stderr"], state["stderr"]



# ---- flipped bytes ------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def damaged_base(tmp_path_factory):
    """A database with 60 flushed records (container, vector file, segments) and 20 later
    single writes, some replacing flushed records, that only the log holds."""
    src = str(tmp_path_factory.mktemp("base") / "db")
    flushed, final = write_unflushed(src, 60, 20, replace=0.3)
    return src, flushed, final


def flip(path, offset, mask=0xFF):
    with open(path, "r+b") as f:
        f.seek(offset)
        (b,) = f.read(1)
        f.seek(offset)
        f.write(bytes([b ^ mask]))


def manifest_span(tarn_path):
    """(offset of the ManifestHeader, manifest length) read through the footer."""
    data = open(tarn_path, "rb").read()
    (offset,) = struct.unpack_from("<Q", data, len(data) - 64 + 8)
    (length,) = struct.unpack_from("<I", data, offset)
    return offset, length


def replay(base, entries, skip=()):
    """The model after replaying the log entries (InsertNode only) over `base`."""
    model = dict(base)
    for i, e in enumerate(entries):
        if i not in skip:
            model[entry_id(e[5])] = entry_version(e[5])
    return model


def footer_at(k):
    return lambda path: os.path.getsize(path + ".tarn") - 64 + k


CONTAINER_FLIPS = [
    ("header magic", lambda path: 0, "Invalid magic bytes"),
    ("footer magic", footer_at(0), "Invalid or missing TarnFooter"),
    ("footer manifest offset", footer_at(9), "Invalid or missing TarnFooter"),
    ("footer reserved", footer_at(40), "Invalid or missing TarnFooter"),
    ("footer crc", footer_at(62), "Invalid or missing TarnFooter"),
    ("manifest crc", lambda path: manifest_span(path + ".tarn")[0] + 5, "Manifest CRC mismatch"),
    ("manifest length", lambda path: manifest_span(path + ".tarn")[0] + 3,
     "Manifest data out of bounds"),
    ("manifest first byte", lambda path: manifest_span(path + ".tarn")[0] + 8,
     "Manifest CRC mismatch"),
    ("manifest middle byte", lambda path: manifest_span(path + ".tarn")[0] + 8
     + manifest_span(path + ".tarn")[1] // 2, "Manifest CRC mismatch"),
]


@pytest.mark.parametrize("where,offset,message", CONTAINER_FLIPS, ids=[c[0] for c in CONTAINER_FLIPS])
def test_flipped_container_byte_is_reported(damaged_base, tmp_path, where, offset, message):
    path = copy_db(damaged_base[0], str(tmp_path / "db"))
    flip(path + ".tarn", offset(path))
    state = open_in_child(path, tmp_path)
    assert "error" in state, f"{where}: damaged container opened"
    assert state["error"][0] == "RuntimeError" and message in state["error"][1], state["error"]


def test_flipped_log_bytes(damaged_base, tmp_path):
    src, flushed, final = damaged_base
    entries = wal_entries(src + ".wal")
    assert len(entries) == 20
    # A flipped body byte or checksum byte drops exactly that entry.
    for case, (i, rel) in enumerate([(0, WAL_HEADER + 3), (7, WAL_HEADER + 30), (19, 17),
                                     (12, WAL_HEADER + entries[12][3] - 1)]):
        path = copy_db(src, str(tmp_path / f"body{case}"))
        flip(path + ".wal", entries[i][0] + rel, 0x01)
        expected = replay(flushed, entries, skip={i})
        assert check_state(open_in_child(path, tmp_path), expected, None) == expected, (i, rel)

    # A data_len beyond 100 MiB fails the open with its message.
    path = copy_db(src, str(tmp_path / "len-high"))
    flip(path + ".wal", entries[5][0] + 15, 0x80)
    state = open_in_child(path, tmp_path)
    assert state.get("error", [None])[0] == "RuntimeError", state.get("error")
    assert "WAL entry has suspicious data_len" in state["error"][1]

    # A small data_len change misframes the rest of the log: an error or lost entries, but
    # never a crash and never a record that was not written.
    for case, (i, mask) in enumerate([(3, 0x01), (10, 0x10), (19, 0x02)]):
        path = copy_db(src, str(tmp_path / f"len{case}"))
        flip(path + ".wal", entries[i][0] + 12, mask)
        state = open_in_child(path, tmp_path)
        if "error" in state:
            assert state["error"][0] == "RuntimeError", state["error"]
            continue
        good = replay(flushed, entries[:i])
        for rid, (vector, metadata) in state["items"].items():
            versions = {good.get(rid)} | {entry_version(e[5]) for e in entries
                                          if entry_id(e[5]) == rid}
            assert metadata["v"] in versions, rid
            assert np.array_equal(np.asarray(vector, np.float32), vec(num(rid), metadata["v"]))
        assert set(good) <= set(state["items"]), "records before the damaged entry were lost"


def test_flipped_meta_byte(damaged_base, tmp_path):
    """The epoch file has no checksum; a damaged epoch must not lose anything the container
    and the log still hold when the container's epoch is not the one read."""
    src, _, final = damaged_base
    for case, offset in enumerate([0, 24, 25, 31]):
        path = copy_db(src, str(tmp_path / f"meta{case}"))
        flip(path + ".wal.meta", offset)
        assert check_state(open_in_child(path, tmp_path), final, None) == final, offset


def test_flipped_segment_bytes_rebuild_or_report(damaged_base, tmp_path):
    src, _, final = damaged_base
    seg_dir = src + ".segments"
    files = sorted(os.listdir(seg_dir))
    assert files, "the flush saved no segments"
    rng = random.Random(3)
    cases = 0
    for name in files:
        size = os.path.getsize(os.path.join(seg_dir, name))
        for offset in sorted({0, 4, 8, 16, size // 2, size - 1} | {rng.randrange(size) for _ in range(2)}):
            if offset >= size:
                continue
            path = copy_db(src, str(tmp_path / f"seg{cases}"))
            flip(os.path.join(path + ".segments", name), offset)
            state = open_in_child(path, tmp_path)
            cases += 1
            if "error" in state:
                assert state["error"][0] == "RuntimeError", (name, offset, state["error"])
                continue
            assert check_state(state, final, None) == final, (name, offset)
    assert cases >= 8



def test_flipped_records_snapshot_byte(near_checkpoint, tmp_path):
    """After a vectors-only log checkpoint the ".records" snapshot is the only place that names
    the records written since the last container rewrite (the log was emptied). A damaged
    snapshot, whether it still decodes (a flipped log epoch, the last byte before its CRC) or
    not, fails the open with a message naming it, and the files are left as they were."""
    src = near_checkpoint.after
    size = os.path.getsize(src + ".records")
    for case, offset in enumerate([0, 4, 8, size // 2, size - 5, size - 1]):
        path = copy_db(src, str(tmp_path / f"rec{case}"))
        flip(path + ".records", offset)
        damaged = open(path + ".records", "rb").read()
        state = open_in_child(path, tmp_path)
        assert "error" in state, f"damaged snapshot (byte {offset}) opened"
        kind, message = state["error"]
        assert kind == "RuntimeError", state["error"]
        assert message.startswith(f"Damaged records snapshot {path}.records: "), message
        assert message.endswith("; the write-ahead log was emptied since the container was "
                                "written, so writes it holds may be nowhere else"), message
        assert open(path + ".records", "rb").read() == damaged


def test_flipped_records_snapshot_byte_before_the_log_was_emptied(near_checkpoint, tmp_path):
    """A crash after the ".records" snapshot was renamed into place and before the log was
    emptied, with the snapshot then damaged: the container and the log still hold every
    write it held, so the open goes on without it and says so on standard error."""
    c = near_checkpoint
    crashed = copy_db(c.after, str(tmp_path / "crashed"))
    for suffix in (".wal", ".wal.meta"):
        shutil.copy2(c.before + suffix, crashed + suffix)
    flip(crashed + ".records", os.path.getsize(crashed + ".records") - 5)
    os.utime(crashed + ".records")  # newer than the container, as it was then
    rid, ver = c.checkpoint_write
    state = open_in_child(crashed, tmp_path)
    got = check_state(state, c.before_model, ("S", rid, int(ver)))
    assert got in (c.before_model, dict(c.before_model, **{rid: int(ver)}))
    assert (f"tarndb: ignored the damaged records snapshot {crashed}.records (checksum "
            f"mismatch): the container and the write-ahead log hold every write it held"
            in state["stderr"]), state["stderr"]


# ---- data files cut short -----------------------------------------------------------------------

def test_short_vector_file_fails_the_open(damaged_base, tmp_path):
    """A vector file cut short (or gone) used to open with records whose vectors were empty,
    which the next flush made zeros for good. The open fails with a message naming the file,
    and no file is changed."""
    src = damaged_base[0]
    size = os.path.getsize(src + ".vecs")
    assert size == 60 * DIM * 4
    for case, cut in enumerate([size // 2, size - 1, 0, None]):
        path = copy_db(src, str(tmp_path / f"vecs{case}"))
        if cut is None:
            os.remove(path + ".vecs")
        else:
            with open(path + ".vecs", "r+b") as f:
                f.truncate(cut)
        before = {f: open(os.path.join(os.path.dirname(path), f), "rb").read()
                  for f in os.listdir(os.path.dirname(path))
                  if os.path.isfile(os.path.join(os.path.dirname(path), f))}
        state = open_in_child(path, tmp_path)
        assert "error" in state, f"vector file cut to {cut} opened"
        if cut is None:
            expected = f"Vector file {path}.vecs is missing, but the database's records need it"
        else:
            expected = (f"Vector file {path}.vecs is {cut} bytes long, but the database's "
                        f"records need {size} bytes: it was cut short or damaged")
        assert state["error"] == ["RuntimeError", expected], state["error"]
        for f, data in before.items():
            assert open(os.path.join(os.path.dirname(path), f), "rb").read() == data, f
        if cut is None:
            assert not os.path.exists(path + ".vecs")


# ---- locking ------------------------------------------------------------------------------------

LOCK_PROBE = """
import sys, tarndb
try:
    tarndb.open(sys.argv[1], dimensions=8)
except RuntimeError as e:
    print("locked" if str(e) == "Database is locked by another process" else "other: " + str(e))
else:
    print("opened")
"""


def probe_lock(path):
    proc = subprocess.run([sys.executable, "-c", LOCK_PROBE, path], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return proc.stdout.strip()


def test_live_database_is_locked_against_other_openers(tmp_path):
    import gc
    import tarndb
    path = str(tmp_path / "db")
    db = tarndb.open(path, dimensions=DIM)
    db.set("k1", vec(1, 0), meta(1, 0))
    with pytest.raises(RuntimeError, match="^Database is locked by another process$"):
        tarndb.open(path, dimensions=DIM)
    assert probe_lock(path) == "locked"
    db.close()
    assert probe_lock(path) == "opened"

    db = tarndb.open(path, dimensions=DIM)
    assert db.get("k1")["metadata"] == meta(1, 0)
    assert probe_lock(path) == "locked"
    del db
    gc.collect()
    assert probe_lock(path) == "opened"
    again = tarndb.open(path, dimensions=DIM)
    assert len(again) == 1

    # A writer in another process holds the lock until it dies, and dying releases it.
    again.close()
    proc = spawn("write", path, json.dumps({"ops": 5, "flush_every": 0, "delete": 0.0,
                                            "replace": 0.0, "compact": False, "seed": 9,
                                            "start": 100}))
    try:
        assert proc.stdout.readline().strip() == "R"
        with pytest.raises(RuntimeError, match="^Database is locked by another process$"):
            tarndb.open(path, dimensions=DIM)
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.stdout.read()
        proc.wait()
        proc.stderr.close()
        proc.stdin.close()
    db = tarndb.open(path, dimensions=DIM)
    assert "k1" in db
    db.close()


if __name__ == "__main__":
    if sys.argv[1] == "dump":
        child_dump(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "write":
        child_writer(sys.argv[2], sys.argv[3])
