#!/usr/bin/env bash
# Rows per second into the databases on the benchmark capture: a replay into
# a fresh SQLite file, and into a PostgreSQL server of the bench's own (a
# local socket, binary COPY), with voreld's CPU per row next to the
# server's. SQLite runs inside voreld, so its CPU is voreld's.
#
#   bench/db_bench.sh [BUILD_DIR]      (default: build)
#
# Environment: REPS (runs of each, default 3; the median is shown), PACKETS
# (1000000), SEED (1), DB_BATCH (rows per transaction, default voreld's),
# CAPTURE_DIR (as for compare.sh), WORK_DIR (where the databases go;
# default a new folder under /tmp).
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
batch=()
[ -z "${DB_BATCH:-}" ] || batch=(--db-batch "$DB_BATCH")
die() { echo "db_bench.sh: $*" >&2; exit 1; }
[ -x "$voreld" ] && [ -x "$capgen" ] || die "build $build first (voreld and capgen)"
[ -x /usr/bin/time ] || die "/usr/bin/time not found (Debian package: time)"

# shellcheck source=capture.sh
. "$here/capture.sh"
cap=$(capture_for "$packets")

work=${WORK_DIR:-$(mktemp -d)}
mkdir -p "$work"
chmod 0755 "$work" # the server runs as nobody when we are root
cleanup() {
    [ "$(type -t pg_stop)" = function ] && pg_stop fast
    [ -n "${WORK_DIR:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

ticks=$(getconf CLK_TCK)
# CPU seconds of the server so far: its processes' own, and what the
# postmaster collected from the backends that have ended.
server_cpu() {
    local pm total=0 pid f
    pm=$(head -1 "$PG_DIR/data/postmaster.pid")
    for pid in $pm $(pgrep -P "$pm"); do
        f=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
        # Fields after the name: utime 12, stime 13, cutime 14, cstime 15.
        set -- $f
        total=$((total + ${12} + ${13}))
        [ "$pid" = "$pm" ] && total=$((total + ${14} + ${15}))
    done
    echo "$total"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# run NAME PREPARE DEST: REPS replays into DEST after PREPARE; prints
# wall seconds, voreld's CPU seconds and the server's, one line per run.
run() {
    local name=$1 prepare=$2 dest=$3 i before after
    for i in $(seq "$reps"); do
        $prepare
        before=$([ "$name" = postgresql ] && server_cpu || echo 0)
        /usr/bin/time -f '%e %U %S' -o "$work/time" \
            "$voreld" --read "$cap" -o "$dest" "${batch[@]}" 2>"$work/err" ||
            die "$name run failed: $(cat "$work/err")"
        grep -q "summary written=$packets " "$work/err" || die "$name: $(cat "$work/err")"
        after=$([ "$name" = postgresql ] && server_cpu || echo 0)
        read -r wall user sys <"$work/time"
        echo "$wall $(echo "$user + $sys" | bc -l) $(echo "($after - $before) / $ticks" | bc -l)"
    done >"$work/$name.runs"
}

report() {
    local name=$1 wall cpu server
    wall=$(cut -d' ' -f1 "$work/$name.runs" | median)
    cpu=$(cut -d' ' -f2 "$work/$name.runs" | median)
    server=$(cut -d' ' -f3 "$work/$name.runs" | median)
    printf '| %s | %.2f s | %s | %.2f µs | %s |\n' "$name" "$wall" \
        "$(echo "$packets / $wall" | bc)" "$(echo "$cpu * 1000000 / $packets" | bc -l)" \
        "$([ "$name" = postgresql ] && printf '%.2f µs' "$(echo "$server * 1000000 / $packets" | bc -l)" || echo "(in voreld)")"
}

fresh_sqlite() { rm -f "$work/bench.db" "$work/bench.db-wal" "$work/bench.db-shm"; }
run sqlite fresh_sqlite "sqlite:$work/bench.db"

have_pg=0
if ls -d /usr/lib/postgresql/*/bin >/dev/null 2>&1; then
    have_pg=1
    mkdir -p "$work/pg"
    # shellcheck source=../tests/support/pg_server.sh
    . "$here/../tests/support/pg_server.sh"
    pg_init "$work/pg"
    pg_start
    fresh_pg() { pg_psql -c "DROP TABLE IF EXISTS packets" >/dev/null; pg_psql -c "CHECKPOINT" >/dev/null; }
    run postgresql fresh_pg "$PG_URI"
fi

echo "$packets packets ($(basename "$cap")), medians of $reps runs, $(nproc) cores"
echo
echo "| database | wall time | rows/s | voreld CPU per row | server CPU per row |"
echo "|---|---:|---:|---:|---:|"
report sqlite
[ $have_pg -eq 0 ] || report postgresql
[ $have_pg -eq 1 ] || echo "(PostgreSQL skipped: no server binaries under /usr/lib/postgresql)"
