#!/usr/bin/env bash
# Several --output destinations in one run: each gets every line in its own
# format; one that fails is counted and never stops the others.
#   destinations.sh VORELD REPO_DIR
set -uo pipefail
voreld=$1
repo=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
cap=$repo/data/sample.pcap
cd "$work" || exit 1

"$voreld" --read "$cap" >plain.text 2>/dev/null || fail "plain text run"
"$voreld" --read "$cap" --format json >plain.json 2>/dev/null || fail "plain json run"
n=$(wc -l <plain.text)

# Format prefixes, a file named like one (./json:x), and standard output.
"$voreld" --read "$cap" -o json:a.json -o text:b.text -o ./json:c -o - >d.text 2>err ||
    fail "prefixed run: $(cat err)"
cmp -s a.json plain.json || fail "json: destination differs from --format json"
cmp -s b.text plain.text || fail "text: destination differs from --format text"
cmp -s 'json:c' plain.text || fail "./json:c is a file in the default format"
cmp -s d.text plain.text || fail "- is standard output"
grep -q "^voreld: summary written=$n " err || fail "summary: $(cat err)"

# The standard streams as users type them: into a pipe, a file, a socket
# (what a service manager gives), each the descriptor it is.
"$voreld" --read "$cap" -o /dev/stdout 2>err | cat >s.text || fail "/dev/stdout into a pipe: $(cat err)"
cmp -s s.text plain.text || fail "/dev/stdout into a pipe: $(cat err)"
"$voreld" --read "$cap" -o /dev/stdout >s2.text 2>err && cmp -s s2.text plain.text ||
    fail "/dev/stdout into a file: $(cat err)"
"$voreld" --read "$cap" -o json:/dev/stderr -q 2>&1 >/dev/null | grep -v "^voreld: " >s.json
cmp -s s.json plain.json || fail "/dev/stderr: $(head -3 s.json)"
python3 -c 'import socket,subprocess,sys
a, b = socket.socketpair()
p = subprocess.Popen([sys.argv[1], "--read", sys.argv[2], "-o", "/dev/stdout"], stdout=b, stderr=subprocess.DEVNULL)
b.close()
data = b""
while chunk := a.recv(65536):
    data += chunk
sys.exit(p.wait() or data != open("plain.text", "rb").read())' "$voreld" "$cap" ||
    fail "/dev/stdout into a socket"
"$voreld" --read "$cap" -o - -o /dev/stdout >/dev/null 2>err
[ $? -eq 2 ] && grep -q "given twice" err || fail "- and /dev/stdout: $(cat err)"

# One destination fails (a full disk; a device is no log file, so it is
# standard output): the other gets every line, the run succeeds, and the
# summary counts what the failing one lost.
"$voreld" --read "$cap" -o - -o e.text 2>err >/dev/full
status=$?
[ $status -eq 0 ] || fail "one failing destination ended the run: exit $status: $(cat err)"
cmp -s e.text plain.text || fail "the working destination lost lines"
grep -q "No space left on device" err || fail "the failure is not told: $(cat err)"
grep -Eq "summary written=$n .* output_dropped:-=$n( |$)" err ||
    fail "drops not counted: $(cat err)"

# A replay waits for the slowest destination: a reader that stops reading
# for a while loses nothing, nor does the file beside it; one that goes
# away fails alone, its lines counted.
python3 "$repo/tests/cli/repeat_capture.py" big.pcap "$repo/tests/sources/data/en10mb.pcap" 3000
"$voreld" --read big.pcap >big.text 2>/dev/null || fail "big run"
"$voreld" --read big.pcap -o - -o beside.text 2>err | { sleep 1; cat >slow.text; } ||
    fail "slow pipe run: $(cat err)"
cmp -s slow.text big.text && cmp -s beside.text big.text && ! grep -q output_dropped err ||
    fail "a slow reader in a replay lost lines: $(cat err)"
rm beside.text
{ "$voreld" --read big.pcap -o - -o beside.text 2>err; echo $? >status; } | sleep 1
[ "$(cat status)" = 0 ] || fail "closed pipe run: exit $(cat status): $(cat err)"
cmp -s beside.text big.text || fail "the file beside a closed pipe lost lines"
grep -q "the reader has gone" err && grep -Eq "output_dropped:-=[1-9]" err ||
    fail "closed pipe drops not told or counted: $(cat err)"

# A destination that cannot be opened at the start ends the run, with its
# summary.
"$voreld" --read "$cap" -o g.text -o json:no/such/dir/x 2>err >/dev/null
[ $? -eq 1 ] && grep -q "no/such/dir/x: No such file" err && grep -q "summary written=0 " err ||
    fail "a destination that cannot be opened: $(cat err)"

# Wrong destinations are usage errors, before anything is opened.
# A mistyped prefix too, which must not become a file of that name.
for bad in "json:" "syslog:" "sqlite:" "json:sqlite:x.db" "pcap:" "json:pcap:x.pcap" \
           "kernlog:syslog" "kernlog:" "sqlit:x.db" "json:sylog:x"; do
    "$voreld" --read "$cap" -o "$bad" >/dev/null 2>err
    [ $? -eq 2 ] || fail "-o '$bad' is not a usage error: $(cat err)"
done
grep -q "'sylog:' is no known destination; known: " err || fail "unknown prefix: $(cat err)"
for made in sqlit:x.db x.db json:sylog:x sylog:x x; do
    [ -e "$made" ] && fail "a mistyped prefix made the file $made"
done
"$voreld" --read "$cap" -o ./sqlit:x.db >/dev/null 2>err && [ -s sqlit:x.db ] ||
    fail "./sqlit:x.db is not a file of that name: $(cat err)"
"$voreld" --read "$cap" -o f.text -o f.text >/dev/null 2>err
[ $? -eq 2 ] && grep -q "given twice" err || fail "the same file twice: $(cat err)"
[ ! -e f.text ] || fail "a usage error opened a destination"
# The database clients are loaded only by a run that has such a
# destination: a replay into files maps neither libpq nor libcurl.
LD_DEBUG=libs "$voreld" --read "$cap" -o g.text -o json:g.json >/dev/null 2>err ||
    fail "a run into files: $(grep -v '^ *[0-9]*:' err)"
grep -Eq 'calling init: .*/(libpq|libcurl)\.so' err && fail "a run into files loads a database client"
LD_DEBUG=libs "$voreld" --read "$cap" -o 'postgresql:///x?host=/nonexistent' \
    -o 'clickhouse://127.0.0.1:1/x' >/dev/null 2>err
for lib in libpq libcurl; do
    grep -Eq "calling init: .*/$lib\.so" err || fail "a database destination does not load $lib"
done
echo "several destinations, prefixes and a failing one handled"
