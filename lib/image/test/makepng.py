#!/usr/bin/env python3
"""Writes test PNG files with PIL and the raw pixels they hold (blue, green, red order;
palette images: the index and a palette dump). Usage: makepng.py KIND OUT.png OUT.raw"""
import sys
from PIL import Image

kind, png, raw = sys.argv[1:4]
w, h = 13, 7
if kind in ('RGB', 'RGBA'):
    img = Image.new(kind, (w, h))
    img.putdata([((x * 19) & 255, (y * 37) & 255, (x * y * 5) & 255, (x + y) * 9 & 255)[:len(kind)]
                 for y in range(h) for x in range(w)])
    img.save(png)
    with open(raw, 'wb') as f:
        for y in range(h):
            for x in range(w):
                r, g, b = img.getpixel((x, y))[:3]
                f.write(bytes((b, g, r)))
elif kind.startswith('P'):
    bits = int(kind[1:])
    img = Image.new('P', (w, h))
    colors = 1 << bits
    pal = []
    for i in range(colors):
        pal += [(i * 17) & 255, (i * 53) & 255, (i * 91) & 255]
    img.putpalette(pal)
    img.putdata([(x + 3 * y) % colors for y in range(h) for x in range(w)])
    img.save(png, bits=bits)
    with open(raw, 'wb') as f:
        f.write(bytes([(x + 3 * y) % colors for y in range(h) for x in range(w)]))
        for i in range(colors):
            f.write(bytes((pal[3 * i + 2], pal[3 * i + 1], pal[3 * i], 0)))
elif kind == 'L':
    Image.new('L', (w, h), 128).save(png)
elif kind == 'RGB48':
    # 16 bits per channel, written by hand: PIL keeps 16-bit channels only for grey.
    import struct, zlib
    def chunk(t, b):
        return struct.pack('>I', len(b)) + t + b + struct.pack('>I', zlib.crc32(t + b) & 0xffffffff)
    rows = b''.join(b'\0' + b'\x12\x34' * 3 * w for _ in range(h))
    with open(png, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 16, 2, 0, 0, 0))
                + chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b''))
