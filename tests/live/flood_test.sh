#!/bin/bash
# Accounting under a flood, with no packet sent after the ones counted:
# every packet the log rule counted is written, counted lost (a gap in the
# sequence numbers), or sits in a datagram the kernel dropped after the last
# one voreld received, which dropped_after_last reports. So whenever
# dropped_after_last is 0, written + lost equals what the rule counted, and
# whenever it is not, they fall short. Runs: a steady rate; a reader
# stopped while the flood fills a small buffer, then freed and stopped (the
# tail dropped); the same with a later packet that shows the gap; and an
# output slower than the flood.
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

# counted_since BEFORE N: the rule has counted N packets since BEFORE.
counted_since() { [ $(($(rule_packets "$L") - $1)) -ge "$2" ]; }

# stop_after PID BEFORE N: once the rule has counted N packets since
# BEFORE, stops voreld with SIGTERM (past its flush timeout, so that the
# kernel has sent or dropped its last batch) and waits for it to end.
stop_after() {
    wait_until 100 counted_since "$2" "$3" ||
        fail "the rule counted $(($(rule_packets "$L") - $2)) of $3 packets"
    sleep 0.1
    stop_run "$1" 20 "$WORK/err"
}

# check NAME OFFERED_BEFORE: written + lost against what the rule counted.
check() {
    local offered written lost skipped
    offered=$(($(rule_packets "$L") - $2))
    written=$(summary_field "$WORK/err" written) || exit 1
    skipped=$(summary_field "$WORK/err" skipped) || exit 1
    lost=$(summary_field "$WORK/err" lost) || exit 1
    OVERRUNS=$(summary_field "$WORK/err" overruns) || exit 1
    TAIL=$(summary_field "$WORK/err" dropped_after_last) || exit 1
    LOST=$lost
    echo "$1: offered=$offered written=$written lost=$lost overruns=$OVERRUNS" \
        "dropped_after_last=$TAIL"
    [ "$skipped" = 0 ] || fail "$1: skipped packets: $(cat "$WORK/err")"
    if [ "$TAIL" = 0 ]; then
        [ $((written + lost)) = "$offered" ] || fail "$1: written + lost != offered, no tail drop told"
    else
        [ $((written + lost)) -lt "$offered" ] || fail "$1: a tail drop told, but nothing is missing"
        [ "$TAIL" -le "$OVERRUNS" ] || fail "$1: more dropped at the tail than at all"
    fi
    [ "$(wc -l <"$WORK/out")" = "$written" ] || fail "$1: $(wc -l <"$WORK/out") lines, $written written"
}

COUNT=20000

before=$(rule_packets "$L")
start_bg "$L" "$WORK/out" "$WORK/err" "$VORELD" --nflog 40
pid=$LAST_PID
wait_bound "$L" 40
send --count $COUNT --rate 100000
stop_after "$pid" "$before" $COUNT
check steady "$before"
[ "$TAIL" = 0 ] && [ "$OVERRUNS" = 0 ] || fail "steady: drops at a steady rate"

# overflow_while_stopped: voreld with a buffer of one batch, stopped while
# COUNT packets come, then let go: the kernel drops most of them.
overflow_while_stopped() {
    before=$(rule_packets "$L")
    start_bg "$L" "$WORK/out" "$WORK/err" "$VORELD" --nflog 40 --rcvbuf 65536
    pid=$LAST_PID
    wait_bound "$L" 40
    kill -STOP "$pid"
    send --count $COUNT --rate 200000
    sleep 0.1
    kill -CONT "$pid"
}

# The last datagrams the kernel drops come after everything voreld receives.
overflow_while_stopped
stop_after "$pid" "$before" $COUNT
check "tail dropped" "$before"
[ "$TAIL" -gt 0 ] || fail "tail dropped: no drop after the last packet told"

# The same, then the reader catches up and one more packet shows the gap:
# nothing is missing from the count.
overflow_while_stopped
sleep 0.5
send --count 1
stop_after "$pid" "$before" $((COUNT + 1))
check "gap shown" "$before"
[ "$TAIL" = 0 ] && [ "$LOST" -gt 0 ] && [ "$OVERRUNS" -gt 0 ] ||
    fail "gap shown: expected losses, overruns, and none after the last packet"

# An output slower than the flood: voreld falls behind, the kernel drops,
# and the stop drains what the socket holds through the slow reader.
mkfifo "$WORK/slow"
python3 -c '
import sys, time
src, dst = open(sys.argv[1], "rb", buffering=0), open(sys.argv[2], "wb")
while True:
    b = src.read(4096)
    if not b:
        break
    dst.write(b)
    time.sleep(0.002)
' "$WORK/slow" "$WORK/out" &
PIDS+=("$!")
reader=$!
before=$(rule_packets "$L")
start_bg "$L" "$WORK/slow" "$WORK/err" "$VORELD" --nflog 40 --rcvbuf 65536 --format json
pid=$LAST_PID
wait_bound "$L" 40
send --count $COUNT --rate 200000
stop_after "$pid" "$before" $COUNT
wait "$reader"
check "slow output" "$before"
[ "$OVERRUNS" -gt 0 ] || fail "slow output: the reader kept up, nothing was tested"
echo "flood: accounting exact"
