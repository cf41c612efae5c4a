#!/usr/bin/env python3
"""An SSH server on paramiko whose SFTP subsystem (version 3, written here packet by packet) serves
trees that never end, for the walks' bounds. It grants no terminal, shell or command.

  /endless        a folder whose READDIR never answers "end of file": every answer holds new
                  names, each of --name-bytes bytes with a long name of --long-name-bytes
  /loop           a folder that lists itself as its own child, "loop", beside a file "f.txt", at
                  any depth: /loop/loop/loop/...
  /long           the same with a child named by 200 "x", so the paths grow fast

Folders are never removed ("Permission denied"); files go, and attributes are taken and forgotten.

usage: endless_sftp_server.py --host-key FILE --user NAME --password TEXT [options]

  --name-bytes N       the length of the names in /endless (default 200)
  --long-name-bytes N  the length of each long name in /endless (default 3800)
  --per-reply N        names per READDIR answer in /endless (default 60)

Prints the port it listens on (127.0.0.1) as its first line; serves until killed or until the
process that started it is gone.
"""
import argparse
import os
import socket
import struct
import threading
import time
import warnings

warnings.simplefilter("ignore")  # the library's notes on old ciphers would go to the test's output
import paramiko  # noqa: E402

arguments = argparse.ArgumentParser()
arguments.add_argument("--host-key", required=True)
arguments.add_argument("--user", required=True)
arguments.add_argument("--password", required=True)
arguments.add_argument("--name-bytes", type=int, default=200)
arguments.add_argument("--long-name-bytes", type=int, default=3800)
arguments.add_argument("--per-reply", type=int, default=60)
config = arguments.parse_args()
HOST_KEY = paramiko.Ed25519Key(filename=config.host_key)

INIT, VERSION, OPEN, CLOSE, READ = 1, 2, 3, 4, 5
LSTAT, SETSTAT, OPENDIR, READDIR, REMOVE, RMDIR, REALPATH, STAT = 7, 9, 11, 12, 13, 15, 16, 17
STATUS, HANDLE, NAME, ATTRS = 101, 102, 104, 105
OK, EOF, NO_SUCH_FILE, PERMISSION_DENIED, UNSUPPORTED = 0, 1, 2, 3, 8
SIZE, PERMISSIONS = 0x1, 0x4
DIR_MODE, FILE_MODE = 0o40755, 0o100644
LONG_CHILD = "x" * 200


def u32(n):
    return struct.pack(">I", n)


def text(s):
    b = s.encode() if isinstance(s, str) else s
    return u32(len(b)) + b


def attrs(mode, size=0):
    return u32(SIZE | PERMISSIONS) + struct.pack(">Q", size) + u32(mode)


def parts(path):
    return [p for p in path.split("/") if p and p != "."]


def kind(path):
    """'dir', 'file' or None."""
    p = parts(path)
    if not p:
        return "dir"
    top, rest = p[0], p[1:]
    if top == "endless":
        return "dir" if not rest else None
    child = {"loop": "loop", "long": LONG_CHILD}.get(top)
    if child is None:
        return None
    if all(c == child for c in rest):
        return "dir"
    if all(c == child for c in rest[:-1]) and rest[-1] == "f.txt":
        return "file"
    return None


def normal(path):
    return "/" + "/".join(parts(path))


class Folder:
    """An open folder: the names still to send, or a source without end."""

    def __init__(self, path):
        p = parts(path)
        self.endless = p == ["endless"]
        self.next = 0
        if not p:
            self.names = [("endless", DIR_MODE), ("loop", DIR_MODE), ("long", DIR_MODE)]
        elif not self.endless:
            child = "loop" if p[0] == "loop" else LONG_CHILD
            self.names = [(child, DIR_MODE), ("f.txt", FILE_MODE)]
        self.sent = False

    def read(self):
        if self.endless:
            out = []
            for _ in range(config.per_reply):
                self.next += 1
                stem = "f{:012d}-".format(self.next)
                name = (stem + "n" * config.name_bytes)[: max(config.name_bytes, len(stem))]
                long_name = ("-rw-r--r-- 1 u u 1 Jan 1 2024 " + name + " " * config.long_name_bytes)[
                    : config.long_name_bytes]
                out.append((name, long_name, FILE_MODE))
            return out
        if self.sent:
            return None
        self.sent = True
        return [(n, "{} 1 u u 0 Jan 1 2024 {}".format("drwxr-xr-x" if m == DIR_MODE else "-rw-r--r--", n), m)
                for n, m in self.names]


