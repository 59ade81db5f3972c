#!/usr/bin/env bash
# voreld --conntrack -o ipfix://... into real flow collectors on the router
# namespace's loopback: nfdump's nfcapd, pmacct's nfacctd (its print plugin
# to a CSV file) and an IPFIX-over-TCP collector of check_ipfix.py, neither
# of Debian's taking TCP. The router between a client and a server
# masquerades the client (IPv4 and IPv6) and publishes a port; TCP, UDP,
# ICMP and ICMPv6 go through it. Every destroy event of voreld's JSON lines
# (which check_conntrack.py holds to `conntrack -E`) must be one record of
# `nfdump -o raw`, alike on both sides of the translation, and of nfacctd's;
# nfcapd sees the observation domain and no sequence error. Then a burst of
# 20,000 connections, a record for each new and destroy event, into UDP
# (nfcapd, and a strict collector of check_ipfix.py) and TCP with the
# templates sent again every second while they flow: records sent +
# dropped = events; a collector that closes the connection in the middle
# of a message, and a port with no listener.
#   ipfix_test.sh VORELD
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$HERE/lib.sh"
VORELD=$1
require_netns
for tool in conntrack nfcapd nfdump; do
    command -v $tool >/dev/null || {
        echo "SKIP: $tool is not installed (apt-get install conntrack nfdump)" >&2
        exit $SKIP
    }
done
PMACCT=1
command -v nfacctd >/dev/null || {
    echo "note: pmacct's nfacctd is not installed (apt-get install pmacct): its comparison is skipped" >&2
    PMACCT=0
}

nat_router ipfix 59
require_conntrack_events

# udp_bound PORT / tcp_bound PORT: something listens on the router's port.
udp_bound() { ip netns exec "$R" ss -Hlun "sport = :$1" | grep -q .; }
tcp_bound() { ip netns exec "$R" ss -Hltn "sport = :$1" | grep -q .; }
# records_in FILE: the TCP collector's records (not its faults).
records_in() { grep -c '"4": ' "$1" || true; }
chmod 0755 "$WORK"
mkdir "$WORK/out" && chown nobody "$WORK/out"

# nfcapd DIR PORT: nfdump's collector into DIR; its pid in LAST_PID.
nfcapd_start() {
    mkdir -p "$1"
    start_bg "$R" /dev/null "$1.err" nfcapd -b 127.0.0.1 -p "$2" -w "$1" -t 3600
    wait_until 600 udp_bound "$2" || fail "nfcapd did not start: $(cat "$1.err")"
}
# nfdump_raw DIR PID: ends nfcapd, which writes out its file, and reads it.
nfdump_raw() {
    kill -TERM "$2"
    wait_exit "$2" 10
    nfdump -R "$1" -o raw >"$1.raw" 2>"$1.nfdump.err" || fail "nfdump cannot read $1: $(cat "$1.nfdump.err")"
}

start_bg "$S" /dev/null "$WORK/server.err" python3 "$HERE/ct_traffic.py" serve 0.0.0.0 7000
start_bg "$S" /dev/null "$WORK/server6.err" python3 "$HERE/ct_traffic.py" serve :: 7000
start_bg "$C" /dev/null "$WORK/inside.err" python3 "$HERE/ct_traffic.py" serve 10.59.1.1 80

nfcapd_start "$WORK/nfcapd" 4739
nfcapd_pid=$LAST_PID
pm_args=()
if [ $PMACCT = 1 ]; then
    cat >"$WORK/nfacctd.conf" <<EOF
