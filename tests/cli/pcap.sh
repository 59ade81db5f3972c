#!/usr/bin/env bash
# -o pcap:PATH from replays: what voreld reads back from the file is what it
# wrote as JSON lines from the capture itself; tshark and tcpdump read
# every record; a filter picks in voreld what it picks in tcpdump; the file
# is appended to, refused, cut back and reopened as its rules say.
#   pcap.sh VORELD CAPGEN REPO_DIR CORPUS_DIR
set -uo pipefail
voreld=$1
capgen=$2
repo=$3
corpus=$4
command -v tshark >/dev/null || { echo "SKIP: tshark is not installed (apt-get install tshark)"; exit 77; }
command -v tcpdump >/dev/null || { echo "SKIP: tcpdump is not installed (apt-get install tcpdump)"; exit 77; }
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }
die() { echo "FAIL: $*"; exit 1; }
# shellcheck source=../support/waits.sh
. "$(dirname "$0")/../support/waits.sh"
# tshark warns when run as root; its records go to standard output.
records() { tshark -r "$1" -T fields -e frame.number 2>/dev/null | wc -l; }
summary_written() { sed -n 's/^voreld: summary written=\([0-9]*\).*/\1/p' "$1"; }

# The round trip, over the fixtures and every tenth capture of the corpus
# (many malformed). A packet longer than an NFLOG attribute holds is cut,
# and said: those captures are left out of the comparison.
captures=("$repo/data/sample.pcap" "$repo"/tests/sources/data/*.pcap "$repo"/tests/sources/data/*.pcapng)
if [ -d "$corpus" ]; then
    i=0
    for c in "$corpus"/*; do
        [ $((i++ % 10)) -eq 0 ] && captures+=("$c")
    done
fi
# Every record also goes into all.pcap, for one look by tshark and tcpdump.
compared=0
total=0
for c in "${captures[@]}"; do
    rm -f "$work/r.pcap"
    "$voreld" -r "$c" -q -o "json:$work/direct.json" -o "pcap:$work/r.pcap" -o "pcap:$work/all.pcap" >/dev/null 2>"$work/err"
    status=$?
    [ $status -le 1 ] || { fail "$(basename "$c"): exit $status: $(tail -2 "$work/err")"; continue; }
    [ -e "$work/r.pcap" ] || { rm -f "$work/direct.json"; continue; } # not a capture at all
    written=$(summary_written "$work/err")
    total=$((total + written))
    grep -q "in its record: an NFLOG attribute holds no more" "$work/err" && { rm -f "$work/direct.json"; continue; }
    "$voreld" -r "$work/r.pcap" -f json >"$work/back.json" 2>"$work/err2" ||
        fail "$(basename "$c"): voreld cannot read its own pcap: $(cat "$work/err2")"
    touch "$work/direct.json"
    cmp -s "$work/direct.json" "$work/back.json" ||
        fail "$(basename "$c"): the pcap reads back otherwise: $(diff "$work/direct.json" "$work/back.json" | head -3 | cut -c1-300)"
    rm -f "$work/direct.json"
    compared=$((compared + 1))
done
tshark -r "$work/all.pcap" -T fields -e frame.number >"$work/numbers" 2>"$work/tshark.err" ||
    fail "tshark: $(head -3 "$work/tshark.err")"
grep -v "Running as user" "$work/tshark.err" | grep . && fail "tshark complains about the file"
[ "$(wc -l <"$work/numbers")" = "$total" ] || fail "tshark reads $(wc -l <"$work/numbers") of $total records"
[ "$(tcpdump -n --count -r "$work/all.pcap" 2>/dev/null | cut -d' ' -f1)" = "$total" ] ||
    fail "tcpdump does not read all $total records"
echo "$compared captures read back the same from their pcap files; tshark and tcpdump read all $total records"

# A filter picks in voreld what it picks in tcpdump: the records of the
# pcap are tcpdump's packets, time stamp for time stamp.
"$capgen" --packets 3000 -o "$work/eth.pcap" >/dev/null || die "capgen"
for expr in "tcp port 80" "udp and not port 53" "icmp or tcp[tcpflags] & tcp-syn != 0" "net 10.1.0.0/16 and len > 100"; do
    rm -f "$work/f.pcap"
    "$voreld" -r "$work/eth.pcap" -o "pcap:$work/f.pcap" $expr 2>"$work/err" || die "filter '$expr': $(cat "$work/err")"
    tcpdump -n -tt -r "$work/eth.pcap" "$expr" 2>/dev/null | cut -d' ' -f1 >"$work/want"
    tshark -r "$work/f.pcap" -T fields -e frame.time_epoch 2>/dev/null | sed -E 's/([0-9]{6})[0-9]*$/\1/' >"$work/got"
    [ -s "$work/want" ] || die "filter '$expr' picks nothing"
    cmp -s "$work/want" "$work/got" || fail "filter '$expr': voreld picks $(wc -l <"$work/got"), tcpdump $(wc -l <"$work/want")"
done

# A new file is 0640; a second run appends, behind the one header.
rm -f "$work/a.pcap"
"$voreld" -r "$repo/data/sample.pcap" -o "pcap:$work/a.pcap" 2>/dev/null || die "first run"
[ "$(stat -c %a "$work/a.pcap")" = 640 ] || fail "a new pcap file is mode $(stat -c %a "$work/a.pcap")"
"$voreld" -r "$repo/data/sample.pcap" -o "pcap:$work/a.pcap" 2>/dev/null || die "second run"
[ "$(records "$work/a.pcap")" = 54 ] || fail "appending: $(records "$work/a.pcap") records, not 54"

# Another link type, a symbolic link, not a pcap: refused, left as they are.
cp "$work/eth.pcap" "$work/other.pcap"
"$voreld" -r "$repo/data/sample.pcap" -o "pcap:$work/other.pcap" 2>"$work/err"
[ $? -eq 1 ] && grep -q "its link type is 1, not NFLOG (239)" "$work/err" && cmp -s "$work/eth.pcap" "$work/other.pcap" ||
    fail "an Ethernet pcap: $(cat "$work/err")"
ln -s "$work/a.pcap" "$work/link.pcap"
"$voreld" -r "$repo/data/sample.pcap" -o "pcap:$work/link.pcap" 2>"$work/err"
[ $? -eq 1 ] && grep -q "symbolic link, which is not followed" "$work/err" || fail "a symbolic link: $(cat "$work/err")"
echo "some text" >"$work/text.pcap"
"$voreld" -r "$repo/data/sample.pcap" -o "pcap:$work/text.pcap" 2>"$work/err"
[ $? -eq 1 ] && [ "$(cat "$work/text.pcap")" = "some text" ] || fail "a text file: $(cat "$work/err")"

# A run killed inside a write leaves a cut record: the next run cuts it
# away and says so, and every record after it is whole.
cp "$work/a.pcap" "$work/torn.pcap"
truncate -s -7 "$work/torn.pcap"
"$voreld" -r "$repo/data/sample.pcap" -o "pcap:$work/torn.pcap" 2>"$work/err" || die "torn run: $(cat "$work/err")"
grep -q "ended inside a record (an earlier run was cut off); the cut record's [0-9]* bytes are removed" "$work/err" ||
    fail "the cut record is not said: $(cat "$work/err")"
[ "$(records "$work/torn.pcap")" = 80 ] && tshark -r "$work/torn.pcap" >/dev/null 2>"$work/tshark.err" &&
    ! grep -qi "cut short\|appears to be damaged" "$work/tshark.err" || fail "after a torn record: $(records "$work/torn.pcap") records, $(cat "$work/tshark.err")"
# And killed for real while writing: after the next run's open, whatever
# the kill cut, every record is whole.
"$capgen" --packets 400000 -o "$work/big.pcap" >/dev/null || die "capgen"
"$voreld" -r "$work/big.pcap" -o "pcap:$work/killed.pcap" 2>/dev/null &
killed=$!
for _ in $(seq 100); do [ "$(stat -c %s "$work/killed.pcap" 2>/dev/null || echo 0)" -gt 3000000 ] && break; sleep 0.01; done
kill -KILL $killed
wait $killed 2>/dev/null
"$voreld" -r "$repo/data/sample.pcap" -o "pcap:$work/killed.pcap" 2>"$work/err" || die "after SIGKILL: $(cat "$work/err")"
"$voreld" -r "$work/killed.pcap" -q >/dev/null 2>"$work/err2" || fail "after SIGKILL the file is not whole: $(cat "$work/err2")"
tail -1 "$work/err2" | grep -q "summary written=[0-9]* skipped=0$" || fail "after SIGKILL: $(cat "$work/err2")"

head -c 10 "$work/a.pcap" >"$work/header.pcap"
"$voreld" -r "$repo/data/sample.pcap" -o "pcap:$work/header.pcap" 2>"$work/err" || die "cut header: $(cat "$work/err")"
grep -q "held only part of a pcap header" "$work/err" && [ "$(records "$work/header.pcap")" = 27 ] ||
    fail "a cut header: $(cat "$work/err")"

# SIGHUP after rotation: the new file starts with its own header, and every
# packet is in one file or the other. Then a file of another link type in
# its place is refused, and the open file goes on.
mkfifo "$work/feed"
"$voreld" -r "$work/feed" -o "pcap:$work/rot.pcap" 2>"$work/err" &
pids+=($!)
exec 3>"$work/feed"
head -c $((24 + 40000)) "$work/eth.pcap" >&3
# Records are written: it runs, and SIGHUP is its own.
wait_until 600 eval '[ "$(stat -c %s "$work/rot.pcap" 2>/dev/null || echo 0)" -gt 24 ]' ||
    die "rotation run: nothing written: $(cat "$work/err")"
mv "$work/rot.pcap" "$work/rot.pcap.1"
kill -HUP "${pids[0]}"
sleep 0.2
tail -c +$((24 + 40000 + 1)) "$work/eth.pcap" | head -c 40000 >&3
sleep 0.5
cp "$work/eth.pcap" "$work/rot.pcap.2"
mv "$work/rot.pcap" "$work/rot.pcap.3"
mv "$work/rot.pcap.2" "$work/rot.pcap"
kill -HUP "${pids[0]}"
sleep 0.2
tail -c +$((24 + 80000 + 1)) "$work/eth.pcap" >&3
exec 3>&-
wait "${pids[0]}"
status=$?
pids=()
[ $status -eq 0 ] || die "rotation run: exit $status: $(cat "$work/err")"
grep -q "cannot reopen: its link type is 1, not NFLOG (239); still writing to the file that was open" "$work/err" ||
    fail "a reopen onto another link type is not refused: $(cat "$work/err")"
cmp -s "$work/eth.pcap" "$work/rot.pcap" || fail "the refused file was changed"
first=$(records "$work/rot.pcap.1")
second=$(records "$work/rot.pcap.3")
[ "$first" -gt 0 ] && [ "$second" -gt 0 ] && [ $((first + second)) = 3000 ] ||
    fail "rotation: $first + $second records of 3000"

[ $failed -eq 0 ] && echo "pcap files: tshark, tcpdump and voreld read them; appended, refused, cut and reopened as said"
exit $failed
