#!/usr/bin/env python3
"""Resident memory of the headless runner before, at the peak of and after many concurrent SFTP
transfers (half downloads, half uploads, all sent at once on one session). The last line is the
figure: the memory the load left behind, against the 64 MB it may keep.

usage: transfer_memory.py RUNNER PEERS_ENV WORK [COUNT [SIZE_MIB]]
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

runner, env_file, work = sys.argv[1:4]
count = int(sys.argv[4]) if len(sys.argv) > 4 else 100
size = (int(sys.argv[5]) if len(sys.argv) > 5 else 8) << 20
env = dict(line.rstrip("\n").split("=", 1) for line in open(env_file) if "=" in line)
fingerprint = subprocess.run(["ssh-keygen", "-lf", env["SSH_HOST_KEY_PUB"], "-E", "sha256"], check=True,
                             capture_output=True, text=True).stdout.split()[1]
KEPT_LIMIT = 64 << 20


def die(text):
    print(text, file=sys.stderr)
    sys.exit(1)


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) << 10
    return 0


def mb(n):
    return f"{n / (1 << 20):.0f} MB"


remote = os.path.join(env["SSH_HOME"], f"transfer-memory-{os.getpid()}")
local = os.path.join(work, f"transfer-memory-{os.getpid()}")
os.makedirs(remote)
os.makedirs(local)
owner = os.stat(env["SSH_HOME"])
os.chown(remote, owner.st_uid, owner.st_gid)
with open(os.path.join(remote, "source.bin"), "wb") as f:
    f.write(os.urandom(size))
os.chown(os.path.join(remote, "source.bin"), owner.st_uid, owner.st_gid)
with open(os.path.join(local, "source.bin"), "wb") as f:
    f.write(os.urandom(size))

try:
    with tempfile.TemporaryDirectory() as data_dir:
        with open(os.path.join(data_dir, "known_hosts.json"), "w") as known:
            json.dump({"hosts": {f"{env['SSH_HOST']}:{env['SSH_PORT']}":
                                 [{"algorithm": "ssh-ed25519", "fingerprint": fingerprint}]}}, known)
        proc = subprocess.Popen([runner, "--data-dir", data_dir], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        replies = {}

        def send(call_id, cmd, args):
            proc.stdin.write(json.dumps({"id": call_id, "cmd": cmd, "args": args}) + "\n")
            proc.stdin.flush()

        def wait_for(ids):
            while not all(i in replies for i in ids):
                line = proc.stdout.readline()
                if not line:
                    die("the runner ended early")
                message = json.loads(line)
                if "id" in message:
                    replies[message["id"]] = message
            for i in ids:
                if not replies[i]["ok"]:
                    die(f"call {i} failed: {replies[i]['error']}")

        send("connect", "ssh_connect", {"config": {"host": env["SSH_HOST"], "port": int(env["SSH_PORT"]),
                                                   "username": env["SSH_USER"],
                                                   "auth": {"type": "Password", "value": env["SSH_PASS"]}}})
        wait_for(["connect"])
        session = replies["connect"]["value"]
        # One small transfer each way first: the channels and the runtime's threads are up before the count.
        for name, cmd, args in (("warm-down", "sftp_download", {"remotePath": f"{remote}/source.bin",
                                                                "localPath": f"{local}/warm-down.bin"}),
                                ("warm-up", "sftp_upload", {"localPath": f"{local}/source.bin",
                                                            "remotePath": f"{remote}/warm-up.bin"})):
            send(name, cmd, dict(args, sessionId=session, transferId=name))
            wait_for([name])
        time.sleep(1)
        before = status_kib(proc.pid, "VmRSS")

        ids = []
        for i in range(count):
            if i % 2 == 0:
                cmd, args = "sftp_download", {"remotePath": f"{remote}/source.bin", "localPath": f"{local}/down-{i}.bin"}
            else:
                cmd, args = "sftp_upload", {"localPath": f"{local}/source.bin", "remotePath": f"{remote}/up-{i}.bin"}
            send(i, cmd, dict(args, sessionId=session, transferId=f"load-{i}"))
            ids.append(i)
        wait_for(ids)
        peak = status_kib(proc.pid, "VmHWM")
        # What goes back goes back once the last transfer ended; a few seconds for it to happen.
        after = status_kib(proc.pid, "VmRSS")
        for _ in range(50):
            if after - before <= KEPT_LIMIT:
                break
            time.sleep(0.1)
            after = status_kib(proc.pid, "VmRSS")
        proc.stdin.close()
        proc.stdout.read()
        proc.wait(timeout=60)
finally:
    shutil.rmtree(remote, ignore_errors=True)
    shutil.rmtree(local, ignore_errors=True)

print(f"{count} transfers of {mb(size)}: resident before {mb(before)}, peak {mb(peak)}, after {mb(after)}")
kept = after - before
print(f"kept after the load: {mb(kept)} (limit {mb(KEPT_LIMIT)}) {'ok' if kept <= KEPT_LIMIT else 'TOO MUCH'}")
sys.exit(0 if kept <= KEPT_LIMIT else 1)
