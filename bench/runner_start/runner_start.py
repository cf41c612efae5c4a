#!/usr/bin/env python3
"""Start of the headless runner: one quillora-invoke per round, timed from its start until it has
answered one no-op and ended, against `curl` fetching a small local file (the same shape: start,
one request, one answer, exit). Rounds alternate which side goes first; medians are compared.

Wall time on a busy machine is mostly waiting for a core, so the CPU time of each side (user +
system, from the children's resource use) is printed beside it.

The last line: runner_start: ours <s> s, reference <s> s, ratio <ours/reference> (below 1 is faster).

usage: runner_start.py RUNNER ROUNDS
"""
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

runner, rounds = sys.argv[1], int(sys.argv[2])
work = tempfile.mkdtemp(prefix="bench-runner-start-")
data_dir = os.path.join(work, "data")
page = os.path.join(work, "page.json")
with open(page, "w") as f:
    f.write('{"ok":true}\n')
NO_OP = b'{"id":1,"cmd":"test_sleep","args":{"ms":0}}\n'


def cpu_of_children():
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    return used.ru_utime + used.ru_stime


def timed(command, **kwargs):
    """(wall s, CPU s, completed process) of one run."""
    cpu = cpu_of_children()
    began = time.monotonic()
    proc = subprocess.run(command, capture_output=True, timeout=60, **kwargs)
    return time.monotonic() - began, cpu_of_children() - cpu, proc


def ours():
    took, cpu, proc = timed([runner, "--data-dir", data_dir], input=NO_OP)
    replies = [json.loads(line) for line in proc.stdout.splitlines() if line.strip()]
    if proc.returncode != 0 or not any(r.get("id") == 1 and r.get("ok") for r in replies):
        sys.exit(f"bench runner_start: the runner did not answer: {proc.stdout!r} {proc.stderr[-400:]!r}")
    return took, cpu


def reference():
    took, cpu, proc = timed(["curl", "-sS", "file://" + page])
    if proc.returncode != 0 or b'"ok"' not in proc.stdout:
        sys.exit(f"bench runner_start: curl failed: {proc.stderr!r}")
    return took, cpu


try:
    ours()  # the first start creates the data folder and warms the page cache
    reference()
    mine, theirs = [], []
    for i in range(rounds):
        if i % 2:
            theirs.append(reference())
            mine.append(ours())
        else:
            mine.append(ours())
            theirs.append(reference())
    cpu_a = statistics.median(c for _, c in mine)
    cpu_b = statistics.median(c for _, c in theirs)
    print(f"CPU per start: ours {cpu_a * 1000:.1f} ms, reference {cpu_b * 1000:.1f} ms, ratio {cpu_a / cpu_b:.2f}")
    mine, theirs = [t for t, _ in mine], [t for t, _ in theirs]
    a, b = statistics.median(mine), statistics.median(theirs)
    print(f"wall: ours min {min(mine):.3f} s, max {max(mine):.3f} s; reference min {min(theirs):.3f} s, max {max(theirs):.3f} s")
    print(f"runner_start: ours {a:.3f} s, reference {b:.3f} s, ratio {a / b:.2f}")
finally:
    shutil.rmtree(work, ignore_errors=True)
