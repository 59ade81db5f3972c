#!/usr/bin/env bash
# Live runs into databases, as a firewall would: the PostgreSQL server is
# not up yet when voreld starts (a warning, and voreld keeps receiving),
# SQLite shows a quiet log with nothing behind it, the server comes and the waiting
# rows go in; the server goes away again under a flood and the bounded queue
# drops what does not fit, counted in the summary. Runs as an unprivileged
# user under the system-call filter, as the unit does.
#   db_live_test.sh VORELD
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"
VORELD=$1
require_netns
# shellcheck source=../support/pg_server.sh
. "$here/../support/pg_server.sh"
chmod 0755 "$WORK" # the server and voreld run as nobody
mkdir "$WORK/pg"
pg_init "$WORK/pg"
at_exit 'pg_stop immediate'

NS=voreld-db-$$
GROUP=7
make_ns "$NS"
log_pings "$NS" "$GROUP"
mkdir "$WORK/db"
chown nobody "$WORK/db"
sqlite=$WORK/db/live.db
count_sqlite() { python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT count(*) FROM packets").fetchone()[0])' "$sqlite" 2>/dev/null; }
count_pg() { pg_psql -At -c "SELECT count(*) FROM packets" 2>/dev/null; }
has_rows() { [ "$(count_sqlite)" = "$1" ]; }
has_pg_rows() { [ "$(count_pg)" = "$1" ]; }

start_bg "$NS" "$WORK/out" "$WORK/err" "$VORELD" --nflog $GROUP --user nobody \
    -o "sqlite:$sqlite" -o "$PG_URI" --db-flush-ms 200 --db-queue 1048576
pid=$LAST_PID
wait_bound "$NS" $GROUP
wait_until 600 grep -q "cannot connect" "$WORK/err" || fail "no warning for the absent server: $(cat "$WORK/err")"
exited "$pid" && fail "voreld ended without its server: $(cat "$WORK/err")"

# Every thread of it lives under the filter (Seccomp: 2).
for status in /proc/"$pid"/task/*/status; do
    grep -q "^Seccomp:[[:space:]]*2" "$status" || fail "a thread outside the system-call filter: $status"
done

ip netns exec "$NS" ping -c 5 -i 0.2 -q 127.0.0.1 >/dev/null
# A quiet log is in the SQLite file with no packet behind it to push it
# out (the bound is for a hang; a busy machine may take a while).
wait_until 600 has_rows 5 || fail "SQLite rows of a quiet log not visible: $(count_sqlite)"

pg_start
wait_until 600 has_pg_rows 5 || fail "the waiting rows did not reach the server: $(count_pg): $(cat "$WORK/err")"
grep -q "connected again" "$WORK/err" || fail "the reconnect is not told: $(cat "$WORK/err")"

# The server goes away under a flood: past the 1 MiB queue, packets are
# dropped for it alone and counted.
pg_stop immediate
ip netns exec "$NS" ping -f -c 20000 -q 127.0.0.1 >/dev/null
wait_until 600 has_rows 20005 || fail "SQLite lost rows during the flood: $(count_sqlite)"
pg_start
sleep 1
stop_run "$pid" 30 "$WORK/err"
grep -q "queue full" "$WORK/err" || fail "the full queue is not told: $(cat "$WORK/err")"
written=$(summary_field "$WORK/err" written)
dropped=$(grep -o 'output_dropped:postgresql[^ ]*=[0-9]*' "$WORK/err" | sed 's/.*=//')
[ "$written" -eq 20005 ] || fail "written=$written: $(cat "$WORK/err")"
[ -n "$dropped" ] && [ "$dropped" -gt 0 ] || fail "no drops counted for the server: $(cat "$WORK/err")"
[ "$(count_pg)" -eq $((20005 - dropped)) ] ||
    fail "server rows $(count_pg) + dropped $dropped is not 20005"
[ "$(count_sqlite)" = 20005 ] || fail "SQLite rows $(count_sqlite)"
# A stop while the server is away ends within --stop-timeout: the rows
# that waited are counted, not waited for.
pg_stop immediate
start_bg "$NS" "$WORK/out" "$WORK/err" "$VORELD" --nflog $GROUP --user nobody -o "$PG_URI" \
    --stop-timeout 1
pid=$LAST_PID
wait_bound "$NS" $GROUP
ip netns exec "$NS" ping -c 10 -i 0.01 -q 127.0.0.1 >/dev/null
sleep 0.2
t0=$EPOCHREALTIME
stop_run "$pid" 10 "$WORK/err"
ms=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%d", (b - a) * 1000 }')
[ "$ms" -lt 2000 ] || fail "a stop with the server away took $ms ms"
[ "$(grep -o 'output_dropped:postgresql[^ ]*=[0-9]*' "$WORK/err" | sed 's/.*=//')" = 10 ] ||
    fail "rows waiting at the stop not counted: $(cat "$WORK/err")"
# A server that never answers (its packets dropped beyond a veth): a stop
# while voreld waits for the connection still ends within --stop-timeout.
F=voreld-dbf-$$
make_ns "$F"
veth "$NS" eth1 10.217.0.1 "$F" eth0 10.217.0.2
ip netns exec "$F" nft -f - <<'EOF' || fail "cannot load the nft rule"
table inet t {
    chain in {
        type filter hook input priority 0;
        tcp dport 5432 drop
    }
}
EOF
start_bg "$NS" "$WORK/out" "$WORK/err" "$VORELD" --nflog $GROUP --user nobody \
    -o "postgresql://voreld@10.217.0.2:5432/x?connect_timeout=60" --stop-timeout 1
pid=$LAST_PID
wait_bound "$NS" $GROUP
ip netns exec "$NS" ping -c 5 -i 0.01 -q 127.0.0.1 >/dev/null
sleep 0.5
t0=$EPOCHREALTIME
stop_run "$pid" 10 "$WORK/err"
ms=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%d", (b - a) * 1000 }')
echo "  a stop while connecting took $ms ms"
[ "$ms" -lt 2000 ] || fail "a stop while connecting took $ms ms"
[ "$(grep -o 'output_dropped:postgresql[^ ]*=[0-9]*' "$WORK/err" | sed 's/.*=//')" = 5 ] ||
    fail "rows of a server that never answered not counted: $(cat "$WORK/err")"
echo "live: absent server waited for, quiet log visible, queue bounded and counted, stops bounded"
