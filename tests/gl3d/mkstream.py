#!/usr/bin/env python3
"""Writes guest 3D command streams for the GL manager's replay decoder.

A stream is little-endian 32-bit words: records {slot, word count, words} where slot k
calls manager operation k, and guest-memory blobs {0x100, word count, region, offset,
byte count, bytes padded to words}. `mkstream.py DIR` writes the seed streams (one file
each) that the stream fuzz target starts from; the functions serve tests that build
streams of their own.
"""
import os
import random
import struct
import sys

BLOB = 0x100
FB = 0xFFFFFFFE


def rec(slot, *words):
    return [slot, len(words)] + [w & 0xFFFFFFFF for w in words]


def blob(region, offset, data):
    data = bytes(data)
    pad = data + b"\0" * (-len(data) % 4)
    return [BLOB, 3 + len(pad) // 4, region, offset, len(data)] + list(
        struct.unpack("<%dI" % (len(pad) // 4), pad))


def define_surface(sid, flags, fmt, sizes, faces=1):
    words = [sid, flags, fmt] + [len(sizes) if f < faces else 0 for f in range(6)]
    for _ in range(faces):
        for w, h, d in sizes:
            words += [w, h, d]
    return rec(2, *words)


def dma(region, offset, pitch, sid, face, mip, direction, boxes):
    words = [region, offset, pitch, sid, face, mip, direction, len(boxes)]
    for b in boxes:
        words += list(b)
    return rec(11, *words)


def pack(stream):
    return struct.pack("<%dI" % len(stream), *stream)


def seeds():
    rnd = random.Random(63)
    img = bytes(rnd.randrange(256) for _ in range(32 * 16 * 4))
    base = rec(0, 1) + define_surface(5, 0, 2, [(32, 16, 1), (16, 8, 1)])
    up = blob(1, 0, img) + dma(1, 0, 0, 5, 0, 0, 1, [(0, 0, 0, 32, 16, 1, 0, 0, 0)])
    yield "dma-round-trip", base + up + dma(2, 0, 0, 5, 0, 0, 2, [(4, 2, 0, 8, 8, 1, 0, 0, 0)])
    yield "readback", base + up + rec(6, 5, 0, 1024 * 4, 32, 0, 1024, 768, 1, 0, 0, 32, 16, 0, 0)
    yield "copy-stretch", (base + up + define_surface(6, 0, 2, [(64, 64, 1)]) +
                           rec(9, 5, 0, 0, 6, 0, 0, 1, 1, 2, 0, 8, 8, 1, 0, 0, 0) +
                           rec(10, 5, 0, 0, 6, 0, 0, 0, 0, 0, 32, 16, 1, 0, 0, 0, 64, 64, 1, 0))
    buf = rec(0, 1) + define_surface(7, 0, 37, [(4096, 1, 1)])
    for i in range(34):
        buf += blob(1, 0, bytes([i]) * 256) + dma(1, 0, 0, 7, 0, 0, 1,
                                                 [(i * 64, 0, 0, 256, 1, 1, 0, 0, 0)])
    yield "buffer-uploads", buf + rec(30, 7) + rec(31, 7, 2, 0)
    yield "cube-volume-dxt", (rec(0, 1) + define_surface(8, 1, 2, [(8, 8, 1)], faces=6) +
                              define_surface(9, 0, 2, [(8, 8, 4)]) +
                              define_surface(10, 0, 15, [(16, 16, 1), (8, 8, 1)]) +
                              blob(1, 0, img) +
                              dma(1, 0, 0, 10, 0, 0, 1, [(4, 4, 0, 8, 8, 1, 0, 0, 0)]) +
                              dma(1, 0, 0, 9, 0, 0, 1, [(0, 0, 1, 8, 8, 2, 0, 0, 0)]) +
                              dma(1, 0, 0, 8, 3, 0, 1, [(0, 0, 0, 8, 8, 1, 0, 0, 0)]))
    dxt = bytes(rnd.randrange(256) for _ in range(8 * 16))
    yield "dxt-partial", (rec(0, 1) + define_surface(11, 0, 15, [(16, 16, 1)]) +
                          blob(1, 0, dxt) +
                          dma(1, 0, 32, 11, 0, 0, 1, [(4, 4, 0, 8, 8, 1, 4, 4, 0)]))
    yield "queries", (rec(0, 2) + rec(27, 2, 0) + rec(28, 2, 0) + rec(29, 0) + rec(29, 1) +
                      rec(28, 2, 0) + rec(1, 2) + rec(29, 1))
    loop = []
    for i in range(8):
        loop += rec(0, i % 3) + define_surface(i, 0, 1 + i % 3, [(8, 8, 1)]) + rec(3, i) + \
            rec(1, i % 3)
    yield "define-destroy", loop
    yield "hostile", (rec(0, 1 << 16) + rec(2, 0xFFFFFFFF) + rec(11, 1, 0) +
                      define_surface(3, 0, 2, [(0x7FFFFFFF, 0x7FFFFFFF, 1)]) +
                      dma(1, 0xFFFFFFF0, 0, 5, 0, 0, 1, [(0, 0, 0, 0xFFFFFFFF, 1, 1, 0, 0, 0)]) +
                      rec(6, 5, 0, 4, 32, 0, 256, 256, 1, 250, 250, 10, 10, 0, 0) +
                      rec(40, 1) + [28, 1, 1])


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(out, exist_ok=True)
    for name, stream in seeds():
        with open(os.path.join(out, name + ".gl3d"), "wb") as f:
            f.write(pack(stream))


if __name__ == "__main__":
    main()
