#!/usr/bin/env python3
"""The connecting side of a descriptor hand-off, for tests of the listener.

Usage: handoff_peer.py <socket path> <control> <data as hex>
control: "one" passes one descriptor (an end of a fresh socket pair), "two" passes two,
"none" sends the data byte without any control message. Bounded by SIGALRM (20 s).
"""
import signal
import socket
import sys


def main():
    signal.alarm(20)
    path, control, data = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3])
    a, b = socket.socketpair()
    u = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    u.connect(path)
    pid = b""
    while len(pid) < 4:
        more = u.recv(4 - len(pid))
        if not more:
            return
        pid += more
    if control == "one":
        socket.send_fds(u, [b"\0"], [a.fileno()])
    elif control == "two":
        socket.send_fds(u, [b"\0"], [a.fileno(), b.fileno()])
    else:
        u.sendall(b"\0")
    u.sendall(data)
    u.close()


if __name__ == "__main__":
    try:
        main()
    except (BrokenPipeError, ConnectionResetError):
        pass
