#!/bin/bash
# Live flood through the netfilter log: for each rate, a bounded number of
# UDP datagrams from a sender namespace hits a `log group` rule in a logger
# namespace, where `voreld --nflog --count` writes them out. One row per
# rate: what the rule counted (offered), what voreld wrote and counted lost
# (gaps in the sequence numbers; overruns are the ENOBUFS events behind
# them), the rate the senders reached and voreld's CPU time.
#
#   bench/flood/flood.sh [-b BUILD_DIR] [-r "RATE ..."] [-s SECONDS] [-f text|json]
#                        [-o FILE] [-- VORELD_OPTION ...]
#
# Needs root (network namespaces). Traffic stays inside the two namespaces
# it makes, and both are removed at the end.
set -u

BUILD=$(cd "$(dirname "$0")/../.." && pwd)/build
RATES="100000 200000 300000 400000 500000"
SECONDS_PER_RATE=3
FORMAT=json
OUTPUT=/dev/null
# One sender tops out near 250,000 packets per second here (the kernel logs
# in the sender's context), so rates are split over senders of at most
# this many each.
PER_SENDER=${PER_SENDER:-200000}
GROUP=50

while getopts "b:r:s:f:o:h" opt; do
    case $opt in
    b) BUILD=$OPTARG ;;
    r) RATES=$OPTARG ;;
    s) SECONDS_PER_RATE=$OPTARG ;;
    f) FORMAT=$OPTARG ;;
    o) OUTPUT=$OPTARG ;;
    *)
        sed -n '2,13p' "$0"
        exit 2
        ;;
    esac
done
shift $((OPTIND - 1))
EXTRA=("$@")

VORELD=$BUILD/bin/voreld
FLOOD=$BUILD/bin/voreld-flood
[ -x "$VORELD" ] && [ -x "$FLOOD" ] || {
    echo "flood.sh: build voreld and voreld-flood in $BUILD first" >&2
    exit 2
}
[ "$(id -u)" = 0 ] || {
    echo "flood.sh: needs root for network namespaces" >&2
    exit 2
}

S=vb-send-$$ L=vb-log-$$
WORK=$(mktemp -d "${TMPDIR:-/tmp}/voreld-flood.XXXXXX")
PIDS=()
cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
    ip netns delete "$S" 2>/dev/null
    ip netns delete "$L" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$S" && ip netns add "$L" || exit 1
ip link add eth0 netns "$S" type veth peer name eth0 netns "$L" || exit 1
ip -n "$S" addr add 10.216.0.1/24 dev eth0
ip -n "$L" addr add 10.216.0.2/24 dev eth0
for ns in "$S" "$L"; do
    ip -n "$ns" link set lo up
    ip -n "$ns" link set eth0 up
done
# Dropped once logged, so that no ICMP answers go back.
ip netns exec "$L" nft -f - <<EOF || exit 1
table ip voreld_bench {
    chain input {
        type filter hook input priority 0; policy accept;
        udp dport 9 counter log group $GROUP prefix "flood" drop
    }
}
EOF

offered_total() {
    ip netns exec "$L" nft list ruleset | awk '/counter packets/ {
        for (i = 1; i < NF; i++) if ($i == "packets") { print $(i + 1); exit } }'
}
field() { tr ' ' '\n' <"$WORK/err" | awk -F= -v k="$1" '$1 == k { v = $2 } END { print v + 0 }'; }
wait_bound() {
    local i
    for i in $(seq 50); do
        ip netns exec "$L" awk -v g=$GROUP '$1 == g { f = 1 } END { exit !f }' \
            /proc/net/netfilter/nfnetlink_log && return 0
        sleep 0.1
    done
    echo "flood.sh: voreld did not bind group $GROUP" >&2
    exit 1
}
now_ns() { date +%s%N; }

printf "%10s %10s %10s %10s %10s %9s %8s %10s\n" \
    target_pps offered sent_pps written lost overruns loss_% voreld_cpu
for rate in $RATES; do
    count=$((rate * SECONDS_PER_RATE))
    senders=$(((rate + PER_SENDER - 1) / PER_SENDER))
    before=$(offered_total)

    timer=()
    [ -x /usr/bin/time ] && timer=(/usr/bin/time -f "cpu %U %S" -o "$WORK/cpu")
    ip netns exec "$L" "${timer[@]}" "$VORELD" --nflog $GROUP --count "$count" --format "$FORMAT" \
        --output "$OUTPUT" "${EXTRA[@]}" 2>"$WORK/err" &
    tpid=$!
    PIDS=("$tpid")
    wait_bound
    # Under time(1), signals must go to voreld itself, time's child.
    vpid=$tpid
    if [ ${#timer[@]} -gt 0 ]; then
        vpid=$(cat "/proc/$tpid/task/$tpid/children")
        vpid=${vpid%% *}
        PIDS+=("$vpid")
    fi

    start=$(now_ns)
    spids=()
    for i in $(seq "$senders"); do
        n=$((count / senders))
        [ "$i" = 1 ] && n=$((n + count % senders))
        ip netns exec "$S" "$FLOOD" --to 10.216.0.2:9 --count "$n" --rate $((rate / senders)) \
            >/dev/null &
        spids+=($!)
    done
    PIDS+=("${spids[@]}")
    for pid in "${spids[@]}"; do wait "$pid"; done
    elapsed=$(($(now_ns) - start))

    # Packets lost at the very end leave no gap until a later one comes:
    # single packets follow until voreld has accounted for its count.
    for i in $(seq 30); do kill -0 "$vpid" 2>/dev/null && sleep 0.1; done
    for i in $(seq 20); do
        kill -0 "$vpid" 2>/dev/null || break
        ip netns exec "$S" "$FLOOD" --to 10.216.0.2:9 --count 1 >/dev/null
        for j in $(seq 10); do kill -0 "$vpid" 2>/dev/null && sleep 0.1; done
    done
    kill -0 "$vpid" 2>/dev/null && kill -INT "$vpid"
    wait "$tpid"
    status=$?
    PIDS=()

    offered=$(($(offered_total) - before))
    written=$(field written)
    lost=$(field lost)
    overruns=$(field overruns)
    cpu=-
    [ -s "$WORK/cpu" ] && cpu=$(awk '/^cpu/ { printf "%.2fs", $2 + $3 }' "$WORK/cpu")
    printf "%10d %10d %10.0f %10d %10d %9d %8.3f %10s" "$rate" "$offered" \
        "$(awk -v c="$count" -v e="$elapsed" 'BEGIN { print c * 1e9 / e }')" \
        "$written" "$lost" "$overruns" \
        "$(awk -v l="$lost" -v o="$offered" 'BEGIN { print o ? 100 * l / o : 0 }')" "$cpu"
    [ $((written + lost)) = "$offered" ] || printf "  ACCOUNTING: written + lost != offered"
    [ "$status" = 0 ] || printf "  voreld exited %s: %s" "$status" "$(tail -n 1 "$WORK/err")"
    printf "\n"
done
