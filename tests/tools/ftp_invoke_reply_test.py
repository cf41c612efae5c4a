#!/usr/bin/env python3
"""A long FTP listing's reply through the headless runner is the same bytes whether its output is
a pipe (which takes the reply's pages themselves) or a file (which takes copies): the entries
arrive in listing order, so the reply is the one written while the listing arrived."""
import json
import os
import subprocess
import sys
import tempfile
import time

runner = sys.argv[1]
source_dir = sys.argv[2]
USER, PASSWORD = "quirky", "quirky-pass"
BOUND = 60
FOLDERS, FILES = 40, 30_000  # several MB of reply, many parse batches


def listing_bytes():
    lines = [f"drwxr-xr-x 2 owner group 4096 Jan 1 12:00 folder {i:03}\r\n" for i in range(FOLDERS)]
    # quotes and letters beyond ASCII, which the reply escapes or keeps
    lines += [f'-rw-r--r-- 1 owner group {i} Jan 1 12:00 file "{i:05}" \u00fc.txt\r\n' for i in range(FILES)]
    return "".join(lines).encode()


def wait_for_line(read, what):
    deadline = time.monotonic() + BOUND
    while time.monotonic() < deadline:
        for line in read().splitlines():
            message = json.loads(line)
            if message.get("id") == what:
                return message
        time.sleep(0.02)
    raise AssertionError(f"no reply {what} within {BOUND} s")


def listing_reply(port, data_dir, out_path=None):
    """The runner's reply line to the listing, its output a pipe, or the file at out_path."""
    out = open(out_path, "wb") if out_path else subprocess.PIPE
    proc = subprocess.Popen([runner, "--data-dir", data_dir], stdin=subprocess.PIPE, stdout=out,
                            stderr=subprocess.DEVNULL)
    try:
        def send(call_id, cmd, args):
            proc.stdin.write((json.dumps({"id": call_id, "cmd": cmd, "args": args}) + "\n").encode())
            proc.stdin.flush()

        send(1, "ftp_connect", {"host": "127.0.0.1", "port": port, "username": USER, "password": PASSWORD,
                                "secure": False})
        if out_path:
            connected = wait_for_line(lambda: open(out_path, "rb").read(), 1)
        else:
            line = proc.stdout.readline()
            while b'"event"' in line[:12]:
                line = proc.stdout.readline()
            connected = json.loads(line)
        assert connected["ok"], connected
        send(2, "sftp_list_remote", {"sessionId": connected["value"], "path": "/"})
        if out_path:
            wait_for_line(lambda: open(out_path, "rb").read(), 2)
            line = next(line for line in open(out_path, "rb").read().splitlines(True) if line.startswith(b'{"id":2,'))
        else:
            line = proc.stdout.readline()
        proc.stdin.close()
        assert proc.wait(timeout=BOUND) == 0
        return line
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if out_path:
            out.close()


def main():
    with tempfile.TemporaryDirectory(prefix="qf-reply-") as work:
        root = os.path.join(work, "root")
        os.makedirs(root)
        listing = os.path.join(work, "listing")
        with open(listing, "wb") as f:
            f.write(listing_bytes())
        port_file = os.path.join(work, "port")
        server = subprocess.Popen(
            [sys.executable, os.path.join(source_dir, "tests/tools/hostile_ftpd.py"), "--root", root, "--port", "0",
             "--port-file", port_file, "--user", USER, "--listing", listing],
            env=dict(os.environ, FTP_PEER_PASS=PASSWORD))
        try:
            for _ in range(400):
                if os.path.exists(port_file) and os.path.getsize(port_file) > 0:
                    break
                time.sleep(0.025)
            with open(port_file) as f:
                port = int(f.read())
            piped = listing_reply(port, os.path.join(work, "data-pipe"))
            filed = listing_reply(port, os.path.join(work, "data-file"), os.path.join(work, "out"))
            assert piped.startswith(b'{"id":2,"ok":true,"value":'), piped[:300]
            assert piped == filed, "the piped reply differs from the one written to a file"
            folder, entries = json.loads(piped)["value"]
            assert len(entries) == FOLDERS + FILES, len(entries)
            assert entries[0]["name"] == "folder 000" and entries[0]["is_dir"], entries[0]
            assert entries[FOLDERS]["name"] == 'file "00000" \u00fc.txt', entries[FOLDERS]
            assert entries[-1]["path"] == f'{folder.rstrip("/")}/file "{FILES - 1:05}" \u00fc.txt', entries[-1]
        finally:
            server.kill()
            server.wait()


main()
