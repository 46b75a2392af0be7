#!/usr/bin/env python3
"""Outside models of the raster library for its tests, written from the format and
arithmetic tables rather than from the C++ code.

    rasterModel.py copy DIR     overlapping copies as numpy slice assignment
    rasterModel.py rop DIR      the sixteen raster operations on 3-byte pixels
    rasterModel.py mono DIR     1-bit bitmaps through Pillow's '1' mode
    rasterModel.py conv DIR     reduced layouts and palettes as numpy tables
    rasterModel.py blend DIR    the 168 blending kernels in numpy
    rasterModel.py codec DIR    Pillow-made rectangles and their RLE/hextile streams

Each reads DIR/cases.json (and the binary inputs it names) and writes its answers
into DIR.
"""
import json
import os
import sys

import numpy as np


def load(d, name, dtype=np.uint8):
    return np.fromfile(os.path.join(d, name), dtype=dtype)


# ---------------------------------------------------------------------------- copies

def cmd_copy(d):
    cases = json.load(open(os.path.join(d, "cases.json")))
    data = load(d, "in.bin")
    out = []
    off = 0
    for c in cases:
        pitch, rows, b = c["pitch"], c["rows"], c["bpp"]
        buf = data[off:off + pitch * rows].reshape(rows, pitch).copy()
        off += pitch * rows
        sx, sy, dx, dy, w, h = c["sx"], c["sy"], c["dx"], c["dy"], c["w"], c["h"]
        src = buf[sy:sy + h, sx * b:(sx + w) * b]
        dst = buf[dy:dy + h, dx * b:(dx + w) * b]
        if c["rop"] == "xor":
            buf[dy:dy + h, dx * b:(dx + w) * b] = src ^ dst
        else:
            buf[dy:dy + h, dx * b:(dx + w) * b] = src
        out.append(buf.reshape(-1))
    np.concatenate(out).tofile(os.path.join(d, "out.bin"))


ROPS = [
    lambda s, d: s & 0, lambda s, d: s & d, lambda s, d: s & ~d, lambda s, d: s,
    lambda s, d: ~s & d, lambda s, d: d, lambda s, d: s ^ d, lambda s, d: s | d,
    lambda s, d: ~(s | d), lambda s, d: ~s ^ d, lambda s, d: ~d, lambda s, d: s | ~d,
    lambda s, d: ~s, lambda s, d: ~s | d, lambda s, d: ~(s & d), lambda s, d: s | ~s,
]


