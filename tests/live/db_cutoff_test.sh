#!/usr/bin/env bash
# Live runs whose database does not answer, with the log rule's counter as
# the oracle: nothing the database does holds up the packets or the stop.
# - A server cut off at the start (its SYNs dropped beyond a veth): a file
#   beside it gets every packet at once, and a stop before the connection
#   gives up ends within --stop-timeout + 1 s, every packet written or
#   counted (ClickHouse, then PostgreSQL).
# - A connection run (--conntrack) is live: with its PostgreSQL server
#   stopped (SIGSTOP) from the start, the run goes on (its statistics lines
#   too), the file gets every new connection, and the rows that fit the queue go in once it runs
#   again: rows + dropped = connections.
# - A PostgreSQL server that stops answering in the middle of a batch: the
#   statement gives up after its reply timeout (60 s) and voreld connects
#   anew; once the server runs again every row is in, none twice.
#   db_cutoff_test.sh VORELD
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$HERE/lib.sh"
VORELD=$1
require_netns

NS=voreld-cut-$$
F=voreld-cutf-$$
GROUP=11
make_ns "$NS"
make_ns "$F"
veth "$NS" eth1 10.218.0.1 "$F" eth0 10.218.0.2
ip netns exec "$NS" nft -f - <<EOF || fail "cannot load the log rule"
table inet t {
    chain out {
        type filter hook output priority 0;
        icmp type echo-request counter log group $GROUP prefix "ping "
    }
}
EOF
# Whatever listens there never sees a connection begin.
ip netns exec "$F" nft -f - <<'EOF' || fail "cannot load the SYN rule"
table inet t {
    chain in {
        type filter hook input priority 0;
        tcp flags & (syn | ack) == syn drop
    }
}
EOF
chmod 0755 "$WORK"
mkdir "$WORK/out"
chown nobody "$WORK/out"
lines() { [ -f "$1" ] && wc -l <"$1" || echo 0; }
dropped_for() { grep -o "output_dropped:$2[^ ]*=[0-9]*" "$1" | sed 's/.*=//'; }
elapsed_ms() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%d", (b - a) * 1000 }'; }

for url in "clickhouse://10.218.0.2:8123/default" "postgresql://voreld@10.218.0.2:5432/x"; do
    kind=${url%%:*}
    log=$WORK/out/$kind.log
    start_bg "$NS" /dev/null "$WORK/$kind.err" "$VORELD" --nflog $GROUP --user nobody \
        -o "$log" -o "$url" --stop-timeout 2
    pid=$LAST_PID
    wait_bound "$NS" $GROUP
    before=$(rule_packets "$NS")
    ip netns exec "$NS" ping -f -c 3000 -q 127.0.0.1 >/dev/null
    counted=$(($(rule_packets "$NS") - before))
    # Long before the connection times out (10 s), the file has them all.
    all_in() { [ "$(lines "$log")" = "$counted" ]; }
    wait_until 30 all_in || fail "$kind: the file beside a server that does not answer has" \
        "$(lines "$log") of $counted lines: $(cat "$WORK/$kind.err")"
    t0=$EPOCHREALTIME
    stop_run "$pid" 10 "$WORK/$kind.err"
    ms=$(elapsed_ms "$t0")
    [ "$ms" -lt 3000 ] || fail "$kind: a stop while connecting took $ms ms (--stop-timeout 2)"
    # The counter goes on counting only what came before the stop.
    counted=$(($(rule_packets "$NS") - before))
    [ "$(lines "$log")" = "$counted" ] || fail "$kind: the file has $(lines "$log") of $counted"
    [ "$(dropped_for "$WORK/$kind.err" "$kind")" = "$counted" ] ||
        fail "$kind: rows for a server never reached not counted: $(cat "$WORK/$kind.err")"
    echo "  $kind cut off: $counted lines at once, all its rows counted, the stop in $ms ms"
done

# A connection run with its server stopped from the start.
# shellcheck source=../support/pg_server.sh
. "$HERE/../support/pg_server.sh"
mkdir "$WORK/pg"
pg_init "$WORK/pg"
at_exit 'kill -CONT "$(head -1 "$WORK/pg/data/postmaster.pid")" 2>/dev/null; pg_stop immediate'
pg_start
postmaster=$(head -1 "$WORK/pg/data/postmaster.pid")
ip netns exec "$NS" nft -f - <<'EOF' || fail "cannot load the connection counter"
table inet c {
    chain out {
        type filter hook output priority 0;
        tcp dport 7000 ct state new counter
    }
}
EOF
ct_new() {
    ip netns exec "$NS" nft list table inet c | awk '/counter packets/ {
        for (i = 1; i < NF; i++) if ($i == "packets") { print $(i + 1); exit } }'
}
start_bg "$NS" /dev/null "$WORK/server.err" python3 "$HERE/ct_traffic.py" serve 127.0.0.1 7000
kill -STOP "$postmaster"
start_bg "$NS" /dev/null "$WORK/ct.err" "$VORELD" --conntrack --ct-events new --user nobody \
    -o "json:$WORK/out/flows.json" -o "$PG_URI" --db-queue 1048576 --stop-timeout 2 --stats 1
