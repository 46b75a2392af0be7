#!/usr/bin/env bash
# Every stream the stream maker writes runs through gl3d-replay; the readback stream's
# frame buffer comes out as a PNG holding the uploaded image (PIL reads it back).
# With "valgrind <suppressions>" after the two paths: the define-destroy loop stream
# under memcheck instead, any error failing the run; with "apitrace <GLX wrapper>": the
# partial DXT1 upload traced through apitrace's wrapper, its calls checked.
set -euo pipefail
replay=$1
maker=$2
dir=$(mktemp -d /tmp/gl3dXXXXXX)
trap 'rm -rf "$dir"' EXIT
/usr/bin/python3 "$maker" "$dir"
if [ "${3:-}" = apitrace ]; then
   # The partial DXT1 box: the level read into a packed copy, then written back whole.
   # The tracer looks for a configuration file at home: a home of the run's own.
   HOME="$dir" XDG_CONFIG_HOME="$dir" TRACE_FILE="$dir/dxt.trace" ZV_GL3D_LIBGL="$4" \
      "$replay" "$dir/dxt-partial.gl3d" >/dev/null 2>&1
   calls=$(HOME="$dir" apitrace dump "$dir/dxt.trace")
   grep -q "glGetCompressedTexImage(target = GL_TEXTURE_2D, level = 0" <<<"$calls"
   grep -q "glCompressedTexSubImage2D(target = GL_TEXTURE_2D, level = 0, xoffset = 0, yoffset = 0, width = 16, height = 16, format = GL_COMPRESSED_RGBA_S3TC_DXT1_EXT, imageSize = 128" <<<"$calls"
   echo "the partial DXT1 upload went through a packed copy and glCompressedTexSubImage2D"
   exit
fi
if [ "${3:-}" = valgrind ]; then
   timeout 250 valgrind -q --error-exitcode=1 --suppressions="$4" "$replay" \
      "$dir/define-destroy.gl3d"
   exit
fi
for s in "$dir"/*.gl3d; do
   out=$("$replay" "$s" "$dir/$(basename "$s" .gl3d).png")
   echo "$(basename "$s"): $out"
done
# The maker's readback stream uploads the first 2048 bytes of random.Random(63).
/usr/bin/python3 - "$dir/readback.png" <<'PY'
import random, sys
from PIL import Image
img = Image.open(sys.argv[1]).convert("RGB")
rnd = random.Random(63)
src = bytes(rnd.randrange(256) for _ in range(32 * 16 * 4))
for y in range(16):
    for x in range(32):
        b, g, r = src[(y * 32 + x) * 4:(y * 32 + x) * 4 + 3]
        assert img.getpixel((x, y)) == (r, g, b), (x, y, img.getpixel((x, y)), (r, g, b))
assert img.getpixel((40, 20)) == (0, 0, 0)
print("readback.png holds the uploaded 32 x 16 image at the origin")
PY
