#!/usr/bin/env python3
"""Clients that misbehave in the server's RFB hand-shake, one kind a run.

usage: abuse.py PORT CASE [COUNT|PASSWORD]

CASE:
  wrong-reset   a wrong VNC response, then a reset (SO_LINGER 0) before the answer is read
  wrong-flood   a wrong VNC response, then 256 KiB more, then waits for the close
  stall-banner  reads the server's version and sends nothing more
  stall-auth    takes the challenge and never answers it
  half-close    sends its version and shuts its sending side
  slow          the whole hand-shake with PASSWORD, one byte every 50 ms
  many          COUNT connections that each stall after the server's version

Prints "ready" (flushed) once the misbehaviour is under way, so a test can serve a good
client beside it, then what the server did: "reset", the security result in hex,
"serverinit WxH", "closed" (or "closed N" for many), "open" when the server kept a
connection for 25 s.
"""
import socket
import struct
import sys
import time

from handshake import des_response


def recv(s, n):
    b = b''
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise EOFError
        b += c
    return b


def ready():
    print('ready', flush=True)


def wait_closed(s):
    s.settimeout(25)
    try:
        while s.recv(65536):
            pass
    except (ConnectionResetError, BrokenPipeError):
        pass
    except socket.timeout:
        return 'open'
    return 'closed'


def to_challenge(port):
    s = socket.create_connection(('127.0.0.1', port), timeout=10)
    recv(s, 12)
    s.sendall(b'RFB 003.008\n')
    recv(s, 2)
    s.sendall(b'\x02')
    recv(s, 16)
    return s


def main():
    port, case = int(sys.argv[1]), sys.argv[2]
    out = []
    if case == 'wrong-reset':
        s = to_challenge(port)
        s.sendall(bytes(16))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
        s.close()
        ready()
        out.append('reset')
    elif case == 'wrong-flood':
        s = to_challenge(port)
        s.sendall(bytes(16))
        ready()
        s.settimeout(5)
        try:
            s.sendall(b'x' * (256 * 1024))
        except (ConnectionResetError, BrokenPipeError, socket.timeout):
            pass
        try:
            out.append(recv(s, 4).hex())
        except (EOFError, ConnectionResetError):
            pass
        out.append(wait_closed(s))
    elif case == 'stall-banner':
        s = socket.create_connection(('127.0.0.1', port), timeout=10)
        recv(s, 12)
        ready()
        out.append(wait_closed(s))
    elif case == 'stall-auth':
        s = to_challenge(port)
        ready()
        out.append(wait_closed(s))
    elif case == 'half-close':
        s = socket.create_connection(('127.0.0.1', port), timeout=10)
        recv(s, 12)
        s.sendall(b'RFB 003.008\n')
        s.shutdown(socket.SHUT_WR)
        ready()
        out.append(wait_closed(s))
    elif case == 'slow':
        s = socket.create_connection(('127.0.0.1', port), timeout=10)
        ready()
        recv(s, 12)
        def slowly(data):
            for b in data:
                s.sendall(bytes([b]))
                time.sleep(0.05)
        slowly(b'RFB 003.008\n')
        recv(s, 2)
        slowly(b'\x02')
        slowly(des_response(sys.argv[3], recv(s, 16)))
        out.append(recv(s, 4).hex())
        slowly(b'\x01')
        w, h = struct.unpack('>HH', recv(s, 4))
        out.append('serverinit %dx%d' % (w, h))
    elif case == 'many':
        count = int(sys.argv[3])
        socks = []
        for _ in range(count):
            s = socket.create_connection(('127.0.0.1', port), timeout=10)
            recv(s, 12)
            socks.append(s)
        ready()
        closed = sum(1 for s in socks if wait_closed(s) == 'closed')
        out.append('closed %d' % closed)
    else:
        raise SystemExit('unknown case ' + case)
    print(' '.join(out), flush=True)


if __name__ == '__main__':
    main()
