#!/usr/bin/env python3
"""The headless runner answers each line, lets a fast call overtake a slow one, and exits 0 at EOF.
The folders it makes for its data and log are its user's alone; one it is given keeps its mode."""
import json
import os
import stat
import subprocess
import sys
import tempfile
import time

runner = sys.argv[1]
def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


with tempfile.TemporaryDirectory() as data_dir:
    os.chmod(data_dir, 0o750)
    proc = subprocess.Popen([runner, "--data-dir", data_dir], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)

    def send(obj):
        proc.stdin.write((obj if isinstance(obj, str) else json.dumps(obj)) + "\n")
        proc.stdin.flush()

    def read():
        line = proc.stdout.readline()
        assert line, "runner closed its output"
        return json.loads(line)

    send({"id": 1, "cmd": "no_such_command", "args": {}})
    assert read() == {"id": 1, "ok": False, "error": "Command no_such_command not found"}

    send("{not json")
    bad = read()
    assert bad["id"] is None and bad["ok"] is False and bad["error"], bad
    send({"id": 2, "args": {}})
    missing = read()
    assert missing["id"] == 2 and missing["ok"] is False, missing

    send({"id": 3, "cmd": "sftp_reset_cancel_transfers"})
    assert read() == {"id": 3, "ok": True, "value": None}

    send({"id": 4, "cmd": "sftp_cancel_transfer", "args": {}})
    err = read()
    assert err["ok"] is False and "missing required key transferId" in err["error"], err

    # A slow call does not hold back a fast one sent after it.
    send({"id": "slow", "cmd": "test_sleep", "args": {"ms": 800}})
    send({"id": "fast", "cmd": "test_sleep", "args": {"ms": 1}})
    first, second = read(), read()
    assert (first["id"], second["id"]) == ("fast", "slow"), (first, second)

    # End of input waits for calls still in flight, then exits 0.
    send({"id": "last", "cmd": "test_sleep", "args": {"ms": 300}})
    proc.stdin.close()
    assert read() == {"id": "last", "ok": True, "value": 300}
    assert proc.wait(timeout=20) == 0
    logs = proc.stderr.read()
    assert "[INFO]" in logs or logs == "" or "[" in logs
    assert mode(data_dir) == 0o750, oct(mode(data_dir))

    fresh = os.path.join(data_dir, "home", "data")
    done = subprocess.run([runner, "--data-dir", fresh], input="", capture_output=True, text=True, timeout=20)
    assert done.returncode == 0, done.stderr
    for folder in (os.path.dirname(fresh), fresh, os.path.join(fresh, "logs")):
        assert mode(folder) == 0o700, (folder, oct(mode(folder)))
    assert mode(os.path.join(fresh, "logs", "quillora.log")) == 0o600
print("runner ok")
