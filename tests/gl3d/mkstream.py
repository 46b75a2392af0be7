#!/usr/bin/env python3
"""Writes guest 3D command streams for the GL manager's replay decoder.

A stream is little-endian 32-bit words: records {slot, word count, words} where slot k
calls manager operation k, and guest-memory blobs {0x100, word count, region, offset,
byte count, bytes padded to words}. `mkstream.py DIR` writes the seed streams (one file
each) that the stream fuzz target starts from, `mkstream.py --draw DIR` its draw seeds,
`mkstream.py --bias-sharing DIR` the stream of the array set-up trace;
the functions serve tests that build streams of their own.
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


def upload(region, sid, data, width=None, height=1):
    """Bytes into image 0 of a surface through a guest region (rows packed)."""
    data = bytes(data)
    width = len(data) if width is None else width
    return blob(region, 0, data) + dma(region, 0, 0, sid, 0, 0, 1,
                                       [(0, 0, 0, width, height, 1, 0, 0, 0)])


def draw(cid, decls, ranges, divisors=()):
    """A draw: decls are (type, usage, usage index, surface, offset, stride), ranges
    (primitive type, primitive count, index surface or None, index offset, index stride,
    index width, bias)."""
    words = [cid, len(decls), len(ranges)]
    for t, usage, index, sid, offset, stride in decls:
        words += [t, 0, usage, index, sid, offset, stride, 0, 0]
    for prim, count, isid, ioff, istride, iwidth, bias in ranges:
        words += [prim, count, 0xFFFFFFFF if isid is None else isid, ioff, istride, iwidth,
                  bias]
    return rec(25, *(list(words) + list(divisors)))


def texture_states(cid, triples):
    words = [cid]
    for t in triples:
        words += list(t)
    return rec(12, *words)


def floats(*values):
    return struct.pack("<%df" % len(values), *values)


def draw_scene(cid=1, rt=40, vb=41, flags=0):
    """A context drawing into a 64 x 64 colour target from a buffer of five vertices
    (float4 position, float4 colour, float2 texture coordinate)."""
    verts = [(-0.1, -0.1, 1, 0, 0), (0.8, -0.7, 0, 1, 0), (0.9, 0.6, 0, 0, 1),
             (-0.5, 0.85, 1, 1, 0), (-0.85, -0.6, 0, 1, 1)]
    data = b"".join(floats(x, y, 0, 1, r, g, b, 1, x, y) for x, y, r, g, b in verts)
    return (rec(0, cid) + define_surface(rt, 0, 2, [(64, 64, 1)]) + rec(8, cid, 2, rt, 0, 0) +
            rec(18, cid, 0, 0, 64, 64) + define_surface(vb, flags, 37, [(len(data), 1, 1)]) +
            upload(1, vb, data))


VERTEX = [(3, 0, 0, 41, 0, 40), (3, 10, 0, 41, 16, 40), (1, 5, 0, 41, 32, 40)]


def draw_seeds():
    """Draw streams: the shapes, index widths, biases, instancing, textures, and bodies
    a hostile guest sends."""
    ib = 42
    idx16 = struct.pack("<6H", 0, 1, 2, 3, 4, 0)
    idx_streams = define_surface(ib, 0, 37, [(len(idx16), 1, 1)]) + upload(1, ib, idx16)
    yield "draw-shapes", (draw_scene() + draw(1, VERTEX, [(1, 1, None, 0, 0, 0, 0),
                                                           (5, 3, None, 0, 0, 0, 0),
                                                           (6, 3, None, 0, 0, 0, 0),
                                                           (3, 2, None, 0, 0, 0, 0),
                                                           (4, 3, None, 0, 0, 0, 0),
                                                           (2, 5, None, 0, 0, 0, 0)]))
    yield "draw-flat", (draw_scene() + rec(7, 1, 30, 1) + idx_streams +
                        draw(1, VERTEX, [(1, 2, ib, 0, 2, 2, 0), (6, 3, None, 0, 0, 0, 0),
                                         (5, 2, ib, 2, 2, 2, 0)]))
    idx8 = bytes([3, 4, 5, 4, 5, 6])
    idx32 = struct.pack("<3I", 2, 3, 4)
    yield "draw-biases", (draw_scene() + idx_streams +
                          define_surface(43, 0, 37, [(6, 1, 1)]) + upload(1, 43, idx8) +
                          define_surface(44, 4, 37, [(12, 1, 1)]) + upload(1, 44, idx32) +
                          draw(1, VERTEX, [(1, 1, 43, 0, 1, 1, -3), (1, 1, ib, 0, 2, 2, 1),
                                           (1, 1, ib, 0, 2, 2, 1), (1, 1, 44, 0, 4, 4, -2),
                                           (1, 1, 44, 0, 4, 4, -3)]))
    offsets = floats(0, 0, 0, 0, 0.5, 0.5, 0, 0)
    yield "draw-instanced", (draw_scene() + idx_streams +
                             define_surface(45, 0, 37, [(len(offsets), 1, 1)]) +
                             upload(1, 45, offsets) +
                             draw(1, VERTEX[:2] + [(3, 5, 1, 45, 0, 16)],
                                  [(1, 1, ib, 0, 2, 2, 0)],
                                  [0x40000004, 0x40000004, 0x80000002]))
    tex = bytes(range(64))
    yield "draw-textured", (draw_scene() + define_surface(46, 0, 2, [(4, 4, 1)]) +
                            upload(1, 46, tex, 4, 4) + define_surface(47, 0, 2, [(3, 5, 1)]) +
                            upload(1, 47, tex[:60], 3, 5) +
                            texture_states(1, [(0, 1, 46), (0, 2, 4), (0, 3, 4), (0, 4, 3),
                                               (0, 8, 1), (0, 9, 2), (0, 10, 2), (0, 12, 2),
                                               (0, 13, 0x80FF4000), (0, 21, 9), (0, 23, 4),
                                               (1, 1, 47), (1, 2, 8), (1, 3, 4), (1, 4, 2),
                                               (1, 14, 0), (1, 16, 1), (2, 2, 1),
                                               (3, 2, 14), (4, 3, 4)]) +
                            draw(1, VERTEX, [(6, 3, None, 0, 0, 0, 0)]) + rec(3, 46) +
                            draw(1, VERTEX, [(6, 3, None, 0, 0, 0, 0)]))
    hostile = (draw_scene(flags=4) + idx_streams +
               rec(25, 1, 1000, 1, 3, 0, 0, 1) + rec(25, 1, 0x80000000, 0x80000000) +
               rec(25, 1, 2) + rec(25, 9, 0, 0))
    for r in [(1, 0x55555555, None, 0, 0, 0, 0), (1, 9, None, 0, 0, 0, 0),
              (1, 2, ib, 0, 2, 2, 0x7FFFFFFF), (1, 1, ib, 0, 2, 2, -0x80000000),
              (1, 9, ib, 0, 2, 2, 0), (1, 1, ib, 0xFFFFFFFE, 2, 2, 0), (0, 1, None, 0, 0, 0, 0),
              (7, 1, None, 0, 0, 0, 0), (1, 1, ib, 0, 3, 3, 0), (1, 1, ib, 0, 4, 2, 0),
              (1, 1, 99, 0, 2, 2, 0)]:
        hostile += draw(1, VERTEX, [r, (1, 1, None, 0, 0, 0, 0)])
    for d in [(3, 0, 0, 77, 0, 40), (3, 0, 0, 41, 0xFFFFFFF0, 40), (99, 0, 0, 41, 0, 40),
              (3, 0, 0, 41, 0, 0xFFFFFFFF), (16, 0, 0, 41, 0, 6), (3, 9, 0, 41, 30, 40)]:
        hostile += draw(1, VERTEX + [d], [(1, 1, None, 0, 0, 0, 0)])
    hostile += rec(7, 1, 30, 1) + draw(1, VERTEX, [(1, 1, ib, 0, 2, 2, 0)],
                                        [0x7FFFFFFF, 0x40000003, 0x80000000])
    yield "draw-hostile", hostile


def bias_sharing_stream():
    """Three indexed ranges, biases 1, 1 and 2: the vertex arrays are set up twice."""
    ib = 42
    idx16 = struct.pack("<3H", 0, 1, 2)
    return (draw_scene() + define_surface(ib, 0, 37, [(len(idx16), 1, 1)]) +
            upload(1, ib, idx16) +
            draw(1, VERTEX[:2], [(1, 1, ib, 0, 2, 2, 1), (1, 1, ib, 0, 2, 2, 1),
                                 (1, 1, ib, 0, 2, 2, 2)]))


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
    # --draw: the draw streams (the stream fuzz target's draw seeds) instead.
    args = sys.argv[1:]
    which = seeds
    if args and args[0] == "--draw":
        which = draw_seeds
        args = args[1:]
    elif args and args[0] == "--bias-sharing":
        which = lambda: [("bias-sharing", bias_sharing_stream())]
        args = args[1:]
    out = args[0] if args else "."
    os.makedirs(out, exist_ok=True)
    for name, stream in which():
        with open(os.path.join(out, name + ".gl3d"), "wb") as f:
            f.write(pack(stream))


if __name__ == "__main__":
    main()
