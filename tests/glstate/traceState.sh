#!/usr/bin/env bash
# The GL calls of the state streams (state3d.py seeds), traced through apitrace's GLX
# wrapper as gl3d-replay's GL library and read back with `apitrace dump`.
#   traceState.sh <gl3d-replay> <state3d.py> <GLX wrapper>
set -euo pipefail
replay=$1
maker=$2
wrapper=$3
dir=$(mktemp -d /tmp/glstateXXXXXX)
trap 'rm -rf "$dir"' EXIT
/usr/bin/python3 "$maker" seeds "$dir"

# The calls of one stream, one per line without call numbers; extra preference lines
# may follow the stream's name.
calls() {
   local name=$1 prefs=${2:-}
   # The tracer looks for a configuration file at home (a home of the run's own) and
   # adds calls of its own, marked "fake", at context switches.
   HOME="$dir" XDG_CONFIG_HOME="$dir" TRACE_FILE="$dir/$name.trace" ZV_GL3D_LIBGL="$wrapper" \
      ZV_GL3D_PREFS="$prefs" timeout 60 "$replay" "$dir/$name.gl3d" >/dev/null 2>&1
   HOME="$dir" apitrace dump --color=never "$dir/$name.trace" | sed -E 's/^[0-9]+ //' |
      grep -v '// fake$'
}
fail() {
   echo "FAIL: $*" >&2
   exit 1
}
# The calls of the stream's clear, the last attribute push to its pop (the manager's
# set-up pushes and pops before it).
clearing() {
   awk '/^glPushAttrib\(/ { block = ""; inside = 1 }
        inside { block = block $0 "\n" }
        /^glPopAttrib\(\)/ { inside = 0; last = block }
        END { printf "%s", last }' <<<"$1"
}
count() {
   grep -c -- "$1" <<<"$2" || true
}

# States 33 and 32 far apart in one command: one glBlendFunc with both.
c=$(calls state-blend)
[ "$(count '^glBlendFunc(' "$c")" = 1 ] || fail "state-blend: $(grep '^glBlendFunc' <<<"$c")"
grep -q '^glBlendFunc(sfactor = GL_SRC_ALPHA, dfactor = GL_ONE_MINUS_SRC_ALPHA)' <<<"$c" ||
   fail "state-blend: the wrong factors"
echo "states 33 and 32 gave one glBlendFunc"

# A full clear has no scissor; a clear of two rectangles one scissor each.
c=$(clearing "$(calls state-clear-full)")
[ -n "$c" ] || fail "state-clear-full: no clear"
[ "$(count '^glClear(' "$c")" = 1 ] || fail "state-clear-full: not one glClear"
[ "$(count '^glScissor(' "$c")" = 0 ] || fail "state-clear-full: glScissor"
c=$(clearing "$(calls state-clear-rects)")
[ "$(count '^glScissor(' "$c")" = 2 ] || fail "state-clear-rects: not two glScissor"
[ "$(count '^glClear(' "$c")" = 2 ] || fail "state-clear-rects: not two glClear"
grep -q '^glScissor(x = 8, y = 4, width = 16, height = 8)' <<<"$c" || fail "state-clear-rects: box"
echo "a full clear has no glScissor, two rectangles clear under one each"

# Ten transforms, a viewport and a depth range load nothing before a draw.
c=$(calls state-transforms)
[ "$(count '^gl\(LoadMatrixf\|MultMatrixf\|Viewport\|DepthRange\)(' "$c")" = 0 ] ||
   fail "state-transforms: $(grep -E '^gl(LoadMatrixf|MultMatrixf|Viewport|DepthRange)' <<<"$c" | head -3)"
echo "a burst of transforms sends nothing before the draw"
# The same burst and one draw: one load of each matrix at the draw.
c=$(calls state-draw-burst)
grep -q '^glDrawArrays(\|^glDrawElements(\|^glDrawRangeElements(' <<<"$c" || fail "state-draw-burst: no draw"
[ "$(count '^glLoadMatrixf(' "$c")" = 2 ] ||
   fail "state-draw-burst: $(grep -c '^glLoadMatrixf(' <<<"$c") matrix loads"
[ "$(count '^glMultMatrixf(' "$c")" = 2 ] ||
   fail "state-draw-burst: $(grep -c '^glMultMatrixf(' <<<"$c") matrix products"
echo "ten transforms and a draw cost one load of the projection and of the model-view"

# Shininess 200 goes out as 128.
c=$(calls state-material)
grep -q '^glMaterialf(face = GL_FRONT, pname = GL_SHININESS, param = 128)' <<<"$c" ||
   fail "state-material: $(grep SHININESS <<<"$c")"
echo "shininess 200 is sent as 128"

# A configured limit of 24 on a host with 8 lights: light 20 drives GL_LIGHT7.
c=$(calls state-light20 "svga.3d.maxLights=24")
grep -q '^glLightfv(light = GL_LIGHT7, pname = GL_DIFFUSE' <<<"$c" || fail "state-light20: no GL_LIGHT7"
grep -q '^glEnable(cap = GL_LIGHT7)' <<<"$c" || fail "state-light20: GL_LIGHT7 not enabled"
# With the default limit the same stream touches no light.
c=$(calls state-light20)
[ "$(count '^glLightfv(' "$c")" = 0 ] || fail "state-light20: a light under the default limit"
echo "light 20 of 24 drives GL_LIGHT7; with 8 it is refused"
