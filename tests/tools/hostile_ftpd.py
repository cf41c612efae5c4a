#!/usr/bin/python3
# A scriptable hostile FTP server for tests: raw sockets, one thread per connection, plain or
# explicit TLS. It speaks enough FTP to log in and move files of --root, then misbehaves as the
# options say. Same start-up options as tests/peers/pyftpd.py (--root, --port 0 --port-file F,
# --user, --command-log F, --tls CERT KEY; the password comes from $FTP_PEER_PASS), plus:
#   --pasv-reply TEXT      the 227 reply's text; {p1} {p2} are the port's bytes
#   --epsv-reply TEXT      the 229 reply's text ({port}); "refuse" answers 500
#   --listing FILE         the bytes of every LIST
#   --mlsd FILE            the bytes of every MLSD (refused without it)
#   --endless-listing      after the listing, its last line again and again until the client goes
#   --numbered-listing     after the listing, its last line again and again, a number after its
#                          name each time (names of their own, as a real folder has) until the client goes
#   --endless-line         after the listing, bytes without a line end until the client goes
#   --flood CMD KIND       answer CMD with KIND: endless-1xx, endless-multiline, mega-line (8 MiB),
#                          wrong-code (a 200 where a 213/257/150 belongs)
#   --retr KIND            short: half the file, then 226; 426 / 451: half, then that code;
#                          stall: half, then silence with both connections open
#   --stor KIND            stall: the data connection is taken and never read
#   --auth-reply TEXT      the reply to AUTH TLS instead of 234
#   --prot-reply TEXT      the reply to PROT P instead of 200
#   --data-plain           data connections stay plain after PROT P
# Servers that are merely other than the usual ones:
#   --list-style STYLE     LIST of the real folder: unix, dos (10:30AM, "<DIR>", sizes as 1,234)
#                          or dos24 (22:30, no AM/PM)
#   --no-feat              FEAT, MLST and MLSD answer 500
#   --multiline            replies come as "123-" ... "123 ", inner lines looking like other codes
#   --pasv-reply refuse    PASV answers 500 (EPSV still offered)
#   --encoding latin-1     names travel in Latin-1 both ways; OPTS UTF8 is refused
#   --utf8-by-opts         each connection speaks Latin-1 until it asks "OPTS UTF8 ON", then UTF-8
#   --size-needs-binary    SIZE answers 550 while TYPE A is in force
#   --refuse VERB          VERB answers 502 (REST) or 550 (any other)
#   --data-close-early     each data connection is closed at once, before the 150; then 426
#   --reset-first-listing  the first LIST's data connection is reset after its 150; another 1xx
#                          and then 426 follow
#   --freeze-on VERB       from the first VERB on the whole server goes silent: no reply, nothing
#                          read or accepted (the kernel still queues connections) until SIGUSR1
#   --passive-ports N      at most N passive listeners at once; past them, as vsftpd out of ports,
#                          "500 OOPS: vsf_sysutil_bind" in plain text (past TLS too), then hang up
import argparse
import ctypes
import os
import signal
import socket
import ssl
import struct
import sys
import threading
import time

parser = argparse.ArgumentParser()
parser.add_argument("--root", required=True)
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--port-file")
parser.add_argument("--user", required=True)
parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
parser.add_argument("--command-log")
parser.add_argument("--pasv-reply")
parser.add_argument("--epsv-reply")
parser.add_argument("--listing")
parser.add_argument("--mlsd")
parser.add_argument("--endless-listing", action="store_true")
parser.add_argument("--numbered-listing", action="store_true")
parser.add_argument("--endless-line", action="store_true")
parser.add_argument("--flood", nargs=2, action="append", default=[], metavar=("CMD", "KIND"))
parser.add_argument("--retr")
parser.add_argument("--stor")
parser.add_argument("--auth-reply")
parser.add_argument("--prot-reply")
parser.add_argument("--data-plain", action="store_true")
parser.add_argument("--list-style", choices=["unix", "dos", "dos24"])
parser.add_argument("--no-feat", action="store_true")
parser.add_argument("--multiline", action="store_true")
parser.add_argument("--encoding", default="utf-8")
parser.add_argument("--utf8-by-opts", action="store_true")
parser.add_argument("--size-needs-binary", action="store_true")
parser.add_argument("--refuse", action="append", default=[])
parser.add_argument("--data-close-early", action="store_true")
parser.add_argument("--reset-first-listing", action="store_true")
parser.add_argument("--freeze-on")
parser.add_argument("--passive-ports", type=int)
args = parser.parse_args()
refused = {verb.upper() for verb in args.refuse}
# Set while the server answers; cleared by --freeze-on, set again by SIGUSR1.
thawed = threading.Event()
thawed.set()
freeze_used = False
listing_reset = False
passive_ports = threading.Semaphore(args.passive_ports) if args.passive_ports is not None else None
signal.signal(signal.SIGUSR1, lambda *_: thawed.set())

