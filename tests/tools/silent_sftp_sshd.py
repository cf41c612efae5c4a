#!/usr/bin/env python3
"""A private sshd (the peers' settings and host key, a port of its own) whose SFTP server takes
folder and file reads and never answers them: a crawl, listing or download there runs until it is
cancelled. Everything else it needs is answered: every path is a folder but names ending in ".bin",
which are files of 1 MiB.

usage: silent_sftp_sshd.py PEERS_DIR     prints the port (127.0.0.1) as its first line and the file
                                         that names each read taken ("READDIR /path", "READ /path")
                                         as its second, then serves until its standard input ends
       silent_sftp_sshd.py --sftp LOG    the SFTP server itself, as sshd's subsystem
"""
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

INIT, VERSION, OPEN, CLOSE, READ, LSTAT, FSTAT = 1, 2, 3, 4, 5, 7, 8
OPENDIR, READDIR, REALPATH, STAT, EXTENDED = 11, 12, 16, 17, 200
STATUS, HANDLE, NAME, ATTRS = 101, 102, 104, 105
OK, UNSUPPORTED = 0, 8


def serve_sftp(log):
    stdin, stdout = sys.stdin.buffer, sys.stdout.buffer

    def read_exactly(n):
        data = b""
        while len(data) < n:
            more = stdin.read(n - len(data))
            if not more:
                sys.exit(0)
            data += more
        return data

    def send(kind, body):
        stdout.write(struct.pack(">IB", len(body) + 1, kind) + body)
        stdout.flush()

    def text(value):
        return struct.pack(">I", len(value)) + value

    def attrs(path):
        is_file = path.endswith(b".bin")
        mode, size = (0o100644, 1 << 20) if is_file else (0o40755, 4096)
        return struct.pack(">IQIIIII", 0x1 | 0x2 | 0x4 | 0x8, size, 0, 0, mode, 0, 0)

    handles = {}
    while True:
        (length,) = struct.unpack(">I", read_exactly(4))
        body = read_exactly(length)
        kind = body[0]
        if kind == INIT:
            send(VERSION, struct.pack(">I", 3))
            continue
        (request,) = struct.unpack_from(">I", body, 1)
        (n,) = struct.unpack_from(">I", body, 5) if len(body) >= 9 else (0,)
        argument = body[9:9 + n]
        head = struct.pack(">I", request)
        if kind in (READ, READDIR):
            with open(log, "a") as taken:  # taken, never answered
                taken.write(f"{'READ' if kind == READ else 'READDIR'} {handles.get(argument, b'').decode()}\n")
            continue
        if kind in (OPEN, OPENDIR):
            handle = str(len(handles)).encode()
            handles[handle] = argument
            send(HANDLE, head + text(handle))
        elif kind == REALPATH:
            path = os.path.normpath(b"/" + argument) if argument != b"." else b"/"
            send(NAME, head + struct.pack(">I", 1) + text(path) + text(path) + attrs(path))
        elif kind in (STAT, LSTAT):
            send(ATTRS, head + attrs(argument))
        elif kind == FSTAT:
            send(ATTRS, head + attrs(handles.get(argument, b"")))
        elif kind == CLOSE:
            handles.pop(argument, None)
            send(STATUS, head + struct.pack(">I", OK) + text(b"") + text(b""))
        else:
            send(STATUS, head + struct.pack(">I", UNSUPPORTED) + text(b"unsupported") + text(b""))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def descendants(pid):
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(parent, []).append(int(name))
            except (OSError, IndexError, ValueError):
                pass
    found = [pid]
    for p in found:
        found.extend(children.get(p, []))
    return found


def greets(port, proc):
    for _ in range(400):
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                return s.recv(8).startswith(b"SSH-2.0-")
        except OSError:
            time.sleep(0.025)
    return False


def serve_sshd(peers_dir):
    folder = os.path.join(peers_dir, "run", f"silent-sftp-{os.getpid()}")
    os.makedirs(folder, exist_ok=True)
    log = os.path.join(folder, "taken.log")
    open(log, "w").close()
    os.chmod(folder, 0o755)
    os.chmod(log, 0o666)  # the SFTP server runs as the test user
    # The system one: the test user cannot reach an interpreter of ours in a private folder.
    subsystem = f"Subsystem sftp /usr/bin/python3 {os.path.abspath(__file__)} --sftp {log}"
    with open(os.path.join(peers_dir, "ssh", "sshd.conf")) as f:
        shared = [line.rstrip("\n") for line in f if not line.startswith(("Port ", "PidFile ", "Subsystem "))]
    # The test users exist only in the peers' copies of passwd and shadow.
    script = ('mount --bind "$0/etc/passwd" /etc/passwd && mount --bind "$0/etc/shadow" /etc/shadow && '
              'mount --bind "$0/run" /run && exec "$@"')
    for _ in range(5):
        port = free_port()
        config = os.path.join(folder, "sshd.conf")
        with open(config, "w") as f:
            f.write("\n".join(shared + [f"Port {port}", f"PidFile {folder}/sshd.pid", subsystem]) + "\n")
        proc = subprocess.Popen(["unshare", "-m", "--propagation", "private", "bash", "-c", script, peers_dir,
                                 "/usr/sbin/sshd", "-D", "-e", "-f", config],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(folder, "sshd.log"), "a"))
        if greets(port, proc):
            break
        stop(proc)
    else:
        sys.exit("the silent sshd did not start")
    print(port, flush=True)
    print(log, flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        sys.stdin.read()  # until the test is gone
    finally:
        stop(proc)
        shutil.rmtree(folder, ignore_errors=True)


def stop(proc):
    for p in descendants(proc.pid):
        try:
            os.kill(p, signal.SIGKILL)
        except OSError:
            pass
    proc.wait()


if __name__ == "__main__":
    if sys.argv[1] == "--sftp":
        serve_sftp(sys.argv[2])
    else:
        serve_sshd(sys.argv[1])
