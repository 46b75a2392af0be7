#!/bin/bash
# main_job.sh VNETADM NATD DETECT SUPPORT SRC POLICYTOOL: run inside vnet_root.sh (private
# /etc/zorvik, /var/run, /var/log, /dev and network namespace). A fresh postinstall makes
# lanx0, lanx1 and lanx8; --start brings up their services, ISC dhcpd, lanx-natd and
# lanx-detect (with a host policy written by the policy engine's writers, the filter
# device's stand-in in /dev and a syslog socket of this test's own); a guest on lanx8's hub
# gets a lease and reaches a "wan" namespace behind this one through the NAT daemon;
# --status is 0, the host-policy commands restart detection through SIGUSR1, --stop stops
# everything and --status is then 1.
set -u
V=$1 NATD=$2 DETECT=$3 SUP=$4 SRC=$5 TOOL=$6
R=$VNL_PRIVATE_ROOT
export HOME=$R
fail() {
   echo "FAIL: $*"; echo "--- vnetlib log tail"; tail -40 /var/log/vnetlib 2>/dev/null
   echo "--- syslog"; tail -40 "$R/syslog" 2>/dev/null; exit 1
}
pids=()
. "$(dirname "$0")/../../scripts/lib/children.sh"
cleanup() {
   "$V" --stop >/dev/null 2>&1
   for p in "${pids[@]}"; do ours "$p" && kill -9 "$p" 2>/dev/null; done
   wait 2>/dev/null
}
trap cleanup EXIT
for p in lanx-netifup lanx-dhcpd lanx-bridge zorvik-ping; do ln -s "$SUP/$p" "$R/bin/$p"; done
ln -s "$NATD" "$R/bin/lanx-natd"
ln -s "$DETECT" "$R/bin/lanx-detect"

# The detection daemon's surroundings: the filter device's stand-in, a syslog socket, and a
# host policy whose default zone drops outgoing TCP to port 9 (nothing this job uses).
mknod -m 600 /dev/lanx0 c 119 0
socat -u UNIX-RECV:/dev/log,mode=666 - >"$R/syslog" 2>/dev/null & pids+=($!)
for i in $(seq 1 100); do [ -S /dev/log ] && break; sleep 0.02; done
[ -S /dev/log ] || fail "no syslog socket"
slog() {   # slog TEXT [COUNT]: the syslog holds COUNT lines with TEXT (10 s at most)
   for i in $(seq 1 500); do
      [ "$(grep -cF -- "$1" "$R/syslog" || true)" -ge "${2:-1}" ] && return 0; sleep 0.02
   done
   fail "syslog lacks ${2:-1} of '$1'"
}
HQ=policySet.hostQuarantine
cat >"$R/policy.txt" <<EOP
header.support.version = "3"
$HQ.enabled = "1"
$HQ.defaultZone.filterRuleSet.defaultAllow = "1"
$HQ.defaultZone.filterRuleSet.filterRule.0.key = "0"
$HQ.defaultZone.filterRuleSet.filterRule.0.allow = "0"
$HQ.defaultZone.filterRuleSet.filterRule.0.direction = "out"
$HQ.defaultZone.filterRuleSet.filterRule.0.IPproto = "6"
$HQ.defaultZone.filterRuleSet.filterRule.0.remotePorts = "9"
EOP
"$TOOL" write "$R/policy.txt" >/dev/null || fail "writing the host policy"
sock=/var/run/zorvik/lanx-detect-socket
detectPid() { sed -n 1p /var/run/lanx-detect.pid 2>/dev/null; }

# The wan: a namespace of its own with a web page and a name server, over a veth.
mkdir -p "$R/www"; head -c 3000 /dev/urandom | base64 > "$R/www/page.txt"
unshare -n sh -c "echo \$\$ > $R/wan.pid; exec sleep 120" & pids+=($!)
for i in $(seq 1 100); do [ -s "$R/wan.pid" ] && break; sleep 0.05; done
WAN=$(cat "$R/wan.pid")
ip link add w0 type veth peer name w1 && ip link set w1 netns "$WAN" || fail "veth"
ip addr add 10.77.0.1/24 dev w0 && ip link set w0 up
W() { nsenter -t "$WAN" -n "$@"; }
W ip link set lo up; W ip addr add 10.77.0.2/24 dev w1; W ip link set w1 up
(cd "$R/www" && exec nsenter -t "$WAN" -n python3 -m http.server -b 10.77.0.2 8080 >/dev/null 2>&1) & pids+=($!)
W dnsmasq -k -p 53 --listen-address=10.77.0.2 --bind-interfaces --no-resolv --no-hosts \
   --address=/wan.test/10.77.0.2 --pid-file= >/dev/null 2>&1 & pids+=($!)
