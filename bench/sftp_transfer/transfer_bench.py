#!/usr/bin/env python3
"""One large file down and up over SFTP: our sftp_download and sftp_upload through quillora-invoke,
against OpenSSH's sftp get and put, alternating rounds, each timed from its own connect. Every side's
result is compared with its source, so a side that did not do the work fails the bench. The last line
is the figure: the ratio of throughputs (ours / reference) of the slower direction.

usage: transfer_bench.py NAME RUNNER PEERS_ENV WORK SIZE_MIB ROUNDS [PORT]
PORT: where both sides connect (a relay, another server); the peers' sshd by default.
BENCH_TIMES=FILE: also writes every round's seconds there, as JSON {"ours": {"get": [...], ...}, ...}.
"""
import filecmp
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

name, runner, env_file, work = sys.argv[1:5]
size_mib, rounds = int(sys.argv[5]), int(sys.argv[6])
env = dict(line.rstrip("\n").split("=", 1) for line in open(env_file) if "=" in line)
port = int(sys.argv[7]) if len(sys.argv) > 7 else int(env["SSH_PORT"])
host, home = env["SSH_HOST"], env["SSH_HOME"]
size = size_mib * 1024 * 1024
fingerprint = subprocess.run(["ssh-keygen", "-lf", env["SSH_HOST_KEY_PUB"], "-E", "sha256"], check=True,
                             capture_output=True, text=True).stdout.split()[1]
owner = os.stat(home)


def die(text):
    print(text, file=sys.stderr)
    sys.exit(1)


def remove(*paths):
    for path in paths:
        if os.path.exists(path):
            os.remove(path)


def ours(direction, remote, local):
    """Seconds from ssh_connect to the transfer's answer, in a fresh runner."""
    with tempfile.TemporaryDirectory() as data_dir:
        with open(os.path.join(data_dir, "known_hosts.json"), "w") as known:
            json.dump({"hosts": {f"{host}:{port}": [{"algorithm": "ssh-ed25519", "fingerprint": fingerprint}]}}, known)
        log = open(os.environ["BENCH_LOG"], "a") if os.environ.get("BENCH_LOG") else subprocess.DEVNULL
        proc = subprocess.Popen([runner, "--data-dir", data_dir], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=log, text=True)

        def call(call_id, cmd, args):
            proc.stdin.write(json.dumps({"id": call_id, "cmd": cmd, "args": args}) + "\n")
            proc.stdin.flush()
            while True:
                line = proc.stdout.readline()
                if not line:
                    die("the runner ended early")
                message = json.loads(line)
                if message.get("id") == call_id:
                    if not message["ok"]:
                        die(f"{cmd} failed: {message['error']}")
                    return message.get("value")

        start = time.monotonic()
        session = call(1, "ssh_connect", {"config": {"host": host, "port": port, "username": env["SSH_USER"],
                                                     "auth": {"type": "Password", "value": env["SSH_PASS"]}}})
        cmd = "sftp_download" if direction == "get" else "sftp_upload"
        call(2, cmd, {"sessionId": session, "transferId": "bench", "remotePath": remote, "localPath": local})
        took = time.monotonic() - start
        call(3, "ssh_disconnect", {"sessionId": session})
        proc.stdin.close()
        proc.stdout.read()
        if proc.wait(timeout=60) != 0:
            die("the runner did not exit cleanly")
        return took


def reference(direction, remote, local):
    batch = os.path.join(work, "batch")
    with open(batch, "w") as out:
        out.write(f'get "{remote}" "{local}"\n' if direction == "get" else f'put "{local}" "{remote}"\n')
    args = ["sftp", "-q", "-b", batch, "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
            "UserKnownHostsFile=/dev/null", "-o", "Ciphers=" + os.environ.get("BENCH_CIPHER", "aes128-gcm@openssh.com"),
            "-i", env["SSH_KEY"], "-P", str(port), f"{env['SSH_USER']}@{host}"]
    start = time.monotonic()
    done = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    took = time.monotonic() - start
    remove(batch)
    if done.returncode != 0:
        die(f"reference sftp failed: {done.stderr}")
    return took


source_remote = os.path.join(home, f"bench-{name}-source.bin")
source_local = os.path.join(work, "source.bin")
got_local = os.path.join(work, "got.bin")
put_remote = os.path.join(home, f"bench-{name}-put.bin")
try:
    with open(source_local, "wb") as out:
        for _ in range(size_mib):
            out.write(os.urandom(1024 * 1024))
    subprocess.run(["cp", source_local, source_remote], check=True)
    os.chown(source_remote, owner.st_uid, owner.st_gid)
    times = {(side, d): [] for side in ("ours", "reference") for d in ("get", "put")}
    for round_number in range(1, rounds + 1):
        for direction in ("get", "put"):
            for side, run in (("ours", ours), ("reference", reference)):
                remove(got_local, put_remote)
                if direction == "get":
                    took = run("get", source_remote, got_local)
                    made = got_local
                else:
                    took = run("put", put_remote, source_local)
                    made = put_remote
                if not os.path.exists(made) or not filecmp.cmp(source_local, made, shallow=False):
                    die(f"{side} {direction}: the result differs from the source")
                times[(side, direction)].append(took)
                print(f"round {round_number} {direction}: {side} {took:.3f} s ({size_mib / took:.0f} MiB/s)", flush=True)
    figures = {}
    for direction in ("get", "put"):
        o = size_mib / statistics.median(times[("ours", direction)])
        r = size_mib / statistics.median(times[("reference", direction)])
        figures[direction] = (o, r)
        print(f"{name} {direction}: ours {o:.1f} MiB/s, reference {r:.1f} MiB/s, ratio {o / r:.3f}")
    if os.environ.get("BENCH_TIMES"):
        with open(os.environ["BENCH_TIMES"], "w") as out:
            json.dump({side: {d: times[(side, d)] for d in ("get", "put")} for side in ("ours", "reference")}, out)
    worst = min(figures, key=lambda d: figures[d][0] / figures[d][1])
    o, r = figures[worst]
    print(f"{name}: ours {o:.1f} MiB/s, reference {r:.1f} MiB/s, ratio {o / r:.3f}")
finally:
    remove(source_local, got_local, source_remote, put_remote, os.path.join(work, "batch"))
