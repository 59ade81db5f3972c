#!/usr/bin/env bash
# A PostgreSQL server given by a DNS name, reconnected to under the
# system-call filter and Landlock. In a network namespace of the test: a
# name server of its own (dns_server.py on 127.0.0.1:53) that alone knows
# the name, the PostgreSQL server on 127.0.0.1:5432, and voreld as nobody
# with a resolv.conf that names that server bind-mounted over
# /etc/resolv.conf in a mount namespace of its own. The server is stopped
# and started again during the run: voreld looks the name up again,
# connects, and every packet is a row.
#   pg_by_name_test.sh VORELD
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$HERE/lib.sh"
VORELD=$1
GROUP=11
NAME=pg-$$.voreld.test
require_netns
command -v unshare >/dev/null || fail "unshare is not installed"

NS=voreld-pgname-$$
make_ns "$NS"
log_pings "$NS" "$GROUP"
copy_for_nobody "$VORELD"

# shellcheck source=../support/pg_server.sh
. "$HERE/../support/pg_server.sh"
mkdir "$WORK/pg"
PG_NETNS=$NS
pg_init "$WORK/pg"
at_exit 'pg_stop immediate'
pg_start

start_bg "$NS" "$WORK/dns.out" "$WORK/dns.err" python3 "$HERE/../support/dns_server.py" \
    127.0.0.1 53 "$NAME" 127.0.0.1 "$WORK/dns.count"
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:2\n' >"$WORK/resolv.conf"
looked_up() { cat "$WORK/dns.count" 2>/dev/null || echo 0; }
# The name resolves in the namespace (and nowhere else).
wait_until 600 ip netns exec "$NS" unshare -m sh -c \
    'mount --bind "$1" /etc/resolv.conf && python3 -c "import socket, sys; socket.getaddrinfo(sys.argv[1], 5432)" "$2"' \
    sh "$WORK/resolv.conf" "$NAME" ||
    fail "the test's name server does not answer for $NAME: $(cat "$WORK/dns.err")"

start_bg "$NS" "$WORK/out" "$WORK/err" unshare -m sh -c \
    'mount --bind "$1" /etc/resolv.conf && shift && exec "$@"' sh "$WORK/resolv.conf" \
    "$VORELD" --nflog $GROUP --user nobody -o "postgresql://voreld@$NAME:5432/postgres" \
    --db-flush-ms 100
pid=$LAST_PID
wait_bound "$NS" $GROUP
ping_n() { ip netns exec "$NS" ping -c "$1" -i 0.2 -q 127.0.0.1 >/dev/null; }
count_pg() { pg_psql -At -c "SELECT count(*) FROM packets" 2>/dev/null; }
has_pg_rows() { [ "$(count_pg)" = "$1" ]; }

ping_n 5
wait_until 600 has_pg_rows 5 || fail "rows before the restart: $(count_pg): $(cat "$WORK/err")"
before=$(looked_up)
pg_stop immediate
ping_n 5 # rows wait while the server is away
wait_until 600 grep -q "cannot connect" "$WORK/err" || fail "the stopped server went unnoticed: $(cat "$WORK/err")"
pg_start
wait_until 600 has_pg_rows 10 || fail "rows after the restart: $(count_pg): $(cat "$WORK/err")"
ping_n 5
wait_until 600 has_pg_rows 15 || fail "rows after the reconnect: $(count_pg): $(cat "$WORK/err")"
stop_run "$pid" 10 "$WORK/err"

grep -q "connected again" "$WORK/err" || fail "the reconnect is not told: $(cat "$WORK/err")"
if grep -q "name resolution\|could not translate host name" "$WORK/err"; then
    fail "the name was not looked up under the filter: $(cat "$WORK/err")"
fi
[ "$(looked_up)" -gt "$before" ] || fail "no lookup of $NAME after the restart"
[ "$(summary_field "$WORK/err" written)" = 15 ] || fail "summary: $(cat "$WORK/err")"
grep -q "output_dropped" "$WORK/err" && fail "rows dropped: $(cat "$WORK/err")"
echo "live: a PostgreSQL server given by name reconnected to, every row written"
