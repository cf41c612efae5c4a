#!/usr/bin/python3
# FTP peer for tests (Debian's python3-pyftpdlib): one virtual user, MLSD, plain or
# explicit TLS (AUTH TLS offered, not required). Run with /usr/bin/python3.
# The password comes from $FTP_PEER_PASS so it never shows in the process list.
import argparse
import os

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--root", required=True)
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--passive", type=int, nargs=2, metavar=("FIRST", "LAST"), required=True)
parser.add_argument("--user", required=True)
parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
args = parser.parse_args()

authorizer = DummyAuthorizer()
authorizer.add_user(args.user, os.environ["FTP_PEER_PASS"], args.root, perm="elradfmwMT")

handler = TLS_FTPHandler if args.tls else FTPHandler
if args.tls:
    handler.certfile, handler.keyfile = args.tls
handler.authorizer = authorizer
handler.passive_ports = range(args.passive[0], args.passive[1] + 1)

server = FTPServer(("127.0.0.1", args.port), handler)
server.max_cons = 64
server.serve_forever()
