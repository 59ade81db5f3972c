#!/bin/bash
# voreld --nflog on a dual-stack router namespace: one `table inet` rule
# logs IPv4 and IPv6 to the same group. IPv6 echo, TCP, UDP, an ICMPv6
# port unreachable, a datagram too big for the server's 1280-byte link (the
# router's packet too big, from its output hook) and the same datagram again
# in fragments, then IPv4 TCP and echo: every line is checked.
#
#   inet_test.sh VORELD
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
VORELD=$1
GROUP=38
LINES=14
require_netns

router_namespaces vl6 216
# nodad: the addresses are usable at once, not tentative for a second.
ip -n "$C" addr add fd00:216:1::1/64 dev eth0 nodad
ip -n "$R" addr add fd00:216:1::2/64 dev lan0 nodad
ip -n "$R" addr add fd00:216:2::1/64 dev wan0 nodad
ip -n "$S" addr add fd00:216:2::2/64 dev eth0 nodad
ip -n "$R" link set wan0 mtu 1280
ip -n "$S" link set eth0 mtu 1280
ip -n "$C" -6 route add default via fd00:216:1::2
ip -n "$S" -6 route add default via fd00:216:2::1
ip netns exec "$R" sysctl -qw net.ipv6.conf.all.forwarding=1
ip netns exec "$R" nft -f - <<RULES || fail "cannot load the nft rules"
table inet voreld_inet {
    chain forward {
        type filter hook forward priority 0; policy accept;
        meta mark set 7 log group $GROUP prefix "voreld inet: fwd"
    }
    chain output {
        type filter hook output priority 0; policy accept;
        icmpv6 type packet-too-big log group $GROUP prefix "voreld inet: out"
    }
}
RULES

start_bg "$R" "$WORK/lines.json" "$WORK/stderr" "$VORELD" --nflog $GROUP --count $LINES --format json
VORELD_PID=$LAST_PID
wait_bound "$R" $GROUP

traffic ping fd00:216:2::2 1
traffic tcp fd00:216:2::2 7
traffic udp fd00:216:2::2 9
# 1400 bytes do not fit the server's link: the router answers packet too
# big, and the client sends the next datagram in fragments of 1280.
traffic udp fd00:216:2::2 9 1400
traffic udp fd00:216:2::2 9 1400
traffic tcp 10.216.2.2 7
traffic ping 10.216.2.2 1

finish_run "$VORELD_PID" check_inet.py

written=$(summary_field "$WORK/stderr" written) || exit 1
lost=$(summary_field "$WORK/stderr" lost) || exit 1
[ "$written" = $LINES ] && [ "$lost" = 0 ] || fail "summary: $(cat "$WORK/stderr")"
echo "live: $LINES packets of both families from one inet table logged as expected"
