#!/bin/bash
# SIGHUP with a configuration file, under a flood: 20,000 packets a second
# through a log rule with a counter, twenty reloads during it that change
# the format and the keys, add and remove an output in the same folder,
# and one broken file. The source stays bound throughout, so for each
# destination present throughout, its lines plus its output_dropped are
# exactly what the rule counted, and every line is whole.
#   reload_test.sh VORELD VORELD_FLOOD
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
VORELD=$1
FLOOD=$2
require_netns

flood_pair vl-r 216 42

# config N: the settings of the Nth reload (0 at the start): the format
# and the keys alternate, and the third output comes and goes.
config() {
    local format=text keys='["ip.saddr", "udp.dport"]'
    [ $(($1 % 2)) = 1 ] && format=json
    [ $(($1 % 3)) = 1 ] && keys='["ip.saddr", "ip.daddr", "udp.dport", "ip.ttl"]'
    {
        echo "nflog = 42"
        echo "format = \"$format\""
        echo "keys = $keys"
        echo "[[output]]"
        echo "to = \"$WORK/a.log\""
        echo "[[output]]"
        echo "to = \"$WORK/b.log\""
        echo "time = \"none\""
        if [ $(($1 % 4)) = 2 ]; then
            echo "[[output]]"
            echo "to = \"$WORK/c$1.log\""
        fi
    } >"$WORK/voreld.toml.new"
    mv "$WORK/voreld.toml.new" "$WORK/voreld.toml"
}

config 0
start_bg "$L" /dev/null "$WORK/err" "$VORELD" --config "$WORK/voreld.toml"
pid=$LAST_PID
wait_bound "$L" 42
before=$(rule_packets "$L")

COUNT=120000 # six seconds at 20,000 a second
ip netns exec "$S" "$FLOOD" --to 10.216.0.2:9 --count $COUNT --rate 20000 >/dev/null &
flood=$!
PIDS+=("$flood")

answers() { grep -cE 'voreld: (reloaded|reload refused)' "$WORK/err"; }
answered() { [ "$(answers)" -ge "$1" ]; }
for n in $(seq 1 20); do
    if [ "$n" = 10 ]; then
        echo "nflog = [" >"$WORK/voreld.toml" # broken: refused, the old settings run on
    else
        config "$n"
    fi
    kill -HUP "$pid"
    wait_until 50 answered "$n" || fail "reload $n not answered within 5 s: $(tail -n 3 "$WORK/err")"
    # Between reloads, packets of these settings.
    lines=$(wc -l <"$WORK/a.log")
    wait_until 50 eval '[ "$(wc -l <"$WORK/a.log")" -gt "$lines" ]' ||
        fail "no lines after reload $n"
done
wait_exit "$flood" 60
[ "$EXIT_STATUS" = 0 ] || fail "the flood failed"
counted_all() { [ $(($(rule_packets "$L") - before)) -ge $COUNT ]; }
wait_until 50 counted_all || fail "the rule counted $(($(rule_packets "$L") - before)) of $COUNT"
sleep 0.1 # past the flush timeout: the kernel's last batch is sent
# What cannot change in place is refused, naming it: the group, and a
# folder the confinement did not allow at the start.
config 20
sed -i 's/^nflog = 42/nflog = 43/' "$WORK/voreld.toml"
kill -HUP "$pid"
wait_until 50 answered 21 || fail "a new group: no answer"
grep -q 'reload refused: --nflog needs a restart; the old settings keep running' "$WORK/err" ||
    fail "a new group is not refused by name: $(tail -n 1 "$WORK/err")"
mkdir "$WORK/elsewhere"
config 20
echo "[[output]]"$'\n'"to = \"$WORK/elsewhere/d.log\"" >>"$WORK/voreld.toml"
kill -HUP "$pid"
wait_until 50 answered 22 || fail "a new folder: no answer"
grep -q "reload refused: writing in $WORK/elsewhere is outside what the confinement allowed" "$WORK/err" ||
    fail "a folder outside the confinement is not refused: $(tail -n 1 "$WORK/err")"
[ ! -e "$WORK/elsewhere/d.log" ] || fail "a refused reload made a file"
stop_run "$pid" 20 "$WORK/err"

offered=$(($(rule_packets "$L") - before))
ok=$(summary_field "$WORK/err" reloads) || exit 1
failed=$(summary_field "$WORK/err" reloads_failed) || exit 1
lost=$(summary_field "$WORK/err" lost) || exit 1
echo "offered=$offered reloads=$ok reloads_failed=$failed lost=$lost"
[ "$ok" = 19 ] && [ "$failed" = 3 ] || fail "19 reloads and 3 refused expected: $(grep reload "$WORK/err")"
grep -q "voreld: reload refused: $WORK/voreld.toml:1:" "$WORK/err" ||
    fail "the broken file's position is not told: $(grep refused "$WORK/err")"
[ "$lost" = 0 ] || fail "the kernel lost $lost packets: $(tail -n 2 "$WORK/err")"
for f in a b; do
    lines=$(wc -l <"$WORK/$f.log")
    dropped=$(summary_field "$WORK/err" "output_dropped:$WORK/$f.log" 0) || exit 1
    echo "$f.log: lines=$lines output_dropped=$dropped"
    [ $((lines + dropped)) = "$offered" ] || fail "$f.log: $lines lines + $dropped dropped != $offered counted"
done
python3 - "$WORK"/a.log "$WORK"/b.log "$WORK"/c*.log <<'PY' || fail "a line is not whole"
import json, re, sys
pair = r'[a-z0-9.]+=("([^"\\]|\\.)*"|[^ "]*)'
logfmt = re.compile(r'^%s( %s)*$' % (pair, pair))
for path in sys.argv[1:]:
    for n, line in enumerate(open(path), 1):
        line = line.rstrip('\n')
        whole = (line.startswith('{') and isinstance(json.loads(line), dict)) or logfmt.match(line)
        if not whole or 'ip.saddr' not in line or '10.216.0.1' not in line:
            sys.exit('%s:%d: %r' % (path, n, line))
PY
echo "20 reloads under a flood: every packet in every file present throughout, every line whole"
