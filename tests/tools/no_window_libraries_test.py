#!/usr/bin/env python3
"""Programs that show no window load no GTK or WebKit library: neither what each binary needs
(ldd) nor what the running runner has mapped after answering a call. Nor do they load at start
what the secret store, the font list, the update client and Unicode lower-casing open on first use
(libsecret with GLib and GIO below it, fontconfig, libcurl, ICU). The first argument is the runner;
every further one is a binary that must not need them either.
usage: no_window_libraries_test.py RUNNER [BINARY...]"""
import json
import re
import subprocess
import sys
import tempfile

NOT_AT_START = re.compile(
    r"lib(gtk|gdk|webkit|javascriptcore|secret-1|glib-2\.0|gio-2\.0|fontconfig|curl|icuuc)[^/\s]*\.so")
runner, binaries = sys.argv[1], sys.argv[1:]
faults = []

for binary in binaries:
    listed = subprocess.run(["ldd", binary], capture_output=True, text=True, timeout=60)
    if listed.returncode != 0:
        faults.append(f"ldd {binary} failed: {listed.stderr.strip()}")
        continue
    found = sorted({m.group(0) for m in NOT_AT_START.finditer(listed.stdout)})
    if found:
        faults.append(f"{binary} needs {', '.join(found)}")

with tempfile.TemporaryDirectory() as data_dir:
    proc = subprocess.Popen([runner, "--data-dir", data_dir], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        proc.stdin.write(json.dumps({"id": 1, "cmd": "pick_key_file", "args": {}}) + "\n")
        proc.stdin.flush()
        reply = json.loads(proc.stdout.readline())
        # Without a window the dialog commands answer at once, and say why.
        if reply != {"id": 1, "ok": False, "error": "Cannot show the file dialog: no window is open"}:
            faults.append(f"the runner answered pick_key_file with {reply}")
        with open(f"/proc/{proc.pid}/maps") as maps:
            mapped = sorted({m.group(0) for m in NOT_AT_START.finditer(maps.read())})
        if mapped:
            faults.append(f"the running {runner} maps {', '.join(mapped)}")
    finally:
        proc.stdin.close()
        proc.wait(timeout=30)

for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
