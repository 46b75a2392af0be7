#!/usr/bin/env python3
"""Outside models of the scaler for its tests: Pillow's resize for the filtered modes
and a numpy model of nearest-neighbour sampling, on sources widened to 8-bit channels
by numpy (top bits repeated).

    pixopsModel.py scale DIR   every case of DIR/cases.json: DIR/<out> as RGB bytes
"""
import json
import os
import sys

import numpy as np
from PIL import Image


def widen(d, case):
    w, h, depth = case["sw"], case["sh"], case["depth"]
    raw = np.fromfile(os.path.join(d, case["in"]), dtype=np.uint8)
    if depth == 8:
        pal = np.fromfile(os.path.join(d, case["palette"]), dtype="<u4")
        v = pal[raw.reshape(h, w)].astype(np.uint32)
    elif depth in (15, 16):
        v = raw.view("<u2").reshape(h, w).astype(np.uint32)
        if depth == 15:
            r, g, b = (v >> 10) & 31, (v >> 5) & 31, v & 31
            g = (g << 3) | (g >> 2)
        else:
            r, g, b = (v >> 11) & 31, (v >> 5) & 63, v & 31
            g = (g << 2) | (g >> 4)
        r, b = (r << 3) | (r >> 2), (b << 3) | (b >> 2)
        v = r << 16 | g << 8 | b
    elif depth == 24:
        p = raw.reshape(h, w, 3).astype(np.uint32)
        v = p[:, :, 2] << 16 | p[:, :, 1] << 8 | p[:, :, 0]
    else:
        v = raw.view("<u4").reshape(h, w)
    return np.stack([(v >> 16) & 255, (v >> 8) & 255, v & 255], axis=2).astype(np.uint8)


def cmd_scale(d):
    filters = {1: Image.BOX, 2: Image.BILINEAR, 3: Image.BICUBIC}
    for case in json.load(open(os.path.join(d, "cases.json"))):
        rgb = widen(d, case)
        dw, dh = case["dw"], case["dh"]
        if case["mode"] == 0:
            xs = np.clip(np.floor((np.arange(dw) + 0.5) / case["sx"]), 0, case["sw"] - 1)
            ys = np.clip(np.floor((np.arange(dh) + 0.5) / case["sy"]), 0, case["sh"] - 1)
            out = rgb[ys.astype(int)][:, xs.astype(int)]
        else:
            out = np.asarray(Image.fromarray(rgb, "RGB").resize((dw, dh),
                                                                 filters[case["mode"]]))
        np.ascontiguousarray(out).tofile(os.path.join(d, case["out"]))


if __name__ == "__main__":
    {"scale": cmd_scale}[sys.argv[1]](sys.argv[2])
