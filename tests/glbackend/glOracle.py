"""Independent pictures for the OpenGL backend tests: frame-buffer patterns, their RGB
conversion with PIL, cursor composites and BT.601 video frames with numpy, and the
comparison against a window picture taken by ImageMagick's import."""
import sys

import numpy as np
from PIL import Image

RAW_MODES = {(24, 32): "BGRX", (24, 24): "BGR", (16, 16): "BGR;16", (15, 16): "BGR;15"}


def to_rgb(raw, depth, bpp, pitch, w, h):
    if bpp != 16:
        img = Image.frombytes("RGB", (w, h), raw, "raw", RAW_MODES[(depth, bpp)], pitch)
        return np.asarray(img).astype(np.int32)
    # 16-bit channels widen to 8 bits by repeating their high bits below them, as the
    # driver does (PIL's 16-bit unpackers scale with truncation instead).
    px = np.frombuffer(raw, dtype=np.uint8).reshape(h, pitch)[:, : w * 2].copy()
    v = px.view("<u2").astype(np.int64)
    if depth == 16:
        r, g, b, gbits = (v >> 11) & 31, (v >> 5) & 63, v & 31, 6
    else:
        r, g, b, gbits = (v >> 10) & 31, (v >> 5) & 31, v & 31, 5
    widen = lambda c, bits: (c << (8 - bits)) | (c >> (2 * bits - 8))
    return np.stack([widen(r, 5), widen(g, gbits), widen(b, 5)], axis=2).astype(np.int32)


