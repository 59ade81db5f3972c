#!/usr/bin/env bash
# The statistics line and the metrics file of replays: the file is valid
# Prometheus text whose values equal the summary line's at exit, it is
# replaced while the run goes on, a statistics line comes every --stats
# seconds and at once on SIGUSR1, and a metrics path that cannot be written
# stops the run before any packet.
#   reports.sh VORELD REPO_DIR
set -uo pipefail
voreld=$1
repo=$2
data=$repo/tests/sources/data
work=$(mktemp -d)
slow=$(cd "$(dirname "$0")" && pwd)/slow_reader.py
trap 'rm -rf "$work"' EXIT
# shellcheck source=../support/waits.sh
. "$(dirname "$0")/../support/waits.sh"
failed=0
fail() { echo "FAIL: $*"; failed=1; }
version=$("$voreld" --version | cut -d' ' -f2)

# At exit: the metrics equal the summary, for captures that skip and cut,
# and with two destinations, one named with a quote and a space.
for capture in "$repo/data/sample.pcap" "$data/nflog_malformed.pcap" "$data/short_snaplen.pcap" \
               "$data/truncated.pcap" "$data/nflog.pcap"; do
    rm -f "$work/m.prom" "$work/b.json" "$work/we\"ird name.log"
    "$voreld" -r "$capture" --metrics "$work/m.prom" -o "$work/we\"ird name.log" \
        -o "json:$work/b.json" 2>"$work/err"
    summary=$(grep '^voreld: summary ' "$work/err")
    [ -n "$summary" ] || { fail "$(basename "$capture"): no summary"; continue; }
    python3 "$repo/tests/cli/check_metrics.py" "$work/m.prom" "$summary" "$version" ||
        fail "$(basename "$capture"): metrics differ from: $summary"
    [ -e "$work/m.prom.tmp" ] && fail "the temporary file was left behind"
    lines=$(wc -l <"$work/b.json")
    base=$(basename "$capture")
    grep -q "^voreld_destination_packets_total{capture=\"$base\",destination=\"$work/b.json\"} $lines\$" "$work/m.prom" ||
        fail "$(basename "$capture"): destination_packets for b.json is not $lines"
done

# A path that cannot be written: exit 1 before any line, and the summary.
"$voreld" -r "$repo/data/sample.pcap" --metrics "$work/no/such/dir/m.prom" >"$work/out" 2>"$work/err"
status=$?
[ $status -eq 1 ] || fail "unwritable --metrics: exit $status"
[ -s "$work/out" ] && fail "unwritable --metrics: lines were written"
grep -q -- "--metrics: cannot write $work/no/such/dir/m.prom.tmp: No such file or directory" "$work/err" ||
    fail "unwritable --metrics: $(cat "$work/err")"
grep -q '^voreld: summary written=0 skipped=0$' "$work/err" || fail "unwritable --metrics: no summary"

# Whatever is planted at the temporary's name is neither opened nor
# followed: a FIFO nobody reads (which would hold up the run) and a link
# to another file are removed, and the metrics come out whole, readable by
# the collector's user.
mkfifo "$work/p.prom.tmp"
echo keep >"$work/victim"
ln -s "$work/victim" "$work/l.prom.tmp"
for name in p l; do
    timeout 10 "$voreld" -r "$repo/data/sample.pcap" --metrics "$work/$name.prom" >/dev/null 2>"$work/err" ||
        fail "planted $name.prom.tmp: exit $?: $(cat "$work/err")"
    grep -q '^voreld_packets_written_total{capture="sample.pcap"} 27$' "$work/$name.prom" || fail "planted $name.prom.tmp: no metrics"
    [ "$(stat -c '%F %a' "$work/$name.prom")" = "regular file 644" ] ||
        fail "planted $name.prom.tmp: $(stat -c '%F %a' "$work/$name.prom")"
    [ -e "$work/$name.prom.tmp" ] && fail "planted $name.prom.tmp: still there"
done
[ "$(cat "$work/victim")" = keep ] || fail "the planted link's target was written to"

# While it runs: a replay slowed by a slow reader of its lines (about
# 6 MB/s), with --stats 1. SIGUSR1 goes to voreld's own pid.
python3 "$repo/tests/cli/repeat_capture.py" "$work/big.pcap" "$data/en10mb.pcap" 20000
bash -c 'echo $$ >"$1"; exec "$2" -r "$3" --stats 1 --metrics "$4" 2>"$5"' _ \
    "$work/pid" "$voreld" "$work/big.pcap" "$work/run.prom" "$work/run.err" |
    python3 "$slow" &
reader=$!
wait_until 600 test -s "$work/pid"
pid=$(cat "$work/pid")
read_total() { awk '/^voreld_packets_read_total\{/{ print $2 }' "$work/run.prom"; }
stats_lines() { grep -c '^voreld: stats ' "$work/run.err"; }
more_stats_than() { [ "$(stats_lines)" -gt "$1" ]; }
total_above() { local t; t=$(read_total); [ -n "$t" ] && [ "$t" -gt "$1" ]; }
wait_until 600 more_stats_than 1
first=$(read_total)
wait_until 600 total_above "${first:-0}" ||
    fail "the metrics file was not replaced while running ($first, then $(read_total))"
wait_until 600 signals_ready "$pid"
before=$(stats_lines)
kill -USR1 "$pid"
wait_until 600 more_stats_than "$before" || fail "SIGUSR1 wrote no statistics line"
kill -TERM "$pid"
wait "$reader"
grep -Eq '^voreld: stats written=[0-9]+ skipped=[0-9]+( [a-z0-9_:]+=[0-9]+)* pps=[0-9]+ lost_since=0$' "$work/run.err" ||
    fail "statistics line: $(grep -m1 stats "$work/run.err")"
[ "$(grep -c '^voreld: stats ' "$work/run.err")" -ge 3 ] || fail "fewer statistics lines than expected"
summary=$(grep '^voreld: summary ' "$work/run.err")
python3 "$repo/tests/cli/check_metrics.py" "$work/run.prom" "$summary" "$version" ||
    fail "after SIGTERM, the metrics differ from: $summary"

[ $failed -eq 0 ] && echo "metrics equal the summary, are replaced while running; stats lines on time and on SIGUSR1"
exit $failed
