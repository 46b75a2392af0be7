#!/usr/bin/env python3
"""What a surface view holds, computed with python's struct alone.

viewOracle.py TYPE STRIDE OFFSET PARAMETER COUNT SOURCE ACTUAL
reads the parent's bytes from SOURCE and the view's bytes from ACTUAL, converts COUNT
elements (element i at i * STRIDE + OFFSET) and compares. A NaN matches any NaN of the
same sign. Prints "ok" or each differing element, exit status 1 on a difference.
"""
import math
import struct
import sys


def f32(v):
    """v rounded to single precision (struct refuses exactly what rounds to infinity)."""
    try:
        return struct.unpack('<f', struct.pack('<f', v))[0]
    except OverflowError:
        return math.copysign(math.inf, v)


def convert(kind, stride, param, src):
    if kind == 1:
        x, y, z, w = struct.unpack('<4f', src[:16])
        if w == 1.0:
            return src[:16], '<4f'
        if w == 0.0:
            return struct.pack('<4f', 0.0, 0.0, 0.0, 1.0), '<4f'
        # Single precision throughout, as the guest's hardware does it.
        r = f32(1.0 / w)
        vals = [f32(v * r) for v in (x, y, z)]
        return struct.pack('<4f', *vals, r), '<4f'
    if kind == 2:
        (v,) = struct.unpack('<I', src[:4])
        swapped = (v & 0xFF00FF00) | ((v >> 16) & 0xFF) | ((v & 0xFF) << 16)
        return struct.pack('<I', swapped), '<I'
    if kind == 3:
        return struct.pack('<f', float(src[3])), '<f'
    if kind == 4:
        fmt = {1: '<B', 2: '<H', 4: '<I'}[stride]
        (v,) = struct.unpack(fmt, src[:stride])
        return struct.pack(fmt, (v + param) % (1 << (8 * stride))), fmt
    if kind == 5:
        halves = stride // 2 if stride < 8 else 4
        vals = struct.unpack('<%de' % halves, src[:2 * halves])
        return struct.pack('<%df' % halves, *vals), '<%df' % halves
    raise SystemExit('no view type %d' % kind)


def same(fmt, want, got):
    if 'f' not in fmt:
        return want == got
    for a, b in zip(struct.unpack(fmt, want), struct.unpack(fmt, got)):
        if math.isnan(a) or math.isnan(b):
            if not (math.isnan(a) and math.isnan(b)) or \
                    math.copysign(1, a) != math.copysign(1, b):
                return False
        elif struct.pack('<f', a) != struct.pack('<f', b):
            return False  # keeps the sign of zero
    return True


def main(argv):
    kind, stride, offset, param, count = (int(a, 0) for a in argv[1:6])
    src = open(argv[6], 'rb').read()
    got = open(argv[7], 'rb').read()
    at = 0
    bad = 0
    for i in range(count):
        want, fmt = convert(kind, stride, param, src[i * stride + offset:])
        piece = got[at:at + len(want)]
        if not same(fmt, want, piece):
            print('element %d: want %s got %s' % (i, want.hex(), piece.hex()))
            bad += 1
        at += 16 if kind == 5 and stride >= 8 else len(want)
    if at != len(got):
        print('view holds %d bytes, %d expected' % (len(got), at))
        bad += 1
    print('ok' if bad == 0 else '%d differences' % bad)
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
