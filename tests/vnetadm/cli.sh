#!/bin/bash
# cli.sh VNETADM: the command line's refusals, texts and verbose lines, from real runs
# (exit status, standard output and standard error). None of these runs reaches the
# library, so nothing on the machine is read or written.
V=$1
fails=0
t=$(mktemp -d); trap 'rm -rf "$t"' EXIT
hint="Try '$V --help' for more information"
one="Exactly one command must be specified"
# name | env | args | rc | stdout | stderr   (\n separates lines; "*" means anything)
cases=(
  "none||             |1||$hint"
  "start-stop||--start --stop|1||$one\n$hint"
  "start-twice||--start --start|1||$one\n$hint"
  "postinstall-short||--postinstall a,0|1||Invalid argument 0 specified for postinstall\n$one\n$hint"
  "postinstall-nocomma||--postinstall a|1||Invalid argument a specified for postinstall\n$one\n$hint"
  "policy-dhcp2||--install-host-policy=192.168.9.0,2|1||Invalid argument 2 specified for install-host-policy\n$one\n$hint"
  "policy-nocomma||--install-host-policy=192.168.9.0|1||Invalid argument 192.168.9.0 specified for install-host-policy\n$one\n$hint"
  "unknown-option||--frobnicate|1||$V: unrecognized option '--frobnicate'\n$hint"
  "stray-argument||--status extra|1||Unknown option/argument: extra\n"
  "version||--version|0||$V version: 0.1"
  "verbose-v||-v --start --stop|1|Commands specified: start stop |$one\n$hint"
  "verbose-env|ZORVIK_DEBUG=yes|--postinstall a,0,1 --status|1|arg: a,0,1\npostinstall options: a 0 1\nCommands specified: postinstall status |$one\n$hint"
  "env-not-yes|ZORVIK_DEBUG=1|--start --stop|1||$one\n$hint"
)
for c in "${cases[@]}"; do
   IFS='|' read -r name envs args rc out err <<< "$c"
   # shellcheck disable=SC2086
   env $envs "$V" $args > "$t/out" 2> "$t/err"; got=$?
   printf '%b' "${out:+$out\n}" > "$t/want.out"
   printf '%b' "${err:+$err\n}" > "$t/want.err"
   if [ "$got" != "$rc" ] || ! cmp -s "$t/out" "$t/want.out" || ! cmp -s "$t/err" "$t/want.err"; then
      echo "FAIL $name: rc $got (want $rc)"; diff "$t/want.out" "$t/out"; diff "$t/want.err" "$t/err"
      fails=$((fails + 1))
   fi
done
# The help text: the version line, then the usage.
"$V" -h > "$t/out" 2> "$t/err"; rc=$?
[ $rc = 0 ] && [ ! -s "$t/out" ] && [ "$(head -2 "$t/err")" = "$V version: 0.1
Usage: $V [--verbose | -v] <option>" ] && grep -qx "  --install-host-policy \[<subnet>,<dhcp=0|1>\]" "$t/err" &&
   [ "$(tail -3 "$t/err")" = "Additional options:
  --help | -h
  --version" ] || { echo "FAIL help"; cat "$t/err"; fails=$((fails + 1)); }
[ $fails = 0 ] && echo "command line: ok"
exit $((fails > 0))
