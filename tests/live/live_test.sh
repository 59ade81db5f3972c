#!/bin/bash
# voreld --nflog on a router namespace: TCP, UDP and ICMP between a client
# and a server namespace cross the router's forward hook, where an nft rule
# marks them and logs them to a group; the JSON lines must show prefix,
# mark, both interface names and the header keys of each packet.
#
#   live_test.sh VORELD
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
VORELD=$1
GROUP=33
require_netns

router_namespaces vl 213
# Echo packets get a prefix longer than the 31 bytes a message holds.
ip netns exec "$R" nft -f - <<EOF || fail "cannot load the nft rules"
table ip voreld_live {
    chain forward {
        type filter hook forward priority 0; policy accept;
        icmp type { echo-request, echo-reply } meta mark set 7 log group $GROUP prefix "voreld live: echo, a prefix over thirty-one bytes" accept
        meta mark set 7 log group $GROUP prefix "voreld live: fwd"
    }
}
EOF

start_bg "$R" "$WORK/lines.json" "$WORK/stderr" "$VORELD" --nflog $GROUP --count 8 --format json
VORELD_PID=$LAST_PID
wait_bound "$R" $GROUP

traffic tcp 10.213.2.2 7
traffic udp 10.213.2.2 9
traffic ping 10.213.2.2 2

finish_run "$VORELD_PID" check_live.py

written=$(summary_field "$WORK/stderr" written) || exit 1
lost=$(summary_field "$WORK/stderr" lost) || exit 1
cut=$(summary_field "$WORK/stderr" prefix_cut 0) || exit 1
[ "$written" = 8 ] && [ "$lost" = 0 ] || fail "summary: $(cat "$WORK/stderr")"
[ "$cut" = 4 ] || fail "expected 4 cut prefixes: $(cat "$WORK/stderr")"
echo "live: 8 packets of TCP, UDP and ICMP logged as expected"
