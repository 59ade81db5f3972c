#!/usr/bin/env bash
# voreld --conntrack against the kernel, with the conntrack tool as the
# oracle: a router namespace between a client and a server masquerades the
# client's connections and publishes one of its ports (destination NAT).
# voreld, as nobody under the system-call filter, writes JSON lines, syslog
# messages, SQLite, PostgreSQL and ClickHouse rows, statistics lines and
# metrics;
# `conntrack -E -o extended,id` listens beside it, both to new, update and
# destroy events. TCP
# opened and closed, reset and refused, UDP, ICMP and ICMPv6 echo (also
# logged by a packet run of another voreld beside it), the
# published port, then `conntrack -F`: every event the tool saw voreld wrote,
# alike, and nothing else. Then a burst of 20,000 short connections ended by
# one flush: with --ct-reliable every destroy event arrives; without it (and
# a small socket buffer) written + lost = the connections made.
#   conntrack_test.sh VORELD
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$HERE/lib.sh"
VORELD=$1
require_netns
command -v conntrack >/dev/null || {
    echo "SKIP: the conntrack tool is not installed (apt-get install conntrack)" >&2
    exit $SKIP
}

nat_router ct 57
# The packet run beside the events logs the echo requests.
ip netns exec "$R" nft -f - <<'EOF' || fail "cannot load the log rule"
table ip pktlog {
    chain forward_log {
        type filter hook forward priority 0;
        icmp type echo-request log group 9
    }
}
EOF

# Without conntrack events in this kernel (no nf_conntrack_netlink), the
# tool cannot listen: there is nothing to test.
require_conntrack_events

destroys_in() { grep -c '"ct.event":"destroy"' "$1"; }

start_bg "$S" /dev/null "$WORK/server.err" python3 "$HERE/ct_traffic.py" serve 0.0.0.0 7000
start_bg "$S" /dev/null "$WORK/server6.err" python3 "$HERE/ct_traffic.py" serve :: 7000
start_bg "$C" /dev/null "$WORK/inside.err" python3 "$HERE/ct_traffic.py" serve 10.57.1.1 80
# The servers listen before any session is tried.
listening() { ip netns exec "$1" ss -Hltn "sport = :$2" | grep -q .; }
servers_up() { [ "$(ip netns exec "$S" ss -Hltn 'sport = :7000' | wc -l)" -ge 2 ] && listening "$C" 80; }
wait_until 600 servers_up || fail "the test's servers do not listen"

# PostgreSQL of the test's own; voreld writes as nobody.
. "$HERE/../support/pg_server.sh"
chmod 0755 "$WORK"
mkdir "$WORK/pg" "$WORK/out"
pg_init "$WORK/pg"
at_exit 'pg_stop immediate'
pg_start
chown nobody "$WORK/out"

# ClickHouse of the test's own, in the router's namespace on its loopback.
. "$HERE/../support/ch_server.sh"
mkdir "$WORK/ch"
ch_init "$WORK/ch"
at_exit 'ch_stop_all'
CH_NETNS=$R
ch_config 1
ch_start 1

# A syslog socket of the test's own, whose messages go to a file.
python3 - "$WORK/syslog.sock" "$WORK/syslog.txt" <<'EOF' &
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o777)
with open(sys.argv[2], "ab", buffering=0) as out:
    while True:
        out.write(s.recv(65536) + b"\n")
EOF
PIDS+=($!)
wait_until 600 test -S "$WORK/syslog.sock" || fail "no syslog socket"

start_bg "$R" "$WORK/oracle" "$WORK/oracle.err" conntrack -E -e NEW,UPDATE,DESTROY -o extended,id
# A packet run of another voreld beside it, on the same router.
start_bg "$R" /dev/null "$WORK/packets.err" "$VORELD" --nflog 9 -o "json:$WORK/packets.json"
packets_pid=$LAST_PID
wait_bound "$R" 9
start_bg "$R" /dev/null "$WORK/err" "$VORELD" --conntrack --ct-events new,update,destroy --user nobody \
    -o "json:$WORK/out/flows.json" -o "sqlite:$WORK/out/flows.db" -o "$PG_URI" \
    -o "clickhouse://127.0.0.1:$(ch_port 1)/default" --db-flush-ms 100 \
    --stats 1 --metrics "$WORK/out/flows.prom" -o "text:syslog:$WORK/syslog.sock"
pid=$LAST_PID
wait_until 600 listeners "$R" 2 || fail "voreld and conntrack -E did not subscribe: $(cat "$WORK/err")"
grep -q "nf_conntrack_acct" "$WORK/err" || fail "voreld did not say that it turned on counters: $(cat "$WORK/err")"
[ "$(ip netns exec "$R" cat /proc/sys/net/netfilter/nf_conntrack_acct)" = 1 ] || fail "counters are off"
[ "$(ip netns exec "$R" cat /proc/sys/net/netfilter/nf_conntrack_timestamp)" = 1 ] || fail "time stamps are off"
grep -q "^Seccomp:[[:space:]]*2" /proc/"$pid"/status || fail "voreld runs outside the system-call filter"
grep -q "^CapEff:[[:space:]]*0*$" /proc/"$pid"/status || fail "voreld keeps capabilities: $(grep Cap /proc/"$pid"/status)"

nat_traffic 57
wait_settled "$WORK/oracle" "$WORK/out/flows.json"
sleep 0.5
stop_run "$pid" 10 "$WORK/err"
stop_run "$packets_pid" 10 "$WORK/packets.err"
[ "$(grep -c '"icmp.type":8' "$WORK/packets.json")" = 2 ] ||
    fail "the packet run beside it logged $(lines_of "$WORK/packets.json") lines, not the 2 echo requests"