daemonize: false
nfacctd_ip: 127.0.0.1
nfacctd_port: 4740
plugins: print
aggregate: src_host, dst_host, src_port, dst_port, proto, post_nat_src_host, post_nat_dst_host, post_nat_src_port, post_nat_dst_port, nat_event, timestamp_start, timestamp_end
print_output: csv
print_output_file: $WORK/pmacct.csv
print_output_file_append: true
print_refresh_time: 1
EOF
    start_bg "$R" /dev/null "$WORK/nfacctd.err" nfacctd -f "$WORK/nfacctd.conf"
    nfacctd_pid=$LAST_PID
    wait_until 600 udp_bound 4740 || fail "nfacctd did not start: $(cat "$WORK/nfacctd.err")"
    pm_args=(-o ipfix://127.0.0.1:4740)
fi
start_bg "$R" /dev/null "$WORK/tcp.err" python3 "$HERE/check_ipfix.py" tcp 4741 "$WORK/tcp.json"
tcp_pid=$LAST_PID
wait_until 600 tcp_bound 4741 || fail "the TCP collector did not start: $(cat "$WORK/tcp.err")"

start_bg "$R" "$WORK/oracle" "$WORK/oracle.err" conntrack -E -e NEW,DESTROY -o extended,id
start_bg "$R" /dev/null "$WORK/err" "$VORELD" --conntrack --user nobody \
    -o ipfix://127.0.0.1:4739 "${pm_args[@]}" -o ipfix+tcp://127.0.0.1:4741 \
    -o "json:$WORK/out/flows.json" --ipfix-domain 59 --metrics "$WORK/out/flows.prom"
pid=$LAST_PID
wait_until 600 listeners "$R" 2 || fail "voreld and conntrack -E did not subscribe: $(cat "$WORK/err")"

nat_traffic 59
wait_settled "$WORK/oracle" "$WORK/out/flows.json"
events=$(lines_of "$WORK/out/flows.json")
tcp_has_all() { [ "$(records_in "$WORK/tcp.json")" -ge "$events" ]; }
wait_until 600 tcp_has_all || fail "the TCP collector has $(records_in "$WORK/tcp.json") of $events records"
stop_run "$pid" 10 "$WORK/err"
nfdump_raw "$WORK/nfcapd" "$nfcapd_pid"
if [ $PMACCT = 1 ]; then
    sleep 1.5 # its print plugin writes each second
    kill -INT "$nfacctd_pid"
    wait_exit "$nfacctd_pid" 10
    pm_args=(--pmacct "$WORK/pmacct.csv")
fi

ip netns exec "$R" python3 "$HERE/check_conntrack.py" "$WORK/oracle" "$WORK/out/flows.json" --nat ||
    fail "voreld's JSON lines differ from conntrack -E"
new=$(grep -c '"ct.event":"new"' "$WORK/out/flows.json")
python3 "$HERE/check_ipfix.py" compare "$WORK/out/flows.json" "$WORK/nfcapd.raw" --new "$new" \
    --tcp "$WORK/tcp.json" "${pm_args[@]}" ||
    fail "the collectors' records differ from voreld's lines"
for dest in ipfix://127.0.0.1:4739 ipfix+tcp://127.0.0.1:4741; do
    [ "$(summary_field "$WORK/err" "output_records:$dest")" = "$events" ] ||
        fail "$dest: the summary does not count $events records sent: $(cat "$WORK/err")"
    grep -qx "voreld_destination_records_sent_total{source=\"conntrack\",destination=\"$dest\"} $events" \
        "$WORK/out/flows.prom" || fail "$dest: the metrics do not count $events records: $(grep records_sent "$WORK/out/flows.prom")"
done
! grep -q '"error"' "$WORK/tcp.json" || fail "the TCP collector found faults: $(grep '"error"' "$WORK/tcp.json")"
# Confined, nothing failed on the way: one connection, no fault told.
! grep -q 'ipfix[^ ]*: [a-z]' "$WORK/err" || fail "voreld told faults of a collector: $(cat "$WORK/err")"
! grep -q '"connection": 2' "$WORK/tcp.json" || fail "the TCP collector had a second connection"
[ "$(records_in "$WORK/tcp.json")" = "$events" ] || fail "the TCP collector has $(records_in "$WORK/tcp.json") records, not $events"
# nfcapd saw the domain given, and every message's sequence number count
# the records before it.
grep -q 'Observation domain 59 ' "$WORK/nfcapd.err" || fail "nfcapd did not see domain 59: $(cat "$WORK/nfcapd.err")"
grep -q 'Sequence Errors: 0,' "$WORK/nfcapd.err" || fail "nfcapd counted sequence errors: $(cat "$WORK/nfcapd.err")"

# The burst: 20,000 connections into UDP and TCP, a record for each new
# and each destroy event, the templates sent again every second over UDP
# while the records of the new events flow (a strict UDP collector shows
# the template sets come again, and no record before its template).
N=20000
ip netns exec "$R" conntrack -F 2>/dev/null
nfcapd_start "$WORK/burst" 4742
burst_nfcapd=$LAST_PID
start_bg "$R" /dev/null "$WORK/udp.err" python3 "$HERE/check_ipfix.py" udp 4744 "$WORK/udp.json"
wait_until 600 udp_bound 4744 || fail "the UDP collector did not start: $(cat "$WORK/udp.err")"
: >"$WORK/tcp.json"
# Not burst.err: that is the collector's, of nfcapd_start "$WORK/burst".
start_bg "$R" /dev/null "$WORK/burst_run.err" "$VORELD" --conntrack --ct-reliable \
    -o ipfix://127.0.0.1:4742 -o ipfix+tcp://127.0.0.1:4741 -o ipfix://127.0.0.1:4744 \
    --ipfix-template-s 1 -o "json:$WORK/burst.json"
pid=$LAST_PID
wait_until 600 listeners "$R" 1 || fail "burst: voreld did not subscribe: $(cat "$WORK/burst_run.err")"
started=$(date +%s)
ip netns exec "$C" python3 "$HERE/ct_traffic.py" burst 10.59.2.2 7000 $N || fail "burst"
ip netns exec "$R" conntrack -F 2>/dev/null
reached() { [ "$(grep -c '"ct.event":"destroy"' "$WORK/burst.json")" -ge $N ]; }
wait_until 6000 reached || fail "burst: $(grep -c '"ct.event":"destroy"' "$WORK/burst.json") destroy events of $N"
events=$(lines_of "$WORK/burst.json")
burst_tcp() { [ "$(records_in "$WORK/tcp.json")" -ge "$events" ]; }
wait_until 600 burst_tcp
stop_run "$pid" 10 "$WORK/burst_run.err"
[ "$(summary_field "$WORK/burst_run.err" events)" = "$events" ] || fail "burst: the summary's events are not the $events lines"
for dest in ipfix://127.0.0.1:4742 ipfix+tcp://127.0.0.1:4741 ipfix://127.0.0.1:4744; do
    sent=$(summary_field "$WORK/burst_run.err" "output_records:$dest" 0)
    dropped=$(summary_field "$WORK/burst_run.err" "output_dropped:$dest" 0)
    [ $((sent + dropped)) = "$events" ] ||
        fail "burst $dest: $sent records sent + $dropped dropped is not $events events: $(cat "$WORK/burst_run.err")"
    echo "burst $dest: $sent records sent, $dropped dropped, of $events events"
done
tcp_sent=$(summary_field "$WORK/burst_run.err" "output_records:ipfix+tcp://127.0.0.1:4741")
[ "$(records_in "$WORK/tcp.json")" = "$tcp_sent" ] ||
    fail "burst: the TCP collector has $(records_in "$WORK/tcp.json") records, voreld sent $tcp_sent"
! grep -q '"error"' "$WORK/tcp.json" || fail "burst: the TCP collector found faults: $(grep -m3 '"error"' "$WORK/tcp.json")"
! grep -q '"error"' "$WORK/udp.json" || fail "burst: the UDP collector found faults: $(grep -m3 '"error"' "$WORK/udp.json")"
udp_sent=$(summary_field "$WORK/burst_run.err" "output_records:ipfix://127.0.0.1:4744")
got=$(records_in "$WORK/udp.json")
[ "$got" -le "$udp_sent" ] && [ "$got" -gt 0 ] || fail "burst: the UDP collector has $got records, voreld sent $udp_sent"
# Each second of the run the templates came again: the first shape's
# template set more than once while the records flowed.
seconds=$(($(date +%s) - started))
sets=$(grep -c '"templates"' "$WORK/udp.json")
[ "$sets" -ge 2 ] || fail "burst: $sets template sets over UDP in $seconds s with --ipfix-template-s 1"
# TCP: once a connection.
[ "$(grep -c '"templates"' "$WORK/tcp.json")" -le 16 ] || fail "burst: templates sent again over TCP"
nfdump_raw "$WORK/burst" "$burst_nfcapd"
nf_sent=$(summary_field "$WORK/burst_run.err" "output_records:ipfix://127.0.0.1:4742")
got=$(grep -c '^Flow Record' "$WORK/burst.raw")
# Over UDP what the collector's socket could not take is the network's.
[ "$got" -le "$nf_sent" ] && [ "$got" -gt 0 ] || fail "burst: nfcapd has $got records, voreld sent $nf_sent"
echo "burst: nfcapd has $got of $nf_sent records sent over UDP, the UDP collector $(records_in "$WORK/udp.json") and $sets template sets in $seconds s"

# A collector that closes the connection in the middle of a message: the
# next message goes on a new connection, behind its templates.
kill -TERM "$tcp_pid"
wait "$tcp_pid" 2>/dev/null
start_bg "$R" /dev/null "$WORK/cut.err" python3 "$HERE/check_ipfix.py" tcp 4743 "$WORK/cut.json" --close-after 100
wait_until 600 tcp_bound 4743 || fail "the TCP collector did not start: $(cat "$WORK/cut.err")"
# And a port with no listener: the ICMP errors come back as refused sends.
start_bg "$R" /dev/null "$WORK/bad.err" "$VORELD" --conntrack --ct-events destroy \
    -o ipfix+tcp://127.0.0.1:4743 -o ipfix://127.0.0.1:4799 -o "json:$WORK/bad.json"
pid=$LAST_PID
wait_until 600 listeners "$R" 1 || fail "voreld did not subscribe: $(cat "$WORK/bad.err")"
round() {
    local before
    before=$(lines_of "$WORK/bad.json")
    ip netns exec "$C" python3 "$HERE/ct_traffic.py" sessions 10.59.2.2 7000 7002 || fail "sessions"
    ip netns exec "$R" conntrack -F 2>/dev/null
    more() { [ "$(lines_of "$WORK/bad.json")" -ge $((before + 4)) ]; }
    wait_until 600 more || fail "no events: $(cat "$WORK/bad.err")"
}
round
cut() { grep -q '"closed"' "$WORK/cut.json"; }
wait_until 600 cut || fail "the collector did not close mid-message: $(cat "$WORK/cut.json")"
round
round
second() { [ "$(grep '"4": ' "$WORK/cut.json" | grep -c '"connection": 2')" -ge 8 ]; }
wait_until 600 second || fail "no records on a second connection: $(cat "$WORK/cut.json") $(cat "$WORK/bad.err")"
stop_run "$pid" 10 "$WORK/bad.err"
! grep -q '"error"' "$WORK/cut.json" || fail "the collector found faults after the cut: $(grep '"error"' "$WORK/cut.json")"
grep -q 'ipfix+tcp://127.0.0.1:4743: the collector closed the connection' "$WORK/bad.err" ||
    fail "voreld did not tell that the collector closed: $(cat "$WORK/bad.err")"
grep -q 'ipfix+tcp://127.0.0.1:4743: connected again' "$WORK/bad.err" ||
    fail "voreld did not tell that it connected again: $(cat "$WORK/bad.err")"
grep -q 'ipfix://127.0.0.1:4799: cannot send: Connection refused' "$WORK/bad.err" ||
    fail "voreld did not tell that the port refused: $(cat "$WORK/bad.err")"
events=$(summary_field "$WORK/bad.err" events)
for dest in ipfix+tcp://127.0.0.1:4743 ipfix://127.0.0.1:4799; do
    sent=$(summary_field "$WORK/bad.err" "output_records:$dest" 0)
    dropped=$(summary_field "$WORK/bad.err" "output_dropped:$dest" 0)
    [ $((sent + dropped)) = "$events" ] ||
        fail "$dest: $sent records sent + $dropped dropped is not $events events: $(cat "$WORK/bad.err")"
done
[ "$(summary_field "$WORK/bad.err" "output_dropped:ipfix://127.0.0.1:4799")" -gt 0 ] ||
    fail "the port with no listener refused nothing: $(cat "$WORK/bad.err")"
# A collector that takes the connection and never reads: the stop keeps
# to --stop-timeout, and what the socket did not take is counted.
# Small socket buffers in this namespace from here on, so that a few
# thousand records fill them.
ip netns exec "$R" sysctl -qw net.ipv4.tcp_wmem="4096 16384 65536" net.ipv4.tcp_rmem="4096 8192 16384" ||
    fail "cannot set the namespace's TCP buffers"
start_bg "$R" /dev/null "$WORK/stall.err" python3 "$HERE/check_ipfix.py" stall 4745
wait_until 600 tcp_bound 4745 || fail "the stalled collector did not start: $(cat "$WORK/stall.err")"
ip netns exec "$R" conntrack -F 2>/dev/null
start_bg "$R" /dev/null "$WORK/stalled.err" "$VORELD" --conntrack --ct-events destroy --ct-reliable \
    -o ipfix+tcp://127.0.0.1:4745 -o "json:$WORK/stalled.json" --stop-timeout 1
pid=$LAST_PID
wait_until 600 listeners "$R" 1 || fail "voreld did not subscribe: $(cat "$WORK/stalled.err")"
ip netns exec "$C" python3 "$HERE/ct_traffic.py" burst 10.59.2.2 7000 5000 || fail "burst"
ip netns exec "$R" conntrack -F 2>/dev/null
all_in() { [ "$(lines_of "$WORK/stalled.json")" -ge 5000 ]; }
wait_until 600 all_in || fail "stalled: $(lines_of "$WORK/stalled.json") events of 5000"
stopped_at=$(date +%s%N)
kill -TERM "$pid"
wait_clean_exit "$pid" 10 "$WORK/stalled.err"
took_ms=$((($(date +%s%N) - stopped_at) / 1000000))
[ "$took_ms" -lt 2500 ] || fail "stalled: the stop took $took_ms ms with --stop-timeout 1"
events=$(summary_field "$WORK/stalled.err" events)
sent=$(summary_field "$WORK/stalled.err" "output_records:ipfix+tcp://127.0.0.1:4745" 0)
dropped=$(summary_field "$WORK/stalled.err" "output_dropped:ipfix+tcp://127.0.0.1:4745" 0)
[ $((sent + dropped)) = "$events" ] && [ "$dropped" -gt 0 ] ||
    fail "stalled: $sent records sent + $dropped dropped of $events events: $(cat "$WORK/stalled.err")"
echo "stalled collector: the stop took $took_ms ms; $sent records sent, $dropped dropped of $events"
echo "ipfix: nfdump and pmacct records alike with voreld's lines and conntrack -E; bursts, cuts and refusals accounted"
