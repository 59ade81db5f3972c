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
# shellcheck source=../support/waits.sh
. "$(dirname "$0")/../support/waits.sh"

# Many packets, so that the output outgrows any pipe buffer.
python3 "$repo/tests/cli/repeat_capture.py" "$work/big.pcap" "$repo/tests/sources/data/en10mb.pcap" 5000

# A full disk: a clear error, exit 1.
"$voreld" --read "$work/big.pcap" >/dev/full 2>"$work/err"
status=$?
[ $status -eq 1 ] || fail "/dev/full: exit $status"
grep -q "No space left on device" "$work/err" || fail "/dev/full: $(cat "$work/err")"

# A closed pipe: the reader went away; a clear error, exit 1.
"$voreld" --read "$work/big.pcap" 2>"$work/err" | head -c 100 >/dev/null
status=${PIPESTATUS[0]}
[ $status -eq 1 ] || fail "closed pipe: exit $status"
grep -q "Broken pipe" "$work/err" || fail "closed pipe: $(cat "$work/err")"

# An output that cannot be opened: the error, and the summary line still.
"$voreld" --read "$work/big.pcap" --output "$work/no/such/dir/log" >/dev/null 2>"$work/err"
[ $? -eq 1 ] && grep -q "No such file or directory" "$work/err" || fail "bad output path: $(cat "$work/err")"
grep -q "^voreld: summary written=0 " "$work/err" || fail "no summary without an output: $(cat "$work/err")"

# An output that cannot be opened is told once (the summary aside).
[ "$(grep -c "cannot open" "$work/err")" -eq 1 ] || fail "the open error is not told once: $(cat "$work/err")"

# A character device and a FIFO are outputs too; a FIFO's reader must be
# there (or come within a second): without one the run ends at once with
# a clear error instead of waiting for ever. A directory is refused.
n_big=$("$voreld" --read "$work/big.pcap" 2>/dev/null | wc -l)
"$voreld" --read "$work/big.pcap" --output /dev/null 2>"$work/err" || fail "/dev/null: $(cat "$work/err")"
grep -q "summary written=$n_big " "$work/err" || fail "/dev/null: $(cat "$work/err")"
mkfifo "$work/pipe"
timeout 20 wc -l <"$work/pipe" >"$work/count" &
reader=$!
"$voreld" --read "$work/big.pcap" --output "json:$work/pipe" 2>"$work/err" || fail "FIFO: $(cat "$work/err")"
wait $reader
[ "$(cat "$work/count")" -eq "$n_big" ] || fail "FIFO: $(cat "$work/count") of $n_big lines"
timeout 10 "$voreld" --read "$work/big.pcap" --output "$work/pipe" 2>"$work/err"
[ $? -eq 1 ] && grep -q "pipe: a FIFO that nobody reads" "$work/err" ||
    fail "FIFO without a reader: $(cat "$work/err")"
ln -s /dev/null "$work/null-link"
"$voreld" --read "$work/big.pcap" --output "$work/null-link" -o "$work" 2>"$work/err"
[ $? -eq 1 ] && grep -q "null-link: it is a symbolic link" "$work/err" ||
    fail "link to /dev/null: $(cat "$work/err")"
"$voreld" --read "$work/big.pcap" --output "$work" 2>"$work/err"
[ $? -eq 1 ] && grep -q "Is a directory\|not a regular file, a character device or a FIFO" "$work/err" ||
    fail "directory: $(cat "$work/err")"

# A symbolic link planted in the log directory is not followed.
echo "keep" >"$work/victim"
ln -s "$work/victim" "$work/planted"
"$voreld" --read "$work/big.pcap" --output "$work/planted" >/dev/null 2>"$work/err"
[ $? -eq 1 ] && grep -q "planted: it is a symbolic link, which is not followed" "$work/err" ||
    fail "symlink: $(cat "$work/err")"
[ "$(cat "$work/victim")" = keep ] || fail "the link's target was written to"

# A torn last line (a run killed inside a write) is ended before the next
# run appends; every JSON line but the torn one reads back.
printf '{"raw.mac":"00:11' >"$work/torn.json"
"$voreld" --read "$repo/tests/sources/data/en10mb.pcap" --format json --output "$work/torn.json" \
    2>"$work/err" || fail "torn file: $(cat "$work/err")"
grep -q "torn.json: ended inside a line" "$work/err" || fail "torn line not told: $(cat "$work/err")"
python3 - "$work/torn.json" <<'PY' || fail "torn file: lines run together"
import json, sys
lines = open(sys.argv[1]).read().split("\n")
assert lines[0] == '{"raw.mac":"00:11' and lines[-1] == "", lines[:2]
for line in lines[1:-1]:
    json.loads(line)
PY

# Closed standard descriptors: nothing voreld opens takes their place, so
# the summary never lands in the log.
(exec >&- 2>&-; "$voreld" --read "$work/big.pcap" --output "$work/closed.log")
[ $? -eq 0 ] || fail "closed descriptors: exit status"
! grep -q "summary" "$work/closed.log" || fail "the summary went into the log"
[ "$(wc -l <"$work/closed.log")" -gt 0 ] || fail "closed descriptors: nothing written"

# A reader that has stalled: SIGTERM still ends the run at once, and the
# lines that could not be written are counted.
mkfifo "$work/stalled"
exec 4<>"$work/stalled" # holds the FIFO open and never reads
"$voreld" --read "$work/big.pcap" >"$work/stalled" 2>"$work/err" &
pids+=($!)
# A replay from a file waits in the kernel only for its output.
wait_until 600 waits_in "${pids[-1]}" 'pipe_write|poll' || fail "the run never waited for its output"
kill -TERM "${pids[-1]}"
# Within its --stop-timeout (2 s), and a generous while to count the rest.
wait_until 100 eval '! kill -0 "${pids[-1]}" 2>/dev/null' ||
    fail "SIGTERM did not end a run blocked on its output"
wait "${pids[-1]}"
status=$?
exec 4<&-
pids=()
[ $status -eq 1 ] || fail "stalled reader: exit $status: $(cat "$work/err")"
grep -q "stopped while it took no more" "$work/err" || fail "stalled reader: $(cat "$work/err")"
dropped=$(grep -o ' output_dropped:-=[0-9]*' "$work/err" | cut -d= -f2)
[ "${dropped:-0}" -gt 0 ] || fail "stalled reader: no count of lines not written: $(cat "$work/err")"

# Appends, and SIGHUP reopens after rotation: every line lands in one of
# the two files, whole.
echo "earlier line" >"$work/log"
mkfifo "$work/feed"
"$voreld" --read "$work/feed" --output "$work/log" 2>"$work/err" &
pids+=($!)
exec 3>"$work/feed"
head -c $((24 + 2000)) "$work/big.pcap" >&3
# Its first lines are written: it runs, and SIGHUP is its own.
wait_until 600 eval '[ "$(wc -l <"$work/log")" -gt 1 ]' || fail "rotation run: no line: $(cat "$work/err")"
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
lines=$(cat "$work/log.1" "$work/log" | grep -c '^time=[^ ]* raw.mac=.* ip.saddr=.*[0-9]$')
[ "$lines" -eq "$expected" ] || fail "rotation lost lines: $lines of $expected"
grep -q "summary written=$expected " "$work/err" || fail "summary: $(cat "$work/err")"
echo "full disk, closed pipe, bad path, /dev/null and FIFOs, symlink, torn line, closed descriptors, stalled reader and rotation handled"