class Subsystem(paramiko.SubsystemHandler):
    def start_subsystem(self, name, transport, channel):
        self.channel = channel
        self.handles = {}
        self.counter = 0
        try:
            while True:
                length = struct.unpack(">I", self.exact(4))[0]
                self.handle(self.exact(length))
        except (EOFError, OSError, struct.error):
            pass

    def exact(self, n):
        data = b""
        while len(data) < n:
            piece = self.channel.recv(n - len(data))
            if not piece:
                raise EOFError
            data += piece
        return data

    def send(self, kind_, body):
        self.channel.sendall(u32(len(body) + 1) + bytes([kind_]) + body)

    def status(self, rid, code, message):
        self.send(STATUS, u32(rid) + u32(code) + text(message) + text(""))

    def handle(self, packet):
        kind_ = packet[0]
        if kind_ == INIT:
            self.send(VERSION, u32(3))
            return
        rid = struct.unpack(">I", packet[1:5])[0]
        rest = packet[5:]
        arg = rest[4:4 + struct.unpack(">I", rest[:4])[0]] if len(rest) >= 4 else b""
        path = arg.decode("utf-8", "replace")
        if kind_ == REALPATH:
            self.send(NAME, u32(rid) + u32(1) + text(normal(path)) + text(normal(path)) + attrs(DIR_MODE))
        elif kind_ in (STAT, LSTAT):
            k = kind(path)
            if k is None:
                self.status(rid, NO_SUCH_FILE, "No such file")
            else:
                self.send(ATTRS, u32(rid) + attrs(DIR_MODE if k == "dir" else FILE_MODE, 0 if k == "dir" else 1))
        elif kind_ == OPENDIR:
            if kind(path) != "dir":
                self.status(rid, NO_SUCH_FILE, "No such file")
                return
            self.counter += 1
            handle = "h{}".format(self.counter).encode()
            self.handles[handle] = Folder(path)
            self.send(HANDLE, u32(rid) + text(handle))
        elif kind_ == READDIR:
            folder = self.handles.get(arg)
            names = folder.read() if folder else None
            if names is None:
                self.status(rid, EOF, "End of file")
                return
            body = [u32(rid), u32(len(names))]
            for name, long_name, mode in names:
                body += [text(name), text(long_name), attrs(mode, 0 if mode == DIR_MODE else 1)]
            self.send(NAME, b"".join(body))
        elif kind_ == CLOSE:
            self.handles.pop(arg, None)
            self.status(rid, OK, "Success")
        elif kind_ == SETSTAT:
            self.status(rid, OK if kind(path) else NO_SUCH_FILE, "Success" if kind(path) else "No such file")
        elif kind_ == REMOVE:
            self.status(rid, OK if kind(path) == "file" else NO_SUCH_FILE, "Success")
        elif kind_ == RMDIR:
            self.status(rid, PERMISSION_DENIED, "Permission denied")
        else:
            self.status(rid, UNSUPPORTED, "Operation unsupported")


class Account(paramiko.ServerInterface):
    def get_allowed_auths(self, username):
        return "password"

    def check_auth_password(self, username, password):
        ok = username == config.user and password == config.password
        return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED

    def check_channel_request(self, kind_, chanid):
        return paramiko.OPEN_SUCCEEDED if kind_ == "session" else paramiko.OPEN_FAILED_UNKNOWN_CHANNEL_TYPE

    def check_channel_pty_request(self, *args):
        return False

    def check_channel_shell_request(self, channel):
        return False

    def check_channel_exec_request(self, channel, command):
        return False


def serve(connection):
    transport = paramiko.Transport(connection, default_window_size=8 * 1024 * 1024,
                                   default_max_packet_size=64 * 1024)
    transport.add_server_key(HOST_KEY)
    transport.set_subsystem_handler("sftp", Subsystem)
    try:
        transport.start_server(server=Account())
    except (paramiko.SSHException, EOFError, OSError):
        return
    channels = []  # a channel nobody holds is closed by the library
    while transport.is_active():
        channel = transport.accept(1)
        if channel is not None:
            channels.append(channel)


def watch_parent(parent):
    while os.getppid() == parent:
        time.sleep(1)
    os._exit(0)


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve, args=(connection,), daemon=True).start()


if __name__ == "__main__":
    main()
