#!/usr/bin/env python3
"""A small SFTP version 3 server, run as sshd's sftp subsystem, that answers every READ with at
most LIMIT bytes: a server that reads short, as one backed by a slow or networked store may.
Read-only: it serves files (OPEN, READ, CLOSE, STAT, LSTAT, FSTAT, REALPATH) and refuses the rest.

usage: short_read_sftp_server.py LIMIT
"""
import os
import struct
import sys

LIMIT = int(sys.argv[1])
stdin, stdout = sys.stdin.buffer, sys.stdout.buffer

INIT, VERSION, OPEN, CLOSE, READ, LSTAT, FSTAT, REALPATH, STAT = 1, 2, 3, 4, 5, 7, 8, 16, 17
STATUS, HANDLE, DATA, NAME, ATTRS = 101, 102, 103, 104, 105
OK, EOF, NO_SUCH_FILE, FAILURE, UNSUPPORTED = 0, 1, 2, 4, 8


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


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def u32(self):
        (value,) = struct.unpack_from(">I", self.data, self.at)
        self.at += 4
        return value

    def u64(self):
        (value,) = struct.unpack_from(">Q", self.data, self.at)
        self.at += 8
        return value

    def text(self):
        n = self.u32()
        value = self.data[self.at:self.at + n]
        self.at += n
        return value


def attrs(st):
    return struct.pack(">IQIIIII", 0x1 | 0x2 | 0x4 | 0x8, st.st_size, st.st_uid, st.st_gid, st.st_mode,
                       int(st.st_atime), int(st.st_mtime))


def status(request, code, message=b""):
    send(STATUS, struct.pack(">II", request, code) + text(message) + text(b""))


def failure(request, error):
    status(request, NO_SUCH_FILE if error.errno == 2 else FAILURE, error.strerror.encode())


files = {}
next_handle = 0
while True:
    (length,) = struct.unpack(">I", read_exactly(4))
    packet = read_exactly(length)
    kind = packet[0]
    if kind == INIT:
        send(VERSION, struct.pack(">I", 3))
        continue
    (request,) = struct.unpack_from(">I", packet, 1)
    r = Reader(packet[5:])
    try:
        if kind == OPEN:
            path = r.text()
            if r.u32() & ~0x1:
                status(request, UNSUPPORTED, b"read-only server")
                continue
            next_handle += 1
            handle = str(next_handle).encode()
            files[handle] = open(path, "rb")
            send(HANDLE, struct.pack(">I", request) + text(handle))
        elif kind == CLOSE:
            files.pop(r.text()).close()
            status(request, OK)
        elif kind == READ:
            f = files[r.text()]
            offset, wanted = r.u64(), r.u32()
            f.seek(offset)
            data = f.read(min(wanted, LIMIT))
            if data:
                send(DATA, struct.pack(">I", request) + text(data))
            else:
                status(request, EOF)
        elif kind in (STAT, LSTAT):
            send(ATTRS, struct.pack(">I", request) + attrs(os.stat(r.text())))
        elif kind == FSTAT:
            send(ATTRS, struct.pack(">I", request) + attrs(os.fstat(files[r.text()].fileno())))
        elif kind == REALPATH:
            path = os.path.realpath(r.text() or b".")
            send(NAME, struct.pack(">II", request, 1) + text(path) + text(path) + struct.pack(">I", 0))
        else:
            status(request, UNSUPPORTED)
    except OSError as error:
        failure(request, error)
    except KeyError:
        status(request, FAILURE, b"invalid handle")