pid=$LAST_PID
# Subscribed: a netlink socket of the conntrack family with groups.
subscribed() { [ "$(ip netns exec "$NS" awk '$2 == 12 && $4 != "00000000"' /proc/net/netlink | wc -l)" -ge 1 ]; }
wait_until 50 subscribed || fail "voreld did not subscribe: $(cat "$WORK/ct.err")"
sleep 1
exited "$pid" && fail "a connection run ended with its server away: $(cat "$WORK/ct.err")"
ip netns exec "$NS" python3 "$HERE/ct_traffic.py" burst 127.0.0.1 7000 4000 || fail "burst"
N=$(ct_new)
flows_in() { [ "$(lines "$WORK/out/flows.json")" = "$N" ]; }
wait_until 100 flows_in || fail "the file has $(lines "$WORK/out/flows.json") of $N connections" \
    "with the server away: $(cat "$WORK/ct.err")"
exited "$pid" && fail "a connection run ended with its server away: $(cat "$WORK/ct.err")"
# Its statistics lines go on meanwhile.
stats_now=$(grep -c '^voreld: stats ' "$WORK/ct.err")
more_stats() { [ "$(grep -c '^voreld: stats ' "$WORK/ct.err")" -gt "$stats_now" ]; }
wait_until 600 more_stats || fail "no statistics lines with the server away: $(cat "$WORK/ct.err")"
kill -CONT "$postmaster"
count_pg() { pg_psql -At -c "SELECT count(*) FROM flows" 2>/dev/null || echo 0; }
rows_in() { [ "$(count_pg)" -ge "$N" ]; }
wait_until 300 rows_in || fail "the server has $(count_pg) of $N rows: $(cat "$WORK/ct.err")"
t0=$EPOCHREALTIME
stop_run "$pid" 10 "$WORK/ct.err"
ms=$(elapsed_ms "$t0")
[ "$ms" -lt 3000 ] || fail "the connection run's stop took $ms ms"
[ "$(lines "$WORK/out/flows.json")" = "$N" ] || fail "the file has $(lines "$WORK/out/flows.json") of $N"
[ "$(summary_field "$WORK/ct.err" lost)" = 0 ] || fail "events lost: $(cat "$WORK/ct.err")"
[ "$(count_pg)" = "$N" ] && [ -z "$(dropped_for "$WORK/ct.err" postgresql)" ] ||
    fail "rows $(count_pg) of $N, dropped $(dropped_for "$WORK/ct.err" postgresql): $(cat "$WORK/ct.err")"
echo "  a connection run with its server stopped: $N connections in the file, then all in the table"

# A server that stops answering: the postmaster and its backends, by their ids.
start_bg "$NS" /dev/null "$WORK/silent.err" "$VORELD" --nflog $GROUP --user nobody -o "$PG_URI" \
    --db-flush-ms 100 --table silent --stop-timeout 2
pid=$LAST_PID
wait_bound "$NS" $GROUP
before=$(rule_packets "$NS")
count_silent() { pg_psql -At -c "SELECT count(*) FROM silent" 2>/dev/null || echo 0; }
has_silent() { [ "$(count_silent)" = "$1" ]; }
ip netns exec "$NS" ping -c 5 -i 0.01 -q 127.0.0.1 >/dev/null
wait_until 100 has_silent 5 || fail "rows before the silence: $(count_silent): $(cat "$WORK/silent.err")"
# The postmaster and its children, by their parent's id.
server_pids() { echo "$postmaster"; pgrep -P "$postmaster"; }
silenced=$(server_pids)
at_exit 'kill -CONT $silenced 2>/dev/null'
kill -STOP $silenced
ip netns exec "$NS" ping -c 5 -i 0.01 -q 127.0.0.1 >/dev/null
t0=$EPOCHREALTIME
told() { grep -q "no answer within 60 s; reconnecting" "$WORK/silent.err"; }
if ! wait_until 1200 told; then
    kill -USR1 "$pid"
    sleep 1
    fail "a server that does not answer is waited for ($(($(rule_packets "$NS") - before)) logged," \
        "stopped: $silenced): $(cat "$WORK/silent.err")"
fi
echo "  the silent server given up after $(elapsed_ms "$t0") ms"
kill -CONT $silenced
offered=$(($(rule_packets "$NS") - before))
wait_until 600 has_silent "$offered" || fail "rows after the silence: $(count_silent) of $offered: $(cat "$WORK/silent.err")"
stop_run "$pid" 10 "$WORK/silent.err"
[ "$(count_silent)" = "$offered" ] || fail "rows $(count_silent) of $offered after the stop"
[ -z "$(dropped_for "$WORK/silent.err" postgresql)" ] || fail "rows dropped: $(cat "$WORK/silent.err")"
echo "live: servers that do not answer hold up neither packets, connection events nor the stop"
