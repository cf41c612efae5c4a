#!/usr/bin/env python3
"""An FTP server that froze (reads nothing, answers nothing, accepts nothing) holds up neither a
disconnect nor the exit: through the headless runner, as the window would ask, a disconnect
answers while a listing or a download waits on the frozen server, what waited fails, a new
connection works once the server is back, and exit_app ends the runner with status 0 while a
listing still waits."""
import json
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import time

runner = sys.argv[1]
source_dir = sys.argv[2]
USER, PASSWORD = "quirky", "quirky-pass"
# Far below the client's own 30 s wait for a silent server: an answer inside it did not wait.
BOUND = 10


class Server:
    def __init__(self, work, freeze_on="LIST"):
        self.root = os.path.join(work, "root")
        os.makedirs(self.root)
        self.log = os.path.join(work, "commands.log")
        port_file = os.path.join(work, "port")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(source_dir, "tests/tools/hostile_ftpd.py"), "--root", self.root,
             "--port", "0", "--port-file", port_file, "--user", USER, "--command-log", self.log,
             "--list-style", "unix", "--freeze-on", freeze_on],
            env=dict(os.environ, FTP_PEER_PASS=PASSWORD))
        for _ in range(400):
            if os.path.exists(port_file):
                break
            time.sleep(0.025)
        with open(port_file) as f:
            self.port = int(f.read())

    def saw(self, verb):
        if not os.path.exists(self.log):
            return False
        with open(self.log) as f:
            return any(line.split(" ", 1)[1].startswith(verb) for line in f if " " in line)

    def wait_for(self, verb):
        for _ in range(400):
            if self.saw(verb):
                return
            time.sleep(0.025)
        raise AssertionError(f"the server never got {verb}")

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class Runner:
    def __init__(self, data_dir):
        self.proc = subprocess.Popen([runner, "--data-dir", data_dir], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.replies = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.pending = {}

    def _read(self):
        for line in self.proc.stdout:
            message = json.loads(line)
            if "id" in message:
                self.replies.put(message)
        self.replies.put(None)

    def send(self, call_id, cmd, args):
        self.proc.stdin.write(json.dumps({"id": call_id, "cmd": cmd, "args": args}) + "\n")
        self.proc.stdin.flush()

    def reply(self, call_id, within=BOUND):
        deadline = time.monotonic() + within
        while call_id not in self.pending:
            left = deadline - time.monotonic()
            assert left > 0, f"no reply to {call_id} within {within} s"
            try:
                message = self.replies.get(timeout=left)
            except queue.Empty:
                continue
            assert message is not None, "runner closed its output"
            self.pending[message["id"]] = message
        return self.pending.pop(call_id)

    def call(self, call_id, cmd, args, within=BOUND):
        self.send(call_id, cmd, args)
        message = self.reply(call_id, within)
        assert message["ok"], message
        return message.get("value")

    def finish(self):
        self.proc.stdin.close()
        status = self.proc.wait(timeout=BOUND)
        assert status == 0, f"runner ended with {status} (a negative status is a signal)"


def connect_args(server):
    return {"host": "127.0.0.1", "port": server.port, "username": USER, "password": PASSWORD, "secure": False}


def freeze_with_a_listing_waiting(r, server, session, call_id):
    r.send(call_id, "sftp_list_remote", {"sessionId": session, "path": "/"})
    server.wait_for("LIST")


def disconnect_while_frozen(work, data_dir):
    server = Server(work)
    try:
        with open(os.path.join(server.root, "f.bin"), "wb") as f:
            f.write(os.urandom(200_000))
        r = Runner(data_dir)
        session = r.call(1, "ftp_connect", connect_args(server))
        # a download leaves an idle connection in the session's pool, which the disconnect ends too
        r.call(2, "sftp_download", {"sessionId": session, "transferId": "d1", "remotePath": "/f.bin",
                                    "localPath": os.path.join(work, "f.bin")})
        freeze_with_a_listing_waiting(r, server, session, 3)
        r.call(4, "ssh_disconnect", {"sessionId": session})
        listing = r.reply(3)
        assert not listing["ok"], listing
        assert r.call(5, "ssh_list_sessions", {}) == []

        os.kill(server.proc.pid, signal.SIGUSR1)  # the server is back
        again = r.call(6, "ftp_connect", connect_args(server))
        names = [e["name"] for e in r.call(7, "sftp_list_remote", {"sessionId": again, "path": "/"})[1]]
        assert names == ["f.bin"], names
        r.call(8, "ssh_disconnect", {"sessionId": again})
        r.finish()
    finally:
        server.stop()


def disconnect_during_a_download(work, data_dir):
    server = Server(work, freeze_on="RETR")
    try:
        with open(os.path.join(server.root, "f.bin"), "wb") as f:
            f.write(os.urandom(200_000))
        r = Runner(data_dir)
        session = r.call(1, "ftp_connect", connect_args(server))
        target = os.path.join(work, "down")
        os.makedirs(target)
        r.send(2, "sftp_download", {"sessionId": session, "transferId": "d1", "remotePath": "/f.bin",
                                    "localPath": os.path.join(target, "f.bin")})
        server.wait_for("RETR")
        r.call(3, "ssh_disconnect", {"sessionId": session})
        download = r.reply(2)
        assert not download["ok"], download
        assert os.listdir(target) == [], os.listdir(target)  # nothing that looks like a download
        r.finish()
    finally:
        server.stop()


def exit_while_frozen(work, data_dir):
    server = Server(work)
    try:
        r = Runner(data_dir)
        session = r.call(1, "ftp_connect", connect_args(server))
        freeze_with_a_listing_waiting(r, server, session, 2)
        r.call(3, "exit_app", {})
        listing = r.reply(2)
        assert not listing["ok"], listing
        r.finish()
    finally:
        server.stop()


for scenario in (disconnect_while_frozen, disconnect_during_a_download, exit_while_frozen):
    with tempfile.TemporaryDirectory() as work, tempfile.TemporaryDirectory() as data_dir:
        scenario(work, data_dir)
print("frozen FTP server ok")
