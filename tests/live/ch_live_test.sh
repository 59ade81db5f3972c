#!/usr/bin/env bash
# A live run into ClickHouse, as a firewall would: the server stopped
# (SIGSTOP) for 10 s under traffic. The rows that fit in --db-queue wait and
# are written when it runs again; past the queue, packets are dropped for it
# alone and counted, so that rows + dropped = packets. voreld runs as an
# unprivileged user under the system-call filter; the server in the test's
# namespace, on its loopback.
#   ch_live_test.sh VORELD
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"
VORELD=$1
require_netns
# shellcheck source=../support/ch_server.sh
. "$here/../support/ch_server.sh"
chmod 0755 "$WORK"
mkdir "$WORK/ch"
ch_init "$WORK/ch"
at_exit 'ch_stop_all'

NS=voreld-ch-$$
GROUP=9
make_ns "$NS"
CH_NETNS=$NS
log_pings "$NS" "$GROUP"
ch_config 1
ch_start 1
count() { ch_query 1 "SELECT count() FROM packets" 2>/dev/null; }
has_rows() { [ "$(count)" = "$1" ]; }
has_at_least() { [ "$(count)" -ge "$1" ]; }

mkdir "$WORK/out"
chown nobody "$WORK/out"
start_bg "$NS" "$WORK/stdout" "$WORK/err" "$VORELD" --nflog $GROUP --user nobody \
    -o "clickhouse://127.0.0.1:$(ch_port 1)/default" -o "$WORK/out/lines" \
    --db-flush-ms 200 --db-queue 1048576
