#!/usr/bin/python3
# FTP peer for tests (Debian's python3-pyftpdlib): one virtual user, MLSD, plain or
# explicit TLS (AUTH TLS offered, not required). Run with /usr/bin/python3.
# The password comes from $FTP_PEER_PASS so it never shows in the process list.
#
# Tests that need a server with a particular habit start their own with these options:
#   --port 0 --port-file F   listen on a free port and write it to F
#   --command-log F          append every command line received (PASS masked)
#   --refuse CMD             answer CMD with 502 (repeatable)
#   --echo-path-in-550       550 replies begin with the command's argument
#   --max-logins N           refuse logins while N sessions are logged in
#   --idle-timeout S         close logged-in control connections idle for S seconds, without a word
#   --drop-retr-after B      RETR data connections fail after B bytes
#   --throttle B             data connections move at most B bytes a second (plain only)
#   --masquerade ADDRESS     227 replies name ADDRESS instead of this host
import argparse
import os
import time

from pyftpdlib.authorizers import AuthenticationFailed, DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--root", required=True)
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--port-file")
parser.add_argument("--passive", type=int, nargs=2, metavar=("FIRST", "LAST"))
parser.add_argument("--user", required=True)
parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
parser.add_argument("--command-log")
parser.add_argument("--refuse", action="append", default=[])
parser.add_argument("--echo-path-in-550", action="store_true")
parser.add_argument("--max-logins", type=int)
parser.add_argument("--idle-timeout", type=float)
parser.add_argument("--drop-retr-after", type=int)
parser.add_argument("--throttle", type=int)
parser.add_argument("--masquerade")
args = parser.parse_args()

logged_in = [0]
live = set()  # logged-in sessions, for the idle check


def drop_idle_sessions():
    # One check for all sessions: a timer per session that ends itself upsets pyftpdlib's scheduler.
    now = time.monotonic()
    for handler in list(live):
        # Busy from a transfer's command until the server has sent or received its file; a data
        # socket the server has not yet closed after that does not count.
        if not handler._quirk_transferring and now - handler._quirk_last > args.idle_timeout:
            handler.close()


class Authorizer(DummyAuthorizer):
    def validate_authentication(self, username, password, handler):
        if args.max_logins is not None and logged_in[0] >= args.max_logins:
            raise AuthenticationFailed("Too many logins")
        super().validate_authentication(username, password, handler)


class FailingFile:
    """A file whose reads fail after a number of bytes, as a broken disk or link would."""

    def __init__(self, inner, limit):
        self._inner, self._left = inner, limit

    def read(self, size=-1):
        if self._left <= 0:
            raise OSError("data connection dropped on purpose")
        data = self._inner.read(min(size, self._left) if size and size > 0 else self._left)
        self._left -= len(data)
        return data

    def __getattr__(self, name):
        return getattr(self._inner, name)


class FS(AbstractedFS):
    def open(self, filename, mode):
        f = super().open(filename, mode)
        if args.drop_retr_after is not None and "r" in mode:
            return FailingFile(f, args.drop_retr_after)
        return f


base = TLS_FTPHandler if args.tls else FTPHandler


class Handler(base):
    _quirk_arg = ""
    _quirk_counted = False
    _quirk_transferring = False

    def _quirk_transfer_ended(self, *_):
        self._quirk_transferring = False
        self._quirk_last = time.monotonic()

    on_file_sent = on_file_received = _quirk_transfer_ended
    on_incomplete_file_sent = on_incomplete_file_received = _quirk_transfer_ended

    def pre_process_command(self, line, cmd, arg):
        if args.command_log:
            logged = "PASS ****" if cmd == "PASS" else line
            with open(args.command_log, "a") as log:
                log.write(f"{self.remote_port} {logged}\n")
        self._quirk_arg = arg or ""
        self._quirk_last = time.monotonic()
        if cmd in ("RETR", "STOR", "APPE", "STOU", "LIST", "NLST", "MLSD"):
            self._quirk_transferring = cmd in ("RETR", "STOR", "APPE", "STOU")
        if cmd in args.refuse:
            self.respond("502 Command not implemented.")
            return
        super().pre_process_command(line, cmd, arg)

    def respond(self, resp, *rest, **kw):
        if args.echo_path_in_550 and resp.startswith("550 ") and self._quirk_arg:
            resp = f"550 {self._quirk_arg}: {resp[4:]}"
        super().respond(resp, *rest, **kw)

    def on_login(self, username):
        logged_in[0] += 1
        self._quirk_counted = True
        if args.idle_timeout is not None:
            self._quirk_last = time.monotonic()
            live.add(self)

    def close(self):
        if args.command_log and not self._closed:
            with open(args.command_log, "a") as log:
                log.write(f"{self.remote_port} <closed>\n")
        live.discard(self)
        if self._quirk_counted:
            logged_in[0] -= 1
            self._quirk_counted = False
        super().close()


authorizer = Authorizer()
authorizer.add_user(args.user, os.environ["FTP_PEER_PASS"], args.root, perm="elradfmwMT")

if args.tls:
    Handler.certfile, Handler.keyfile = args.tls
Handler.authorizer = authorizer
Handler.abstracted_fs = FS
if args.passive:
    Handler.passive_ports = range(args.passive[0], args.passive[1] + 1)
if args.drop_retr_after is not None:
    Handler.use_sendfile = False
if args.throttle is not None:
    class Throttled(ThrottledDTPHandler):
        read_limit = write_limit = args.throttle
    Handler.dtp_handler = Throttled
    Handler.use_sendfile = False
if args.masquerade:
    Handler.masquerade_address = args.masquerade

server = FTPServer(("127.0.0.1", args.port), Handler)
server.max_cons = 64
if args.idle_timeout is not None:
    server.ioloop.call_every(0.1, drop_idle_sessions)
if args.port_file:
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.socket.getsockname()[1]))
    os.replace(args.port_file + ".tmp", args.port_file)
# pyftpdlib's epoll loop takes a zero wait as "forever": once a close schedules its callback for
# now, the loop would sleep until the next socket event and the idle check with it, so another
# session going idle later would never be dropped. A bounded wait keeps the check running.
server.serve_forever(timeout=0.1 if args.idle_timeout is not None else None)