echo "nameserver 10.77.0.2" > /etc/resolv.conf

# Fresh install: three default networks.
out=$("$V" --postinstall vnet,0,1 2>&1) || fail "postinstall: $out"
echo "$out" | grep -q "Configured default networks - Bridged, Hostonly, NAT" || fail "postinstall text: $out"
db=/etc/zorvik/networking
for k in "VNET_1_VIRTUAL_ADAPTER yes" "VNET_1_DHCP yes" "VNET_8_NAT yes" "VNET_8_DHCP yes" \
         "VNET_8_VIRTUAL_ADAPTER yes" "VNET_8_HOSTONLY_SUBNET" "VNET_1_HOSTONLY_SUBNET"; do
   grep -q "answer $k" $db || fail "database lacks $k: $(cat $db)"
done
for n in 1 8; do
   /usr/sbin/dhcpd -t -q -cf /etc/zorvik/lanx$n/dhcpd/dhcpd.conf >/dev/null 2>&1 || fail "dhcpd -t lanx$n"
done
[ -f /etc/zorvik/lanx8/nat/nat.conf ] || fail "no nat.conf"
sub8=$(sed -n 's/^answer VNET_8_HOSTONLY_SUBNET //p' $db)
# The whole database against the golden one, the probed subnets and the hashes of the
# files written from them masked.
sed -E -e 's/^(answer VNET_[0-9]+_HOSTONLY_SUBNET) .*/\1 SUBNET/' -e 's/^(answer VNET_[0-9]+_DHCP_CFG_HASH) .*/\1 HASH/' $db > "$R/fresh.db"
[ -n "${VNETADM_SHOW:-}" ] && cat "$R/fresh.db"
cmp -s "$R/fresh.db" "$SRC/tests/vnetadm/fresh.networking" || fail "database differs from the golden one: $(diff "$SRC/tests/vnetadm/fresh.networking" "$R/fresh.db")"

out=$("$V" --start 2>&1) || fail "start: $out"
for l in "Started DHCP service on lanx8" "Started NAT service on lanx8" \
         "Enabled hostonly virtual adapter on lanx1" "Started Network detection service" \
         "Started all configured services on all networks"; do
   echo "$out" | grep -qF "$l" || fail "start lacks '$l': $out"
done
# Each network in order: DHCP, then NAT, then the adapter.
order=$(echo "$out" | grep -E "^(Started (DHCP|NAT) service|Enabled hostonly virtual adapter) on lanx[18]$" | tr '\n' '|')
[ "$order" = "Started DHCP service on lanx1|Enabled hostonly virtual adapter on lanx1|Started DHCP service on lanx8|Started NAT service on lanx8|Enabled hostonly virtual adapter on lanx8|" ] ||
   [ "$order" = "Started DHCP service on lanx8|Started NAT service on lanx8|Enabled hostonly virtual adapter on lanx8|Started DHCP service on lanx1|Enabled hostonly virtual adapter on lanx1|" ] ||
   fail "start out of order: $order"
"$V" --status >/dev/null 2>&1 || fail "status after start: $("$V" --status 2>&1)"
# The real detection daemon runs: it answers on its socket and holds the default rule set.
out=$("$DETECT" -g 2>&1) || fail "lanx-detect -g: $out"
echo "$out" | grep -qx 'Current zone: Default Zone' || fail "detection not in the default zone: $out"
nft list table ip lanx_hostfilter 2>/dev/null | grep -q 'dport 9' || fail "default rule set not installed"
d1=$(detectPid); [ -n "$d1" ] && kill -0 "$d1" 2>/dev/null || fail "no running detection daemon"

# The guest on lanx8's hub.
cat > "$R/udhcpc.sh" <<EOS
#!/bin/sh
[ "\$1" = bound ] || exit 0
echo "\$ip \$router \$dns" > $R/lease
ip addr add \$ip/\$mask dev \$interface; ip route add default via \$router
echo "nameserver \$dns" > $R/guest.resolv
EOS
chmod 755 "$R/udhcpc.sh"
unshare -n sh -c "echo \$\$ > $R/guest.pid; exec sleep 120" & pids+=($!)
for i in $(seq 1 100); do [ -s "$R/guest.pid" ] && break; sleep 0.05; done
G=$(cat "$R/guest.pid")
ip link add g0 type veth peer name g1 && ip link set g1 netns "$G" && ip link set g0 master lanxhub8 up || fail "guest veth"
GN() { nsenter -t "$G" -n "$@"; }
GN ip link set lo up; GN ip link set g1 up
GN udhcpc -i g1 -n -q -f -t 10 -T 1 -s "$R/udhcpc.sh" >/dev/null 2>&1 || fail "no lease"
read -r ip router dns < "$R/lease"
[ "${ip%.*}" = "${sub8%.*}" ] || fail "lease $ip outside $sub8"
echo "lease $ip router $router dns $dns"
GN ping -c 1 -W 3 10.77.0.2 >/dev/null || fail "guest cannot reach the wan"
# Name resolution and TCP through the daemon where it has them.
if [ -f "$SRC/apps/lanxnat/natDns.cc" ]; then
   a=$(GN dig +short +time=3 +tries=2 @"$dns" wan.test) || true
   [ "$a" = 10.77.0.2 ] || fail "dig through the DNS proxy gave '$a'"
