#!/usr/bin/env python3
"""An independent PNG reader for the image tests (python's zlib and struct only).

Prints a header line "width height colortype bitdepth palette-entries stored-only" and
then writes the un-filtered pixel rows as raw bytes (palette images: one index byte per
pixel) to the file named by the second argument."""
import struct
import sys
import zlib


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def main():
    data = open(sys.argv[1], 'rb').read()
    assert data[:8] == b'\x89PNG\r\n\x1a\n', 'signature'
    pos, idat, plte = 8, b'', b''
    while pos < len(data):
        length, kind = struct.unpack('>I4s', data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        crc, = struct.unpack('>I', data[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(kind + body) & 0xffffffff == crc, 'crc'
        if kind == b'IHDR':
            w, h, depth, ctype, _, _, interlace = struct.unpack('>IIBBBBB', body)
            assert interlace == 0
        elif kind == b'PLTE':
            plte = body
        elif kind == b'IDAT':
            idat += body
        pos += 12 + length
    # Level 0: every deflate block stored (BTYPE 00) — check the first block's header.
    stored = (idat[2] & 0x06) == 0
    raw = zlib.decompress(idat)
    channels = {2: 3, 6: 4, 3: 1, 0: 1, 4: 2}[ctype]
    bits = channels * depth
    rowbytes = (w * bits + 7) // 8
    bpp = max(1, bits // 8)
    out, prev = bytearray(), bytearray(rowbytes)
    for y in range(h):
        f = raw[y * (rowbytes + 1)]
        line = bytearray(raw[y * (rowbytes + 1) + 1:(y + 1) * (rowbytes + 1)])
        for i in range(rowbytes):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            line[i] = (line[i] + [0, a, b, (a + b) // 2, paeth(a, b, c)][f]) & 0xff
        prev = line
        if ctype == 3 and depth < 8:
            per = 8 // depth
            idx = bytearray()
            for x in range(w):
                byte = line[x // per]
                shift = 8 - depth * (x % per + 1)
                idx.append((byte >> shift) & ((1 << depth) - 1))
            out += idx
        else:
            out += line
    open(sys.argv[2], 'wb').write(out)
    print(w, h, ctype, depth, len(plte) // 3, int(stored))


main()
