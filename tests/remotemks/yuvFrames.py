#!/usr/bin/env python3
"""A video frame and the picture it should give, made independently of the console.

usage: yuvFrames.py FORMAT WIDTH HEIGHT SEED RAW PPM

FORMAT is YV12 (planar 4:2:0: the Y plane, then V, then U, rows of WIDTH and WIDTH / 2
bytes) or YUY2 (Y0 U Y1 V for each pair of pixels). The samples sweep the studio range
and beyond it, so clamping is met too. The PPM holds the frame's pixels converted with
ITU-R BT.601's studio-range equations in floating point, rounded and clamped.
"""
import sys


def rgb(y, u, v):
    c, d, e = 1.164 * (y - 16), u - 128, v - 128
    out = []
    for x in (c + 1.596 * e, c - 0.392 * d - 0.813 * e, c + 2.017 * d):
        out.append(max(0, min(255, int(round(x)))))
    return bytes(out)


def main():
    fmt, w, h, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    if w % 2 or h % 2:
        raise SystemExit('even sizes only')
    Y = [[(seed * 7 + 3 * x + 5 * j) % 256 for x in range(w)] for j in range(h)]
    # One chroma sample per 2 x 2 block (YV12) or per pair of a row (YUY2).
    U = [[(seed * 11 + 9 * x + 4 * j) % 256 for x in range(w // 2)] for j in range(h)]
    V = [[(seed * 13 + 6 * x + 7 * j + 64) % 256 for x in range(w // 2)] for j in range(h)]
    if fmt == 'YV12':
        for j in range(0, h, 2):
            U[j + 1] = U[j]
            V[j + 1] = V[j]
    raw = bytearray()
    if fmt == 'YV12':
        for j in range(h):
            raw += bytes(Y[j])
        for plane in (V, U):
            for j in range(0, h, 2):
                raw += bytes(plane[j])
    elif fmt == 'YUY2':
        for j in range(h):
            for x in range(0, w, 2):
                raw += bytes([Y[j][x], U[j][x // 2], Y[j][x + 1], V[j][x // 2]])
    else:
        raise SystemExit('unknown format ' + fmt)
    with open(sys.argv[5], 'wb') as f:
        f.write(raw)
    with open(sys.argv[6], 'wb') as f:
        f.write(b'P6\n%d %d\n255\n' % (w, h))
        for j in range(h):
            for x in range(w):
                f.write(rgb(Y[j][x], U[j][x // 2], V[j][x // 2]))


if __name__ == '__main__':
    main()
