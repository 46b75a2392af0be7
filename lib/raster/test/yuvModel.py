#!/usr/bin/env python3
"""Outside models of the YUV frame conversion, written from the BT.601 integer formulas
and the frame layouts rather than from the C++ code.

    yuvModel.py convert DIR   numpy: every case of DIR/cases.json into its depth
    yuvModel.py ffmpeg DIR    ffmpeg's converter: every case into bgra

Each case names its input file, format, width, height and depth, and the model writes
DIR/<out> for it.
"""
import json
import os
import subprocess
import sys

import numpy as np

YUY2, UYVY, YV12 = 0x32595559, 0x59565955, 0x32315659


def planes(frame, fmt, w, h):
    """Per-pixel Y, U, V arrays (h x w) of the pixels the conversion writes."""
    if fmt in (YUY2, UYVY):
        we = (w + 1) & ~1
        f = frame[: we * h * 2].reshape(h, we // 2, 4).astype(np.int32)
        yi, ui, vi = (0, 1, 3) if fmt == YUY2 else (1, 0, 2)
        y = np.stack([f[:, :, yi], f[:, :, yi + 2]], axis=2).reshape(h, we)
        u = np.repeat(f[:, :, ui], 2, axis=1)
        v = np.repeat(f[:, :, vi], 2, axis=1)
        return y[:, :w], u[:, :w], v[:, :w]
    we, he = (w + 1) & ~1, (h + 1) & ~1
    yp, cp = (we + 3) & ~3, (we // 2 + 3) & ~3
    ysize, csize = he * yp, he // 2 * cp
    cw, ch = w // 2 * 2, h // 2 * 2
    y = frame[:ysize].reshape(he, yp)[:ch, :cw].astype(np.int32)
    v = frame[ysize:ysize + csize].reshape(he // 2, cp)[: ch // 2, : cw // 2]
    u = frame[ysize + csize:ysize + 2 * csize].reshape(he // 2, cp)[: ch // 2, : cw // 2]
    up = lambda a: np.repeat(np.repeat(a.astype(np.int32), 2, axis=0), 2, axis=1)
    return y, up(u), up(v)


def rgb(y, u, v):
    c, d, e = y - 16, u - 128, v - 128
    r = np.clip((298 * c + 409 * e + 128) >> 8, 0, 255)
    g = np.clip((298 * c - 100 * d - 208 * e + 128) >> 8, 0, 255)
    b = np.clip((298 * c + 516 * d + 128) >> 8, 0, 255)
    return r.astype(np.uint32), g.astype(np.uint32), b.astype(np.uint32)


def cmd_convert(d):
    for case in json.load(open(os.path.join(d, "cases.json"))):
        w, h, depth = case["w"], case["h"], case["depth"]
        frame = np.fromfile(os.path.join(d, case["in"]), dtype=np.uint8)
        out = np.fromfile(os.path.join(d, case["dst"]), dtype=np.uint8)  # as it was
        bpp = {15: 2, 16: 2, 24: 3, 32: 4}[depth]
        img = out.reshape(h, w, bpp).copy()
        y, u, v = planes(frame, case["format"], w, h)
        r, g, b = rgb(y, u, v)
        if depth == 15:
            px = (r >> 3) << 10 | (g >> 3) << 5 | b >> 3
        elif depth == 16:
            px = (r >> 3) << 11 | (g >> 2) << 5 | b >> 3
        else:
            px = r << 16 | g << 8 | b
        bytes_ = px[..., None].astype("<u4").view(np.uint8).reshape(px.shape + (4,))
        img[: px.shape[0], : px.shape[1], :] = bytes_[..., :bpp]
        img.tofile(os.path.join(d, case["out"]))


def cmd_ffmpeg(d):
    names = {YUY2: "yuyv422", UYVY: "uyvy422", YV12: "yuv420p"}
    for case in json.load(open(os.path.join(d, "cases.json"))):
        w, h, fmt = case["w"], case["h"], case["format"]
        frame = np.fromfile(os.path.join(d, case["in"]), dtype=np.uint8)
        raw = os.path.join(d, case["in"] + ".raw")
        if fmt == YV12:
            # ffmpeg's planar order is Y, U, V with unpadded planes.
            y, u, v = (p for p in planes(frame, fmt, w, h))
            yy = y.astype(np.uint8)
            uu = u[::2, ::2].astype(np.uint8)
            vv = v[::2, ::2].astype(np.uint8)
            np.concatenate([yy.ravel(), uu.ravel(), vv.ravel()]).tofile(raw)
        else:
            frame[: w * h * 2].tofile(raw)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "rawvideo",
                        "-pix_fmt", names[fmt], "-s", "%dx%d" % (w, h), "-i", raw,
                        # Chroma repeated for the pixels that share it, as the
                        # formulas do, rather than interpolated.
                        "-sws_flags", "neighbor+accurate_rnd+bitexact+full_chroma_int",
                        "-pix_fmt", "bgra",
                        "-f", "rawvideo", os.path.join(d, case["out"])],
                       check=True, timeout=60)


if __name__ == "__main__":
    {"convert": cmd_convert, "ffmpeg": cmd_ffmpeg}[sys.argv[1]](sys.argv[2])
