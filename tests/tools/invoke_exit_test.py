#!/usr/bin/env python3
"""The headless runner ends cleanly (status 0, no signal) when its input ends while SSH sessions
are still open, some of them in the middle of work, and also right after a disconnect."""
import json
import os
import subprocess
import sys
import tempfile

runner = sys.argv[1]
env = dict(line.rstrip("\n").split("=", 1) for line in open(os.environ["QUILLORA_PEERS_ENV"]) if "=" in line)
fingerprint = subprocess.run(["ssh-keygen", "-lf", env["SSH_HOST_KEY_PUB"], "-E", "sha256"], check=True,
                             capture_output=True, text=True).stdout.split()[1]
connect = {"config": {"host": env["SSH_HOST"], "port": int(env["SSH_PORT"]), "username": env["SSH_USER"],
                      "auth": {"type": "Password", "value": env["SSH_PASS"]}}}


def run(steps):
    with tempfile.TemporaryDirectory() as data_dir:
        with open(os.path.join(data_dir, "known_hosts.json"), "w") as known:
            json.dump({"hosts": {f"{env['SSH_HOST']}:{env['SSH_PORT']}":
                                 [{"algorithm": "ssh-ed25519", "fingerprint": fingerprint}]}}, known)
        proc = subprocess.Popen([runner, "--data-dir", data_dir], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        replies = {}

        def call(call_id, cmd, args):
            proc.stdin.write(json.dumps({"id": call_id, "cmd": cmd, "args": args}) + "\n")
            proc.stdin.flush()
            while call_id not in replies:
                line = proc.stdout.readline()
                assert line, "runner closed its output"
                message = json.loads(line)
                if "id" in message:
                    replies[message["id"]] = message
            assert replies[call_id]["ok"], replies[call_id]
            return replies[call_id].get("value")

        steps(call)
        proc.stdin.close()
        proc.stdout.read()
        status = proc.wait(timeout=60)
        assert status == 0, f"runner ended with {status} (a negative status is a signal)"


def sessions_left_open(call):
    first = call(1, "ssh_connect", connect)
    call(2, "ssh_connect", connect)
    # A primary SFTP session and a transfer channel stay open on the first connection too.
    call(3, "sftp_list_remote", {"sessionId": first, "path": env["SSH_HOME"]})


def right_after_disconnect(call):
    first = call(1, "ssh_connect", connect)
    call(2, "ssh_disconnect", {"sessionId": first})


# The exit races threads that are still ending; it failed about once in two hundred runs.
for attempt in range(10):
    run(sessions_left_open)
    run(right_after_disconnect)
print("runner exit ok")
