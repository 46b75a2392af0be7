#!/usr/bin/env python3
"""A viewer session of the test's own after the handshake (RFB 3.8, security None).

usage: session.py PORT OUT FORMAT ENCODINGS [MESSAGE...]

FORMAT is "-" (keep the server's) or "bpp,depth,bigEndian,trueColour,rMax,gMax,bMax,
rShift,gShift,bShift"; ENCODINGS a comma list of numbers ("none": an empty list); each
MESSAGE is hex bytes sent as they are; a last word "hold" keeps the
session open after the update until the server closes it; a last word "windows" keeps it
open as well, asking for incremental updates and printing each window-tracker rectangle
that comes as "window ID X,Y WxH", a window's region as "region ID BOXES", a title as
"title ID TEXT", the z-order as "zorder ID,ID,...", a window's state, type, icon or
desktop as "state ID VALUE" (and so on), one per line. Then it asks for the whole screen and prints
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


ZRK = 0x4B525A00
VALUES = {0x71: 'state', 0x74: 'type', 0x75: 'icon', 0x76: 'desktop'}


def follow_windows(s, w, h, bpp):
    """Updates until the server closes, each answered by an incremental request; prints
    "update" after the first and then the window-tracker records; Raw pixels skipped."""
    first = True
    while True:
        t = recv(s, 1)[0]
        if t != 0:
            raise EOFError   # nothing else is asked for
        recv(s, 1)
        n = struct.unpack('>H', recv(s, 2))[0]
        for _ in range(n):
            x, y, rw, rh, e = struct.unpack('>HHHHi', recv(s, 12))
            if e == 0:
                recv(s, rw * rh * bpp)
                continue
            wid = struct.unpack('>I', recv(s, 4))[0]
            if e == ZRK + 0x6F and first and wid == 0:
                continue   # the empty z-order every full update carries
            if e == ZRK + 0x6C:
                print('window %d %d,%d %dx%d' % (wid, x, y, rw, rh), flush=True)
            elif e == ZRK + 0x6D:
                nb = struct.unpack('>H', recv(s, 4)[:2])[0]
                boxes = [struct.unpack('>HHHH', recv(s, 8)) for _ in range(nb)]
                print('region %d %s' % (wid, ';'.join('%d,%d %dx%d' % b for b in boxes)),
                      flush=True)
            elif e == ZRK + 0x6E:
                ln = struct.unpack('>H', recv(s, 4)[:2])[0]
                print('title %d %s' % (wid, recv(s, ln).rstrip(b'\0').decode()), flush=True)
            elif e == ZRK + 0x6F:
                ids = [struct.unpack('>I', recv(s, 4))[0] for _ in range(wid)]
                print('zorder ' + ','.join(str(i) for i in ids), flush=True)
            elif e - ZRK in VALUES:
                v = struct.unpack('>I', recv(s, 4))[0]
                print('%s %d %d' % (VALUES[e - ZRK], wid, v), flush=True)
            elif e == ZRK + 0x73:
                a, v = struct.unpack('>II', recv(s, 8))
                print('attribute %d %d=%d' % (wid, a, v), flush=True)
            elif e == ZRK + 0x77:
                print('activedesktop %d' % wid, flush=True)
            else:
                print('encoding %#x' % (e & 0xffffffff), flush=True)
                raise EOFError   # a layout this reader does not know
        if first:
            print('update', flush=True)
            first = False
        s.sendall(struct.pack(">BBHHHH", 3, 1, 0, 0, w, h))


def main():
    port, out, fmt, encs = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    windows = sys.argv[-1] == 'windows'
    hold = sys.argv[-1] == 'hold' or windows
    messages = [bytes.fromhex(m) for m in sys.argv[5:] if m not in ('hold', 'windows')]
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
        if windows:
            s.settimeout(25)
            follow_windows(s, w, h, bpp)
            return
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
