#!/bin/bash
# The service manager's view: NOTIFY_SOCKET is a datagram socket of the
# test's own, and the messages must come in order: READY=1 (with the start
# line as STATUS=) once the group is bound and the outputs are open,
# WATCHDOG=1 at half of WATCHDOG_USEC, STATUS= at each statistics tick,
# RELOADING=1 with MONOTONIC_USEC and READY=1 around a reload, STOPPING=1
# at the stop. Once with a socket path, once with an abstract name, both
# from inside the confinement.
#   notify_test.sh VORELD
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
VORELD=$1
require_netns

L=vl-nt-$$
make_ns "$L"
log_pings "$L" 43

# listen ADDRESS NOTES: collects each datagram to ADDRESS as one line of
# NOTES, its newlines as '|'. In voreld's namespace: an abstract name is
# one of its network namespace.
listen() {
    ip netns exec "$L" python3 - "$1" "$2" <<'PY' &
import socket, sys
address, notes = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind('\0' + address[1:] if address.startswith('@') else address)
with open(notes, 'a', buffering=1) as out:
    out.write('listening\n')
    while True:
        out.write(s.recv(4096).decode().replace('\n', '|') + '\n')
PY
    LAST_PID=$!
    PIDS+=("$LAST_PID")
    wait_until 50 grep -q listening "$2" || fail "the notify socket is not listening"
}
noted() { grep -c -- "$2" "$1"; }
has_note() { [ "$(noted "$1" "$2")" -ge "${3:-1}" ]; }

for address in "$WORK/notify" "@voreld-notify-test-$$"; do
    notes=$WORK/notes.$RANDOM
    listen "$address" "$notes"
    listener=$LAST_PID
    printf 'nflog = 43\nstats = 1\n[[output]]\nto = "%s"\n' "$WORK/lines.log" >"$WORK/voreld.toml"
    (export NOTIFY_SOCKET=$address WATCHDOG_USEC=400000
     exec ip netns exec "$L" "$VORELD" --config "$WORK/voreld.toml") 2>"$WORK/err" &
    pid=$!
    PIDS+=("$pid")
    wait_until 50 has_note "$notes" '^READY=1' || fail "$address: no READY=1: $(cat "$WORK/err")"
    wait_until 50 has_note "$notes" '^WATCHDOG=1' 3 || fail "$address: no WATCHDOG=1 thrice"
    wait_until 50 has_note "$notes" '^STATUS=stats ' || fail "$address: no STATUS= of a tick"
    kill -HUP "$pid"
    wait_until 50 has_note "$notes" '^READY=1' 2 || fail "$address: no READY=1 after the reload"
    stop_run "$pid" 10 "$WORK/err"
    wait_until 50 has_note "$notes" '^STOPPING=1' || fail "$address: no STOPPING=1"
    kill "$listener"
    python3 - "$notes" "$WORK/err" <<'PY' || fail "$address: the messages are out of order: $(cat "$notes")"
import re, sys
notes = [n.rstrip('\n') for n in open(sys.argv[1]) if n != 'listening\n']
kinds = [n.split('=')[0] for n in notes]
first = notes[0]
assert first.startswith('READY=1|STATUS=started: log group 43 bound; writing to '), first
started = [l for l in open(sys.argv[2]) if 'started:' in l]
assert len(started) == 1 and first.split('STATUS=')[1] in started[0], (first, started)
reloading = kinds.index('RELOADING')
assert re.fullmatch(r'RELOADING=1\|MONOTONIC_USEC=\d+', notes[reloading]), notes[reloading]
assert notes[reloading + 1:].count('READY=1') == 1 and 'READY=1' in notes[reloading + 1:], notes
assert kinds[-1] == 'STOPPING' and kinds.count('STOPPING') == 1, notes
assert set(kinds) <= {'READY', 'WATCHDOG', 'STATUS', 'RELOADING', 'STOPPING'}, kinds
PY
done
# A run of connection events is told alike, and reloads alike; its source
# settings are fixed as a group's.
notes=$WORK/notes.conntrack
listen "$WORK/notify.ct" "$notes"
listener=$LAST_PID
printf 'conntrack = true\n[[output]]\nto = "%s"\n' "$WORK/flows.log" >"$WORK/ct.toml"
(export NOTIFY_SOCKET=$WORK/notify.ct WATCHDOG_USEC=400000
 exec ip netns exec "$L" "$VORELD" --config "$WORK/ct.toml") 2>"$WORK/ct.err" &
pid=$!
PIDS+=("$pid")
wait_until 50 has_note "$notes" '^READY=1|STATUS=started: connection events bound' ||
    fail "conntrack: no READY=1: $(cat "$WORK/ct.err")"
wait_until 50 has_note "$notes" '^WATCHDOG=1' 2 || fail "conntrack: no WATCHDOG=1"
printf 'conntrack = true\nformat = "json"\n[[output]]\nto = "%s"\n' "$WORK/flows.log" >"$WORK/ct.toml"
kill -HUP "$pid"
wait_until 50 grep -q 'reloaded' "$WORK/ct.err" || fail "conntrack: no reload: $(cat "$WORK/ct.err")"
printf 'conntrack = true\nct-events = ["new"]\n[[output]]\nto = "%s"\n' "$WORK/flows.log" >"$WORK/ct.toml"
kill -HUP "$pid"
wait_until 50 grep -q 'reload refused: --ct-events needs a restart' "$WORK/ct.err" ||
    fail "conntrack: a new --ct-events not refused: $(cat "$WORK/ct.err")"
wait_until 50 has_note "$notes" '^READY=1$' 2 || fail "conntrack: no READY=1 after the reloads"
stop_run "$pid" 10 "$WORK/ct.err"
wait_until 50 has_note "$notes" '^STOPPING=1' || fail "conntrack: no STOPPING=1"
kill "$listener"
[ "$(summary_field "$WORK/ct.err" reloads)" = 1 ] && [ "$(summary_field "$WORK/ct.err" reloads_failed)" = 1 ] ||
    fail "conntrack: the summary counts other reloads: $(tail -n 1 "$WORK/ct.err")"
echo "the service manager is told ready, the watchdog, each tick, a reload and the stop, in order"
