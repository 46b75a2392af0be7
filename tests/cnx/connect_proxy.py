#!/usr/bin/env python3
"""A small HTTP CONNECT proxy on loopback for tests: prints "PORT <n>", serves one client.

Modes (first argument): "ok" answers 200 with a header line and tunnels to the host and
port of the request; "407" answers 407 Proxy Authentication Required; "malformed"
answers a status line whose code is not three digits; "silent" never answers.
The request line is written to the log file given as second argument. Bounded by
SIGALRM after 30 s.
"""
import select
import signal
import socket
import sys


def main():
    signal.alarm(30)
    mode, log = sys.argv[1], sys.argv[2]
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.bind(("127.0.0.1", 0))
    ls.listen(1)
    print("PORT %d" % ls.getsockname()[1], flush=True)
    c, _ = ls.accept()
    req = b""
    while b"\r\n\r\n" not in req and len(req) < 65536:
        more = c.recv(4096)
        if not more:
            return
        req += more
    with open(log, "a") as f:
        f.write(req.decode("latin-1"))
    if mode == "silent":
        while c.recv(4096):
            pass
        return
    if mode == "407":
        c.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n")
        return
    if mode == "malformed":
        c.sendall(b"HTTP/1.1 2x0 Odd\r\n\r\n")
        return
    target = req.split(b" ")[1].decode()
    host, port = target.rsplit(":", 1)
    up = socket.create_connection((host, int(port)))
    c.sendall(b"HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n")
    socks = [c, up]
    while True:
        r, _, _ = select.select(socks, [], [], 30)
        if not r:
            return
        for s in r:
            data = s.recv(65536)
            if not data:
                return
            (up if s is c else c).sendall(data)


if __name__ == "__main__":
    try:
        main()
    except (BrokenPipeError, ConnectionResetError):
        pass
