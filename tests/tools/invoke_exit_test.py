#!/usr/bin/env python3
"""The headless runner ends cleanly (status 0, no signal) when its input ends while SSH sessions
are still open, some of them in the middle of work or with a second connection beside the
terminal's, and also right after a disconnect. Work that
would never end (a server that takes reads and never answers them) is cancelled by the end of
input: every call is answered and the runner is gone within 2 s."""
import json
import os
import subprocess
import sys
import tempfile
import time

runner = sys.argv[1]
env = dict(line.rstrip("\n").split("=", 1) for line in open(os.environ["QUILLORA_PEERS_ENV"]) if "=" in line)
fingerprint = subprocess.run(["ssh-keygen", "-lf", env["SSH_HOST_KEY_PUB"], "-E", "sha256"], check=True,
                             capture_output=True, text=True).stdout.split()[1]
connect = {"config": {"host": env["SSH_HOST"], "port": int(env["SSH_PORT"]), "username": env["SSH_USER"],
                      "auth": {"type": "Password", "value": env["SSH_PASS"]}}}


def run(steps, ports=(env["SSH_PORT"],), within=60):
    with tempfile.TemporaryDirectory() as data_dir:
        with open(os.path.join(data_dir, "known_hosts.json"), "w") as known:
            # The peers' host key serves every sshd started from their settings.
            json.dump({"hosts": {f"{env['SSH_HOST']}:{port}": [{"algorithm": "ssh-ed25519", "fingerprint": fingerprint}]
                                 for port in ports}}, known)
        proc = subprocess.Popen([runner, "--data-dir", data_dir], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        replies = {}

        def send(call_id, cmd, args):
            proc.stdin.write(json.dumps({"id": call_id, "cmd": cmd, "args": args}) + "\n")
            proc.stdin.flush()

        def call(call_id, cmd, args):
            send(call_id, cmd, args)
            while call_id not in replies:
                line = proc.stdout.readline()
                assert line, "runner closed its output"
                message = json.loads(line)
                if "id" in message:
                    replies[message["id"]] = message
            assert replies[call_id]["ok"], replies[call_id]
            return replies[call_id].get("value")

        call.send = send
        steps(call, data_dir)
        proc.stdin.close()
        closed = time.monotonic()
        try:
            status = proc.wait(timeout=within)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise AssertionError(f"the runner still ran {within} s after its input ended")
        ended = time.monotonic() - closed
        for line in proc.stdout.read().splitlines():
            message = json.loads(line)
            if "id" in message:
                replies[message["id"]] = message
        assert status == 0, f"runner ended with {status} (a negative status is a signal)"
        return replies, ended


def sessions_left_open(call, _):
    first = call(1, "ssh_connect", connect)
    call(2, "ssh_connect", connect)
    # A primary SFTP session and a transfer channel stay open on the first connection too.
    call(3, "sftp_list_remote", {"sessionId": first, "path": env["SSH_HOME"]})


def second_connection_left_open(call, _):
    config = dict(connect["config"], port=int(env["SSH_ONESESSION_PORT"]))
    session = call(1, "ssh_connect", {"config": config})
    # The terminal holds the connection's one session channel: the listing needs a second connection.
    call(2, "sftp_list_remote", {"sessionId": session, "path": env["SSH_HOME"]})


def right_after_disconnect(call, _):
    first = call(1, "ssh_connect", connect)
    call(2, "ssh_disconnect", {"sessionId": first})


def input_closed_during_endless_work():
    silent = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "silent_sftp_sshd.py"),
                               env["PEERS_DIR"]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(silent.stdout.readline())
        taken_log = silent.stdout.readline().strip()
        running = {"crawl": "READDIR /endless-crawl", "listing": "READDIR /endless-list", "download": "READ /big.bin"}

        def steps(call, data_dir):
            config = dict(connect["config"], port=port)
            session = call(1, "ssh_connect", {"config": config})
            call.send("crawl", "sftp_crawl_remote_paths", {"sessionId": session, "paths": ["/endless-crawl"],
                                                           "targetLocalDir": data_dir, "crawlId": "c1"})
            call.send("listing", "sftp_list_remote", {"sessionId": session, "path": "/endless-list"})
            call.send("download", "sftp_download", {"sessionId": session, "transferId": "t1", "remotePath": "/big.bin",
                                                    "localPath": os.path.join(data_dir, "big.bin")})
            # Each waits on the server before the input ends.
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                with open(taken_log) as f:
                    taken = f.read().splitlines()
                if all(line in taken for line in running.values()):
                    break
                time.sleep(0.05)
            else:
                raise AssertionError(f"the server never got every read: {taken}")

        # Far more than the runner may take, so a slow end shows as a wrong time, not a hang.
        replies, ended = run(steps, ports=(str(port),), within=30)
        assert ended <= 2, f"the runner ended {ended:.1f} s after its input"
        for call_id in running:
            assert call_id in replies, f"the {call_id} was never answered"
            assert not replies[call_id]["ok"], replies[call_id]
    finally:
        silent.stdin.close()
        silent.wait(timeout=30)


input_closed_during_endless_work()
# The exit races threads that are still ending; it failed about once in two hundred runs.
for attempt in range(10):
    run(sessions_left_open)
    run(second_connection_left_open, ports=(env["SSH_ONESESSION_PORT"],))
    run(right_after_disconnect)
print("runner exit ok")
