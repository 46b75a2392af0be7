#!/usr/bin/env python3
"""Oracles of the convert filter's checks on X, from a guest frame written raw.

  xOracle.py widen16 <frame.raw> <w> <h> <out.ppm>
      a 5-6-5 frame widened to 8 bits a channel by repeating each channel's top bits
  xOracle.py box <frame.raw> <w> <h> <shot.ppm> <limit>
      a 32-bit (B, G, R, X) frame shrunk by Pillow's box filter to the shot's size; exit
      status 0 when no channel of the shot is further than limit from it
  xOracle.py overlay <frame.raw> <w> <h> <video> <format> <vw> <vh> <x> <y> <key|-> <out.ppm>
      a 32-bit frame with a YUV video of vw x vh placed unscaled at (x, y), by the BT.601
      integer model: on the pixels of the key colour (0xRRGGBB) or, without one, the box
  xOracle.py reduce8 <frame.raw> <w> <h> <out.pgm>
      a 32-bit (B, G, R, X) frame as one-byte 3-3-2 indices: red's top 3 bits in bits 0-2,
      green's in bits 3-5, blue's top 2 bits in bits 6-7
"""
import os
import sys

import numpy as np
from PIL import Image


def widen16(raw, w, h, out):
    p = np.frombuffer(open(raw, 'rb').read(), dtype='<u2')[: w * h].reshape(h, w)
    r = (p >> 11) & 0x1F
    g = (p >> 5) & 0x3F
    b = p & 0x1F
    rgb = np.stack([(r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2)], axis=-1)
    Image.fromarray(rgb.astype(np.uint8), 'RGB').save(out, 'PPM')


def box(raw, w, h, shot, limit):
    p = np.frombuffer(open(raw, 'rb').read(), dtype=np.uint8)[: w * h * 4].reshape(h, w, 4)
    src = Image.fromarray(np.ascontiguousarray(p[:, :, 2::-1]), 'RGB')
    got = np.asarray(Image.open(shot).convert('RGB'), dtype=np.int16)
    want = np.asarray(src.resize((got.shape[1], got.shape[0]), Image.BOX), dtype=np.int16)
    worst = int(np.abs(got - want).max())
    print(worst)
    return 0 if worst <= limit else 1


def overlay(raw, w, h, video, fmt, vw, vh, x, y, key, out):
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', '..', 'lib', 'raster',
                                    'test'))
    import yuvModel
    p = np.frombuffer(open(raw, 'rb').read(), dtype=np.uint8)[: w * h * 4].reshape(h, w, 4)
    img = np.ascontiguousarray(p[:, :, 2::-1]).astype(np.uint32)
    frame = np.fromfile(video, dtype=np.uint8)
    r, g, b = yuvModel.rgb(*yuvModel.planes(frame, fmt, vw, vh))
    vid = np.stack([r, g, b], axis=-1)
    box = img[y:y + vh, x:x + vw]
    if key == '-':
        box[:] = vid
    else:
        k = int(key, 16)
        kc = np.array([(k >> 16) & 255, (k >> 8) & 255, k & 255], dtype=np.uint32)
        on = np.all(box == kc, axis=-1)
        box[on] = vid[on]
    Image.fromarray(img.astype(np.uint8), 'RGB').save(out, 'PPM')


def reduce8(raw, w, h, out):
    p = np.frombuffer(open(raw, 'rb').read(), dtype=np.uint8)[: w * h * 4].reshape(h, w, 4)
    b, g, r = (p[:, :, i].astype(np.uint32) for i in range(3))
    idx = (r >> 5) | ((g >> 5) << 3) | ((b >> 6) << 6)
    Image.fromarray(idx.astype(np.uint8), 'L').save(out, 'PPM')


if __name__ == '__main__':
    a = sys.argv
    if a[1] == 'reduce8':
        reduce8(a[2], int(a[3]), int(a[4]), a[5])
        sys.exit(0)
    if a[1] == 'overlay':
        overlay(a[2], int(a[3]), int(a[4]), a[5], int(a[6], 0), int(a[7]), int(a[8]),
                int(a[9]), int(a[10]), a[11], a[12])
        sys.exit(0)
    if a[1] == 'widen16':
        widen16(a[2], int(a[3]), int(a[4]), a[5])
        sys.exit(0)
    sys.exit(box(a[2], int(a[3]), int(a[4]), a[5], int(a[6])))
