#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time and fails on any
# finding. The targets grow their corpora in BUILD_DIR/corpus, seeded from
# the saved ones; a failing input lands in fuzz/regressions/<target>/, where
# committing it keeps it in the replay tests.
#
#   fuzz/run.sh BUILD_DIR SECONDS_PER_TARGET [TARGET...]
#   RUNS=N fuzz/run.sh BUILD_DIR 0 ...    (N executions per target instead of a time)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:?usage: fuzz/run.sh BUILD_DIR SECONDS [TARGET...]}
seconds=${2:?usage: fuzz/run.sh BUILD_DIR SECONDS [TARGET...]}
shift 2
targets=("$@")
((${#targets[@]})) || targets=(fuzz_interpreters fuzz_capture fuzz_output fuzz_kernel_format fuzz_conntrack)

seeds_of() {
    case $1 in
    fuzz_capture) echo "$here/corpus/fuzz_capture $root/tests/sources/data $root/data" ;;
    fuzz_kernel_format) echo "$here/corpus/fuzz_kernel_format $here/corpus/fuzz_interpreters" ;;
    *) echo "$here/corpus/$1" ;;
    esac
}

limit=(-max_total_time="$seconds") what="$seconds s"
[ -n "${RUNS:-}" ] && limit=(-runs="$RUNS") what="$RUNS runs"

status=0
for t in "${targets[@]}"; do
    bin=$build/bin/$t
    [ -x "$bin" ] || { echo "fuzz/run.sh: $bin not built" >&2; exit 1; }
    work=$build/corpus/$t
    regressions=$here/regressions/$t
    mkdir -p "$work" "$regressions"
    log=$build/$t.log
    echo "== $t ($what)"
    # shellcheck disable=SC2046 # the seed directories are words
    if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$bin" "${limit[@]}" -max_len=4096 -print_final_stats=1 -artifact_prefix="$regressions/" \
        "$work" $(seeds_of "$t") $( [ -d "$regressions" ] && echo "$regressions") >"$log" 2>&1; then
        grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$log" | tr '\n' ' '
        echo
    else
        echo "fuzz/run.sh: $t found a failure; see $log and $regressions" >&2
        tail -n 40 "$log" >&2
        status=1
    fi
done
exit $status
