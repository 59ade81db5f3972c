#!/usr/bin/env bash
# How fast voreld --conntrack takes events from the kernel: N UDP flows on
# the loopback of a namespace of its own, then one `conntrack -F` ends them
# all. With --ct-reliable the kernel holds back what voreld has no room for
# and sends it again, so every destroy event arrives and the time from the
# flush to the last one is voreld's own pace: events per second, and its CPU
# time (user and system, from /proc) per event.
#
#   bench/conntrack_bench.sh [-b BUILD_DIR] [-n FLOWS] [-f text|json] [-u] [-- VORELD_OPTION ...]
#
# -u: without --ct-reliable (the kernel then drops what does not fit, and
# voreld counts it: the line says how many).
#
# Needs root (a network namespace) and the conntrack tool. The namespace is
# removed at the end.
set -u
. "$(dirname "$0")/ct_flows.sh"

BUILD=$(cd "$(dirname "$0")/.." && pwd)/build
FLOWS=100000
FORMAT=json
RELIABLE=--ct-reliable
while getopts "b:n:f:uh" opt; do
    case $opt in
    b) BUILD=$OPTARG ;;
    n) FLOWS=$OPTARG ;;
    f) FORMAT=$OPTARG ;;
    u) RELIABLE= ;;
    *)
        sed -n '2,15p' "$0"
        exit 2
        ;;
    esac
done
shift $((OPTIND - 1))

NS=voreld-ctbench-$$
WORK=$(mktemp -d "${TMPDIR:-/tmp}/voreld-ctbench.XXXXXX")
PID=
cleanup() {
    [ -n "$PID" ] && kill -TERM "$PID" 2>/dev/null && wait "$PID" 2>/dev/null
    ip netns delete "$NS" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
ip netns add "$NS" || exit 1
ip -n "$NS" link set lo up
ip netns exec "$NS" sysctl -qw net.netfilter.nf_conntrack_max=$((FLOWS * 2)) 2>/dev/null
printf 'table inet t {\n chain o {\n type filter hook output priority 0;\n ct state new counter\n }\n}\n' |
    ip netns exec "$NS" nft -f - || exit 1


ip netns exec "$NS" "$BUILD/bin/voreld" --conntrack --ct-events destroy $RELIABLE \
    -f "$FORMAT" -o "$WORK/flows" "$@" 2>"$WORK/err" &
PID=$!
wait_subscribed
# Made while voreld listens: a connection made while nobody listens carries
# no event record (net.netfilter.nf_conntrack_events=2) and ends unannounced.
# The flows: one datagram each from its own address and port.
make_flows "$FLOWS"
tick=$(getconf CLK_TCK)
# accounted: the events written, and those the kernel dropped for want of
# room (voreld's netlink socket's drop count).
accounted() {
    local lost
    lost=$(ip netns exec "$NS" awk '$2 == 12 && $4 != "00000000" { d += $9 } END { print d + 0 }' /proc/net/netlink)
    echo $(($(wc -l <"$WORK/flows") + lost))
}
flush_timed accounted
kill -TERM "$PID"
wait "$PID"
PID=
n=$(wc -l <"$WORK/flows")
awk -v n="$n" -v made="$MADE" -v t="$ELAPSED" -v u="$USER_TICKS" -v s="$SYS_TICKS" -v tick="$tick" \
    -v bytes="$(stat -c %s "$WORK/flows")" 'BEGIN {
    printf "flows %d, destroy events written %d in %.2f s: %.0f events/s; CPU an event %.2f us (user %.2f, system %.2f); %.0f bytes a line\n",
        made, n, t, n / t, (u + s) / tick * 1e6 / n, u / tick * 1e6 / n, s / tick * 1e6 / n, bytes / n }'
grep summary "$WORK/err"
