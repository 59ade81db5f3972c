#!/bin/bash
# Live flood through the netfilter log: for each rate, a bounded number of
# UDP datagrams from a sender namespace hits a `log group` rule in a logger
# namespace, where `voreld --nflog --count` writes them out. One row per
# rate: what the rule counted (offered), what voreld wrote and counted lost
# (gaps in the sequence numbers; overruns are the ENOBUFS events behind
# them), what its own line queue dropped (out_drop, the summary's
# output_dropped), the rate the senders reached, voreld's CPU time, also
# per packet offered, and its peak memory (the queue grows under a burst). With -p, the last rate's flood is also captured from the
# same rule by tcpdump -i nflog and replayed by voreld with the same options
# (but those of the live source): the CPU a packet costs live against a
# replay of the same packets.
#
#   bench/flood/flood.sh [-b BUILD_DIR] [-r "RATE ..."] [-s SECONDS] [-f text|json]
#                        [-o FILE] [-p] [-- VORELD_OPTION ...]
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
REPLAY=0

while getopts "b:r:s:f:o:ph" opt; do
    case $opt in
    b) BUILD=$OPTARG ;;
    r) RATES=$OPTARG ;;
    s) SECONDS_PER_RATE=$OPTARG ;;
    f) FORMAT=$OPTARG ;;
    o) OUTPUT=$OPTARG ;;
    p) REPLAY=1 ;;
    *)
        sed -n '2,18p' "$0"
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

# Namespaces, processes and their clean-up as the live tests make them.
. "$(dirname "$0")/../../tests/live/lib.sh"

S=vb-send-$$ L=vb-log-$$
make_ns "$S"
make_ns "$L"
veth "$S" eth0 10.216.0.1 "$L" eth0 10.216.0.2
# Dropped once logged, so that no ICMP answers go back.
ip netns exec "$L" nft -f - <<EOF || exit 1
table ip voreld_bench {
    chain input {
        type filter hook input priority 0; policy accept;
        udp dport 9 counter log group $GROUP prefix "flood" drop
    }
}
EOF

field() { summary_field "$WORK/err" "$1" 0; }
# What the run's destination dropped (output_dropped:NAME=N; the flood
# writes to one, standard output): its queue overflowed.
output_dropped() {
    grep -E '(^|: )summary ' "$WORK/err" | tail -n 1 | tr ' ' '\n' |
        awk -F= '$1 ~ /^output_dropped:/ { n += $2 } END { print n + 0 }'
}
now_ns() { date +%s%N; }

# send COUNT RATE: COUNT datagrams at RATE from the sender namespace, split
# over senders; sets elapsed (ns).
send() {
    local count=$1 rate=$2 senders i n start pid spids=()
    senders=$(((rate + PER_SENDER - 1) / PER_SENDER))
    start=$(now_ns)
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
}

printf "%10s %10s %10s %10s %10s %9s %9s %8s %10s %9s %8s\n" \
    target_pps offered sent_pps written lost overruns out_drop loss_% voreld_cpu us/packet rss_MiB
