#!/bin/sh
# vnet_root.sh CMD [ARG...]: runs CMD with the virtual-network library's fixed paths
# private. In a new mount and network namespace, /etc gets an overlay whose zorvik
# directory is a test directory's own, /var/log, /var/run and /run are the test
# directory's, /dev is a tmpfs with null, zero, urandom and net/tun (the library makes
# its lanx nodes there), and /etc/zorvik/config names the private bin as bindir.
# VNL_PRIVATE_ROOT in CMD's environment names the test directory. Exits 77 with a
# printed reason where the machine refuses a namespace; the test directory is removed.
set -eu
[ $# -ge 1 ] || { echo "usage: $0 CMD [ARG...]" >&2; exit 2; }
root=$(mktemp -d /tmp/vnetroot.XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/etc/zorvik" "$root/var/log" "$root/run" "$root/bin" "$root/up" "$root/work"
printf 'bindir = "%s/bin"\n' "$root" > "$root/etc/zorvik/config"
export VNL_PRIVATE_ROOT="$root"
if ! unshare -m -n --propagation private true 2>/dev/null; then
   echo "vnet_root: skipped, no private mount and network namespace here" >&2
   exit 77
fi
rc=0
unshare -m -n --propagation private sh -eu -c '
   r=$VNL_PRIVATE_ROOT
   mount -t overlay overlay -o "lowerdir=/etc,upperdir=$r/up,workdir=$r/work" /etc
   mkdir -p /etc/zorvik
   mount --bind "$r/etc/zorvik" /etc/zorvik
   mount --bind "$r/var/log" /var/log
   mount --bind "$r/run" /var/run 2>/dev/null || mount --bind "$r/run" /run
   mount --bind "$r/run" /run
   mount -t tmpfs -o mode=755 tmpfs /dev
   mknod -m 666 /dev/null c 1 3; mknod -m 666 /dev/zero c 1 5; mknod -m 444 /dev/urandom c 1 9
   mkdir /dev/net; mknod -m 666 /dev/net/tun c 10 200
   ip link set lo up
   exec "$@"
' vnet_root "$@" || rc=$?
exit $rc
