#!/usr/bin/env python3
"""The server's RFB handshake as a client sees it, one branch a run.

usage: handshake.py PORT CASE [PASSWORD]

CASE is VERSION[-none|-vnc][-wrong][-input][-hold]: "-input" sends one PointerEvent
after ServerInit, "-hold" stays connected after ServerInit until the server closes.

Prints what the server sent, as space-separated tokens: hex of each fixed-size answer,
"challenge" for a 16-byte challenge, "serverinit WxH" for a ServerInit, "closed" when the
server closed the connection. The VNC response is computed with python3-cryptography's
DES (TripleDES with one 8-byte key), independently of the server's own DES.
"""
import socket
import struct
import sys
import warnings

warnings.simplefilter('ignore')


def recv(s, n):
    b = b''
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise EOFError
        b += c
    return b


def des_response(password, challenge):
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    key = (password.encode() + b'\0' * 8)[:8]
    key = bytes(int('{:08b}'.format(b)[::-1], 2) for b in key)
    enc = Cipher(algorithms.TripleDES(key), modes.ECB()).encryptor()
    return enc.update(challenge) + enc.finalize()


def server_init(s, out):
    s.sendall(b'\x01')
    w, h = struct.unpack('>HH', recv(s, 4))
    recv(s, 16)
    n = struct.unpack('>I', recv(s, 4))[0]
    recv(s, n)
    out.append('serverinit %dx%d' % (w, h))
    if INPUT:
        s.sendall(b'\x05\x00' + struct.pack('>HH', 10, 10))
    if HOLD:
        s.settimeout(25)
        # Stays until the server drops it; what came so far is told at once.
        print(' '.join(out), end=' ', flush=True)
        out.clear()
        while s.recv(65536):
            pass
        raise EOFError


HOLD = False
INPUT = False


def run(port, case, password, out):
    s = socket.create_connection(('127.0.0.1', port), timeout=10)
    global HOLD, INPUT
    parts = case.split('-')
    if parts[-1] == 'hold':
        HOLD = True
        parts.pop()
    if parts[-1] == 'input':
        INPUT = True
        parts.pop()
    version = parts[0]
    if version == 'accept':
        out.append(recv(s, 12).decode().strip())
        return
    assert recv(s, 12) == b'RFB 003.008\n'
    s.sendall({'v33': b'RFB 003.003\n', 'v37': b'RFB 003.007\n', 'v38': b'RFB 003.008\n',
               'v40': b'RFB 004.000\n', 'garbage': b'RFB 00x.00y\n'}[version])
    if version == 'garbage':
        recv(s, 1)
        return
    if version == 'v33':
        t = recv(s, 4)
        out.append(t.hex())
        if t == b'\0\0\0\x01':
            server_init(s, out)
            return
    else:
        out.append(recv(s, 2).hex())
        choice = 2 if parts[1] == 'vnc' else 1
        s.sendall(bytes([choice]))
        if choice == 1:
            if version == 'v38':
                out.append(recv(s, 4).hex())
            server_init(s, out)
            return
    challenge = recv(s, 16)
    out.append('challenge')
    response = bytes(16) if parts[-1] == 'wrong' else des_response(password, challenge)
    s.sendall(response)
    result = recv(s, 4)
    out.append(result.hex())
    if result == b'\0\0\0\0':
        server_init(s, out)
    else:
        s.sendall(b'more bytes')
        recv(s, 1)


def main():
    port, case = int(sys.argv[1]), sys.argv[2]
    password = sys.argv[3] if len(sys.argv) > 3 else ''
    out = []
    try:
        run(port, case, password, out)
    except (EOFError, ConnectionResetError, BrokenPipeError):
        out.append('closed')
    print(' '.join(out))


if __name__ == '__main__':
    main()
