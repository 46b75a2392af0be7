#!/usr/bin/env python3
"""A viewer session of the test's own after the handshake (RFB 3.8, security None).

usage: session.py PORT OUT FORMAT ENCODINGS [MESSAGE...]

FORMAT is "-" (keep the server's) or "bpp,depth,bigEndian,trueColour,rMax,gMax,bMax,
rShift,gShift,bShift"; ENCODINGS a comma list of numbers ("none": an empty list); each
MESSAGE is hex bytes sent as they are; a last word "hold" keeps the
session open after the update until the server closes it. Then it asks for the whole screen and prints
"update" with the encodings of the rectangles that came, or "closed". When every
rectangle was Raw it writes "W H BYTES" and the picture to OUT.
"""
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
    port, out, fmt, encs = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    hold = sys.argv[-1] == 'hold'
    messages = [bytes.fromhex(m) for m in sys.argv[5:] if m != 'hold']
    s = socket.create_connection(('127.0.0.1', port), timeout=10)
    try:
        recv(s, 12)
        s.sendall(b'RFB 003.008\n')
        recv(s, 2)
        s.sendall(b'\x01')
        recv(s, 4)
        s.sendall(b'\x01')
        w, h = struct.unpack('>HH', recv(s, 4))
        pf = recv(s, 16)
        recv(s, struct.unpack('>I', recv(s, 4))[0])
        bpp = pf[0] // 8
        if fmt != '-':
            v = [int(x) for x in fmt.split(',')]
            bpp = v[0] // 8
            s.sendall(struct.pack('>BBBBBBBBHHHBBBBBB', 0, 0, 0, 0, v[0], v[1], v[2], v[3],
                                  v[4], v[5], v[6], v[7], v[8], v[9], 0, 0, 0))
        lst = [] if encs == 'none' else [int(e, 0) for e in encs.split(',')]
        s.sendall(struct.pack('>BBH', 2, 0, len(lst)) +
                  b''.join(struct.pack('>i', e) for e in lst))
        for m in messages:
            s.sendall(m)
        s.sendall(struct.pack('>BBHHHH', 3, 0, 0, 0, w, h))
        fb = bytearray(w * h * bpp)
        seen = []
        while True:
            t = recv(s, 1)[0]
            if t == 1:
                recv(s, 1)
                _, n = struct.unpack('>HH', recv(s, 4))
                recv(s, 6 * n)
                continue
            if t == 2:
                continue
            if t == 3:
                recv(s, 3)
                recv(s, struct.unpack('>I', recv(s, 4))[0])
                continue
            assert t == 0, t
            recv(s, 1)
            n = struct.unpack('>H', recv(s, 2))[0]
            for _ in range(n):
                x, y, rw, rh, e = struct.unpack('>HHHHi', recv(s, 12))
                seen.append(e)
                if e != 0:
                    # Only Raw is read here; anything else ends the session after this.
                    break
                data = recv(s, rw * rh * bpp)
                for row in range(rh):
                    o = ((y + row) * w + x) * bpp
                    fb[o:o + rw * bpp] = data[row * rw * bpp:(row + 1) * rw * bpp]
            break
        print('update ' + ','.join(str(e) for e in seen), flush=True)
        if hold:
            while s.recv(65536):
                pass
        if seen and all(e == 0 for e in seen):
            with open(out, 'wb') as f:
                f.write(b'%d %d %d\n' % (w, h, bpp) + bytes(fb))
    except (EOFError, ConnectionResetError, BrokenPipeError):
        print('closed')


if __name__ == '__main__':
    main()
