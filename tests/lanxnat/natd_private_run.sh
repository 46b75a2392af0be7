#!/bin/sh
# Runs lanx-natd ($LANXNAT_REAL) with a private /run where the machine allows one (root),
# so the control socket it makes there, /var/run/lanxnat.<pid>, never reaches the
# machine's own /run. The pid, descriptors and exit status stay the daemon's own.
real=${LANXNAT_REAL:?LANXNAT_REAL names the daemon}
if [ "$(id -u)" = 0 ] && unshare -m --propagation private true 2>/dev/null; then
   exec unshare -m --propagation private sh -c 'mount -t tmpfs lxrun /run && exec "$0" "$@"' \
      "$real" "$@"
fi
exec "$real" "$@"
