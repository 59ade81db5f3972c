#!/bin/bash
# Accounting under a flood, with the log rule's counter as the oracle and
# no packet sent after the stop: for each destination, every packet the
# rule counted is written, counted lost (a gap in the sequence numbers),
# counted as output_dropped for it, or sits in a datagram the kernel
# dropped after the last one voreld received (dropped_after_last, at most
# --qthresh packets each). So whenever dropped_after_last is 0, written +
# lost + output_dropped equals what the rule counted, and whenever it is
# not, the shortfall is at most dropped_after_last * 1000 (--qthresh).
#
# First the receiver alone: a steady rate, then single packets whose lines
# must be in the file with nothing behind them; the same rate into a small socket
# buffer; a reader stopped while the flood
# fills a small buffer, then freed and stopped (the tail dropped); the same
# with a later packet that shows the gap. Then the destinations, each under
# 100,000 packets at 100,000 a second and a stop as soon as the last one is
# sent, while voreld is still behind: a fast file beside a pcap file; a
# slow reader; a stalled FIFO; a slow reader beside a file (the file gets
# every packet); a full tmpfs as the only destination (the run ends by
# itself). Each stop must end within --stop-timeout and a margin.
#
#   flood_test.sh VORELD VORELD_FLOOD
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
VORELD=$1
FLOOD=$2
require_netns

flood_pair vl-f 215 40

send() { ip netns exec "$S" "$FLOOD" --to 10.215.0.2:9 "$@" >/dev/null || fail "flood $* failed"; }

# counted_since BEFORE N: the rule has counted N packets since BEFORE.
counted_since() { [ $(($(rule_packets "$L") - $1)) -ge "$2" ]; }

