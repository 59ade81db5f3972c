#!/bin/bash
# The statistics line and the metrics file of a live run: a line every
# --stats second even when no packet comes (the wait for packets ends for
# the tick), one at once on SIGUSR1 in a run without --stats, and a metrics
# file, written as the --user under the system-call filter, whose values
# (lost and overruns among them) equal the summary line's at exit.
#
#   reports_test.sh VORELD REPO_DIR
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
require_netns
repo=$2

copy_for_nobody "$1"
mkdir "$WORK/metrics"
chown 65534:65534 "$WORK/metrics"
version=$("$VORELD" --version | cut -d' ' -f2)

N=vl-rep-$$ P=vl-rpeer-$$
make_ns "$N"
make_ns "$P"
veth "$N" out0 10.215.0.1 "$P" in0 10.215.0.2
ip netns exec "$N" nft -f - <<'EOF' || fail "cannot load the nft rules"
table ip voreld_reports {
    chain output {
        type filter hook output priority 0; policy accept;
        udp dport 9 log group 41
    }
}
EOF
count_stats() { grep -c '^voreld: stats ' "$1"; }

echo "- --stats 1 on a quiet group: a line each second; metrics as nobody"
start_bg "$N" "$WORK/a.out" "$WORK/a.err" "$VORELD" --nflog 41 --stats 1 --user nobody \
    --metrics "$WORK/metrics/voreld.prom" -o "$WORK/metrics/lines.log"
A=$LAST_PID
wait_bound "$N" 41
has_stats() { [ "$(count_stats "$WORK/a.err")" -ge "$1" ]; }
wait_until 600 has_stats 2 || fail "no statistics lines on a quiet group: $(cat "$WORK/a.err")"
grep -Eq '^voreld: stats written=0 skipped=0 lost=0 overruns=0 dropped_after_last=0 pps=0 lost_since=0$' "$WORK/a.err" ||
    fail "statistics line: $(grep -m1 stats "$WORK/a.err")"
for i in 1 2 3; do
    ip netns exec "$N" python3 "$HERE/traffic.py" udp 10.215.0.2 9 || fail "cannot send"
done
has_three() { grep -q '^voreld_packets_written_total{group="41"} 3$' "$WORK/metrics/voreld.prom"; }
wait_until 600 has_three || fail "the metrics file does not show the 3 packets: $(cat "$WORK/metrics/voreld.prom")"
[ "$(stat -c %u "$WORK/metrics/voreld.prom")" = 65534 ] || fail "the metrics file was not written by nobody"
stop_run "$A" 5 "$WORK/a.err"
summary=$(grep '^voreld: summary ' "$WORK/a.err")
[ "$(summary_field "$WORK/a.err" written)" = 3 ] || fail "summary: $summary"
python3 "$repo/tests/cli/check_metrics.py" "$WORK/metrics/voreld.prom" "$summary" "$version" ||
    fail "the metrics differ from: $summary"
if command -v promtool >/dev/null; then
    promtool check metrics <"$WORK/metrics/voreld.prom" || fail "promtool rejects the live metrics"
fi

echo "- SIGUSR1 in a run without --stats: one line at once"
start_bg "$N" "$WORK/b.out" "$WORK/b.err" "$VORELD" --nflog 41
B=$LAST_PID
wait_bound "$N" 41
kill -USR1 "$B"
has_one() { [ "$(count_stats "$WORK/b.err")" -ge 1 ]; }
wait_until 600 has_one || fail "SIGUSR1 wrote no statistics line"
kill -USR1 "$B"
has_two() { [ "$(count_stats "$WORK/b.err")" -ge 2 ]; }
wait_until 600 has_two || fail "a second SIGUSR1 wrote no statistics line"
exited "$B" && fail "SIGUSR1 ended the run"
stop_run "$B" 5 "$WORK/b.err"
echo "reports: all checks passed"
