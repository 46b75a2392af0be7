#!/usr/bin/env bash
# Every stream the stream maker writes runs through gl3d-replay; the readback stream's
# frame buffer comes out as a PNG holding the uploaded image (PIL reads it back).
# With "valgrind <suppressions>" after the two paths: the define-destroy loop stream
# under memcheck instead, any error failing the run.
set -euo pipefail
replay=$1
maker=$2
dir=$(mktemp -d /tmp/gl3dXXXXXX)
trap 'rm -rf "$dir"' EXIT
/usr/bin/python3 "$maker" "$dir"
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
