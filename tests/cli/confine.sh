#!/usr/bin/env bash
# What a replay as root keeps once its capture is open: no capability in
# any set, no_new_privs, the system-call filter. Seen in the running
# process while its standard output, a FIFO that nobody reads, holds it up.
#   confine.sh VORELD REPO_DIR
set -uo pipefail
voreld=$1
repo=$2
if [ "$(id -u)" != 0 ]; then
    echo "SKIP: a replay keeps capabilities only when run as root"
    exit 77
fi
work=$(mktemp -d)
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    exit 1
}
# shellcheck source=../support/waits.sh
. "$(dirname "$0")/../support/waits.sh"
python3 "$repo/tests/cli/repeat_capture.py" "$work/big.pcap" "$repo/data/sample.pcap" 400
mkfifo "$work/stalled"
exec 4<>"$work/stalled" # holds the FIFO open and never reads
"$voreld" --read "$work/big.pcap" >"$work/stalled" 2>"$work/err" &
pid=$!
# Stalled once the pipe is full: the capture is long open, the run confined.
wait_until 600 waits_in "$pid" 'pipe_write|poll'
status=$(cat /proc/$pid/status) || fail "voreld ended early: $(cat "$work/err")"
for set in CapInh CapPrm CapEff CapBnd CapAmb; do
    grep -q "^$set:[[:space:]]*0000000000000000$" <<<"$status" ||
        fail "$set after the capture opened: $(grep "^$set" <<<"$status")"
done
grep -q "^NoNewPrivs:[[:space:]]*1$" <<<"$status" || fail "no_new_privs is not set"
grep -q "^Seccomp:[[:space:]]*2$" <<<"$status" || fail "not under the system-call filter"
kill -TERM $pid
wait $pid
pid=
echo "replay as root: no capability left once the capture is open"
