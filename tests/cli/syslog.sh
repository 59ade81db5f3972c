#!/usr/bin/env bash
# Lines to syslog: a receiver of the test's own on a datagram socket checks
# the framing of every message and that none is lost; then a real rsyslogd,
# started here with a configuration and socket of its own, files them.
#   syslog.sh VORELD CAPGEN REPO_DIR
set -uo pipefail
voreld=$1
capgen=$2
repo=$3
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
# shellcheck source=../support/waits.sh
. "$(dirname "$0")/../support/waits.sh"
command -v python3 >/dev/null || fail "python3 is not installed"

# 100,000 packets through a receiver that checks each message.
"$capgen" --packets 100000 -o "$work/many.pcap" >/dev/null || fail "capgen"
"$voreld" --read "$work/many.pcap" >"$work/many.text" 2>/dev/null || fail "text run"
python3 - "$work/sock" "$work/many.text" "$work/ready" <<'PY' &
import re, socket, sys, os
path, expected_file, ready = sys.argv[1:4]
expected = open(expected_file, "rb").read().split(b"\n")[:-1]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
s.bind(path)
open(ready, "w").close()
s.settimeout(20)
# local3 (19) * 8 + notice (5) = 157; "Mmm dd hh:mm:ss ident[pid]: "
frame = re.compile(rb"<157>[A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] fw\[([0-9]+)\]: (.*)\Z", re.S)
got = 0
try:
    while got < len(expected):
        m = frame.match(s.recv(1 << 17))
        if not m:
            sys.exit("badly framed message %d" % got)
        if m.group(2) != expected[got]:
            sys.exit("message %d differs from the text line" % got)
        got += 1
except socket.timeout:
    sys.exit("only %d of %d messages arrived" % (got, len(expected)))
PY
receiver=$!
pids+=($receiver)
wait_until 600 test -e "$work/ready"
"$voreld" --read "$work/many.pcap" -o "syslog:$work/sock" --syslog-ident fw \
    --syslog-facility local3 --syslog-level notice 2>"$work/err" || fail "syslog run: $(cat "$work/err")"
wait $receiver || fail "receiver"
grep -q "summary written=100000 skipped=0$" "$work/err" || fail "summary: $(cat "$work/err")"

# A replay waits for a daemon that stops reading for a while: it and the
# file beside it get every line.
python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1]); open(sys.argv[2], "w").close(); time.sleep(1)
s.settimeout(5)
n = 0
try:
    while n < int(sys.argv[4]):
        s.recv(1 << 17); n += 1
except socket.timeout:
    pass
open(sys.argv[3], "w").write(str(n))' "$work/stuck" "$work/stuck.ready" "$work/stuck.got" 100000 &
stuck=$!
pids+=($stuck)
wait_until 600 test -e "$work/stuck.ready"
"$voreld" --read "$work/many.pcap" -o "syslog:$work/stuck" -o "$work/beside.text" 2>"$work/err" ||
    fail "stalled syslog run: $(cat "$work/err")"
wait $stuck
cmp -s "$work/beside.text" "$work/many.text" || fail "the file beside a stalled syslog lost lines"
[ "$(cat "$work/stuck.got")" = 100000 ] && ! grep -q output_dropped "$work/err" ||
    fail "a stalled syslog daemon lost lines in a replay: $(cat "$work/stuck.got") $(cat "$work/err")"

# No one listening: a clear error at the start.
"$voreld" --read "$repo/data/sample.pcap" -o "syslog:$work/nobody" 2>"$work/err" >/dev/null
[ $? -eq 1 ] && grep -q "cannot connect to syslog socket $work/nobody" "$work/err" ||
    fail "absent syslog socket: $(cat "$work/err")"

# A real syslog daemon.
rsyslogd=$(command -v rsyslogd || echo /usr/sbin/rsyslogd)
if [ ! -x "$rsyslogd" ]; then
    echo "SKIP: rsyslogd is not installed (apt-get install rsyslog)"
    exit 77
fi
. "$repo/tests/support/rsyslog.sh"
start_rsyslogd "$work/rs" <<CONF || fail "$(cat "$work/rs/out")"
template(name="line" type="string" string="%syslogfacility-text%.%syslogseverity-text% %programname%:%msg%\n")
*.* action(type="omfile" file="$work/rs/packets.log" template="line")
CONF
format=text
"$voreld" --read "$repo/data/sample.pcap" --format kernel >/dev/null 2>&1 && format=kernel
"$voreld" --read "$repo/data/sample.pcap" --format $format >"$work/rs/expected" 2>/dev/null
"$voreld" --read "$repo/data/sample.pcap" -o "$format:syslog:$work/rs/log.sock" 2>"$work/err" ||
    fail "rsyslog run: $(cat "$work/err")"
n=$(wc -l <"$work/rs/expected")
wait_until 600 eval '[ "$(wc -l <"$work/rs/packets.log" 2>/dev/null || echo 0)" -ge "$n" ]'
# Kernel lines come as the kernel's own do: program kernel.
sed 's/^/daemon.warning kernel: /' "$work/rs/expected" >"$work/rs/want"
cp "$work/rs/packets.log" "$work/rs/got"
cmp -s "$work/rs/want" "$work/rs/got" || fail "rsyslog filed other lines: $(diff "$work/rs/want" "$work/rs/got" | head -5)"
echo "syslog framing, 100000 messages, and rsyslog handled"
