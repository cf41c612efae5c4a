#!/usr/bin/env python3
"""A small SFTP version 3 server, run as sshd's sftp subsystem, that serves this machine's files
(read, write, list, remove, rename) and misbehaves as the arguments ask, one behaviour per argument:

  short-reads=N    every READ is answered with at most N bytes
  overlong-reads=N READs at offset N or past it are answered with more bytes than were asked for
  stray-data=N     the first READ at offset N or past it is answered for a request never sent
  early-eof        READs in the second half of a file are answered "end of file"
  grow-at-first-read=N  the first READ of a file, after its size was reported, appends N bytes to it
                   before it is answered (the server process that claims the file by creating
                   FILE.grown does)
  stall-after=N    READs and WRITEs at offset N or past it are never answered; the server stays
  reply-delay=MS   every READ and WRITE is answered MS milliseconds after it was read, one at a time:
                   slow, but never silent for long
  stall-one-after=N  of the server processes reading one file (one per SFTP channel), the first to get a
                   READ at offset N or past it answers no READ from there on (it claims the file by
                   creating FILE.stalled); each writes where the latest READ it took ends into
                   FILE.asked-PID
  stall-one-write-after=N  of the server processes writing one file, the first to get a WRITE at
                   offset N or past it takes but neither writes nor answers any WRITE from there on
                   (it claims the file by creating FILE.stalled); each writes the end of the furthest
                   WRITE it wrote into FILE.wrote-PID
  cut-after=N      at the first READ at offset N or past it, half a DATA packet, then the server exits
  odd-reply-after=N  READs at offset N or past it are answered with a packet type that does not exist
  one-writer       a file one server process (one SFTP channel) has open for writing opens for
                   writing nowhere else: the process claims it by creating FILE.writer until CLOSE
  version=V        the VERSION reply names version V
  open-unanswered  an OPEN for writing is never answered; the server stays
  read-open-unanswered  an OPEN for reading is never answered; the server stays
  create-at-close=MS  a file an OPEN would create is made only at its CLOSE, MS milliseconds after
                   the CLOSE came (what was written to it is held until then)
  close-fails      a CLOSE of a file open for writing closes it and answers a failure
  close-unanswered  a CLOSE of a file open for writing closes it and is never answered; the server
                   stays
  huge-packet      a READDIR is answered with a packet length of nearly 4 GiB
  huge-count       a READDIR is answered with a NAME that claims 4 billion entries
  hostile-names    a folder named "hostile" lists names no honest server sends, and odd ones, beside its
                   real ones
  absurd-attrs     every listed entry and STAT answer carries the largest size, times and mode bits
  path-ops-unanswered  a SETSTAT of a path and a RENAME are never answered; the server stays

usage: hostile_sftp_server.py [BEHAVIOUR ...]
"""
import os
import struct
import sys
import time

stdin, stdout = sys.stdin.buffer, sys.stdout.buffer
modes = {}
for argument in sys.argv[1:]:
    name, _, value = argument.partition("=")
    modes[name] = int(value) if value else True

INIT, VERSION, OPEN, CLOSE, READ, WRITE, LSTAT, FSTAT, SETSTAT, FSETSTAT = 1, 2, 3, 4, 5, 6, 7, 8, 9, 10
OPENDIR, READDIR, REMOVE, RMDIR, REALPATH, STAT, RENAME, READLINK = 11, 12, 13, 15, 16, 17, 18, 19
STATUS, HANDLE, DATA, NAME, ATTRS = 101, 102, 103, 104, 105
OK, EOF, NO_SUCH_FILE, FAILURE, UNSUPPORTED = 0, 1, 2, 4, 8

# Listed in a "hostile" folder: (name, mode, size); each would leave the folder, or is odd.
HOSTILE_ENTRIES = [
    (b".", 0o40755, 0), (b"..", 0o40755, 0), (b"", 0o100644, 1), (b"a/b", 0o100644, 1),
    (b"../../escaped", 0o100644, 1), (b"../../escaped-dir", 0o40755, 0), (b"/etc", 0o40755, 0),
    (b"nul\0name", 0o100644, 1), (b"..\\..\\escaped", 0o100644, 1), (b"sub/../../escaped", 0o40755, 0),
]
# Listed there too: odd, but each one path segment.
ODD_ENTRIES = [(b"line\nfeed", 0o100644, 1), (b"n" * 255, 0o100644, 1), (b"dup", 0o100644, 1), (b"dup", 0o100644, 2),
               (b"bad-\xff\xfe-utf8", 0o100644, 1)]


def read_exactly(n):
    data = b""
    while len(data) < n:
        more = stdin.read(n - len(data))
        if not more:
            sys.exit(0)
        data += more
    return data


def send_raw(data):
    stdout.write(data)
    stdout.flush()


def packet(kind, body):
    return struct.pack(">IB", len(body) + 1, kind) + body


def send(kind, body):
    send_raw(packet(kind, body))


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


