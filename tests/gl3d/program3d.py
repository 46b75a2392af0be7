#!/usr/bin/env python3
"""Seed streams of GLSL programs and surface views for the GL manager's stream fuzz
target (`program3d.py seeds DIR`): shaders defined, made current, fed constants and
drawn; vertex and index data that needs converting views (pre-divided positions, packed
colours, half floats, a negative index bias), refreshed by uploads and dropped with
their buffer; and hostile shader and view commands.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "shaders"))
import asm  # noqa: E402
import mkstream  # noqa: E402
from mkstream import blob, define_surface, dma, rec  # noqa: E402

RT, VB, IB, TEX = 10, 20, 21, 22


def bits(f):
    return struct.unpack("<I", struct.pack("<f", f))[0]


def shader(sid, kind, text):
    tokens = asm.assemble(text)
    return rec(20, 1, sid, kind, len(tokens) * 4, *tokens)


def const(reg, kind, values, ctype=0):
    return rec(23, 1, reg, kind, ctype, *[bits(v) if ctype == 0 else v for v in values])


def upload(region, sid, data, x=0):
    return blob(region, 0, data) + dma(region, 0, 0, sid, 0, 0, 1,
                                       [(x, 0, 0, len(data), 1, 1, 0, 0, 0)])


def buffer(sid, data):
    return define_surface(sid, 0, 37, [(len(data), 1, 1)]) + upload(1, sid, data)


def draw(decls, ranges):
    words = [1, len(decls), len(ranges)]
    for d in decls:
        words += list(d) + [0] * (9 - len(d))
    for r in ranges:
        words += list(r)
    return rec(25, *words)


def floats(*v):
    return struct.pack("<%df" % len(v), *v)


def base():
    return (rec(0, 1) + define_surface(RT, 0, 2, [(64, 64, 1)]) + rec(8, 1, 2, RT, 0, 0) +
            rec(18, 1, 0, 0, 64, 64))


def quad():
    corners = [(-1, -1), (1, -1), (-1, 1), (-1, 1), (1, -1), (1, 1)]
    return b"".join(floats(x, y, 0.5, 1, 0.2, 0.4, 0.6, 1) for x, y in corners)


POS = (3, 0, 0, 0, VB, 0, 32)
COLOUR = (3, 0, 10, 0, VB, 16, 32)
LIST2 = (1, 2, 0xFFFFFFFF, 0, 0, 0, 0)


def seeds():
    vs = ("vs_1_1\ndcl_position v0\ndcl_color v1\nmov oPos, v0\nadd r0, v1, c0\n"
          "mov oD0, r0\n")
    ps = ("ps_3_0\ndcl_color v0\ndcl_texcoord0 v1\ndcl_2d s0\ndefb b0, true\n"
          "texld r0, v1, s0\nif b0\nadd r0, r0, v0\nendif\nif b1\nmul r0, r0, v0\nendif\n"
          "mov oC0, r0\n")
    prog = (base() + buffer(VB, quad()) + define_surface(TEX, 0, 2, [(4, 4, 1)]) +
            rec(12, 1, 0, 1, TEX, 0, 25, bits(1.0)) +
            shader(1, 1, vs) + shader(2, 2, ps) + rec(22, 1, 1, 1) + rec(22, 1, 2, 2) +
            const(0, 1, [0.1, 0.2, 0.3, 0.0]) + const(1, 2, [1, 0, 0, 0], 2) +
            draw([POS, COLOUR], [LIST2]) +
            rec(7, 1, 65, bits(2.2)) + draw([POS, COLOUR], [LIST2]) +
            rec(12, 1, 0, 25, bits(2.2)) + const(1, 2, [0, 0, 0, 0], 2) +
            draw([POS, COLOUR], [LIST2]) +
            rec(21, 1, 1, 1) + draw([POS, COLOUR], [LIST2]) +
            shader(1, 1, vs) + rec(22, 1, 1, 1) + draw([POS, COLOUR], [LIST2]) +
            rec(1, 1))
    yield "program-draw", prog

    # Pre-divided positions with w other than 1, packed colours, half floats, and
    # indices below their vertices by a negative bias.
    rhw = b"".join(floats(x, y, 0.5, w) + struct.pack("<I", 0xFF8040C0)
                   for x, y, w in [(8, 8, 2), (120, 8, 2), (8, 120, 0), (64, 64, 0.5)])
    halves = b"".join(struct.pack("<4H", *h) + floats(1, 0, 0, 1)
                      for h in [(0xBB00, 0xBA00, 0x3800, 0x3C00),
                                (0x3B00, 0xB800, 0x3800, 0x3C00),
                                (0x3000, 0x3B00, 0x7E00, 0x3C00)])
    views = (base() + buffer(VB, rhw) +
             draw([(3, 0, 9, 0, VB, 0, 20), (4, 0, 10, 0, VB, 16, 20)],
                  [(1, 1, 0xFFFFFFFF, 0, 0, 0, 0)]) +
             upload(2, VB, floats(16, 16, 0.5, 4), 20) +
             draw([(3, 0, 9, 0, VB, 0, 20), (4, 0, 10, 0, VB, 16, 20)],
                  [(1, 1, 0xFFFFFFFF, 0, 0, 0, 0)]) +
             buffer(VB + 1, halves) +
             draw([(16, 0, 0, 0, VB + 1, 0, 24), (3, 0, 10, 0, VB + 1, 8, 24)],
                  [(1, 1, 0xFFFFFFFF, 0, 0, 0, 0)]) +
             buffer(IB, struct.pack("<6H", 3, 4, 5, 4, 5, 6)) +
             rec(7, 1, 30, 2) +
             draw([(3, 0, 0, 0, VB, 0, 20)], [(1, 1, IB, 0, 2, 2, 0xFFFFFFFD),
                                              (1, 1, IB, 2, 2, 2, 0xFFFFFFFC)]) +
             rec(3, VB) + rec(3, IB) + rec(1, 1))
    yield "program-views", views

    hostile = (base() + buffer(VB, quad()) +
               rec(20, 1, 3, 1, 8, 0xFFFE0101, 0x12345678) +
               shader(4, 1, "vs_1_1\ndcl_texcoord3 v0\nmov oPos, v0\n") +
               shader(5, 2, "ps_2_0\nmov oC0, c255\n") +
               rec(22, 1, 1, 3) + draw([POS, COLOUR], [LIST2]) +
               rec(22, 1, 1, 4) + rec(22, 1, 2, 5) + draw([POS, COLOUR], [LIST2]) +
               const(300, 1, [1, 1, 1, 1]) + const(3, 7, [1, 1, 1, 1]) +
               draw([(3, 0, 9, 0, VB, 190, 20), (4, 0, 10, 0, VB, 0xFFFFFFF0, 3)],
                    [LIST2]) +
               draw([(16, 0, 0, 0, VB, 1, 5)], [LIST2]) +
               buffer(IB, b"\xff\xff\xff\xff") +
               draw([POS], [(1, 1, IB, 1, 2, 2, 0x80000000), (1, 1, IB, 0, 4, 4, -5 & 0xFFFFFFFF)]) +
               rec(21, 1, 4, 1) + rec(21, 1, 5, 2) + draw([POS, COLOUR], [LIST2]))
    yield "program-hostile", hostile


def main(argv):
    if len(argv) != 2 or argv[0] != "seeds":
        raise SystemExit("usage: program3d.py seeds DIR")
    os.makedirs(argv[1], exist_ok=True)
    for name, stream in seeds():
        with open(os.path.join(argv[1], name + ".gl3d"), "wb") as f:
            f.write(mkstream.pack(stream))


if __name__ == "__main__":
    main(sys.argv[1:])