[ "$(summary_field "$WORK/err" malformed)" = 0 ] || fail "malformed events: $(cat "$WORK/err")"
[ "$(summary_field "$WORK/err" lost)" = 0 ] || fail "events lost: $(cat "$WORK/err")"
# The statistics lines and the metrics file count what the summary counts;
# syslog got a message for every event.
events=$(summary_field "$WORK/err" events)
[ "$(grep -c "voreld\[[0-9]*\]: time=[^ ]* ct.event=" "$WORK/syslog.txt")" = "$events" ] ||
    fail "syslog got $(grep -c ct.event= "$WORK/syslog.txt") of $events events"
[ "$(lines_of "$WORK/out/flows.json")" = "$events" ] || fail "JSON lines are not $events"

grep -q "stats written=[0-9]* events=[0-9]* malformed=0 overruns=0 lost=0 eps=" "$WORK/err" ||
    fail "no statistics line of events: $(cat "$WORK/err")"
grep -qx "voreld_conntrack_events_total{source=\"conntrack\"} $events" "$WORK/out/flows.prom" ||
    fail "the metrics do not count $events events: $(grep conntrack "$WORK/out/flows.prom")"

types=$(pg_psql -At -c "SELECT string_agg(column_name || ' ' || data_type, ',' ORDER BY column_name)
    FROM information_schema.columns WHERE table_name = 'flows'
    AND column_name IN ('orig_saddr', 'reply_daddr', 'orig_bytes', 'ct_start', 'ct_stop', 'ct_snat')")
[ "$types" = "ct_snat boolean,ct_start timestamp with time zone,ct_stop timestamp with time zone,orig_bytes bigint,orig_saddr inet,reply_daddr inet" ] ||
    fail "PostgreSQL column types: $types"
PGTZ=UTC pg_psql -c "\\copy flows TO '$WORK/pg.csv' WITH (FORMAT csv, HEADER)" ||
    fail "cannot dump the PostgreSQL table"
# ClickHouse: counters UInt64, start and stop nanoseconds (DateTime64(9)
# where the server has it), addresses of both families in one column.
types=$(ch_query 1 "SELECT name, type FROM system.columns WHERE table = 'flows'
    AND name IN ('orig_saddr', 'orig_bytes', 'ct_start', 'ct_snat') ORDER BY name FORMAT TSV" | tr '\t\n' ': ')
case "$types" in
"ct_snat:Nullable(UInt8) ct_start:Nullable(UInt64) orig_bytes:Nullable(UInt64) orig_saddr:Nullable(FixedString(16)) " | \
"ct_snat:Nullable(UInt8) ct_start:Nullable(DateTime64(9)) orig_bytes:Nullable(UInt64) orig_saddr:Nullable(IPv6) ") ;;
*) fail "ClickHouse column types: $types" ;;
esac
ip netns exec "$R" python3 "$HERE/check_conntrack.py" "$WORK/oracle" "$WORK/out/flows.json" --nat \
    --sqlite "$WORK/out/flows.db" --pg "$WORK/pg.csv" --ch "http://127.0.0.1:$(ch_port 1)/" ||
    fail "voreld's events differ from conntrack -E's"

# The burst: 20,000 connections, each in TIME_WAIT until one flush ends
# them all at once.
burst() {
    local name=$1
    shift
    ip netns exec "$R" conntrack -F 2>/dev/null
    start_bg "$R" /dev/null "$WORK/$name.err" "$VORELD" --conntrack --ct-events destroy \
        -o "json:$WORK/$name.json" "$@"
    pid=$LAST_PID
    wait_until 600 listeners "$R" 1 || fail "$name: voreld did not subscribe: $(cat "$WORK/$name.err")"
    ip netns exec "$C" python3 "$HERE/ct_traffic.py" burst 10.57.2.2 7000 20000 || fail "$name: burst"
    ip netns exec "$R" conntrack -F 2>/dev/null
}
N=20000

burst reliable --ct-reliable --rcvbuf 4096
reached() { [ "$(destroys_in "$WORK/reliable.json")" -ge $N ]; }
wait_until 600 reached || fail "--ct-reliable: $(destroys_in "$WORK/reliable.json") destroy events of $N: $(cat "$WORK/reliable.err")"
sleep 0.5
stop_run "$pid" 10 "$WORK/reliable.err"
[ "$(destroys_in "$WORK/reliable.json")" = $N ] || fail "--ct-reliable: $(destroys_in "$WORK/reliable.json") destroy events, not $N"
[ "$(summary_field "$WORK/reliable.err" lost)" -gt 0 ] ||
    echo "note: no delivery failed this time, so nothing had to be sent again"
echo "reliable: $(grep summary "$WORK/reliable.err")"

burst lossy --rcvbuf 4096
quiet() {
    local a
    a=$(lines_of "$WORK/lossy.json")
    sleep 0.5
    [ "$a" = "$(lines_of "$WORK/lossy.json")" ]
}
wait_until 600 quiet || fail "lossy: voreld keeps writing"
stop_run "$pid" 10 "$WORK/lossy.err"
written=$(destroys_in "$WORK/lossy.json")
lost=$(summary_field "$WORK/lossy.err" lost)
overruns=$(summary_field "$WORK/lossy.err" overruns)
[ $((written + lost)) = $N ] || fail "lossy: written $written + lost $lost is not $N: $(cat "$WORK/lossy.err")"
[ "$lost" -gt 0 ] && [ "$overruns" -gt 0 ] || echo "note: the small buffer lost nothing this time"
echo "lossy: written=$written lost=$lost overruns=$overruns"
echo "conntrack: events alike with conntrack -E, in JSON, SQLite, PostgreSQL and ClickHouse; the burst accounted"
