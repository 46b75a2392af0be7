#!/usr/bin/env bash
# The NAT daemon's test network, in network namespaces of its own:
#   lxwan  the outside: servers on 10.250.0.2, reached from lxgw over a veth pair
#   lxgw   the daemon's side: hub lanxhub8, the route to lxwan, device node lanx8
#   lxg1   guest 10.77.8.101 (MAC 02:5A:47:00:08:01), a veth port of the hub
#   lxg2   guest 10.77.8.102 (MAC 02:5A:47:00:08:02)
# The virtual network is 10.77.8.0/24 with the gateway (the daemon) at 10.77.8.2.
# LXTOPO (a short suffix) keeps several test networks apart; the state directory is
# /tmp/lxtopo$LXTOPO (device node, nat.conf, logs).
#
#   nat_topo.sh up     make everything (after removing any leftovers)
#   nat_topo.sh down   remove everything
set -euo pipefail
s=${LXTOPO:-}
WAN=lxwan$s GW=lxgw$s G1=lxg1$s G2=lxg2$s
dir=/tmp/lxtopo$s

down() {
   for ns in "$G1" "$G2" "$WAN" "$GW"; do
      if ip netns pids "$ns" >/dev/null 2>&1; then
         for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null || true; done
      fi
      ip netns del "$ns" 2>/dev/null || true
   done
   rm -rf "$dir"
}

up() {
   down
   mkdir -p "$dir"
   for ns in "$WAN" "$GW" "$G1" "$G2"; do
      ip netns add "$ns"
      ip -n "$ns" link set lo up
   done
   # The outside.
   ip -n "$GW" link add wan type veth peer name wan0 netns "$WAN"
   ip -n "$GW" addr add 10.250.0.1/24 dev wan
   ip -n "$GW" link set wan up
   ip -n "$WAN" addr add 10.250.0.2/24 dev wan0
   ip -n "$WAN" link set wan0 up
   # The hub and the guests' ports. Bridged frames skip the IP filters (where the
   # bridge filter module is loaded), so the hub passes every frame as a real one would.
   for k in arptables iptables ip6tables; do
      ip netns exec "$GW" sysctl -qw "net.bridge.bridge-nf-call-$k=0" 2>/dev/null || true
   done
   ip -n "$GW" link add lanxhub8 type bridge
   ip -n "$GW" link set lanxhub8 type bridge stp_state 0 forward_delay 0
   ip -n "$GW" link set lanxhub8 up
   local i=1
   for ns in "$G1" "$G2"; do
      ip -n "$GW" link add "port$i" type veth peer name eth0 netns "$ns"
      ip -n "$GW" link set "port$i" master lanxhub8 up
      ip -n "$ns" link set eth0 address "02:5a:47:00:08:0$i"
      ip -n "$ns" addr add "10.77.8.10$i/24" dev eth0
      ip -n "$ns" link set eth0 up
      ip -n "$ns" route add default via 10.77.8.2
      i=$((i + 1))
   done
   # The device node: no driver behind major 119, so the daemon's device layer uses the hub.
   mknod "$dir/lanx8" c 119 8
}

case "${1:-}" in
   up) up ;;
   down) down ;;
   *) echo "usage: $0 up|down" >&2; exit 2 ;;
esac
