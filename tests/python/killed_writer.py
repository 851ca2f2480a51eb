"""A writer process killed at random moments, and the check that a reopen finds exactly what
it acknowledged.

The test file runs itself as the writer (`python test_x.py write PATH SEED OPS`) and as the
reader (`python test_x.py dump PATH OUT`). The writer prints "R" once open, "B op args..."
before each operation, "A" after it and "E" at the end, then waits to be killed. The reader
writes what the reopened database holds as JSON."""
import json
import os
import random
import signal
import subprocess
import sys


def check_killed_writer(script, tmp_path, seed, model, apply, observed, cycles=6, ops=150):
    """Kills the writer `cycles` times, each after a random number of acknowledged operations,
    and checks after each kill that the reopened state (`observed` of the reader's JSON) is the
    model of the acknowledged operations (`apply(model, op)` for each), with or without the
    operation in flight at the kill."""
    path = str(tmp_path / "db")
    kill_rng = random.Random(seed)
    for cycle in range(cycles):
        proc = subprocess.Popen(
            [sys.executable, os.path.abspath(script), "write", path, str(cycle), str(ops)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        target, acks, lines = kill_rng.randrange(1, ops), 0, []
        try:
            while True:
                line = proc.stdout.readline()
                assert line, "writer died: " + proc.stderr.read()
                lines.append(line.strip())
                acks += line.strip() == "A"
                if acks >= target or line.strip() == "E":
                    break
        finally:
            proc.send_signal(signal.SIGKILL)
            lines += proc.stdout.read().split("\n")[:-1]
            proc.wait()
            proc.stderr.close()
            proc.stdin.close()
        inflight = None
        for line in lines:
            if line.startswith("B "):
                inflight = line.split()[1:]
            elif line == "A":
                model, inflight = apply(model, inflight), None
        out = str(tmp_path / "dump.json")
        subprocess.run([sys.executable, os.path.abspath(script), "dump", path, out], check=True)
        with open(out) as f:
            got = observed(json.load(f))
        allowed = [model] + ([apply(model, inflight)] if inflight else [])
        assert got in allowed, f"cycle {cycle}: in flight {inflight}"
        model = got