def attrs(size, mode, atime=0, mtime=0, uid=0, gid=0):
    if "absurd-attrs" in modes:
        size, atime, mtime, mode = 2**64 - 1, 2**32 - 1, 2**32 - 1, (mode & 0o170000) | 0o7777
    return struct.pack(">IQIIIII", 0x1 | 0x2 | 0x4 | 0x8, size, uid, gid, mode, atime, mtime)


def stat_attrs(st):
    return attrs(st.st_size, st.st_mode, int(st.st_atime), int(st.st_mtime), st.st_uid, st.st_gid)


def status(request, code, message=b""):
    send(STATUS, struct.pack(">II", request, code) + text(message) + text(b""))


def failure(request, error):
    status(request, NO_SUCH_FILE if error.errno == 2 else FAILURE, error.strerror.encode())


def name_entry(name, attributes):
    return text(name) + text(name) + attributes


def listing(path):
    entries = []
    for name in sorted(os.listdir(path)):
        st = os.lstat(os.path.join(path, name))
        entries.append(name_entry(name, stat_attrs(st)))
    if "hostile-names" in modes and os.path.basename(path.rstrip(b"/")) == b"hostile":
        entries += [name_entry(name, attrs(size, mode)) for name, mode, size in HOSTILE_ENTRIES + ODD_ENTRIES]
    return entries


stalled_here = False
furthest_write = {}  # path -> end of the furthest WRITE this process wrote


def claim_marker(path):
    """True for the one process that creates `path`."""
    try:
        os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        return True
    except FileExistsError:
        return False


def claim_stall(path):
    global stalled_here
    stalled_here = stalled_here or claim_marker(path + b".stalled")
    return stalled_here


