#!/usr/bin/python3
"""HTTPS peer for the update tests, on 127.0.0.1 with a certificate of the peers' test CA.

Each test writes the answers it wants below ROOT, so tests running at once never share one:
a GET of /a/b (query ignored) answers as the JSON file ROOT/a/b.reply says, and is recorded as
one JSON line (path and headers) in ROOT/a/b.requests. No reply file: 404.

Reply keys, all optional:
  status       HTTP status (200)
  headers      extra headers {name: value}
  body         the body as text, or
  body_file    a file whose bytes are the body
  length       send Content-Length (true); false ends the body by closing the connection
  delay        seconds to wait before the status line
  chunk        bytes per write (65536)
  pause        seconds between writes (0)
  stall_after  after this many body bytes, send nothing more for `stall` seconds (60), then close

usage: https_peer.py --port PORT --cert CERT --key KEY --root ROOT
"""
import argparse
import http.server
import json
import os
import ssl
import threading
import time

_log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "quillora-https-peer"

    def log_message(self, *args):
        pass

    def setup(self):
        self.request.settimeout(120)
        self.request.do_handshake()
        super().setup()

    def _files(self):
        path = self.path.split("?", 1)[0]
        parts = [p for p in path.split("/") if p]
        if not parts or any(p in (".", "..") for p in parts):
            return None
        base = os.path.join(self.server.root, *parts)
        return base + ".reply", base + ".requests"

    def do_GET(self):
        files = self._files()
        reply = None
        if files:
            with _log_lock, open(files[1], "a") as log:
                log.write(json.dumps({"path": self.path,
                                      "headers": {k.lower(): v for k, v in self.headers.items()}}) + "\n")
            try:
                with open(files[0]) as f:
                    reply = json.load(f)
            except FileNotFoundError:
                pass
        if reply is None:
            reply = {"status": 404, "body": ""}
        self.close_connection = True
        try:
            self._answer(reply)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, TimeoutError):
            pass

    def _answer(self, reply):
        time.sleep(reply.get("delay", 0))
        if "body_file" in reply:
            with open(reply["body_file"], "rb") as f:
                body = f.read()
        else:
            body = reply.get("body", "").encode()
        self.send_response(reply.get("status", 200))
        for name, value in reply.get("headers", {}).items():
            self.send_header(name, value)
        if reply.get("length", True):
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        chunk = reply.get("chunk", 65536)
        stall_after = reply.get("stall_after")
        sent = 0
        while sent < len(body):
            end = min(len(body), sent + chunk)
            if stall_after is not None and sent < stall_after <= end:
                end = stall_after
            self.wfile.write(body[sent:end])
            self.wfile.flush()
            sent = end
            if stall_after is not None and sent == stall_after:
                time.sleep(reply.get("stall", 60))
                return
            time.sleep(reply.get("pause", 0))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, port, context, root):
        super().__init__(("127.0.0.1", port), Handler)
        self.context = context
        self.root = root

    def handle_error(self, request, client_address):
        pass  # a client that left or never spoke TLS

    def get_request(self):
        # The handshake runs in the connection's own thread, so a silent client blocks no one.
        sock, address = self.socket.accept()
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--root", required=True)
    args = parser.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    Server(args.port, context, args.root).serve_forever()


if __name__ == "__main__":
    main()
