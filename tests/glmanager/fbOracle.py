# The frame buffer a present readback should leave: the BGRA source image (argv 1,
# width argv 2) converted by numpy to the frame-buffer depth (argv 3) inside the
# rectangle (channels scaled as v * max // 255), the rest left as it was (argv 4: the frame buffer before, pitch argv 5).
import sys
import numpy as np

src_path, sw, depth, fb_path, pitch = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
dx, dy, w, h, sx, sy = (int(v) for v in sys.argv[6:12])
src = np.fromfile(src_path, dtype=np.uint8).reshape(-1, sw, 4).astype(np.uint32)
fb = np.fromfile(fb_path, dtype=np.uint8).copy()
b, g, r = src[sy:sy + h, sx:sx + w, 0], src[sy:sy + h, sx:sx + w, 1], src[sy:sy + h, sx:sx + w, 2]
if depth in (32, 24):
    bpp = 4 if depth == 32 else 3
    px = np.stack([b, g, r] + ([src[sy:sy + h, sx:sx + w, 3]] if depth == 32 else []), axis=-1)
    px = px.astype(np.uint8)
elif depth == 16:
    bpp = 2
    v = ((r * 31 // 255) << 11) | ((g * 63 // 255) << 5) | (b * 31 // 255)
    px = np.stack([v & 0xFF, v >> 8], axis=-1).astype(np.uint8)
else:
    bpp = 2
    v = ((r * 31 // 255) << 10) | ((g * 31 // 255) << 5) | (b * 31 // 255)
    px = np.stack([v & 0xFF, v >> 8], axis=-1).astype(np.uint8)
for row in range(h):
    at = (dy + row) * pitch + dx * bpp
    fb[at:at + w * bpp] = px[row].reshape(-1)
sys.stdout.buffer.write(fb.tobytes())
