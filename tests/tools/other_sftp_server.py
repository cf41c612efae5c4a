#!/usr/bin/env python3
"""An SSH server that is not OpenSSH, built on paramiko: SFTP version 3 only, serving one folder as
its whole file system ("/" is ROOT, the home too), with its own version banner, its own window and
packet sizes, no OpenSSH extensions, paramiko's own status texts and handles, and READDIR answers of
a few names each. It grants no terminal, shell or command: session channels serve SFTP alone.

usage: other_sftp_server.py ROOT --host-key FILE --user NAME [options]

  --password TEXT        the user's password (none: no password login)
  --authorized-key FILE  a public key the user logs in with (OpenSSH one-line format); may repeat
  --banner TEXT          the software part of the version line (default OtherSftp_4.2)
  --max-sessions N       at most N session channels open at once on a connection (0: no limit)
  --window BYTES         the receive window of each channel the server grants
  --max-packet BYTES     the largest channel packet the server takes
  --slow-terminal MS     answers a terminal request only after MS milliseconds (the whole
                         connection waits meanwhile, as the library reads one message at a time)
  --long-names KIND      the long names of a listing: ls (paramiko's), dos, or none (empty)
  --log FILE             what the server did, one line each (opens name the channel they came on,
                         closes the largest WRITE the file took)
  --commands-unimplemented  takes every command, then answers it on standard error only:
                         "\"COMMAND\" not implemented", exit status 1 (as some SFTP-only servers do)
  --symlink-order ORDER  how SYMLINK's two paths are read: draft (the link's path, then its target:
                         the default) or openssh (target first, as OpenSSH's server reads them)

Prints the port it listens on (127.0.0.1) as its first line; serves until killed or until the
process that started it is gone.
"""
import argparse
import logging
import os
import socket
import stat
import threading
import time
import warnings

warnings.simplefilter("ignore")  # the library's notes on old ciphers would go to the test's output
import paramiko  # noqa: E402

arguments = argparse.ArgumentParser()
arguments.add_argument("root")
arguments.add_argument("--host-key", required=True)
arguments.add_argument("--user", required=True)
arguments.add_argument("--password")
arguments.add_argument("--authorized-key", action="append", default=[])
arguments.add_argument("--banner", default="OtherSftp_4.2")
arguments.add_argument("--max-sessions", type=int, default=0)
arguments.add_argument("--window", type=int, default=2 * 1024 * 1024)
arguments.add_argument("--max-packet", type=int, default=32 * 1024)
arguments.add_argument("--slow-terminal", type=int, default=0)
arguments.add_argument("--long-names", choices=["ls", "dos", "none"], default="ls")
arguments.add_argument("--log")
arguments.add_argument("--commands-unimplemented", action="store_true")
arguments.add_argument("--symlink-order", choices=["draft", "openssh"], default="draft")
config = arguments.parse_args()
ROOT = os.path.realpath(config.root)

log_lock = threading.Lock()
log_file = open(config.log, "a", buffering=1) if config.log else None
if config.log:  # the library's own complaints (a connection reset, a bad packet) go there too
    logging.basicConfig(filename=config.log, level=logging.WARNING, format="paramiko: %(message)s")


def log(text):
    if log_file:
        with log_lock:
            log_file.write(text + "\n")


def authorized_keys():
    keys = set()
    for path in config.authorized_key:
        with open(path) as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 2:
                    keys.add((fields[0], fields[1]))
    return keys


AUTHORIZED = authorized_keys()
HOST_KEY = paramiko.Ed25519Key(filename=config.host_key)


class Attributes(paramiko.SFTPAttributes):
    """Listing entries whose long name is of the kind asked for."""

    def __str__(self):
        if config.long_names == "none":
            return ""
        if config.long_names == "dos":
            when = time.strftime("%m-%d-%y  %I:%M%p", time.localtime(self.st_mtime or 0))
            size = "<DIR>" if stat.S_ISDIR(self.st_mode or 0) else str(self.st_size or 0)
            return "{}  {:>14} {}".format(when, size, self.filename)
        return super().__str__()


