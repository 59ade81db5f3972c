#!/usr/bin/env bash
# Rows per second into one ClickHouse server of the bench's own (Debian's,
# on a loopback port, RowBinary over HTTP) on the benchmark capture, with
# voreld's CPU per row next to the server's; then the operators' queries on
# the table of the last run, each the fastest of five.
#
#   bench/ch_bench.sh [BUILD_DIR]      (default: build)
#
# Environment: REPS (runs, default 3; the median is shown), PACKETS
# (1000000), SEED (1), DB_BATCH (rows per insert, default voreld's 100000),
# KEYS (a --keys list; default every default key), CAPTURE_DIR (as for
# compare.sh).
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
reps=${REPS:-3}
packets=${PACKETS:-1000000}
seed=${SEED:-1}
voreld=$build/bin/voreld
capgen=$build/bin/capgen
capture_dir=${CAPTURE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/voreld-bench}
extra=()
[ -z "${DB_BATCH:-}" ] || extra+=(--db-batch "$DB_BATCH")
[ -z "${KEYS:-}" ] || extra+=(--keys "$KEYS")
die() { echo "ch_bench.sh: $*" >&2; exit 1; }
[ -x "$voreld" ] && [ -x "$capgen" ] || die "build $build first (voreld and capgen)"
[ -x /usr/bin/time ] || die "/usr/bin/time not found (Debian package: time)"

# shellcheck source=capture.sh
. "$here/capture.sh"
cap=$(capture_for "$packets")

work=$(mktemp -d)
cleanup() {
    [ "$(type -t ch_stop_all)" = function ] && ch_stop_all
    rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=../tests/support/ch_server.sh
. "$here/../tests/support/ch_server.sh"
ch_init "$work"
ch_config 1
ch_start 1
url="clickhouse://127.0.0.1:$(ch_port 1)/default"

ticks=$(getconf CLK_TCK)
server_cpu() {
    local f
    f=$(sed 's/^.*) //' "/proc/${CH_PID[1]}/stat")
    # shellcheck disable=SC2086
    set -- $f
    echo $((${12} + ${13}))
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

for i in $(seq "$reps"); do
    ch_query 1 "DROP TABLE IF EXISTS packets" >/dev/null
    before=$(server_cpu)
    /usr/bin/time -f '%e %U %S' -o "$work/time" \
        "$voreld" --read "$cap" -o "$url" "${extra[@]}" 2>"$work/err" ||
        die "run failed: $(cat "$work/err")"
    grep -q "summary written=$packets " "$work/err" || die "$(cat "$work/err")"
    # The server's share includes the inserts' parts written out.
    after=$(server_cpu)
    read -r wall user sys <"$work/time"
    echo "$wall $(echo "$user + $sys" | bc -l) $(echo "($after - $before) / $ticks" | bc -l)"
done >"$work/runs"
[ "$(ch_query 1 "SELECT count() FROM packets")" = "$packets" ] || die "rows missing"

wall=$(cut -d' ' -f1 "$work/runs" | median)
cpu=$(cut -d' ' -f2 "$work/runs" | median)
server=$(cut -d' ' -f3 "$work/runs" | median)
bytes=$(ch_query 1 "SELECT sum(bytes) FROM system.parts WHERE table = 'packets' AND active")
echo "$packets packets ($(basename "$cap")), server $(ch_query 1 "SELECT version()"), medians of $reps runs, $(nproc) cores"
echo
echo "| wall time | rows/s | voreld CPU per row | server CPU per row | bytes a row on disk |"
echo "|---:|---:|---:|---:|---:|"
printf '| %.2f s | %s | %.2f µs | %.2f µs | %.1f |\n' "$wall" "$(echo "$packets / $wall" | bc)" \
    "$(echo "$cpu * 1000000 / $packets" | bc -l)" "$(echo "$server * 1000000 / $packets" | bc -l)" \
    "$(echo "$bytes / $packets" | bc -l)"

# The queries of the README, on this table.
ch_query 1 "OPTIMIZE TABLE packets FINAL" >/dev/null || true
host=$(hostname)
queries=(
    "top talkers per hour|SELECT toStartOfHour(logged_at) AS hour, IPv6NumToString(saddr) AS src, count() AS n FROM packets GROUP BY hour, src ORDER BY hour, n DESC LIMIT 10 BY hour"
    "a /24 to port 22|SELECT IPv4NumToString(ip_saddr) AS src, count() AS n FROM packets WHERE bitAnd(ip_saddr, 0xffffff00) = IPv4StringToNum('10.1.29.0') AND tcp_dport = 22 GROUP BY src ORDER BY n DESC"
    "per host and minute|SELECT host, toStartOfMinute(logged_at) AS minute, count() FROM packets GROUP BY host, minute ORDER BY host, minute"
    "one host, one hour|SELECT count() FROM packets WHERE host = '$host' AND logged_at >= '2024-01-01 00:00:00' AND logged_at < '2024-01-01 01:00:00'"
)
echo
echo "| query | fastest of 5 |"
echo "|---|---:|"
for entry in "${queries[@]}"; do
    name=${entry%%|*}
    sql=${entry#*|}
    best=
    for _ in 1 2 3 4 5; do
        start=$(date +%s.%N)
        ch_query 1 "$sql FORMAT Null" >/dev/null || die "$name: query failed"
        t=$(echo "$(date +%s.%N) - $start" | bc -l)
        if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
    done
    printf '| %s | %.0f ms |\n' "$name" "$(echo "$best * 1000" | bc -l)"
done
