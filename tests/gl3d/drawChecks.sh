#!/usr/bin/env bash
# Checks of the draw command outside sanitizer builds, over streams of the stream maker:
#   drawChecks.sh <gl3d-replay> <mkstream.py> trace <GLX wrapper>
#     a draw with three ranges, biases 1, 1 and 2, traced with apitrace's GLX wrapper as
#     the GL library: the vertex arrays are set up once per bias change (two
#     glVertexPointer calls) and each range is drawn (three glDrawElements);
#   drawChecks.sh <gl3d-replay> <mkstream.py> valgrind <suppressions>
#     the hostile draw stream under memcheck, which sees the driver's reads of client
#     arrays in system memory too: any error fails the run.
set -euo pipefail
replay=$1
maker=$2
dir=$(mktemp -d /tmp/gl3ddrawXXXXXX)
trap 'rm -rf "$dir"' EXIT
if [ "$3" = valgrind ]; then
   /usr/bin/python3 "$maker" --draw "$dir"
   timeout 250 valgrind -q --error-exitcode=1 --suppressions="$4" "$replay" \
      "$dir/draw-hostile.gl3d" >/dev/null
   echo "the hostile draws read nothing outside their buffers"
   exit
fi
/usr/bin/python3 "$maker" --bias-sharing "$dir"
# The tracer looks for a configuration file at home: a home of the run's own.
HOME="$dir" XDG_CONFIG_HOME="$dir" TRACE_FILE="$dir/draw.trace" ZV_GL3D_LIBGL="$4" \
   "$replay" "$dir/bias-sharing.gl3d" >/dev/null 2>&1
calls=$(HOME="$dir" apitrace dump "$dir/draw.trace")
# Only the calls of the draw command: from its first vertex pointer on.
draw=$(sed -n '/glVertexPointer(/,$p' <<<"$calls")
pointers=$(grep -c 'glVertexPointer(' <<<"$draw" || true)
elements=$(grep -c 'glDrawElements(' <<<"$draw" || true)
echo "glVertexPointer: $pointers, glDrawElements: $elements"
[ "$pointers" = 2 ] && [ "$elements" = 3 ]