def local(path):
    """The file below ROOT a client path names; ".." never leaves ROOT."""
    return os.path.join(ROOT, os.path.normpath("/" + path).lstrip("/"))


def attributes(path, name=None, follow=True, kind=paramiko.SFTPAttributes):
    # The library packs only its own class as an ATTRS reply; listings take the long-name kind.
    info = os.stat(path) if follow else os.lstat(path)
    return kind.from_stat(info, name or os.path.basename(path))


def errno_reply(error):
    return paramiko.SFTPServer.convert_errno(error.errno)


def status_of(action, *args):
    """The status reply to a file system call."""
    try:
        action(*args)
    except OSError as e:
        return errno_reply(e)
    return paramiko.SFTP_OK


class OpenFile(paramiko.SFTPHandle):
    def __init__(self, path, flags, fd, name):
        super().__init__(flags)
        self.path = path
        self.name = name
        self.largest_write = 0
        mode = "rb" if (flags & 3) == os.O_RDONLY else "r+b"
        self.readfile = self.writefile = os.fdopen(fd, mode, buffering=0)

    def write(self, offset, data):
        self.largest_write = max(self.largest_write, len(data))
        return super().write(offset, data)

    def close(self):
        if self.largest_write:
            log("closed {} largest write {}".format(self.name, self.largest_write))
        super().close()

    def stat(self):
        try:
            return paramiko.SFTPAttributes.from_stat(os.fstat(self.readfile.fileno()))
        except OSError as e:
            return errno_reply(e)

    def chattr(self, attr):
        return status_of(paramiko.SFTPServer.set_file_attr, self.path, attr)


class FolderSftp(paramiko.SFTPServerInterface):
    def __init__(self, server, channel_id):
        super().__init__(server)
        self.channel_id = channel_id

    def session_started(self):
        log("sftp started on channel {}".format(self.channel_id))

    def canonicalize(self, path):
        return "/" + os.path.normpath("/" + path).lstrip("/")

    def list_folder(self, path):
        folder = local(path)
        try:
            return [attributes(os.path.join(folder, name), name, False, Attributes) for name in os.listdir(folder)]
        except OSError as e:
            return errno_reply(e)

    def stat(self, path):
        try:
            return attributes(local(path))
        except OSError as e:
            return errno_reply(e)

    def lstat(self, path):
        try:
            return attributes(local(path), follow=False)
        except OSError as e:
            return errno_reply(e)

    def open(self, path, flags, attr):
        target = local(path)
        log("open {} on channel {} flags {:o}".format(self.canonicalize(path), self.channel_id, flags))
        mode = getattr(attr, "st_mode", None) or 0o644
        try:
            fd = os.open(target, flags, mode & 0o7777)
        except OSError as e:
            return errno_reply(e)
        return OpenFile(target, flags, fd, self.canonicalize(path))

    def remove(self, path):
        return status_of(os.remove, local(path))

    def rename(self, oldpath, newpath):
        # The protocol's own rename: never onto a name that exists.
        if os.path.lexists(local(newpath)):
            return paramiko.SFTP_FAILURE
        return status_of(os.rename, local(oldpath), local(newpath))

    def mkdir(self, path, attr):
        return status_of(os.mkdir, local(path), (getattr(attr, "st_mode", None) or 0o755) & 0o7777)

    def rmdir(self, path):
        return status_of(os.rmdir, local(path))

    def chattr(self, path, attr):
        return status_of(paramiko.SFTPServer.set_file_attr, local(path), attr)

    def readlink(self, path):
        try:
            return os.readlink(local(path))
        except OSError as e:
            return errno_reply(e)

    def symlink(self, first, second):
        # The library hands the two paths over in the order it read them.
        target, path = (first, second) if config.symlink_order == "openssh" else (second, first)
        log("symlink {} -> {}".format(self.canonicalize(path), target))
        return status_of(os.symlink, target, local(path))