def answer_read(request, f, size):
    """Answers one READ as the behaviours ask, or leaves it unanswered."""
    offset, wanted = f.tell(), size
    threshold = lambda mode: mode in modes and offset >= modes[mode]
    if threshold("stall-after"):
        return
    if "stall-one-after" in modes:
        if stalled_here or (threshold("stall-one-after") and claim_stall(f.path)):
            return
        with open(f.path + b".asked-" + str(os.getpid()).encode(), "w") as asked:
            asked.write(str(offset + wanted))
    if threshold("cut-after"):
        whole = packet(DATA, struct.pack(">I", request) + text(f.read(wanted)))
        send_raw(whole[:len(whole) // 2])
        os._exit(0)
    if threshold("odd-reply-after"):
        send(150, struct.pack(">I", request))
        return
    if threshold("stray-data"):
        del modes["stray-data"]
        send(DATA, struct.pack(">I", request + 1000) + text(f.read(wanted)))
        return
    if "grow-at-first-read" in modes and claim_marker(f.path + b".grown"):
        with open(f.path, "ab") as more:
            more.write(bytes(i % 251 for i in range(modes["grow-at-first-read"])))
    if "early-eof" in modes and offset >= os.fstat(f.fileno()).st_size // 2:
        status(request, EOF)
        return
    if "short-reads" in modes:
        wanted = min(wanted, modes["short-reads"])
    data = f.read(wanted)
    if data and threshold("overlong-reads"):
        data += b"\0" * 100
    if data:
        send(DATA, struct.pack(">I", request) + text(data))
    else:
        status(request, EOF)


handles = {}
next_handle = 0


def claim_writer(path):
    """True when this process may write `path`: no other one has it open for writing."""
    return claim_marker(path + b".writer")


class MadeAtClose:
    """A file to be created that does not exist yet: its bytes wait for the CLOSE."""

    mode = "r+b"

    def __init__(self, path, flags):
        self.path, self.flags, self.data, self.at = path, flags, bytearray(), 0

    def seek(self, offset):
        self.at = offset

    def write(self, data):
        self.data[len(self.data):self.at] = bytes(max(0, self.at - len(self.data)))
        self.data[self.at:self.at + len(data)] = data
        self.at += len(data)

    def fileno(self):
        raise OSError(95, "the file is made at its close")

    def close(self):
        time.sleep(modes["create-at-close"] / 1000)
        with open(self.path, "wb") as made:
            made.write(self.data)


def new_handle(value):
    global next_handle
    next_handle += 1
    handle = str(next_handle).encode()
    handles[handle] = value
    return handle


while True:
    (length,) = struct.unpack(">I", read_exactly(4))
    body = read_exactly(length)
    kind = body[0]
    if kind in (READ, WRITE) and "reply-delay" in modes:
        time.sleep(modes["reply-delay"] / 1000)
    if kind == INIT:
        send(VERSION, struct.pack(">I", modes.get("version", 3)))
        continue
    (request,) = struct.unpack_from(">I", body, 1)
    r = Reader(body[5:])
    try:
        if kind == OPEN:
            path, flags = r.text(), r.u32()
            if "open-unanswered" in modes and flags & 0x2:
                continue
            if "read-open-unanswered" in modes and flags == 0x1:
                continue
            if "create-at-close" in modes and flags & 0x08 and not os.path.lexists(path):
                send(HANDLE, struct.pack(">I", request) + text(new_handle(MadeAtClose(path, flags))))
                continue
            if "one-writer" in modes and flags & 0x2 and not claim_writer(path):
                status(request, FAILURE, b"the file is open for writing elsewhere")
                continue
            mode = os.O_RDONLY if flags == 0x1 else os.O_RDWR if flags & 0x1 else os.O_WRONLY
            for bit, extra in ((0x04, os.O_APPEND), (0x08, os.O_CREAT), (0x10, os.O_TRUNC), (0x20, os.O_EXCL)):
                mode |= extra if flags & bit else 0
            opened = os.fdopen(os.open(path, mode, 0o644), "rb" if flags == 0x1 else "r+b", buffering=0)
            opened.path = path
            handle = new_handle(opened)
            send(HANDLE, struct.pack(">I", request) + text(handle))
        elif kind == OPENDIR:
            path = r.text()
            handle = new_handle(listing(path))
            send(HANDLE, struct.pack(">I", request) + text(handle))
        elif kind == READDIR:
            entries = handles[r.text()]
            if "huge-packet" in modes:
                send_raw(struct.pack(">IB", 0xF0000000, NAME) + struct.pack(">II", request, 1) + b"x" * 1000)
            elif "huge-count" in modes:
                send(NAME, struct.pack(">II", request, 0xFFFFFFFF) + name_entry(b"one", attrs(1, 0o100644)))
            elif entries:
                batch, entries[:] = entries[:100], entries[100:]
                send(NAME, struct.pack(">II", request, len(batch)) + b"".join(batch))
            else:
                status(request, EOF)
        elif kind == CLOSE:
            value = handles.pop(r.text())
            if hasattr(value, "close"):
                value.close()
                if "one-writer" in modes and value.mode != "rb":
                    os.unlink(value.path + b".writer")
                if "close-fails" in modes and value.mode != "rb":
                    status(request, FAILURE, b"close failed")
                    continue
                if "close-unanswered" in modes and value.mode != "rb":
                    continue
            status(request, OK)
        elif kind == READ:
            f = handles[r.text()]
            offset, wanted = r.u64(), r.u32()
            f.seek(offset)
            answer_read(request, f, wanted)
        elif kind == WRITE:
            f = handles[r.text()]
            offset, data = r.u64(), r.text()
            if "stall-after" in modes and offset >= modes["stall-after"]:
                continue
            if "stall-one-write-after" in modes and (
                    stalled_here or (offset >= modes["stall-one-write-after"] and claim_stall(f.path))):
                continue
            f.seek(offset)
            f.write(data)
            if "stall-one-write-after" in modes and offset + len(data) > furthest_write.get(f.path, 0):
                furthest_write[f.path] = offset + len(data)
                with open(f.path + b".wrote-" + str(os.getpid()).encode(), "w") as wrote:
                    wrote.write(str(furthest_write[f.path]))
            status(request, OK)
        elif kind in (SETSTAT, RENAME) and "path-ops-unanswered" in modes:
            continue
        elif kind in (SETSTAT, FSETSTAT):
            target = r.text()
            if kind == FSETSTAT:
                target = handles[target].fileno()
            flags = r.u32()
            if flags & 0x1:
                os.truncate(target, r.u64())
            if flags & 0x2:
                r.u32(), r.u32()
            if flags & 0x4:
                os.chmod(target, r.u32() & 0o7777)
            if flags & 0x8:
                atime = r.u32()
                os.utime(target, (atime, r.u32()))
            status(request, OK)
        elif kind in (STAT, LSTAT):
            path = r.text()
            st = os.stat(path) if kind == STAT else os.lstat(path)
            send(ATTRS, struct.pack(">I", request) + stat_attrs(st))
        elif kind == FSTAT:
            send(ATTRS, struct.pack(">I", request) + stat_attrs(os.fstat(handles[r.text()].fileno())))
        elif kind == REALPATH:
            path = os.path.realpath(r.text() or b".")
            send(NAME, struct.pack(">II", request, 1) + name_entry(path, struct.pack(">I", 0)))
        elif kind == READLINK:
            target = os.readlink(r.text())
            send(NAME, struct.pack(">II", request, 1) + name_entry(target, struct.pack(">I", 0)))
        elif kind == REMOVE:
            os.unlink(r.text())
            status(request, OK)
        elif kind == RMDIR:
            os.rmdir(r.text())
            status(request, OK)
        elif kind == RENAME:
            old, new = r.text(), r.text()
            if os.path.lexists(new):
                status(request, FAILURE, b"the new name exists")
                continue
            os.rename(old, new)
            status(request, OK)
        else:
            status(request, UNSUPPORTED)
    except OSError as error:
        failure(request, error)
    except KeyError:
        status(request, FAILURE, b"invalid handle")