# stop_after PID BEFORE N: once the rule has counted N packets since
# BEFORE, stops voreld with SIGTERM (past its flush timeout, so that the
# kernel has sent or dropped its last batch) and waits for it to end.
stop_after() {
    wait_until 600 counted_since "$2" "$3" ||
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
# Then a quiet log: one packet's line is in the file with nothing behind
# it, while the writer still naps after the flood and again once it sleeps.
lines_are() { [ "$(wc -l <"$WORK/out")" = "$1" ]; }
wait_until 600 lines_are $COUNT || fail "steady: $(wc -l <"$WORK/out") of $COUNT lines written"
send --count 1
wait_until 600 lines_are $((COUNT + 1)) || fail "steady: a line after the flood not written"
sleep 0.5
send --count 1
wait_until 600 lines_are $((COUNT + 2)) || fail "steady: a quiet line not written"
stop_after "$pid" "$before" $((COUNT + 2))
check steady "$before"
[ "$TAIL" = 0 ] && [ "$OVERRUNS" = 0 ] || fail "steady: drops at a steady rate"

# The same rate into a small socket buffer (four of the kernel's 128 KiB
# batches): what voreld leaves in the socket between reads under a flood
# fits in it. A build under the sanitizers falls behind this rate by
# itself now and then, nap or not, and only a deep buffer hides that.
if [ "${VORELD_SANITIZED:-0}" = 1 ]; then
    echo "steady, small buffer: skipped: a build under the sanitizers cannot keep up with" \
        "100,000 packets a second in a small buffer"
else
    before=$(rule_packets "$L")
    start_bg "$L" "$WORK/out" "$WORK/err" "$VORELD" --nflog 40 --rcvbuf 524288
    pid=$LAST_PID
    wait_bound "$L" 40
    send --count $COUNT --rate 100000
    stop_after "$pid" "$before" $COUNT
    check "steady, small buffer" "$before"
    [ "$TAIL" = 0 ] && [ "$OVERRUNS" = 0 ] || fail "steady, small buffer: drops at a steady rate"
fi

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
# Caught up: its netfilter socket holds nothing more (Rmem 0).
caught_up() { ! ip netns exec "$L" awk '$2 == 12 && $5 != 0 { found = 1 } END { exit !found }' /proc/net/netlink; }
wait_until 600 caught_up || fail "gap shown: the reader never caught up"
send --count 1
stop_after "$pid" "$before" $((COUNT + 1))
check "gap shown" "$before"
[ "$TAIL" = 0 ] && [ "$LOST" -gt 0 ] && [ "$OVERRUNS" -gt 0 ] ||
    fail "gap shown: expected losses, overruns, and none after the last packet"


# The destinations: PACKETS packets at RATE a second, then a stop at once.
PACKETS=100000
RATE=100000
MARGIN_MS=1000

# flood_run STOP ARGS...: voreld with --stop-timeout STOP and ARGS, its
# standard output to $OUT, under the flood; SIGTERM as soon as the sender is
# done (with SELF_END=1 the run must end by itself: every destination
# failed). The stop must take less than STOP seconds and the margin.
# Leaves OFFERED (what the rule counted) and EXIT_STATUS.
flood_run() {
    local stop=$1 before t0 ms
    shift
    before=$(rule_packets "$L")
    start_bg "$L" "$OUT" "$WORK/err" "$VORELD" --nflog 40 --stop-timeout "$stop" "$@"
    local pid=$LAST_PID
    wait_bound "$L" 40
    send --count $PACKETS --rate $RATE
    t0=$EPOCHREALTIME
    # Still listening, so that no packet came after voreld stopped reading.
    exited "$pid" && fail "voreld ended before the flood did: $(cat "$WORK/err")"
    [ "${SELF_END:-0}" = 1 ] || kill -TERM "$pid"
    wait_exit "$pid" $((stop + 10))
    ms=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%d", (b - a) * 1000 }')
    [ "$ms" -lt $((stop * 1000 + MARGIN_MS)) ] ||
        fail "the stop took $ms ms, more than --stop-timeout $stop and ${MARGIN_MS} ms"
    OFFERED=$(($(rule_packets "$L") - before))
    echo "  stop took $ms ms (--stop-timeout $stop), exit status $EXIT_STATUS"
}

# check_run NAME DEST LINES [DEST LINES]: each destination (as the summary
# names it) got LINES whole lines, which is what the summary says it
# wrote; with lost and its output_dropped, that is every packet offered.
check_run() {
    local name=$1 written lost tail least n dest lines dropped missing
    shift
    written=$(summary_field "$WORK/err" written) || exit 1
    lost=$(summary_field "$WORK/err" lost) || exit 1
    tail=$(summary_field "$WORK/err" dropped_after_last) || exit 1
    [ "$(summary_field "$WORK/err" skipped)" = 0 ] || fail "$name: skipped: $(cat "$WORK/err")"
    echo "$name: offered=$OFFERED written=$written lost=$lost overruns=$(summary_field "$WORK/err" overruns)" \
        "dropped_after_last=$tail"
    # written= is what the best-served destination kept.
    least=
    for ((n = 1; n < $#; n += 2)); do
        dropped=$(summary_field "$WORK/err" "output_dropped:${!n}" 0)
        [ -z "$least" ] || [ "$dropped" -lt "$least" ] && least=$dropped
    done
    while [ $# -gt 0 ]; do
        dest=$1 lines=$2
        shift 2
        dropped=$(summary_field "$WORK/err" "output_dropped:$dest" 0)
        echo "  $dest: lines=$lines output_dropped=$dropped"
        [ "$lines" = $((written + least - dropped)) ] ||
            fail "$name: $dest has $lines lines, the summary says $((written + least - dropped))"
        missing=$((OFFERED - lines - lost - dropped))
        if [ "$tail" = 0 ]; then
            [ "$missing" = 0 ] || fail "$name: $dest: $missing packets in no count: $(cat "$WORK/err")"
        else
            [ "$missing" -ge 0 ] && [ "$missing" -le $((tail * 1000)) ] ||
                fail "$name: $dest: $missing packets missing, beyond $tail datagrams of 1000"
        fi
    done
    DROPPED=$dropped # the last destination's
}

# A reader of FIFO that takes 4 KiB every 2 ms (about 6,000 lines a
# second) and keeps what it read in OUT.
slow_reader() {
    python3 -c '
import sys, time
src, dst = open(sys.argv[1], "rb", buffering=0), open(sys.argv[2], "wb")
while True:
    b = src.read(4096)
    if not b:
        break
    dst.write(b)
    time.sleep(0.002)
' "$1" "$2" &
    PIDS+=("$!")
    READER=$!
}

# Whole lines waiting in a FIFO that we hold open, read without waiting.
fifo_lines() {
    python3 -c '
import os, sys
fd, n = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK), 0
while True:
    try:
        b = os.read(fd, 1 << 16)
    except BlockingIOError:
        break
    if not b:
        break
    n += b.count(b"\n")
print(n)' "$1"
}

# Records in a pcap file.
pcap_records() {
    python3 -c '
import struct, sys
d, n, at = open(sys.argv[1], "rb").read(), 0, 24
while at + 16 <= len(d):
    at += 16 + struct.unpack_from("=I", d, at + 8)[0]
    n += at <= len(d)
print(n)' "$1"
}

# A fast file, and the packets themselves beside it: both get every packet.
OUT=$WORK/out0
flood_run 1 -o "$WORK/fast.log" -o "pcap:$WORK/fast.pcap"
[ "$EXIT_STATUS" = 0 ] || fail "fast file: exit $EXIT_STATUS: $(cat "$WORK/err")"
check_run "fast file" "pcap:$WORK/fast.pcap" "$(pcap_records "$WORK/fast.pcap")" \
    "$WORK/fast.log" "$(wc -l <"$WORK/fast.log")"
[ "$DROPPED" = 0 ] || fail "fast file: $DROPPED dropped"

# A slow reader: its queue fills, the rest is dropped and counted, and the
# stop gives up on what it has not taken by the deadline.
mkfifo "$WORK/slow"
slow_reader "$WORK/slow" "$WORK/slow.out"
OUT=$WORK/slow
flood_run 1
wait "$READER"
check_run "slow reader" - "$(wc -l <"$WORK/slow.out")"
[ "$DROPPED" -gt 0 ] || fail "slow reader: the reader kept up, nothing was tested"

# A FIFO nobody reads: what the pipe took, and the rest counted.
mkfifo "$WORK/stalled"
exec 4<>"$WORK/stalled"
OUT=$WORK/stalled
flood_run 1
[ "$EXIT_STATUS" = 1 ] || fail "stalled FIFO: exit $EXIT_STATUS: $(cat "$WORK/err")"
check_run "stalled FIFO" - "$(fifo_lines "$WORK/stalled")"
exec 4<&-

# A slow reader beside a file: the file gets every packet.
rm -f "$WORK/slow.out"
slow_reader "$WORK/slow" "$WORK/slow.out"
OUT=$WORK/slow
flood_run 1 -o - -o "$WORK/beside.log"
wait "$READER"
[ "$EXIT_STATUS" = 0 ] || fail "slow reader beside a file: exit $EXIT_STATUS: $(cat "$WORK/err")"
check_run "slow reader beside a file" - "$(wc -l <"$WORK/slow.out")" \
    "$WORK/beside.log" "$(wc -l <"$WORK/beside.log")"
[ "$DROPPED" = 0 ] || fail "slow reader beside a file: the file lost $DROPPED"

# A full tmpfs as the only destination: the run ends by itself once the
# file has failed, after reading the socket to the end.
mkdir "$WORK/full"
mount -t tmpfs -o size=256k voreld-flood "$WORK/full" || fail "cannot mount a tmpfs"
at_exit "umount '$WORK/full'"
OUT=$WORK/out0
SELF_END=1 flood_run 2 -o "$WORK/full/packets.log"
[ "$EXIT_STATUS" = 1 ] && grep -q "No space left on device" "$WORK/err" ||
    fail "full tmpfs: exit $EXIT_STATUS: $(cat "$WORK/err")"
check_run "full tmpfs" "$WORK/full/packets.log" "$(wc -l <"$WORK/full/packets.log")"

# No time to write at all: voreld held while the socket fills, then let go
# and stopped at once with --stop-timeout 0. What the socket holds is
# still read to the end, and each packet is written or counted.
OUT=$WORK/out0
before=$(rule_packets "$L")
start_bg "$L" "$OUT" "$WORK/err" "$VORELD" --nflog 40 --stop-timeout 0 -o "$WORK/late.log"
pid=$LAST_PID
wait_bound "$L" 40
kill -STOP "$pid"
send --count 20000 --rate 100000
wait_until 600 counted_since "$before" 20000 || fail "no time: the rule did not count the flood"
sleep 0.1
kill -TERM "$pid"
kill -CONT "$pid"
wait_exit "$pid" 10
OFFERED=$(($(rule_packets "$L") - before))
check_run "no time to write" "$WORK/late.log" "$(wc -l <"$WORK/late.log")"
[ "$DROPPED" -gt 0 ] || fail "no time to write: everything was written, nothing was tested"
echo "flood: accounting exact"
