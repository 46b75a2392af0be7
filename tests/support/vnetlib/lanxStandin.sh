# Shared by the bash network-daemon stand-ins: the start contract. After ARGS are
# parsed, Daemonize PIDFILE FD runs the rest of the caller in a background subshell
# (its argument vector is the stand-in's own, so it names the pid file), writes the pid
# file and the two status bytes, and lets the started process end.
Daemonize() {
   local pidfile=$1 fd=$2
   ( trap 'exit 0' TERM; while :; do sleep 1; done ) &
   echo $! > "$pidfile"
   printf '\000\000' >&"$fd"
   exit 0
}

# The hub of network N: a bridge lanxhubN, made when missing.
EnsureHub() {
   ip link show "lanxhub$1" >/dev/null 2>&1 || ip link add "lanxhub$1" type bridge 2>/dev/null || true
   ip link set "lanxhub$1" up
}
