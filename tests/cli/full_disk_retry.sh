#!/usr/bin/env bash
# A file destination on a disk that fills up, beside another: the other
# gets every line, the full one is counted, and after room is made a SIGHUP
# has it written again. The small disk is a tmpfs in a mount namespace of
# the test's own.
#   full_disk_retry.sh VORELD REPO_DIR
set -uo pipefail
voreld=$1
repo=$2
if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null; then
    echo "SKIP: a private tmpfs needs root and mount namespaces"
    exit 77
fi
work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
waits=$(cd "$(dirname "$0")/../support" && pwd)/waits.sh

python3 "$repo/tests/cli/repeat_capture.py" "$work/big.pcap" "$repo/tests/sources/data/en10mb.pcap" 4000
"$voreld" --read "$work/big.pcap" >"$work/all.text" 2>/dev/null || fail "plain run"
total=$(wc -l <"$work/all.text")
half=$(( (24 + $(stat -c %s "$work/big.pcap")) / 2 ))

unshare -m bash -s "$voreld" "$work" "$half" "$waits" <<'INNER' || fail "$(cat "$work/fail" 2>/dev/null)"
set -u
voreld=$1 work=$2 half=$3
# shellcheck source=../support/waits.sh
. "$4"
fail() { echo "$*" >"$work/fail"; exit 1; }
mkdir "$work/small"
mount -t tmpfs -o size=32m tmpfs "$work/small" || fail "cannot mount a tmpfs"
head -c 31m /dev/zero >"$work/small/filler"
mkfifo "$work/feed"
"$voreld" --read "$work/feed" -o "$work/small/log" -o "pcap:$work/small/p.pcap" -o "$work/beside.text" 2>"$work/err" &
pid=$!
exec 3>"$work/feed"
head -c "$half" "$work/big.pcap" >&3
wait_until 600 grep -q "No space left" "$work/err" || { kill $pid; fail "the small disk never filled: $(cat "$work/err")"; }
rm "$work/small/filler"
kill -HUP $pid
sleep 0.3
tail -c +$((half + 1)) "$work/big.pcap" >&3
exec 3>&-
wait $pid || fail "run failed: $(cat "$work/err")"
cp "$work/small/log" "$work/small.text"
cp "$work/small/p.pcap" "$work/small.pcap"
umount "$work/small"
INNER

cmp -s "$work/beside.text" "$work/all.text" || fail "the destination beside the full one lost lines"
written=$(grep -c . "$work/small.text")
dropped=$(sed -n 's/.*output_dropped:[^=]*small\/log=\([0-9]*\).*/\1/p' "$work/err")
[ -n "$dropped" ] || fail "no drops counted: $(cat "$work/err")"
[ $((written + dropped)) -eq "$total" ] || fail "small: $written written + $dropped dropped != $total"
grep -q "writing again" "$work/err" || fail "the retry is not told: $(cat "$work/err")"
tail -1 "$work/small.text" | cmp -s - <(tail -1 "$work/all.text") || fail "nothing written after SIGHUP"
# The pcap file beside it: a write that failed took back its part, so the
# file holds whole records only, and those with the drops are every packet.
records=$("$voreld" --read "$work/small.pcap" 2>"$work/pcap.err" | wc -l)
grep -q "summary written=$records skipped=0$" "$work/pcap.err" || fail "the pcap file after the full disk: $(cat "$work/pcap.err")"
pdropped=$(sed -n 's/.*output_dropped:pcap:[^=]*=\([0-9]*\).*/\1/p' "$work/err")
[ -n "$pdropped" ] && [ $((records + pdropped)) -eq "$total" ] ||
    fail "pcap: $records written + ${pdropped:-no} dropped != $total: $(cat "$work/err")"
echo "full disk beside another destination: counted, and written again after SIGHUP (lines and pcap)"