def cmd_rop(d):
    """Each case: a w x h rectangle of 3-byte pixels, a fill with one pixel and a copy
    from a source, combined bit by bit as X numbers the functions."""
    cases = json.load(open(os.path.join(d, "cases.json")))
    dst_all, src_all = load(d, "dst.bin"), load(d, "src.bin")
    out = []
    off = 0
    for c in cases:
        n = c["w"] * c["h"] * 3
        dst, src = dst_all[off:off + n], src_all[off:off + n]
        off += n
        px = np.frombuffer(bytes([c["pixel"] & 255, (c["pixel"] >> 8) & 255,
                                  (c["pixel"] >> 16) & 255]) * (n // 3), dtype=np.uint8)
        op = ROPS[c["rop"]]
        out.append(op(px, dst).astype(np.uint8))
        out.append(op(src, dst).astype(np.uint8))
    np.concatenate(out).tofile(os.path.join(d, "out.bin"))


# ------------------------------------------------------------------------- bitmaps

def cmd_mono(d):
    from PIL import Image
    cases = json.load(open(os.path.join(d, "cases.json")))
    data = load(d, "in.bin")
    out = []
    off = 0
    for c in cases:
        w, h, stride = c["w"], c["h"], c["stride"]
        raw = data[off:off + stride * h].tobytes()
        off += stride * h
        img = Image.frombytes("1", (w, h), raw, "raw", "1", stride)
        out.append(np.array(img, dtype=np.uint8).reshape(-1))
    np.concatenate(out).tofile(os.path.join(d, "out.bin"))


# ---------------------------------------------------------------------- conversions

REDUCED = {3: (0x04, 0x20, 0x80), 6: (0x30, 0x0C, 0x03), 8: (0x07, 0x38, 0xC0)}


def reduce_channels(r8, g8, b8, depth):
    """Each field takes as many top bits of its 8-bit channel as its mask is wide."""
    out = np.zeros(r8.shape, dtype=np.uint32)
    for ch, m in zip((r8, g8, b8), REDUCED[depth]):
        top = m.bit_length()           # position just above the field
        width = top - (m & -m).bit_length() + 1
        bits = ch.astype(np.uint32) >> (8 - width)
        out |= (bits << (top - width)) & m
    return out


def channels(values, src):
    """Channel values widened to 8 bits by keeping their top bits in place (no
    replication: the reduced fields only ever take top bits)."""
    v = values.astype(np.uint32)
    if src == 15:
        return ((v >> 10) & 31) << 3, ((v >> 5) & 31) << 3, (v & 31) << 3
    if src == 16:
        return ((v >> 11) & 31) << 3, ((v >> 5) & 63) << 2, (v & 31) << 3
    return (v >> 16) & 255, (v >> 8) & 255, v & 255


def cmd_conv(d):
    cases = json.load(open(os.path.join(d, "cases.json")))
    for i, c in enumerate(cases):
        vals = load(d, "in%d.bin" % i, np.uint32)
        if c.get("palette"):
            pal = load(d, "pal%d.bin" % i, np.uint32)
            vals = pal[vals & 0xFF]
            src = 32
        else:
            src = c["src"]
        dst = c["dst"]
        if dst in REDUCED:
            res = reduce_channels(*channels(vals, src), dst)
        elif dst == 24:
            res = vals & 0xFFFFFF
        else:
            res = vals
        res.astype(np.uint32).tofile(os.path.join(d, "out%d.bin" % i))


# ------------------------------------------------------------------------- blending

BPP = [1, 1, 2, 2, 3, 4]


def widen(row, px):
    """px: destination bytes of one row as an (n, bytes) array -> b, g, r (8 bits)."""
    if row == 0:
        v = px[:, 0].astype(np.int64)
        return (v & 3) * 85, ((v >> 2) & 3) * 85, ((v >> 4) & 3) * 85
    if row == 1:
        v = px[:, 0].astype(np.int64)
        w3 = lambda c: (c << 5) + (c << 2) + (c & 3)
        return (v >> 6) * 85, w3((v >> 3) & 7), w3(v & 7)
    if row in (2, 3):
        v = px[:, 0].astype(np.int64) | (px[:, 1].astype(np.int64) << 8)
        w5 = lambda c: (c << 3) + (c >> 2)
        if row == 2:
            return w5(v & 31), w5((v >> 5) & 31), w5((v >> 10) & 31)
        return w5(v & 31), (((v >> 5) & 63) << 2) + (((v >> 5) & 63) >> 4), w5(v >> 11)
    return (px[:, 0].astype(np.int64), px[:, 1].astype(np.int64),
            px[:, 2].astype(np.int64))


def narrow(row, px, b, g, r):
    out = px.copy()
    if row == 0:
        out[:, 0] = (r >> 6) << 4 | (g >> 6) << 2 | (b >> 6)
    elif row == 1:
        out[:, 0] = (b >> 6) << 6 | (g >> 5) << 3 | (r >> 5)
    elif row == 2:
        v = (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3)
        out[:, 0], out[:, 1] = v & 255, v >> 8
    elif row == 3:
        v = (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3)
        out[:, 0], out[:, 1] = v & 255, v >> 8
    else:
        out[:, 0], out[:, 1], out[:, 2] = b, g, r
    return out


def factors(op, as_, ad, flags):
    one = np.full(as_.shape, 255, dtype=np.int64)
    zero = np.zeros(as_.shape, dtype=np.int64)
    ad = np.full(as_.shape, ad, dtype=np.int64)
    table = {
        1: (one, zero), 2: (zero, one), 3: (one, 255 - as_), 4: (255 - ad, one),
        5: (ad, zero), 6: (zero, as_), 7: (255 - ad, zero), 8: (zero, 255 - as_),
        9: (ad, 255 - as_), 10: (255 - ad, as_), 11: (255 - ad, 255 - as_),
        12: (one, one),
    }
    if op == 13:
        if flags & 2:
            safe = np.where(as_ == 0, 1, as_)
            fa = np.where(as_ == 0, 255, np.minimum(255, 255 * (255 - ad) // safe))
        else:
            fa = zero
        return fa, one
    return table[op]


def blend(row, op, flags, ca, cd, src, dst):
    """src: (n, 4) bytes b, g, r, a; dst: (n, bytes) destination bytes."""
    ca, cd = min(ca, 255), min(cd, 255)
    if op == 0:
        out = dst.copy()
        out[:, :min(3, BPP[row])] = 0
        return out
    s = src.astype(np.int64)
    if flags & 1:
        s = s * ca // 255
    sb, sg, sr, sa = s[:, 0], s[:, 1], s[:, 2], s[:, 3]
    db, dg, dr = widen(row, dst)
    ad = 255
    if flags & 2:
        db, dg, dr = db * cd // 255, dg * cd // 255, dr * cd // 255
        ad = cd
    fa, fb = factors(op, sa, ad, flags)
    mix = lambda sc, dc: np.minimum(255, sc * fa // 255 + dc * fb // 255)
    return narrow(row, dst, mix(sb, db), mix(sg, dg), mix(sr, dr))


def cmd_blend(d):
    cases = json.load(open(os.path.join(d, "cases.json")))
    src_all = load(d, "src.bin")
    dst_all = load(d, "dst.bin")
    out = []
    so = do = 0
    for c in cases:
        n, row = c["n"], c["row"]
        b = BPP[row]
        src = src_all[so:so + 4 * n].reshape(n, 4)
        dst = dst_all[do:do + b * n].reshape(n, b)
        so += 4 * n
        do += b * n
        out.append(blend(row, c["op"], c["flags"], c["ca"], c["cd"], src, dst)
                   .astype(np.uint8).reshape(-1))
    np.concatenate(out).tofile(os.path.join(d, "out.bin"))


# --------------------------------------------------------------------------- codecs

def pixels_of(img, b):
    """(h, w, b) byte array -> list of rows of pixel byte strings."""
    h, w = img.shape[:2]
    return [[img[y, x].tobytes() for x in range(w)] for y in range(h)]


def rle_encode(img, b):
    seq = [p for row in pixels_of(img, b) for p in row]
    out = bytearray()
    if not seq:
        return bytes(out)
    prev, length, rep, run, lit = seq[0], 1, 1, False, None
    for cur in seq[1:]:
        if run:
            if cur == prev and length < 128:
                length += 1
            else:
                out += bytes([0x80 | (length - 1)]) + prev
                prev, length, rep, run, lit = cur, 1, 1, False, None
            continue
        rep = rep + 1 if cur == prev else 1
        if rep == 3:
            del out[len(out) - 2 * b:]
            if length > 2:
                out[lit] = length - 3
            else:
                del out[lit:]
            lit, run, length = None, True, 3
        elif length < 128:
            if lit is None:
                lit = len(out)
                out += b"\0" + prev
            out += cur
            length += 1
        else:
            out[lit] = 127
            length, rep, lit = 1, 1, None
        prev = cur
    if run:
        out += bytes([0x80 | (length - 1)]) + prev
    elif lit is not None:
        out[lit] = length - 1
    else:
        out += b"\0" + prev
    return bytes(out)


def hextile_tile(tile, b):
    h, w = len(tile), len(tile[0])
    raw = bytes([1]) + b"".join(p for row in tile for p in row)
    bg = tile[0][0]
    others = []
    for row in tile:
        for p in row:
            if p != bg and p not in others:
                others.append(p)
    if not others:
        return bytes([2]) + bg
    many = len(others) > 1
    out = bytearray([26]) + bg if many else bytearray([14]) + bg + others[0]
    count_pos = len(out)
    out.append(0)
    count = 0
    opened = []   # (start col, end col, start row, pixel)

    def emit(rect, end_row):
        nonlocal count
        sc, ec, sr, px = rect
        if many:
            out.extend(px)
        out.extend([sc << 4 | sr, ec << 4 | end_row])
        count += 1

    for r in range(h):
        runs = []
        for c in range(w):
            p = tile[r][c]
            if runs and runs[-1][1] == c - 1 and runs[-1][3] == p:
                runs[-1][1] = c
            elif p != bg:
                runs.append([c, c, r, p])
        i = j = 0
        while i < len(opened) or j < len(runs):
            if i < len(opened) and j < len(runs) and opened[i][0] == runs[j][0]:
                if opened[i][1] == runs[j][1] and opened[i][3] == runs[j][3]:
                    runs[j][2] = opened[i][2]
                else:
                    emit(opened[i], r - 1)
                i += 1
                j += 1
            elif i < len(opened) and (j >= len(runs) or opened[i][0] < runs[j][0]):
                emit(opened[i], r - 1)
                i += 1
            else:
                j += 1
        opened = runs
        if len(out) > w * h * b:
            return raw
    for rect in opened:
        emit(rect, h - 1)
    if len(out) > w * h * b or count > 255:
        return raw
    out[count_pos] = count
    return bytes(out)


def hextile_encode(img, b):
    rows = pixels_of(img, b)
    h, w = img.shape[:2]
    out = bytearray()
    for ty in range(0, h, 16):
        for tx in range(0, w, 16):
            out += hextile_tile([r[tx:tx + 16] for r in rows[ty:ty + 16]], b)
    return bytes(out)


def make_images(b):
    """Random, text and photo rectangles (made with Pillow) as (h, w, b) bytes."""
    from PIL import Image, ImageDraw, ImageFilter
    rng = np.random.default_rng(46 + b)
    w, h = 53, 37
    images = {}
    # Random pixels from a small palette, so that runs and two-colour tiles occur.
    pal = rng.integers(0, 256, size=(5, b), dtype=np.uint8)
    images["random"] = pal[rng.integers(0, 5, size=(h, w))]
    # Text: black glyphs on white, reduced to the pixel size.
    t = Image.new("RGB", (w, h), "white")
    ImageDraw.Draw(t).text((2, 2), "Raster 46\nhextile", fill="black")
    images["text"] = rgb_to_bytes(np.array(t), b)
    # Photo: a blurred Mandelbrot rendering in colour.
    m = Image.effect_mandelbrot((w, h), (-2.0, -1.2, 0.8, 1.2), 64)
    p = Image.merge("RGB", (m, m.filter(ImageFilter.GaussianBlur(2)),
                            Image.linear_gradient("L").resize((w, h))))
    images["photo"] = rgb_to_bytes(np.array(p), b)
    return images


def rgb_to_bytes(rgb, b):
    r, g, bl = (rgb[..., i].astype(np.uint32) for i in range(3))
    if b == 1:
        v = (bl >> 6) << 6 | (g >> 5) << 3 | (r >> 5)
    elif b == 2:
        v = (r >> 3) << 11 | (g >> 2) << 5 | (bl >> 3)
    else:
        v = r << 16 | g << 8 | bl
    return np.stack([(v >> (8 * i)) & 255 for i in range(b)], axis=-1).astype(np.uint8)


def cmd_codec(d):
    manifest = []
    for b in (1, 2, 3, 4):
        for name, img in make_images(b).items():
            h, w = img.shape[:2]
            base = "%s%d" % (name, b)
            img.tofile(os.path.join(d, base + ".pix"))
            open(os.path.join(d, base + ".rle"), "wb").write(rle_encode(img, b))
            open(os.path.join(d, base + ".hex"), "wb").write(hextile_encode(img, b))
            manifest.append({"name": base, "bpp": b, "w": w, "h": h})
    json.dump(manifest, open(os.path.join(d, "manifest.json"), "w"))


if __name__ == "__main__":
    {"copy": cmd_copy, "rop": cmd_rop, "mono": cmd_mono, "conv": cmd_conv, "blend": cmd_blend,
     "codec": cmd_codec}[sys.argv[1]](sys.argv[2])