class ChannelSftp(paramiko.SFTPServer):
    """The SFTP subsystem, telling the file system which channel it serves."""

    def __init__(self, channel, name, server):
        super().__init__(channel, name, server, FolderSftp, channel.get_id())


class Account(paramiko.ServerInterface):
    def __init__(self, peer):
        self.peer = peer
        self.lock = threading.Lock()
        self.granted = []  # ids of session channels granted
        self.channels = {}  # id -> Channel, once accepted

    def get_allowed_auths(self, username):
        methods = []
        if config.password is not None:
            methods.append("password")
        if AUTHORIZED:
            methods.append("publickey")
        return ",".join(methods)

    def check_auth_password(self, username, password):
        if config.password is not None and username == config.user and password == config.password:
            log("login by password from {}".format(self.peer))
            return paramiko.AUTH_SUCCESSFUL
        log("password refused from {}".format(self.peer))
        return paramiko.AUTH_FAILED

    def check_auth_publickey(self, username, key):
        if username == config.user and (key.get_name(), key.get_base64()) in AUTHORIZED:
            log("login by key from {}".format(self.peer))
            return paramiko.AUTH_SUCCESSFUL
        return paramiko.AUTH_FAILED

    def open_sessions(self):
        return sum(1 for i in self.granted if i not in self.channels or not self.channels[i].closed)

    def check_channel_request(self, kind, chanid):
        if kind != "session":
            return paramiko.OPEN_FAILED_UNKNOWN_CHANNEL_TYPE
        with self.lock:
            if config.max_sessions and self.open_sessions() >= config.max_sessions:
                log("channel {} refused: {} session channels open".format(chanid, config.max_sessions))
                return paramiko.OPEN_FAILED_RESOURCE_SHORTAGE
            self.granted.append(chanid)
        log("channel {} opened".format(chanid))
        return paramiko.OPEN_SUCCEEDED

    def accepted(self, channel):
        with self.lock:
            self.channels[channel.get_id()] = channel

    def check_channel_pty_request(self, channel, *args):
        time.sleep(config.slow_terminal / 1000)
        log("terminal refused on channel {}".format(channel.get_id()))
        return False

    def check_channel_shell_request(self, channel):
        log("shell refused on channel {}".format(channel.get_id()))
        return False

    def check_channel_exec_request(self, channel, command):
        text = command.decode("utf-8", "replace")
        if config.commands_unimplemented:
            log("command answered as not implemented on channel {}: {}".format(channel.get_id(), text))
            threading.Thread(target=answer_unimplemented, args=(channel, text), daemon=True).start()
            return True
        log("command refused on channel {}: {}".format(channel.get_id(), text))
        return False

    def check_channel_subsystem_request(self, channel, name):
        log("subsystem {} asked on channel {}".format(name, channel.get_id()))
        return super().check_channel_subsystem_request(channel, name)


def answer_unimplemented(channel, command):
    # after the request's reply has gone out
    time.sleep(0.05)
    channel.send_stderr('"{}" not implemented\n'.format(command).encode())
    channel.send_exit_status(1)
    channel.close()


def serve(connection, peer):
    transport = paramiko.Transport(connection, default_window_size=config.window,
                                   default_max_packet_size=config.max_packet)
    transport.local_version = "SSH-2.0-" + config.banner
    transport.add_server_key(HOST_KEY)
    transport.set_subsystem_handler("sftp", ChannelSftp)
    account = Account(peer)
    try:
        transport.start_server(server=account)
    except (paramiko.SSHException, EOFError, OSError) as e:
        log("handshake with {} failed: {}".format(peer, e))
        return
    while transport.is_active():
        channel = transport.accept(1)
        if channel is not None:
            account.accepted(channel)
    log("connection from {} ended".format(peer))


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
        connection, address = listener.accept()
        peer = "{}:{}".format(*address)
        log("connection from {}".format(peer))
        threading.Thread(target=serve, args=(connection, peer), daemon=True).start()


if __name__ == "__main__":
    main()
