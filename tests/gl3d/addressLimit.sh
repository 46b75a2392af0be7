#!/usr/bin/env bash
# Under a 2 GiB address-space limit, as a VM process may run, a stream that defines the
# largest context id and the largest shader id in it runs to its end: the manager makes
# records for the ids defined, not for every id below them.
# Usage: addressLimit.sh <gl3d-replay> <mkstream.py> [sanitized]
set -euo pipefail
replay=$1
maker=$2
if [ "${3:-}" = sanitized ]; then
   echo "skipped: the sanitizers' shadow memory needs more address space than the limit"
   exit 77
fi
dir=$(mktemp -d /tmp/gl3dlimitXXXXXX)
trap 'rm -rf "$dir"' EXIT
/usr/bin/python3 - "$maker" "$dir/largest-ids.gl3d" <<'PY'
import importlib.util, sys
spec = importlib.util.spec_from_file_location("mkstream", sys.argv[1])
mk = importlib.util.module_from_spec(spec)
spec.loader.exec_module(mk)
# Context 65535; in it vertex shader 65535 (version 1.1, end), made current; then the
# context is destroyed and defined again.
shader = mk.rec(20, 65535, 65535, 1, 8, 0xFFFE0101, 0x0000FFFF)
stream = (mk.rec(0, 65535) + shader + mk.rec(22, 65535, 1, 65535) + mk.rec(1, 65535) +
          mk.rec(0, 65535) + shader)
with open(sys.argv[2], "wb") as f:
    f.write(mk.pack(stream))
PY
# The limit is the replay's alone (its X server starts under it too and needs far less).
status=0
(ulimit -v $((2 * 1024 * 1024)) && exec "$replay" "$dir/largest-ids.gl3d") || status=$?
if [ "$status" -ne 0 ]; then
   echo "gl3d-replay ended with status $status under the limit" >&2
   exit 1
fi
echo "the largest context and shader ids ran under a 2 GiB address space"
