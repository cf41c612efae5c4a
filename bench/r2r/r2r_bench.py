#!/usr/bin/env python3
"""Remote-to-remote copies: ours through quillora-invoke (a fresh runner per round, timed from the
first ssh_connect to the transfer's answer) against OpenSSH and curl, alternating rounds, medians
compared. Every result is compared with its source, so a side that did not do the work fails the
bench; everything it made is removed at the end.

- stream: two sessions on the peers' sshd, against `scp -3` between the same two logins;
- server: one session (the server copies), against `ssh host cp`;
- relay: pyftpdlib to the sshd through a local file, against curl piped into `ssh host 'cat > file'`.

The last line is the figure of the streamed copy: r2r: ours <MiB/s>, reference <MiB/s>, ratio
<ours/reference> (throughput of the median round; above 1 means ours is faster).

usage: r2r_bench.py RUNNER PEERS_ENV WORK SIZE_MIB ROUNDS
"""
import filecmp
import json
import os
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

runner, env_file, work = sys.argv[1:4]
size_mib, rounds = int(sys.argv[4]), int(sys.argv[5])
env = dict(line.rstrip("\n").split("=", 1) for line in open(env_file) if "=" in line)
host, port, home, user = env["SSH_HOST"], int(env["SSH_PORT"]), env["SSH_HOME"], env["SSH_USER"]
cipher = os.environ.get("BENCH_CIPHER", "aes128-gcm@openssh.com")
fingerprint = subprocess.run(["ssh-keygen", "-lf", env["SSH_HOST_KEY_PUB"], "-E", "sha256"], check=True,
                             capture_output=True, text=True).stdout.split()[1]
owner = os.stat(home)
ssh_options = ["-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
               "-o", "Ciphers=" + cipher, "-i", env["SSH_KEY"]]


def die(text):
    print(text, file=sys.stderr)
    sys.exit(1)


def remove(*paths):
    for path in paths:
        if os.path.exists(path):
            os.remove(path)


class Runner:
    def __init__(self, data_dir):
        with open(os.path.join(data_dir, "known_hosts.json"), "w") as known:
            json.dump({"hosts": {f"{host}:{port}": [{"algorithm": "ssh-ed25519", "fingerprint": fingerprint}]}}, known)
        log = open(os.environ["BENCH_LOG"], "a") if os.environ.get("BENCH_LOG") else subprocess.DEVNULL
        self.proc = subprocess.Popen([runner, "--data-dir", data_dir], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=log, text=True)
        self.next_id = 0

    def call(self, cmd, args):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": self.next_id, "cmd": cmd, "args": args}) + "\n")
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                die("the runner ended early")
            message = json.loads(line)
            if message.get("id") == self.next_id:
                if not message["ok"]:
                    die(f"{cmd} failed: {message['error']}")
                return message.get("value")

    def ssh(self):
        return self.call("ssh_connect", {"config": {"host": host, "port": port, "username": user,
                                                    "auth": {"type": "Password", "value": env["SSH_PASS"]}}})

    def ftp(self):
        return self.call("ftp_connect", {"host": "127.0.0.1", "port": int(env["FTP_PYFTPD_PORT"]),
                                         "username": env["FTP_PYFTPD_USER"], "password": env["FTP_PYFTPD_PASS"],
                                         "secure": False})

    def close(self):
        self.proc.stdin.close()
        self.proc.stdout.read()
        if self.proc.wait(timeout=60) != 0:
            die("the runner did not exit cleanly")


def ours(kind, src, dest):
    with tempfile.TemporaryDirectory() as data_dir:
        run = Runner(data_dir)
        start = time.monotonic()
        if kind == "stream":
            src_id, dest_id = run.ssh(), run.ssh()
        elif kind == "server":
            src_id = dest_id = run.ssh()
        else:
            src_id, dest_id = run.ftp(), run.ssh()
        run.call("sftp_transfer_remote_to_remote", {"srcSessionId": src_id, "destSessionId": dest_id,
                                                    "transferId": "bench", "srcPath": src, "destPath": dest,
                                                    "fileSize": size_mib * 1024 * 1024})
        took = time.monotonic() - start
        run.close()
        return took


def reference(kind, src, dest):
    target = f"{user}@{host}"
    if kind == "stream":
        args = ["scp", "-3", "-q", "-P", str(port)] + ssh_options + [f"{target}:{src}", f"{target}:{dest}"]
        shell = False
    elif kind == "server":
        args = ["ssh", "-p", str(port)] + ssh_options + [target, f"cp -- {shlex.quote(src)} {shlex.quote(dest)}"]
        shell = False
    else:
        url = f"ftp://{env['FTP_PYFTPD_USER']}:{env['FTP_PYFTPD_PASS']}@127.0.0.1:{env['FTP_PYFTPD_PORT']}/{src.lstrip('/')}"
        ssh = " ".join(shlex.quote(a) for a in ["ssh", "-p", str(port)] + ssh_options +
                       [target, f"cat > {shlex.quote(dest)}"])
        args = f"set -o pipefail; curl -sS {shlex.quote(url)} | {ssh}"
        shell = True
    start = time.monotonic()
    done = subprocess.run(args, shell=shell, executable="/bin/bash" if shell else None,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    took = time.monotonic() - start
    if done.returncode != 0:
        die(f"reference {kind} failed: {done.stderr}")
    return took


source = os.path.join(home, "bench-r2r-source.bin")
dest = os.path.join(home, "bench-r2r-dest.bin")
ftp_name = "bench-r2r-source.bin"
ftp_source = os.path.join(env["FTP_PYFTPD_ROOT"], ftp_name)
try:
    with open(source, "wb") as out:
        for _ in range(size_mib):
            out.write(os.urandom(1024 * 1024))
    os.chown(source, owner.st_uid, owner.st_gid)
    subprocess.run(["cp", source, ftp_source], check=True)
    kinds = {"stream": source, "server": source, "relay": "/" + ftp_name}
    times = {(side, kind): [] for side in ("ours", "reference") for kind in kinds}
    for round_number in range(1, rounds + 1):
        for kind, src in kinds.items():
            for side, run in (("ours", ours), ("reference", reference)):
                remove(dest)
                took = run(kind, src, dest)
                if not os.path.exists(dest) or not filecmp.cmp(source, dest, shallow=False):
                    die(f"{side} {kind}: the result differs from the source")
                times[(side, kind)].append(took)
                print(f"round {round_number} {kind}: {side} {took:.3f} s ({size_mib / took:.0f} MiB/s)", flush=True)
    medians = {key: statistics.median(values) for key, values in times.items()}
    for kind in ("server", "relay", "stream"):
        o, r = size_mib / medians[("ours", kind)], size_mib / medians[("reference", kind)]
        label = "r2r" if kind == "stream" else f"r2r {kind}"
        print(f"{label}: ours {o:.1f} MiB/s, reference {r:.1f} MiB/s, ratio {o / r:.3f}")
finally:
    remove(source, dest, ftp_source)