pid=$LAST_PID
wait_bound "$NS" $GROUP
for status in /proc/"$pid"/task/*/status; do
    grep -q "^Seccomp:[[:space:]]*2" "$status" || fail "a thread outside the system-call filter: $status"
done
ip netns exec "$NS" ping -c 5 -i 0.2 -q 127.0.0.1 >/dev/null
wait_until 600 has_rows 5 || fail "a quiet log not in the table: $(count): $(cat "$WORK/err")"

# Stopped for 10 s: 2,000 packets fit in the queue, the 20,000 after them
# do not.
ch_kill 1 STOP
ip netns exec "$NS" ping -f -c 2000 -q 127.0.0.1 >/dev/null
sleep 3
exited "$pid" && fail "voreld ended: $(cat "$WORK/err")"
grep -q "queue full" "$WORK/err" && fail "2,000 rows overflowed the queue: $(cat "$WORK/err")"
ip netns exec "$NS" ping -f -c 20000 -q 127.0.0.1 >/dev/null
sleep 6
ch_kill 1 CONT
wait_until 600 has_at_least 2005 ||
    fail "the queued rows were not written: $(count): $(cat "$WORK/err")"
sleep 2
stop_run "$pid" 30 "$WORK/err"
grep -q "queue full" "$WORK/err" || fail "the full queue is not told: $(cat "$WORK/err")"
lines=$(wc -l <"$WORK/out/lines")
dropped=$(grep -o 'output_dropped:clickhouse[^ ]*=[0-9]*' "$WORK/err" | sed 's/.*=//')
[ "$lines" -eq 22005 ] || fail "the file got $lines lines: $(cat "$WORK/err")"
[ -n "$dropped" ] && [ "$dropped" -gt 0 ] || fail "no drops counted for the server: $(cat "$WORK/err")"
rows=$(count)
[ "$rows" -ge 2005 ] || fail "rows that fitted the queue were lost: $rows"
[ $((rows + dropped)) -eq 22005 ] || fail "rows $rows + dropped $dropped is not 22005: $(cat "$WORK/err")"
[ "$(ch_query 1 "SELECT uniqExact(writer, batch, row) FROM packets")" = "$rows" ] || fail "rows doubled"

# A stop while an insert waits for the stopped server ends within
# --stop-timeout: the rows are counted, not waited for; those of an insert
# that went out unanswered apart, as unknown (the server may take them
# once it runs again).
start_bg "$NS" "$WORK/stdout" "$WORK/err" "$VORELD" --nflog $GROUP --user nobody \
    -o "clickhouse://127.0.0.1:$(ch_port 1)/default?table=stopped" --db-flush-ms 100 --stop-timeout 1
pid=$LAST_PID
wait_bound "$NS" $GROUP
ch_kill 1 STOP
ip netns exec "$NS" ping -c 10 -i 0.01 -q 127.0.0.1 >/dev/null
sleep 0.5
t0=$EPOCHREALTIME
stop_run "$pid" 10 "$WORK/err"
ms=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%d", (b - a) * 1000 }')
ch_kill 1 CONT
[ "$ms" -lt 2000 ] || fail "a stop with an insert under way took $ms ms: $(cat "$WORK/err")"
counted_for() { grep -o "output_$1:clickhouse[^ ]*=[0-9]*" "$WORK/err" | sed 's/.*=//'; }
d=$(counted_for dropped) u=$(counted_for unknown)
[ $((${d:-0} + ${u:-0})) = 10 ] ||
    fail "rows of the stopped server not counted: $(cat "$WORK/err")"
# An insert the server took whose answer never comes (a relay holds it;
# all 20 rows in one batch) is
# looked up as the stop gives it up: counted as written, not dropped.
# When the lookup gets no answer either, its rows are counted as unknown.
# Either way the stop keeps --stop-timeout + 1 s.
for mode in hold freeze; do
    relay_port=$(ch_free_port)
    start_bg "$NS" /dev/null "$WORK/relay.err" python3 "$here/../support/drop_answers.py" \
        "$relay_port" "$(ch_port 1)" 1 "$WORK/$mode.count" "$mode"
    relay=$LAST_PID
    wait_until 50 test -s "$WORK/$mode.count" || fail "the relay did not start"
    start_bg "$NS" "$WORK/stdout" "$WORK/$mode.err" "$VORELD" --nflog $GROUP --user nobody \
        -o "clickhouse://127.0.0.1:$relay_port/default?table=held_$mode" --db-flush-ms 1000 \
        --stop-timeout 1
    pid=$LAST_PID
    wait_bound "$NS" $GROUP
    ip netns exec "$NS" ping -c 20 -i 0.01 -q 127.0.0.1 >/dev/null
    held() { [ "$(cat "$WORK/$mode.count")" -ge 1 ]; }
    wait_until 100 held || fail "$mode: no answer was held: $(cat "$WORK/$mode.err")"
    t0=$EPOCHREALTIME
    stop_run "$pid" 10 "$WORK/$mode.err"
    ms=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%d", (b - a) * 1000 }')
    kill "$relay"
    [ "$ms" -lt 2000 ] || fail "$mode: the stop took $ms ms: $(cat "$WORK/$mode.err")"
    rows=$(ch_query 1 "SELECT count() FROM held_$mode")
    grep -q "output_dropped" "$WORK/$mode.err" && fail "$mode: rows the server took counted as dropped: $(cat "$WORK/$mode.err")"
    [ "$rows" = 20 ] || fail "$mode: $rows rows in the table"
    unknown=$(grep -o 'output_unknown:clickhouse[^ ]*=[0-9]*' "$WORK/$mode.err" | sed 's/.*=//')
    case $mode in
    hold) [ -z "$unknown" ] || fail "hold: the batch looked up is still unknown: $(cat "$WORK/$mode.err")" ;;
    freeze) [ "$unknown" = 20 ] || fail "freeze: rows not counted as unknown: $(cat "$WORK/$mode.err")" ;;
    esac
    echo "  an insert unanswered at the stop ($mode): $rows rows in, unknown=${unknown:-0}, the stop in $ms ms"
done
echo "live clickhouse: stopped 10 s, queued rows written, the rest dropped and counted, stops bounded"