for rate in $RATES; do
    count=$((rate * SECONDS_PER_RATE))
    senders=$(((rate + PER_SENDER - 1) / PER_SENDER))
    before=$(rule_packets "$L")

    timer=()
    [ -x /usr/bin/time ] && timer=(/usr/bin/time -f "cpu %U %S %M" -o "$WORK/cpu")
    # Through standard output: a device such as /dev/null is no log file.
    ip netns exec "$L" "${timer[@]}" "$VORELD" --nflog $GROUP --count "$count" --format "$FORMAT" \
        "${EXTRA[@]}" >"$OUTPUT" 2>"$WORK/err" &
    tpid=$!
    PIDS=("$tpid")
    wait_bound "$L" $GROUP
    # Under time(1), signals must go to voreld itself, time's child.
    vpid=$tpid
    if [ ${#timer[@]} -gt 0 ]; then
        vpid=$(cat "/proc/$tpid/task/$tpid/children")
        vpid=${vpid%% *}
        PIDS+=("$vpid")
    fi

    send "$count" "$rate"

    # Packets lost at the very end leave no gap until a later one comes:
    # single packets follow until voreld has accounted for its count.
    wait_until 30 exited "$vpid"
    for i in $(seq 20); do
        exited "$vpid" && break
        ip netns exec "$S" "$FLOOD" --to 10.216.0.2:9 --count 1 >/dev/null
        wait_until 10 exited "$vpid"
    done
    kill -0 "$vpid" 2>/dev/null && kill -INT "$vpid"
    wait "$tpid"
    status=$?
    PIDS=()

    offered=$(($(rule_packets "$L") - before))
    written=$(field written)
    lost=$(field lost)
    overruns=$(field overruns)
    out_drop=$(output_dropped)
    cpu=- per=- rss=-
    [ -s "$WORK/cpu" ] && cpu=$(awk '/^cpu/ { printf "%.2fs", $2 + $3 }' "$WORK/cpu") &&
        per=$(awk -v o="$offered" '/^cpu/ { printf "%.3f", ($2 + $3) * 1e6 / o }' "$WORK/cpu") &&
        rss=$(awk '/^cpu/ { printf "%.1f", $4 / 1024 }' "$WORK/cpu")
    # Loss is what the kernel could not deliver and what a queue dropped.
    printf "%10d %10d %10.0f %10d %10d %9d %9d %8.3f %10s %9s %8s" "$rate" "$offered" \
        "$(awk -v c="$count" -v e="$elapsed" 'BEGIN { print c * 1e9 / e }')" \
        "$written" "$lost" "$overruns" "$out_drop" \
        "$(awk -v l="$((lost + out_drop))" -v o="$offered" 'BEGIN { print o ? 100 * l / o : 0 }')" "$cpu" "$per" "$rss"
    # Every packet offered is written, lost by the kernel or dropped by a queue.
    [ $((written + lost + out_drop)) = "$offered" ] ||
        printf "  ACCOUNTING: written + lost + out_drop != offered"
    [ "$status" = 0 ] || printf "  voreld exited %s: %s" "$status" "$(tail -n 1 "$WORK/err")"
    printf "\n"
done

# The same flood captured by tcpdump and replayed: what the same packets
# cost voreld when they come from a file.
if [ "$REPLAY" = 1 ] && [ -x /usr/bin/time ]; then
    command -v tcpdump >/dev/null || { echo "flood.sh: -p needs tcpdump" >&2; exit 2; }
    count=$((rate * SECONDS_PER_RATE))
    ip netns exec "$L" tcpdump -i nflog:$GROUP -U -c "$count" -w "$WORK/flood.pcap" \
        2>"$WORK/tcpdump.err" &
    tpid=$!
    PIDS=("$tpid")
    wait_bound "$L" $GROUP
    send "$count" "$rate"
    wait_until 100 exited "$tpid" || kill -INT "$tpid"
    wait "$tpid"
    PIDS=()
    # The replay takes the output options; the live source's are left out.
    replay_opts=()
    for ((i = 0; i < ${#EXTRA[@]}; i++)); do
        case ${EXTRA[i]} in
        --rcvbuf | --nlbufsiz | --qthresh | --flush-ms) i=$((i + 1)) ;;
        *) replay_opts+=("${EXTRA[i]}") ;;
        esac
    done
    /usr/bin/time -f "cpu %U %S" -o "$WORK/cpu" "$VORELD" --read "$WORK/flood.pcap" \
        --format "$FORMAT" "${replay_opts[@]}" >"$OUTPUT" 2>"$WORK/err"
    awk -v n="$(field written)" -v live="$per" '/^cpu/ { r = ($2 + $3) * 1e6 / n
        printf "replay of %d of those packets (tcpdump -i nflog): %.2fs CPU, %.3f us/packet; live/replay %.2f\n",
               n, $2 + $3, r, live / r }' "$WORK/cpu"
fi
