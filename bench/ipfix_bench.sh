#!/usr/bin/env bash
# How fast voreld --conntrack exports connection events as IPFIX records
# into a local collector (nfdump's nfcapd on the namespace's loopback),
# beside a JSON line of the same events into a file: N UDP flows, ended by
# one `conntrack -F`, taken with --ct-reliable so that every destroy event
# arrives; the time from the flush to the last record sent (or line
# written) is voreld's own pace. Each round prints records (lines) a
# second and voreld's CPU time (user and system, from /proc) a record.
#
#   bench/ipfix_bench.sh [-b BUILD_DIR] [-n FLOWS] [-r ROUNDS] [-t]
#
# -t: over TCP to a sink that reads and discards (nfcapd takes UDP only).
# Needs root (a network namespace), the conntrack tool and nfdump. The
# namespace is removed at the end.
set -u
. "$(dirname "$0")/ct_flows.sh"

BUILD=$(cd "$(dirname "$0")/.." && pwd)/build
FLOWS=100000
ROUNDS=3
TCP=0
while getopts "b:n:r:th" opt; do
    case $opt in
    b) BUILD=$OPTARG ;;
    n) FLOWS=$OPTARG ;;
    r) ROUNDS=$OPTARG ;;
    t) TCP=1 ;;
    *)
        sed -n '2,14p' "$0"
        exit 2
        ;;
    esac
done
command -v nfcapd >/dev/null || { echo "nfcapd is not installed (apt-get install nfdump)" >&2; exit 2; }

NS=voreld-ipfixbench-$$
WORK=$(mktemp -d "${TMPDIR:-/tmp}/voreld-ipfixbench.XXXXXX")
PID=
COLLECTOR=
cleanup() {
    [ -n "$PID" ] && kill -TERM "$PID" 2>/dev/null && wait "$PID" 2>/dev/null
    [ -n "$COLLECTOR" ] && kill -TERM "$COLLECTOR" 2>/dev/null && wait "$COLLECTOR" 2>/dev/null
    ip netns delete "$NS" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
ip netns add "$NS" || exit 1
ip -n "$NS" link set lo up
ip netns exec "$NS" sysctl -qw net.netfilter.nf_conntrack_max=$((FLOWS * 2)) 2>/dev/null
# The flows to port 9 are tracked; what goes to the collector is not.
ip netns exec "$NS" nft -f - <<'EOF' || exit 1
table inet t {
    chain o {
        type filter hook output priority raw;
        udp dport 9 return
        notrack
    }
    # A rule that looks at the connection turns tracking on here.
    chain count {
        type filter hook output priority 0;
        ct state new counter
    }
    chain p {
        type filter hook prerouting priority raw;
        udp dport 9 return
        notrack
    }
}
EOF
mkdir "$WORK/cap"
if [ $TCP = 1 ]; then
    DEST=ipfix+tcp://127.0.0.1:4739
    ip netns exec "$NS" python3 -c '
import socket, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 4739)); s.listen(4)
def drain(c):
    while c.recv(1 << 20): pass
while True:
    c, _ = s.accept(); threading.Thread(target=drain, args=(c,), daemon=True).start()
' &
else
    DEST=ipfix://127.0.0.1:4739
    ip netns exec "$NS" nfcapd -b 127.0.0.1 -p 4739 -w "$WORK/cap" -t 3600 -B 33554432 >"$WORK/nfcapd.log" 2>&1 &
fi
COLLECTOR=$!
sleep 0.5

tick=$(getconf CLK_TCK)
# done_count KIND: what voreld has sent (ipfix) or written (json) so far,
# from the statistics line it writes at SIGUSR1.
done_count() {
    if [ "$1" = json ]; then
        wc -l <"$WORK/flows"
        return
    fi
    kill -USR1 "$PID"
    sleep 0.02
    grep -o "output_records:$DEST=[0-9]*" "$WORK/err" | tail -n 1 | cut -d= -f2
}

round() {
    local kind=$1 out
    if [ "$kind" = json ]; then out=(-f json -o "$WORK/flows"); else out=(-o "$DEST"); fi
    : >"$WORK/flows"
    ip netns exec "$NS" "$BUILD/bin/voreld" --conntrack --ct-events destroy --ct-reliable \
        "${out[@]}" 2>"$WORK/err" &
    PID=$!
    wait_subscribed
    make_flows "$FLOWS"
    flush_timed "done_count $kind"
    kill -TERM "$PID"
    wait "$PID"
    PID=
    awk -v k="$kind" -v n="$DONE" -v made="$MADE" -v t="$ELAPSED" -v u="$USER_TICKS" \
        -v s="$SYS_TICKS" -v tick="$tick" 'BEGIN {
        printf "%-5s flows %d, records %d in %.2f s: %.0f records/s; CPU a record %.2f us (user %.2f, system %.2f)\n",
            k, made, n, t, n / t, (u + s) / tick * 1e6 / n, u / tick * 1e6 / n, s / tick * 1e6 / n }'
    grep summary "$WORK/err"
}

for _ in $(seq "$ROUNDS"); do
    round ipfix
    round json
done