else
   echo "note: this lanx-natd has no DNS proxy yet; dig skipped"
fi
if [ -f "$SRC/apps/lanxnat/natTcp.cc" ]; then
   GN curl -s -m 10 -o "$R/got.txt" http://10.77.0.2:8080/page.txt || fail "curl"
   cmp -s "$R/got.txt" "$R/www/page.txt" || fail "page differs"
else
   echo "note: this lanx-natd has no TCP NAT yet; curl skipped"
fi

# Host policy: lanx8 moves to the given subnet, its files are rewritten, its services
# and detection restart (the old daemon ends on SIGUSR1 in order); the uninstall deletes
# the host policy file, and the restarted daemon finds none and ends on its own.
out=$("$V" --install-host-policy=192.168.9.0,1 2>&1) || fail "install host policy: $out"
grep -q "^answer VNET_8_HOSTONLY_SUBNET 192.168.9.0$" $db || fail "lanx8 not re-addressed: $(grep VNET_8 $db)"
grep -q "192.168.9" /etc/zorvik/lanx8/dhcpd/dhcpd.conf || fail "dhcpd.conf not rewritten"
/usr/sbin/dhcpd -t -q -cf /etc/zorvik/lanx8/dhcpd/dhcpd.conf >/dev/null 2>&1 || fail "dhcpd -t after policy"
for l in "Configured host policy network settings on network lanx8, restarting services" \
         "Restarting services completed"; do
   echo "$out" | grep -qF "$l" || fail "host policy lacks '$l': $out"
done
"$V" --status >/dev/null 2>&1 || fail "status after host policy: $("$V" --status 2>&1)"
slog "NetDetectDaemonNetListen: signaled to exit. Exiting..." 1
kill -0 "$d1" 2>/dev/null && [ "$(tr '\0' ' ' < /proc/$d1/cmdline 2>/dev/null)" != "" ] && fail "old detection daemon $d1 still runs"
d2=$(detectPid); [ -n "$d2" ] && [ "$d2" != "$d1" ] && kill -0 "$d2" 2>/dev/null || fail "detection not restarted"
"$DETECT" -g 2>&1 | grep -qx 'Current zone: Default Zone' || fail "restarted detection does not answer"
[ -f /etc/zorvik/zorvik-quv/host.vmpl ] || fail "no host policy file before the uninstall"
out=$("$V" --uninstall-host-policy 2>&1) || fail "uninstall host policy: $out"
[ -e /etc/zorvik/zorvik-quv/host.vmpl ] && fail "host policy file kept"
echo "$out" | grep -qF "Uninstalled host policy network settings" || fail "uninstall text: $out"
slog "NetDetectDaemonNetListen: signaled to exit. Exiting..." 2
slog "NetDetectDaemonInit: No host policy file found. Not initializing filter."
[ -e "$sock" ] && fail "detection socket left after the SIGUSR1 stop"
nft list table ip lanx_hostfilter >/dev/null 2>&1 && fail "a rule set is still installed"
echo "host policy: ok"

