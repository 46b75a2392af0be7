#!/usr/bin/env python3
"""A small RFB 3.8 client of the test's own: handshake with security None, the
encodings named on the command line, a number of update requests, then the decoded
frame buffer written to a file. It decodes Raw, CopyRect, Hextile, ZRLE and this
system's ROPFillRect, SeekableZRLERect (the stream reset by the length's top bit),
ModeChange2, DefineCursor and the Cursor pseudo-encoding itself, independently of the
code under test.

usage: rfb_client.py PORT OUTFILE UPDATES ENCODING...
"""
import socket
import struct
import sys
import zlib


def recv(s, n):
    b = b''
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise EOFError('server closed')
        b += c
    return b


def main():
    port, outfile, updates = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    encs = [int(e, 0) for e in sys.argv[4:]]
    s = socket.create_connection(('127.0.0.1', port), timeout=20)
    assert recv(s, 12) == b'RFB 003.008\n'
    s.sendall(b'RFB 003.008\n')
    n = recv(s, 1)[0]
    assert 1 in recv(s, n)
    s.sendall(b'\x01')
    assert struct.unpack('>I', recv(s, 4))[0] == 0
    s.sendall(b'\x01')
    w, h = struct.unpack('>HH', recv(s, 4))
    pf = recv(s, 16)
    bpp = pf[0] // 8
    name_len = struct.unpack('>I', recv(s, 4))[0]
    recv(s, name_len)
    pitch = w * bpp
    fb = bytearray(pitch * h)
    zrle = zlib.decompressobj()
    events = []
    s.sendall(struct.pack('>BBH', 2, 0, len(encs)) + b''.join(struct.pack('>i', e) for e in encs))

    def cpix():
        return 3 if bpp == 4 else bpp

    def put(x, y, v):
        o = y * pitch + x * bpp
        fb[o:o + bpp] = v.to_bytes(4, 'little')[:bpp]

    def zrle_rect(x0, y0, rw, rh, data):
        cp = cpix()
        p = 0
        for ty in range(y0, y0 + rh, 64):
            for tx in range(x0, x0 + rw, 64):
                tw, th = min(64, x0 + rw - tx), min(64, y0 + rh - ty)
                sub = data[p]
                p += 1

                def pixel():
                    nonlocal p
                    v = int.from_bytes(data[p:p + cp], 'little')
                    p += cp
                    return v
                if sub == 0:
                    for j in range(th):
                        for i in range(tw):
                            put(tx + i, ty + j, pixel())
                elif sub == 1:
                    v = pixel()
                    for j in range(th):
                        for i in range(tw):
                            put(tx + i, ty + j, v)
                elif sub <= 16:
                    pal = [pixel() for _ in range(sub)]
                    bits = 1 if sub <= 2 else 2 if sub <= 4 else 4
                    row = (tw * bits + 7) // 8
                    for j in range(th):
                        for i in range(tw):
                            byte = data[p + j * row + (i * bits) // 8]
                            idx = (byte >> (8 - bits - (i * bits) % 8)) & ((1 << bits) - 1)
                            put(tx + i, ty + j, pal[idx])
                    p += row * th
                else:
                    pal = [pixel() for _ in range(sub - 128)] if sub > 128 else None
                    at = 0
                    while at < tw * th:
                        if pal is None:
                            v, ln = pixel(), 1
                            longrun = True
                        else:
                            b = data[p]
                            p += 1
                            v, longrun, ln = pal[b & 127], bool(b & 128), 1
                        if longrun:
                            while True:
                                b = data[p]
                                p += 1
                                ln += b
                                if b != 255:
                                    break
                        for k in range(ln):
                            put(tx + (at % tw), ty + (at // tw), v)
                            at += 1

    for _ in range(updates):
        s.sendall(struct.pack('>BBHHHH', 3, 1, 0, 0, w, h))
        while True:
            t = recv(s, 1)[0]
            if t == 0:
                break
            if t == 2:
                events.append('bell')
            elif t == 3:
                recv(s, 3)
                ln = struct.unpack('>I', recv(s, 4))[0]
                events.append('cut ' + recv(s, ln).decode())
            elif t == 1:
                _, first, count = struct.unpack('>BHH', recv(s, 5))
                recv(s, 6 * count)
            else:
                raise ValueError('message %d' % t)
        recv(s, 1)
        count = struct.unpack('>H', recv(s, 2))[0]
        for _ in range(count):
            x, y, rw, rh, enc = struct.unpack('>HHHHi', recv(s, 12))
            if enc == 0:
                data = recv(s, rw * rh * bpp)
                for j in range(rh):
                    o = (y + j) * pitch + x * bpp
                    fb[o:o + rw * bpp] = data[j * rw * bpp:(j + 1) * rw * bpp]
            elif enc == 1:
                sx, sy = struct.unpack('>HH', recv(s, 4))
                rows = [bytes(fb[(sy + j) * pitch + sx * bpp:(sy + j) * pitch + (sx + rw) * bpp])
                        for j in range(rh)]
                for j in range(rh):
                    o = (y + j) * pitch + x * bpp
                    fb[o:o + rw * bpp] = rows[j]
            elif enc == 5:
                bg = fg = 0
                for ty in range(y, y + rh, 16):
                    for tx in range(x, x + rw, 16):
                        tw, th = min(16, x + rw - tx), min(16, y + rh - ty)
                        sub = recv(s, 1)[0]
                        if sub & 1:
                            data = recv(s, tw * th * bpp)
                            for j in range(th):
                                for i in range(tw):
                                    o = (j * tw + i) * bpp
                                    put(tx + i, ty + j, int.from_bytes(data[o:o + bpp], 'little'))
                            continue
                        if sub & 2:
                            bg = int.from_bytes(recv(s, bpp), 'little')
                        if sub & 4:
                            fg = int.from_bytes(recv(s, bpp), 'little')
                        for j in range(th):
                            for i in range(tw):
                                put(tx + i, ty + j, bg)
                        if sub & 8:
                            for _ in range(recv(s, 1)[0]):
                                c = int.from_bytes(recv(s, bpp), 'little') if sub & 16 else fg
                                xy, wh = recv(s, 2)
                                for j in range((wh & 15) + 1):
                                    for i in range((wh >> 4) + 1):
                                        put(tx + (xy >> 4) + i, ty + (xy & 15) + j, c)
            elif enc in (16, 0x4B525A10):
                word = struct.unpack('>I', recv(s, 4))[0]
                if enc == 0x4B525A10 and word & 0x80000000:
                    zrle = zlib.decompressobj()
                    events.append('reset')
                data = zrle.decompress(recv(s, word & 0x7fffffff))
                zrle_rect(x, y, rw, rh, data)
            elif enc == 0x4B525A00:
                colour, rop = struct.unpack('>II', recv(s, 8))
                mask = (1 << (8 * bpp)) - 1
                v = {0: 0, 3: colour, 12: ~colour & mask, 15: mask}[rop]
                for j in range(rh):
                    for i in range(rw):
                        put(x + i, y + j, v)
            elif enc == 0x4B525A70:
                pf2 = recv(s, 16)
                w, h, pitch = rw, rh, (x << 16) | y
                fb = bytearray(pitch * h)
                events.append('mode %dx%d/%d' % (w, h, pitch))
            elif enc == 0x4B525A64:
                ctype = recv(s, 2)[0]
                size = ((rw * pf[0] + 31) // 32) * 4 * rh * 2 if ctype == 0 else rw * rh * 4
                recv(s, size)
                events.append('definecursor %d %dx%d' % (ctype, rw, rh))
            elif enc == -239:
                pix = recv(s, rw * rh * bpp)
                mask = recv(s, (rw + 7) // 8 * rh)
                events.append('cursor %dx%d mask %s' % (rw, rh, mask.hex()))
            elif enc == 0x4B525A65:
                events.append('cursorstate %d' % struct.unpack('>H', recv(s, 2)))
            elif enc == -223:
                w, h = rw, rh
                pitch = w * bpp
                fb = bytearray(pitch * h)
            else:
                raise ValueError('encoding %d' % enc)
    with open(outfile, 'wb') as f:
        f.write(struct.pack('<III', w, h, pitch) + bytes(fb))
    print('\n'.join(events))


if __name__ == '__main__':
    main()
