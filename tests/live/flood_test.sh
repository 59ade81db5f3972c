#!/bin/bash
# Accounting under a flood: every packet that the log rule counted is either
# written or counted lost by voreld (ENOBUFS overruns show up as gaps in the
# sequence numbers). Once at a steady rate, once with voreld stopped while
# the flood fills a small socket buffer, which must show losses.
#
#   flood_test.sh VORELD VORELD_FLOOD
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
VORELD=$1
FLOOD=$2
require_netns

S=vl-fs-$$ L=vl-fl-$$
make_ns "$S"
make_ns "$L"
veth "$S" eth0 10.215.0.1 "$L" eth0 10.215.0.2
# Dropped after logging, so that no ICMP answers come back.
ip netns exec "$L" nft -f - <<'EOF' || fail "cannot load the nft rules"
table ip voreld_flood {
    chain input {
        type filter hook input priority 0; policy accept;
        udp dport 9 counter log group 40 prefix "flood" drop
    }
}
EOF

send() { ip netns exec "$S" "$FLOOD" --to 10.215.0.2:9 "$@" >/dev/null || fail "flood $* failed"; }

# Waits for voreld to reach its count. Packets lost at the very end leave no
# gap until a later one arrives, so single packets follow, one at a time,
# until it does; each is offered and accounted like the rest.
finish() {
    local pid=$1 i
    wait_until 50 exited "$pid"
    for i in $(seq 20); do
        exited "$pid" && break
        send --count 1
        wait_until 10 exited "$pid"
    done
    wait_exit "$pid" 5
    [ "$EXIT_STATUS" = 0 ] || fail "voreld exited with $EXIT_STATUS: $(cat "$WORK/err")"
}

# check NAME OFFERED_BEFORE: written + lost must equal what the rule counted.
check() {
    local offered written lost overruns skipped
    offered=$(($(rule_packets "$L") - $2))
    written=$(summary_field "$WORK/err" written) || exit 1
    skipped=$(summary_field "$WORK/err" skipped) || exit 1
    lost=$(summary_field "$WORK/err" lost) || exit 1
    overruns=$(summary_field "$WORK/err" overruns) || exit 1
    echo "$1: offered=$offered written=$written lost=$lost overruns=$overruns"
    [ "$skipped" = 0 ] || fail "$1: skipped packets: $(cat "$WORK/err")"
    [ $((written + lost)) = "$offered" ] || fail "$1: written + lost != offered"
    [ "$(wc -l <"$WORK/out")" = "$written" ] || fail "$1: $(wc -l <"$WORK/out") lines, $written written"
    LOST=$lost OVERRUNS=$overruns
}

COUNT=20000

before=$(rule_packets "$L")
start_bg "$L" "$WORK/out" "$WORK/err" "$VORELD" --nflog 40 --count $COUNT
pid=$LAST_PID
wait_bound "$L" 40
send --count $COUNT --rate 100000
finish "$pid"
check steady "$before"

# A stopped reader and a buffer of one batch: the kernel must drop, and say so.
before=$(rule_packets "$L")
start_bg "$L" "$WORK/out" "$WORK/err" "$VORELD" --nflog 40 --count $COUNT --rcvbuf 65536
pid=$LAST_PID
wait_bound "$L" 40
kill -STOP "$pid"
send --count $((COUNT / 2)) --rate 200000
kill -CONT "$pid"
send --count $((COUNT / 2)) --rate 20000
finish "$pid"
check overflow "$before"
[ "$LOST" -gt 0 ] && [ "$OVERRUNS" -gt 0 ] || fail "overflow: expected losses and overruns"
echo "flood: accounting exact"