out=$("$V" --stop 2>&1) || fail "stop: $out"
echo "$out" | grep -qF "Stopped all configured services on all networks" || fail "stop text: $out"
"$V" --status >/dev/null 2>"$R/status.err"; [ $? = 1 ] || fail "status after stop: $(cat "$R/status.err")"
for i in $(seq 1 100); do
   left=$(grep -l "$R" /proc/[0-9]*/cmdline 2>/dev/null | grep -v "/proc/$$/" | grep -v "/proc/self/" || true)
   left=$(for f in $left; do p=${f#/proc/}; p=${p%/cmdline}; tr "\0" " " 2>/dev/null < "$f" | grep -E "dhcpd|lanx-|natd|detect" >/dev/null && echo $p; done)
   [ -z "$left" ] && break; sleep 0.05
done
[ -z "$left" ] || fail "left running: $left"
ls /var/run/*.pid 2>/dev/null | grep -q . && fail "pid files left: $(ls /var/run)"
# A stop removes what the start added: the host-only interfaces and their addresses go
# (within the watcher's moment), so a new start finds every subnet still available.
for i in $(seq 1 100); do
   ip -o link show 2>/dev/null | grep -qE ": lanx[18][:@]" || break; sleep 0.05
done
ip -o link show | grep -E ": lanx[18][:@]" && fail "host-only interfaces left after stop"
out=$("$V" --start 2>&1) || fail "start after stop: $out"
echo "$out" | grep -qF "no longer available" && fail "start after stop found a subnet taken: $out"
echo "$out" | grep -qF "Started all configured services on all networks" || fail "restart text: $out"
"$V" --stop >/dev/null 2>&1 || fail "stop after the restart"
echo "main job: ok"

# An upgrade postinstall (old version 1) backs up, restores and keeps the same records.
before=$(grep -v -e '^VERSION' -e '_CFG_HASH ' $db | sort)   # the hash follows the rewritten file
out=$("$V" --postinstall vnet,1,2 2>&1) || fail "upgrade postinstall: $out"
echo "$out" | grep -q 'Backed up existing network settings to backup file "/tmp/zorvik\.' || fail "no backup line: $out"
echo "$out" | grep -qF "Restored network settings" || fail "no restore line: $out"
after=$(grep -v -e '^VERSION' -e '_CFG_HASH ' $db | sort)
[ "$before" = "$after" ] || { echo "$before" > $R/before; echo "$after" > $R/after; fail "records changed: $(diff $R/before $R/after)"; }
bak=$(echo "$out" | sed -n 's/.*backup file "\(.*\)"/\1/p')
[ -e "$bak" ] && fail "backup file $bak left behind"
echo "upgrade: ok"

# Migrating a legacy backup: the interface answer becomes a bridge mapping; network 300,
# unknown keys and a subnet holding a shell command are dropped before any probe sees them.
cat > "$R/legacy" <<'EOL'
answer VNET_2_INTERFACE eth1
answer VNET_300_DHCP yes
answer SOMETHING_ELSE 1
answer VNET_5_HOSTONLY_SUBNET $(touch /tmp/vnetadm-pwned)
answer VNET_5_HOSTONLY_NETMASK 255.255.255.0
EOL
export VNL_PING_LOG=$R/ping.log
out=$("$V" --migrate-network-settings "$R/legacy" 2>&1) || fail "migrate: $out"
unset VNL_PING_LOG
grep -q "^add_bridge_mapping eth1 2$" $db || fail "no bridge mapping after migrate: $(cat $db) $out"
grep -qE "INTERFACE|VNET_300|SOMETHING_ELSE|touch" $db && fail "migrate kept what it must drop: $(cat $db)"
grep -q touch "$R/ping.log" 2>/dev/null && fail "the shell command reached the probe"
[ -e /tmp/vnetadm-pwned ] && fail "the shell command ran"
"$V" --postinstall vnet,0,1 >/dev/null 2>&1 || fail "fresh postinstall after migrate"
echo "migrate: ok"

# A start where lanx1's subnet became taken: a sandbox namespace answers pings on it.
sub1=$(sed -n 's/^answer VNET_1_HOSTONLY_SUBNET //p' $db)
unshare -n sh -c "echo \$\$ > $R/sq.pid; exec sleep 120" & pids+=($!)
for i in $(seq 1 100); do [ -s "$R/sq.pid" ] && break; sleep 0.05; done
SQ=$(cat "$R/sq.pid")
ip link add s0 type veth peer name s1 && ip link set s1 netns "$SQ" || fail "squatter veth"
nsenter -t "$SQ" -n sh -c "ip link set s1 up; ip addr add 10.99.0.2/30 dev s1; ip addr add ${sub1%.*}.1/24 dev s1"
ip addr add 10.99.0.1/30 dev s0; ip link set s0 up; ip route add "$sub1/24" via 10.99.0.2
"$V" --start > "$R/start.out" 2> "$R/start.err"; [ $? = 1 ] || fail "start with lanx1's subnet taken: $(cat "$R/start.err")"
grep -qF "Subnet on lanx1 is no longer available for usage, please run the network editor to reconfigure different subnet" "$R/start.err" || fail "no 'no longer available' for lanx1: $(cat "$R/start.err")"
grep -qF "Failed to start some/all services" "$R/start.err" || fail "start summary: $(cat "$R/start.err")"
for l in "Started NAT service on lanx8" "Started DHCP service on lanx8" "Started Network detection service"; do
   grep -qF "$l" "$R/start.out" || fail "taken-subnet start lacks '$l': $(cat "$R/start.out" "$R/start.err")"
done
grep -q "lanx1" "$R/start.out" && fail "lanx1 started anyway: $(cat "$R/start.out")"
"$V" --stop >/dev/null 2>&1 || fail "stop after the partial start"
echo "taken subnet: ok"
