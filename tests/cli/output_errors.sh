#!/usr/bin/env bash
# What voreld does when its output fails or is rotated.
#   output_errors.sh VORELD REPO_DIR
set -uo pipefail
voreld=$1
repo=$2
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Many packets, so that the output outgrows any pipe buffer.
python3 - "$work/big.pcap" "$repo/tests/sources/data/en10mb.pcap" <<'PY'
import sys
src = open(sys.argv[2], "rb").read()
header, records = src[:24], src[24:]
with open(sys.argv[1], "wb") as f:
    f.write(header)
    for _ in range(5000):
        f.write(records)
PY

# A full disk: a clear error, exit 1.
"$voreld" --read "$work/big.pcap" --output /dev/full >/dev/null 2>"$work/err"
status=$?
[ $status -eq 1 ] || fail "/dev/full: exit $status"
grep -q "No space left on device" "$work/err" || fail "/dev/full: $(cat "$work/err")"

# A closed pipe: the reader went away; a clear error, exit 1.
"$voreld" --read "$work/big.pcap" 2>"$work/err" | head -c 100 >/dev/null
status=${PIPESTATUS[0]}
[ $status -eq 1 ] || fail "closed pipe: exit $status"
grep -q "Broken pipe" "$work/err" || fail "closed pipe: $(cat "$work/err")"

# An output that cannot be opened.
"$voreld" --read "$work/big.pcap" --output "$work/no/such/dir/log" >/dev/null 2>"$work/err"
[ $? -eq 1 ] && grep -q "No such file or directory" "$work/err" || fail "bad output path: $(cat "$work/err")"

# Appends, and SIGHUP reopens after rotation: every line lands in one of
# the two files, whole.
echo "earlier line" >"$work/log"
mkfifo "$work/feed"
"$voreld" --read "$work/feed" --output "$work/log" 2>"$work/err" &
pids+=($!)
exec 3>"$work/feed"
head -c $((24 + 2000)) "$work/big.pcap" >&3
sleep 0.5
mv "$work/log" "$work/log.1"
kill -HUP "${pids[0]}"
sleep 0.2
tail -c +$((24 + 2000 + 1)) "$work/big.pcap" >&3
exec 3>&-
wait "${pids[0]}"
status=$?
pids=()
[ $status -eq 0 ] || fail "rotation run: exit $status: $(cat "$work/err")"
[ "$(head -1 "$work/log.1")" = "earlier line" ] || fail "did not append"
[ -s "$work/log" ] || fail "nothing written after SIGHUP"
expected=$("$voreld" --read "$work/big.pcap" 2>/dev/null | wc -l)
lines=$(cat "$work/log.1" "$work/log" | grep -c '^raw.mac=.* ip.saddr=.*[0-9]$')
[ "$lines" -eq "$expected" ] || fail "rotation lost lines: $lines of $expected"
grep -q "summary written=$expected " "$work/err" || fail "summary: $(cat "$work/err")"
echo "full disk, closed pipe, bad path and rotation handled"
