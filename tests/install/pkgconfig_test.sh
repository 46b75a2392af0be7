#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, moves the prefix elsewhere, and builds
# and runs a small C program with `pkg-config --cflags --libs zirozezozeviv` against it.
# Usage: pkgconfig_test.sh BUILD_DIR CC "CFLAGS" CONFIGURE_PREFIX
set -euo pipefail
build=$1 cc=$2 cflags=$3 configured=$4
command -v pkg-config >/dev/null || { echo "FAILED: pkg-config is not installed" >&2; exit 1; }
T=$(mktemp -d /tmp/pkgconfigXXXXXX)
trap 'rm -rf "$T"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$T/first" >"$T/install.log" 2>&1 ||
   fail "cmake --install: $(tail -n 5 "$T/install.log")"
mv "$T/first" "$T/moved"
prefix=$T/moved
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig
flags=$(pkg-config --cflags --libs zirozezozeviv) || fail "pkg-config found no zirozezozeviv"
libdir=$(pkg-config --variable=libdir zirozezozeviv)
echo "pkg-config: $flags"
case " $flags " in *" -I$prefix/"*" -L$prefix/"*) ;; *) fail "the flags do not name $prefix" ;; esac
[ "$configured" = "$T/first" ] || case $flags in *"$configured"*) fail "the flags name $configured" ;; esac
[ "$(cd "$libdir" && pwd -P)" = "$(cd "$prefix/lib" && pwd -P)" ] || fail "libdir is $libdir"

cat >"$T/b64.c" <<'C'
#include <stdio.h>
#include <string.h>
#include "base64.h"

int
main(void)
{
   char text[16];
   size_t n = 0;
   unsigned char back[8];
   if (!Base64_Encode("zorvik", 6, text, sizeof text, &n) || strcmp(text, "em9ydmlr") != 0 ||
       !Base64_Decode(text, back, sizeof back, &n) || n != 6 || memcmp(back, "zorvik", 6) != 0) {
      fprintf(stderr, "base64 round trip failed: \"%s\"\n", text);
      return 1;
   }
   printf("%s\n", text);
   return 0;
}
C
# shellcheck disable=SC2086  # the flags are words
"$cc" $cflags -o "$T/b64" "$T/b64.c" $flags -Wl,-rpath,"$libdir" 2>"$T/cc.log" ||
   fail "the program did not build: $(cat "$T/cc.log")"
out=$(ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0 "$T/b64") || fail "the program failed: $out"
[ "$out" = em9ydmlr ] || fail "the program printed $out"
loaded=$(ldd "$T/b64" | awk '$1 ~ /^libzirozezozeviv/ { print $3 }')
[ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$prefix/lib/$(basename "$loaded")")" ] ||
   fail "the program loaded ${loaded:-no library}, not $prefix's"
echo "A C program built with pkg-config against the moved prefix $prefix ran: $out"
