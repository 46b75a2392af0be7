# Shared by the bash network-daemon stand-ins: the start contract. After ARGS are
# parsed, Daemonize PIDFILE FD [CLEANUP] runs the rest of the caller in a background
# subshell (its argument vector is the stand-in's own, so it names the pid file), writes
# the pid file and the two status bytes, and lets the started process end. CLEANUP, a
# command, undoes what the start added once the daemon is gone, however it ended (the
# library kills it): a watcher, the daemon's parent, runs it and ends.
Daemonize() {
   local pidfile=$1 fd=$2 cleanup=${3:-}
   (
      ( trap 'exit 0' TERM; while :; do sleep 1; done ) </dev/null &
      echo $! > "$pidfile"
      printf '\000\000' >&"$fd"
      exec {fd}>&- </dev/null
      [ -n "$cleanup" ] || exit 0
      wait $!
      $cleanup >/dev/null 2>&1
   ) &
   exit 0
}

# The hub of network N: a bridge lanxhubN, made when missing.
EnsureHub() {
   ip link show "lanxhub$1" >/dev/null 2>&1 || ip link add "lanxhub$1" type bridge 2>/dev/null || true
   ip link set "lanxhub$1" up
}