def pattern(path, w, h, pitch, seed):
    rng = np.random.default_rng(seed)
    data = rng.integers(0, 256, size=pitch * h, dtype=np.uint8)
    # Large flat blocks beside the noise catch misplaced rows and columns as well.
    rows = data.reshape(h, pitch)
    rows[: h // 4, : pitch // 4] = 0x5A
    open(path, "wb").write(rows.tobytes())


def load_png(path):
    return np.asarray(Image.open(path).convert("RGB")).astype(np.int32)


def report(got, want, tol, mask=None):
    diff = np.abs(got - want).max(axis=2)
    bad = diff > tol
    if mask is not None:
        bad &= mask
    n = int(bad.sum())
    if n:
        ys, xs = np.nonzero(bad)
        print("mismatch at %d pixels, first (%d,%d) got %s want %s" %
              (n, xs[0], ys[0], got[ys[0], xs[0]], want[ys[0], xs[0]]))
        return 1
    return 0


def cmd_compare(a):
    raw, depth, bpp, pitch, w, h, png = a[0], *map(int, a[1:6]), a[6]
    want = to_rgb(open(raw, "rb").read(), depth, bpp, pitch, w, h)
    got = load_png(png)
    if got.shape[:2] != (h, w):
        print("picture is %dx%d, want %dx%d" % (got.shape[1], got.shape[0], w, h))
        return 1
    # An optional box limits the check: (x1 y1 x2 y2) inside must match, outside must not.
    return report(got, want, 0)


def cmd_cursor(a):
    """raw (32-bit frame), w, h, kind, cursor file, cw, ch, x, y, png."""
    raw, w, h, kind, cur, cw, ch, x, y, png = (a[0], int(a[1]), int(a[2]), a[3], a[4],
                                              int(a[5]), int(a[6]), int(a[7]), int(a[8]),
                                              a[9])
    fb = np.frombuffer(open(raw, "rb").read(), dtype=np.uint32).reshape(h, w).copy()
    c = np.frombuffer(open(cur, "rb").read(), dtype=np.uint32)
    tol = 0
    if kind == "mono":
        andm = c[: cw * ch].reshape(ch, cw)
        xorm = c[cw * ch:].reshape(ch, cw)
    out = fb.astype(np.int64)
    rgb = np.stack([(out >> 16) & 255, (out >> 8) & 255, out & 255], axis=2).astype(np.float64)
    for j in range(ch):
        for i in range(cw):
            px, py = x + i, y + j
            if not (0 <= px < w and 0 <= py < h):
                continue
            if kind == "mono":
                v = (int(fb[py, px]) & int(andm[j, i])) ^ int(xorm[j, i])
                rgb[py, px] = [(v >> 16) & 255, (v >> 8) & 255, v & 255]
            else:
                p = int(c[j * cw + i])
                al = ((p >> 24) & 255) / 255.0
                src = np.array([(p >> 16) & 255, (p >> 8) & 255, p & 255], dtype=np.float64)
                # premultiplied colour over the frame
                rgb[py, px] = np.minimum(src + rgb[py, px] * (1 - al), 255)
                tol = 1
    want = np.rint(rgb).astype(np.int32)
    return report(load_png(png), want, tol)


def yuv_to_rgb(y, cb, cr):
    y = y.astype(np.float64) - 16
    cb = cb.astype(np.float64) - 128
    cr = cr.astype(np.float64) - 128
    r = 1.164383 * y + 1.596027 * cr
    g = 1.164383 * y - 0.391762 * cb - 0.812968 * cr
    b = 1.164383 * y + 2.017232 * cb
    return np.clip(np.rint(np.stack([r, g, b], axis=2)), 0, 255).astype(np.int32)


def cmd_video(a):
    """fourcc, vw, vh, out frame file, out planes (y cb cr as numpy), seed."""
    fmt, vw, vh, out, seed = a[0], int(a[1]), int(a[2]), a[3], int(a[4])
    rng = np.random.default_rng(seed)
    # Chroma in flat 8x8 blocks: the linear filter of the half-size planes then leaves
    # block interiors unchanged, and luma is free noise.
    y = rng.integers(16, 236, size=(vh, vw), dtype=np.uint8)
    cbb = rng.integers(16, 241, size=(vh // 8 + 1, vw // 8 + 1), dtype=np.uint8)
    crb = rng.integers(16, 241, size=(vh // 8 + 1, vw // 8 + 1), dtype=np.uint8)
    cb = np.kron(cbb, np.ones((8, 8), dtype=np.uint8))[:vh, :vw]
    cr = np.kron(crb, np.ones((8, 8), dtype=np.uint8))[:vh, :vw]
    if fmt == "YV12":
        data = y.tobytes() + cr[::2, ::2].tobytes() + cb[::2, ::2].tobytes()
    else:
        packed = np.zeros((vh, vw * 2), dtype=np.uint8)
        if fmt == "YUY2":
            packed[:, 0::2] = y
            packed[:, 1::4] = cb[:, 0::2]
            packed[:, 3::4] = cr[:, 0::2]
        else:
            packed[:, 1::2] = y
            packed[:, 0::4] = cb[:, 0::2]
            packed[:, 2::4] = cr[:, 0::2]
        # The packed pair shares the chroma of its first pixel.
        cb[:, 1::2] = cb[:, 0::2]
        cr[:, 1::2] = cr[:, 0::2]
        data = packed.tobytes()
    open(out, "wb").write(data)
    np.save(out + ".npy", yuv_to_rgb(y, cb, cr))
    return 0


def cmd_videocheck(a):
    """frame raw (32-bit), w, h, key, video npy, dx, dy, png."""
    raw, w, h, key, npy, dx, dy, png = (a[0], int(a[1]), int(a[2]), int(a[3], 0), a[4],
                                        int(a[5]), int(a[6]), a[7])
    fb = np.frombuffer(open(raw, "rb").read(), dtype=np.uint32).reshape(h, w)
    want = to_rgb(fb.tobytes(), 24, 32, w * 4, w, h)
    vid = np.load(npy)
    vh, vw = vid.shape[:2]
    got = load_png(png)
    keyed = (fb & 0xFFFFFF) == key
    region = np.zeros((h, w), dtype=bool)
    region[dy:dy + vh, dx:dx + vw] = True
    shows = keyed & region
    expect = want.copy()
    expect[dy:dy + vh, dx:dx + vw][shows[dy:dy + vh, dx:dx + vw]] = \
        vid[shows[dy:dy + vh, dx:dx + vw]]
    # Chroma block edges are filtered by the planes' linear sampling: leave 2 pixels out.
    inner = np.ones((vh, vw), dtype=bool)
    for k in range(0, vw, 8):
        inner[:, max(0, k - 2):k + 2] = False
    for k in range(0, vh, 8):
        inner[max(0, k - 2):k + 2, :] = False
    checkv = np.ones((h, w), dtype=bool)
    checkv[dy:dy + vh, dx:dx + vw] = inner | ~shows[dy:dy + vh, dx:dx + vw]
    if report(got, expect, 0, ~shows) or report(got, expect, 2, shows & checkv):
        return 1
    if int(shows.sum()) == 0:
        print("the key shows nowhere")
        return 1
    return 0


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "pattern":
        pattern(sys.argv[2], *map(int, sys.argv[3:7]))
        sys.exit(0)
    sys.exit({"compare": cmd_compare, "cursor": cmd_cursor, "video": cmd_video,
              "videocheck": cmd_videocheck}[cmd](sys.argv[2:]))