# Gone with the test that started it, even when that test crashed.
ctypes.CDLL("libc.so.6").prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG

password = os.environ.get("FTP_PEER_PASS", "")
floods = {cmd.upper(): kind for cmd, kind in args.flood}
log_lock = threading.Lock()
tls_context = None
if args.tls:
    tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls_context.load_cert_chain(args.tls[0], args.tls[1])


def log_command(peer_port, line):
    if not args.command_log:
        return
    if line.upper().startswith("PASS "):
        line = "PASS ******"
    with log_lock, open(args.command_log, "a", encoding="utf-8", errors="replace") as out:
        out.write(f"{peer_port} {line}\n")


def listing_bytes(path):
    if not path:
        return b""
    with open(path, "rb") as f:
        return f.read()


class Gone(Exception):
    pass


class Session:
    def __init__(self, conn):
        self.conn = conn
        self.peer_port = conn.getpeername()[1]
        self.buffer = b""
        self.cwd = "/"
        self.user = None
        self.logged_in = False
        self.protect = False
        self.data_listener = None
        self.binary = False
        self.rename_from = None
        self.encoding = "latin-1" if args.utf8_by_opts else args.encoding

    # ---- control connection ----
    def send(self, text):
        thawed.wait()
        data = text.encode(self.encoding, "surrogateescape") if isinstance(text, str) else text
        try:
            self.conn.sendall(data)
        except OSError as e:
            raise Gone() from e

    def reply(self, text):
        code = text[:3]
        if args.multiline and code.isdigit() and code not in ("213", "227", "229", "257"):
            # Inner lines that start like replies of their own; only "code SP" ends this one.
            other = "226" if code != "226" else "200"
            self.send(f"{code}-{text[4:]}\r\n{other} not the end\r\n {code} indented, not the end\r\n"
                      f"{code}-still going\r\n{code} end of reply\r\n")
            return
        self.send(text + "\r\n")

    def read_line(self):
        while b"\n" not in self.buffer:
            try:
                chunk = self.conn.recv(4096)
            except OSError as e:
                raise Gone() from e
            if not chunk:
                raise Gone()
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        thawed.wait()
        return line.rstrip(b"\r").decode(self.encoding, "surrogateescape")

    def flood(self, kind, code):
        if kind == "endless-1xx":
            while True:
                self.reply("150 still working")
                time.sleep(0.001)
        if kind == "endless-multiline":
            self.reply(f"{code}-this reply goes on")
            while True:
                self.reply(" and on")
        if kind == "mega-line":
            self.reply(f"{code} " + "x" * (8 << 20))
            return
        if kind == "wrong-code":
            self.reply("200 something else entirely")
            return
        raise SystemExit(f"unknown flood {kind}")

    # ---- paths and data ----
    def local(self, path):
        full = os.path.normpath(os.path.join(self.cwd, path))
        return os.path.join(args.root, full.lstrip("/"))

    def passive(self):
        self.close_listener()
        if passive_ports and not passive_ports.acquire(blocking=False):
            os.write(self.conn.fileno(), b"500 OOPS: vsf_sysutil_bind\r\n")  # beneath TLS, as vsftpd does
            raise Gone()
        self.data_listener = socket.create_server(("127.0.0.1", 0))
        self.data_listener.settimeout(10)
        return self.data_listener.getsockname()[1]

    def close_listener(self):
        if self.data_listener:
            self.data_listener.close()
            self.data_listener = None
            if passive_ports:
                passive_ports.release()

    def open_data(self):
        if not self.data_listener:
            self.reply("425 use PASV first")
            return None
        try:
            data, _ = self.data_listener.accept()
        except OSError:
            self.reply("425 no data connection")
            return None
        finally:
            self.close_listener()
        if args.data_close_early:
            data.close()
            self.reply("150 here it comes")
            self.reply("426 Data connection closed; transfer aborted.")
            return None
        self.reply("150 here it comes")
        if self.protect and not args.data_plain:
            data = tls_context.wrap_socket(data, server_side=True)
        return data

    @staticmethod
    def close_data(data):
        try:
            if isinstance(data, ssl.SSLSocket):
                data.settimeout(2)
                data = data.unwrap()
        except (OSError, ValueError):
            pass
        data.close()

    def listing_body(self, path, arg):
        if not args.list_style:
            return listing_bytes(path)
        folder = self.local(arg if arg and not arg.startswith("-") else ".")
        lines = []
        for name in sorted(os.listdir(folder)):
            st = os.stat(os.path.join(folder, name))
            when = time.localtime(st.st_mtime)
            is_dir = os.path.isdir(os.path.join(folder, name))
            if args.list_style == "unix":
                kind = "d" if is_dir else "-"
                lines.append(f"{kind}rw-r--r-- 1 ftp ftp {st.st_size} {time.strftime('%b %d %H:%M', when)} {name}")
                continue
            stamp = time.strftime("%m-%d-%y  %I:%M%p" if args.list_style == "dos" else "%m-%d-%y  %H:%M", when)
            size = "<DIR>         " if is_dir else f"{st.st_size:>14,}"
            lines.append(f"{stamp}       {size} {name}")
        return "".join(line + "\r\n" for line in lines).encode(self.encoding, "surrogateescape")

    def send_listing(self, path, arg=""):
        global listing_reset
        body = self.listing_body(path, arg)
        data = self.open_data()
        if not data:
            return
        if args.reset_first_listing and not listing_reset:
            listing_reset = True
            data.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            data.close()  # a reset, not an orderly end
            self.reply("150 still sending")
            self.reply("426 Connection reset; transfer aborted.")
            return
        try:
            data.sendall(body)
            if args.endless_listing:
                last = body.rstrip(b"\r\n").rsplit(b"\n", 1)[-1] + b"\r\n"
                block = last * max(1, (1 << 20) // len(last))
                while True:
                    data.sendall(block)
            if args.numbered_listing:
                last = body.rstrip(b"\r\n").rsplit(b"\n", 1)[-1].rstrip(b"\r")
                first = 0
                while True:
                    data.sendall(b"".join(b"%s-%d\r\n" % (last, n) for n in range(first, first + 10000)))
                    first += 10000
            if args.endless_line:
                block = b"x" * (1 << 20)
                while True:
                    data.sendall(block)
        except OSError:
            data.close()
            self.reply("426 data connection closed")
            return
        self.close_data(data)
        self.reply("226 listing sent")

    def retrieve(self, path):
        try:
            with open(self.local(path), "rb") as f:
                content = f.read()
        except OSError:
            self.reply(f"550 {path}: no such file")
            return
        data = self.open_data()
        if not data:
            return
        if args.retr:
            content = content[: len(content) // 2]
        try:
            data.sendall(content)
        except OSError:
            data.close()
            self.reply("426 data connection closed")
            return
        if args.retr == "stall":
            while True:
                time.sleep(1)  # until the client goes; the thread ends with the process
        data.close() if args.retr else self.close_data(data)
        self.reply({"426": "426 Connection closed; transfer aborted.",
                    "451": "451 Local error in processing."}.get(args.retr, "226 transfer complete"))

    def store(self, path):
        if self.local(path) == args.root.rstrip("/") or path.endswith("/"):
            self.reply("553 not a file name")
            return
        data = self.open_data()
        if not data:
            return
        if args.stor == "stall":
            while True:
                time.sleep(1)  # until the client goes; the thread ends with the process
        with open(self.local(path), "wb") as f:
            while True:
                chunk = data.recv(65536)
                if not chunk:
                    break
                f.write(chunk)
        self.close_data(data)
        self.reply("226 stored")

    # ---- commands ----
    def serve(self):
        global freeze_used
        self.reply("220 hostile ready")
        while True:
            line = self.read_line()
            log_command(self.peer_port, line)
            verb, _, arg = line.partition(" ")
            verb = verb.upper()
            if verb == (args.freeze_on or "").upper() and not freeze_used:
                freeze_used = True
                thawed.clear()
                thawed.wait()
                continue  # the frozen command is never answered
            if verb in refused:
                self.reply("502 Command not implemented." if verb == "REST" else f"550 {verb} refused here.")
                continue
            if verb in floods:
                code = {"SIZE": 213, "PWD": 257, "FEAT": 211}.get(verb, 200)
                self.flood(floods[verb], code)
                continue
            if not self.command(verb, arg):
                return

    def command(self, verb, arg):
        if verb == "AUTH":
            if args.auth_reply:
                self.reply(args.auth_reply)
            elif not tls_context:
                self.reply("500 no TLS here")
            else:
                self.reply("234 go ahead")
                self.conn = tls_context.wrap_socket(self.conn, server_side=True)
        elif verb == "PBSZ":
            self.reply("200 PBSZ=0")
        elif verb == "PROT":
            if arg.upper() == "P" and args.prot_reply:
                self.reply(args.prot_reply)
            else:
                self.protect = arg.upper() == "P"
                self.reply("200 protection set")
        elif verb == "USER":
            self.user = arg
            self.reply("331 password please")
        elif verb == "PASS":
            self.logged_in = self.user == args.user and arg == password
            self.reply("230 logged in" if self.logged_in else "530 Login incorrect.")
        elif verb == "QUIT":
            self.reply("221 bye")
            return False
        elif not self.logged_in:
            self.reply("530 log in first")
        elif verb == "OPTS" and arg.upper().startswith("UTF8") and args.utf8_by_opts:
            self.encoding = "utf-8"
            self.reply("200 UTF8 set to on for this connection")
        elif verb == "OPTS" and arg.upper().startswith("UTF8") and args.encoding != "utf-8":
            self.reply("501 OPTS UTF8 not understood")
        elif verb == "TYPE":
            self.binary = arg.upper().startswith("I")
            self.reply("200 ok")
        elif verb in ("NOOP", "MODE", "STRU", "OPTS"):
            self.reply("200 ok")
        elif verb == "SYST":
            self.reply("215 Windows_NT" if (args.list_style or "").startswith("dos") else "215 UNIX Type: L8")
        elif verb in ("FEAT", "MLST") and args.no_feat:
            self.reply(f"500 '{verb}': command not understood")
        elif verb == "FEAT":
            utf8 = " UTF8\r\n" if args.encoding == "utf-8" else ""
            self.send(f"211-Features:\r\n SIZE\r\n EPSV\r\n{utf8}211 End\r\n")
        elif verb == "PWD":
            self.reply(f'257 "{self.cwd}" is the current directory')
        elif verb == "CWD" and args.list_style and not os.path.isdir(self.local(arg or "/")):
            self.reply(f"550 {arg}: not a folder")  # a served folder is real; a given listing's is not
        elif verb == "CWD":
            self.cwd = os.path.normpath(os.path.join(self.cwd, arg)) if arg else "/"
            self.reply("250 ok")
        elif verb == "CDUP":
            self.cwd = os.path.dirname(self.cwd) or "/"
            self.reply("250 ok")
        elif verb == "SIZE" and args.size_needs_binary and not self.binary:
            self.reply("550 SIZE not allowed in ASCII mode")
        elif verb == "SIZE":
            try:
                self.reply(f"213 {os.path.getsize(self.local(arg))}")
            except OSError:
                self.reply(f"550 {arg}: no such file")
        elif verb == "EPSV":
            if args.epsv_reply == "refuse":
                self.reply("500 EPSV not understood")
            else:
                port = self.passive()
                text = args.epsv_reply or "Entering Extended Passive Mode (|||{port}|)"
                self.reply("229 " + text.format(port=port))
        elif verb == "PASV" and args.pasv_reply == "refuse":
            self.reply("500 PASV not understood")
        elif verb == "PASV":
            port = self.passive()
            text = args.pasv_reply or "Entering Passive Mode (127,0,0,1,{p1},{p2})"
            self.reply("227 " + text.format(p1=port // 256, p2=port % 256))
        elif verb in ("LIST", "NLST"):
            self.send_listing(args.listing, arg)
        elif verb == "MLSD":
            if args.mlsd and not args.no_feat:
                self.send_listing(args.mlsd)
            else:
                self.reply("500 MLSD not understood")
        elif verb == "RETR":
            self.retrieve(arg)
        elif verb == "STOR":
            self.store(arg)
        elif verb in ("DELE", "RMD", "MKD"):
            try:
                {"DELE": os.remove, "RMD": os.rmdir, "MKD": os.mkdir}[verb](self.local(arg))
            except OSError:
                self.reply(f"550 {arg}: cannot")
                return True
            self.reply("250 ok" if verb != "MKD" else f'257 "{arg}" created')
        elif verb == "RNFR":
            self.rename_from = self.local(arg) if os.path.exists(self.local(arg)) else None
            self.reply("350 ready for RNTO" if self.rename_from else f"550 {arg}: no such file")
        elif verb == "RNTO":
            if not self.rename_from:
                self.reply("503 RNFR first")
            else:
                os.rename(self.rename_from, self.local(arg))
                self.rename_from = None
                self.reply("250 renamed")
        else:
            self.reply("502 not implemented")
        return True


def handle(conn):
    session = Session(conn)
    try:
        session.serve()
    except (Gone, ssl.SSLError, OSError):
        pass
    finally:
        session.close_listener()
        try:
            session.conn.close()
        except OSError:
            pass


def main():
    listener = socket.create_server(("127.0.0.1", args.port))
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(listener.getsockname()[1]))
        os.replace(tmp, args.port_file)
    while True:
        thawed.wait()
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
