#!/usr/bin/env python3
"""An SSH agent socket in front of a real agent that answers the identity list, then exits when
it is first asked for a signature, as an agent that dies mid-connect.

usage: dying_ssh_agent.py SOCKET REAL_AGENT_SOCKET
Serves until the first signature request, and stops by itself after 5 minutes.
"""
import os
import socket
import struct
import sys
import threading

SIGN_REQUEST = 13
path, real = sys.argv[1], sys.argv[2]
threading.Timer(300, lambda: os._exit(0)).start()


def read_exactly(s, n):
    data = b""
    while len(data) < n:
        more = s.recv(n - len(data))
        if not more:
            raise EOFError
        data += more
    return data


def serve(client):
    upstream = socket.socket(socket.AF_UNIX)
    upstream.connect(real)
    try:
        while True:
            header = read_exactly(client, 4)
            body = read_exactly(client, struct.unpack(">I", header)[0])
            if body[:1] == bytes([SIGN_REQUEST]):
                os._exit(0)
            upstream.sendall(header + body)
            answer = read_exactly(upstream, 4)
            client.sendall(answer + read_exactly(upstream, struct.unpack(">I", answer)[0]))
    except (EOFError, OSError):
        pass
    finally:
        client.close()
        upstream.close()


listener = socket.socket(socket.AF_UNIX)
listener.bind(path)
listener.listen(4)
while True:
    connection, _ = listener.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
