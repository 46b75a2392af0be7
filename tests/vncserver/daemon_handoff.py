#!/usr/bin/env python3
"""The authentication daemon's side of a console hand-off, for the VNC server's tests.

usage: daemon_handoff.py SOCKET USER ADDRESS [hold] [ssl]

Connects to the console's "mks-fd" listener, passes one end of a fresh socket pair
with the peer's user and address, then speaks RFB on the other end as an already
authenticated viewer: the first server message must be ServerInit. With "ssl" the
daemon asks for TLS and wraps its end as the client (the console's certificate is not
checked here). Prints
"serverinit WxH", then (Raw asked for, whole screen requested) "update N" with the
rectangle count; with "hold" it then stays until the console drops it and prints
"closed". Bounded by SIGALRM (20 s).
"""
import signal
import socket
import struct
import sys


def recv(s, n):
    b = b''
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise EOFError
        b += c
    return b


def main():
    signal.alarm(20)
    path, user, address = sys.argv[1], sys.argv[2], sys.argv[3]
    hold = 'hold' in sys.argv[4:]
    tls = 'ssl' in sys.argv[4:]
    ours, theirs = socket.socketpair()
    u = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    u.connect(path)
    recv(u, 4)
    socket.send_fds(u, [b'\0'], [theirs.fileno()])
    u.sendall(user.encode() + b'\0' + address.encode() + b'\0' + (b'SSL\0' if tls else b''))
    u.close()
    theirs.close()
    if tls:
        import ssl
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ours = ctx.wrap_socket(ours)
    out = []
    try:
        w, h = struct.unpack('>HH', recv(ours, 4))
        recv(ours, 16)
        recv(ours, struct.unpack('>I', recv(ours, 4))[0])
        out.append('serverinit %dx%d' % (w, h))
        ours.sendall(struct.pack('>BBHi', 2, 0, 1, 0) + struct.pack('>BBHHHH', 3, 0, 0, 0, w, h))
        t = recv(ours, 1)[0]
        assert t == 0, t
        recv(ours, 1)
        out.append('update %d' % struct.unpack('>H', recv(ours, 2))[0])
        if hold:
            print(' '.join(out), end=' ', flush=True)
            out = []
            while ours.recv(65536):
                pass
            raise EOFError
    except (EOFError, ConnectionResetError):
        out.append('closed')
    print(' '.join(out))


if __name__ == '__main__':
    main()
