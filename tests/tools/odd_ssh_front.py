#!/usr/bin/env python3
"""An SSH server front on 127.0.0.1 that misbehaves before the key exchange, as the behaviour asks,
and otherwise relays each connection to a real sshd:

  pre-banner=N,LEN  N lines of LEN characters before the version line (the server's own), then relays
  close-after-version  sends a version line and closes the connection
  disconnect=TEXT   sends a version line, then a clear-text DISCONNECT whose description is TEXT
                    (Python escapes such as \\x1b are read), and waits for the client to close
  bad-version=TEXT  sends TEXT (escapes read) as its only line, then closes
  second-to=PORT    relays the first connection to SSHD_PORT and every later one to PORT

usage: odd_ssh_front.py BEHAVIOUR SSHD_PORT
Prints the port it listens on as its first line; serves until killed, one thread per connection,
and stops by itself after 10 minutes.
"""
import os
import socket
import struct
import sys
import threading

behaviour, _, value = sys.argv[1].partition("=")
sshd_port = int(sys.argv[2])


def unescape(text):
    return text.encode("utf-8").decode("unicode_escape").encode("latin-1")


def pump(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    finally:
        for s in (source, target):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def clear_text_packet(payload):
    padding = 8 - (len(payload) + 5) % 8
    if padding < 4:
        padding += 8
    return struct.pack(">IB", len(payload) + padding + 1, padding) + payload + b"\0" * padding


def relay(client, port, first=b""):
    upstream = socket.create_connection(("127.0.0.1", port))
    client.sendall(first)
    threading.Thread(target=pump, args=(upstream, client), daemon=True).start()
    pump(client, upstream)


def serve(client, number):
    try:
        if behaviour == "second-to":
            relay(client, sshd_port if number == 0 else int(value))
            return
        if behaviour == "pre-banner":
            count, length = (int(v) for v in value.split(","))
            lines = b"".join((("%d " % n) + "x" * length)[:length].encode() + b"\r\n" for n in range(count))
            relay(client, sshd_port, lines)
            return
        if behaviour == "bad-version":
            client.sendall(unescape(value) + b"\r\n")
        else:
            client.sendall(b"SSH-2.0-OddFront_1.0\r\n")
        if behaviour == "disconnect":
            client.recv(256)  # the client's version line
            description = unescape(value)
            payload = (struct.pack(">BI", 1, 2) + struct.pack(">I", len(description)) + description +
                       struct.pack(">I", 0))
            client.sendall(clear_text_packet(payload))
            # Left open until the client hangs up: a close that came with the message could be
            # read before it.
            while client.recv(65536):
                pass
            return
        client.shutdown(socket.SHUT_WR)
        client.recv(65536)
    except OSError:
        pass
    finally:
        client.close()


listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print(listener.getsockname()[1], flush=True)
threading.Timer(600, lambda: os._exit(0)).start()
accepted = 0
while True:
    connection, _ = listener.accept()
    threading.Thread(target=serve, args=(connection, accepted), daemon=True).start()
    accepted += 1
