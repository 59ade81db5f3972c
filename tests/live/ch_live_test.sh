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
# --stop-timeout: the rows are counted, not waited for.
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
[ "$(grep -o 'output_dropped:clickhouse[^ ]*=[0-9]*' "$WORK/err" | sed 's/.*=//')" = 10 ] ||
    fail "rows of the stopped server not counted: $(cat "$WORK/err")"
echo "live clickhouse: stopped 10 s, queued rows written, the rest dropped and counted, stops bounded"
