#!/usr/bin/env python3
"""The connecting side of a descriptor hand-off, for tests of the listener.

Usage: handoff_peer.py <socket path> <control> <data as hex>
control: "one" passes one descriptor (an end of a fresh socket pair), "two" passes two,
"none" sends the data byte without any control message; "late" passes one descriptor and
then the data a string at a time, each and the end after a pause, so that the listener finds
nothing there when it reads. Bounded by SIGALRM (20 s).
"""
import signal
import socket
import sys
import time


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
    if control in ("one", "late"):
        socket.send_fds(u, [b"\0"], [a.fileno()])
    elif control == "two":
        socket.send_fds(u, [b"\0"], [a.fileno(), b.fileno()])
    else:
        u.sendall(b"\0")
    if control == "late":
        for piece in data.split(b"\0")[:-1]:
            time.sleep(0.05)
            u.sendall(piece + b"\0")
        time.sleep(0.05)
    else:
        u.sendall(data)
    u.close()


if __name__ == "__main__":
    try:
        main()
    except (BrokenPipeError, ConnectionResetError):
        pass
