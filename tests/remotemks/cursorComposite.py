#!/usr/bin/python3
"""The picture a person must see when the console draws the guest's cursor: the VM's
picture with kyrn-standin's cursor laid over it, hot spot at the pointer's point, made
here with numpy independently of the console, and compared with import's shot.

    cursorComposite.py KIND X Y PICTURE.ppm SHOT.png [EXPECTED.png]

kyrn-standin's cursors are 16 x 16 with the hot spot at (1, 2), opaque on and below the
diagonal (x <= y) and transparent above it. "color": an AND mask of 0 and an XOR mask of
0xFF, x * 16, y * 16 (red, green, blue) where opaque, AND all ones and XOR 0 elsewhere,
so the screen becomes (screen & AND) ^ XOR. "alpha": 32-bit pixels, alpha 0xFF, red
x * 16, green y * 16, blue 0x80 where opaque, all zero (premultiplied) elsewhere, so the
screen becomes cursor + screen * (1 - alpha). "translucent": the alpha cursor with alpha
0x40 + y * 8 on row y and its colour premultiplied by it (rounded down). Opaque cursors
must match exactly; a translucent one within 1 a channel, the rounding of the host's
blend (a straight-alpha blend of the premultiplied colour is off by far more). Prints the
number of pixels off by more than that and the largest channel difference; exits 1 when
any pixel is off, 2 on bad arguments.
"""
import sys

import numpy as np
from PIL import Image

SIZE, HOT_X, HOT_Y = 16, 1, 2


def cursor(kind):
    """The cursor as (premultiplied RGB, alpha) for "alpha", or (AND, XOR) for "color"."""
    y, x = np.mgrid[0:SIZE, 0:SIZE]
    opaque = x <= y
    if kind == "color":
        xor = np.stack([np.full_like(x, 0xFF), x * 16, y * 16], axis=-1)
        xor = np.where(opaque[..., None], xor, 0).astype(np.uint8)
        and_ = np.where(opaque[..., None], 0, 0xFF).astype(np.uint8) * np.ones(3, np.uint8)
        return and_, xor
    a = np.full_like(y, 0xFF) if kind == "alpha" else 0x40 + y * 8
    rgb = np.stack([x * 16, y * 16, np.full_like(x, 0x80)], axis=-1) * a[..., None] // 255
    rgb = np.where(opaque[..., None], rgb, 0).astype(np.int32)
    alpha = np.where(opaque, a, 0).astype(np.int32)
    return rgb, alpha


def composite(kind, screen, px, py):
    out = screen.copy()
    h, w = screen.shape[:2]
    left, top = px - HOT_X, py - HOT_Y
    # The part of the cursor inside the screen, in screen and in cursor coordinates.
    x0, y0 = max(left, 0), max(top, 0)
    x1, y1 = min(left + SIZE, w), min(top + SIZE, h)
    if x0 >= x1 or y0 >= y1:
        return out
    cx0, cy0 = x0 - left, y0 - top
    cx1, cy1 = cx0 + (x1 - x0), cy0 + (y1 - y0)
    under = screen[y0:y1, x0:x1]
    if kind == "color":
        and_, xor = cursor(kind)
        out[y0:y1, x0:x1] = (under & and_[cy0:cy1, cx0:cx1]) ^ xor[cy0:cy1, cx0:cx1]
    else:
        rgb, alpha = cursor(kind)
        a = alpha[cy0:cy1, cx0:cx1, None]
        blended = rgb[cy0:cy1, cx0:cx1] + (under.astype(np.int32) * (255 - a) + 127) // 255
        out[y0:y1, x0:x1] = np.minimum(blended, 255).astype(np.uint8)
    return out


def main(argv):
    if len(argv) not in (6, 7) or argv[1] not in ("color", "alpha", "translucent"):
        print(__doc__.strip().splitlines()[3].strip(), file=sys.stderr)
        return 2
    kind, px, py = argv[1], int(argv[2]), int(argv[3])
    screen = np.asarray(Image.open(argv[4]).convert("RGB"))
    shot = np.asarray(Image.open(argv[5]).convert("RGB"))
    want = composite(kind, screen, px, py)
    if len(argv) == 7:
        Image.fromarray(want).save(argv[6])
    if want.shape != shot.shape:
        print("%s: the shot is %dx%d, the picture %dx%d" %
              (argv[5], shot.shape[1], shot.shape[0], want.shape[1], want.shape[0]))
        return 1
    tolerance = 1 if kind == "translucent" else 0
    diff = np.abs(want.astype(np.int32) - shot.astype(np.int32))
    differing = int(np.count_nonzero(np.any(diff > tolerance, axis=-1)))
    print("%d pixels off by more than %d, largest difference %d" %
          (differing, tolerance, int(diff.max())))
    return 0 if differing == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
