#!/usr/bin/env bash
# Kernel lines as the stock parsers take them. voreld writes the same
# replays as a kernlog: file (kern.log's syslog header), a bare kernel: file
# and kernel:syslog: into an rsyslogd started here (its own configuration,
# socket, files and pid file). Then:
# - rsyslogd files every line with program kernel;
# - a parser of our own that selects as the stock ones do (an RFC 3164
#   header, program kernel) takes every line of the kernlog: file and of the
#   daemon's file, each the bare kernel line, kern.log's header with the
#   packet's time in local time;
# - fail2ban-regex with the shipped filter finds the same source addresses,
#   as often, in all three files as the packets have.
#   kernel_parsers.sh VORELD REPO_DIR
set -uo pipefail
voreld=$1
repo=$2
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
rsyslogd=$(command -v rsyslogd || echo /usr/sbin/rsyslogd)
[ -x "$rsyslogd" ] || { echo "SKIP: rsyslogd is not installed (apt-get install rsyslog)"; exit 77; }
command -v fail2ban-regex >/dev/null ||
    { echo "SKIP: fail2ban-regex is not installed (apt-get install fail2ban)"; exit 77; }
# A zone with an offset, so that local time shows.
export TZ=Europe/Berlin

. "$repo/tests/support/rsyslog.sh"
start_rsyslogd "$work/rs" <<CONF || fail "$(cat "$work/rs/out")"
template(name="program" type="string" string="%programname%\n")
*.* action(type="omfile" file="$work/rs/messages" template="RSYSLOG_TraditionalFileFormat")
*.* action(type="omfile" file="$work/rs/programs" template="program")
CONF

for capture in "$repo/data/sample.pcap" "$repo/tests/sources/data/nflog.pcap" \
               "$repo/tests/sources/data/nflog_ipv6.pcap"; do
    "$voreld" -r "$capture" -o "kernlog:$work/kern.log" -o "kernel:$work/bare.log" \
        -o "kernel:syslog:$work/rs/log.sock" -o "json:$work/packets.json" 2>"$work/err" ||
        fail "replay of $capture: $(cat "$work/err")"
done
n=$(wc -l <"$work/bare.log")
wait_until 600 eval '[ "$(wc -l <"$work/rs/messages" 2>/dev/null || echo 0)" -ge "$n" ]'
[ "$(sort -u "$work/rs/programs")" = kernel ] ||
    fail "rsyslogd filed programs other than kernel: $(sort | uniq -c <"$work/rs/programs")"

python3 - "$work" <<'PY' || fail "the RFC 3164 parser does not take every line"
import json, re, sys, time
work = sys.argv[1]
header = re.compile(r"^(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ([ 1-3][0-9]) "
                    r"([0-2][0-9]:[0-5][0-9]:[0-6][0-9]) (\S+) ([^\s\[:]+)(?:\[[0-9]+\])?: (.*)\Z")
bare = open(work + "/bare.log", encoding="ascii").read().split("\n")[:-1]
packets = [json.loads(l) for l in open(work + "/packets.json")]
for name in ("kern.log", "rs/messages"):
    lines = open(work + "/" + name, encoding="ascii").read().split("\n")[:-1]
    taken = [m for m in map(header.match, lines) if m and m.group(5) == "kernel"]
    if len(taken) != len(lines) or len(lines) != len(bare):
        sys.exit("%s: %d of %d lines taken, %d packets" % (name, len(taken), len(lines), len(bare)))
    # The daemon keeps the message as it came, the trailing space too.
    for m, want in zip(taken, bare):
        if m.group(6) != want:
            sys.exit("%s: %r is not %r" % (name, m.group(6), want))
    if name == "kern.log":
        for m, p in zip(taken, packets):
            want = time.strftime("%b %e %H:%M:%S", time.localtime(p["oob.time.sec"]))
            if " ".join(m.group(1, 2, 3)) != want:
                sys.exit("kern.log: header time %r, the packet's is %r" % (m.group(0)[:15], want))
print("the RFC 3164 parser takes all %d lines of kern.log and of the daemon's file" % len(bare))
PY

# The source addresses and how often each sent, from the JSON lines.
python3 -c '
import ipaddress, json, sys, collections
c = collections.Counter(str(ipaddress.ip_address(p.get("ip.saddr") or p["ip6.saddr"]))
                        for p in map(json.loads, open(sys.argv[1])))
for host, count in sorted(c.items()): print(count, host)' "$work/packets.json" >"$work/want"
filter=$repo/cli/packaging/consumers/voreld-kernel.fail2ban.conf
hosts() {
    fail2ban-regex "$@" -o ip "$filter" 2>"$work/f2b.err" |
        python3 -c '
import collections, ipaddress, sys
c = collections.Counter(str(ipaddress.ip_address(l.strip())) for l in sys.stdin if l.strip())
for host, count in sorted(c.items()): print(count, host)'
}
for file in kern.log rs/messages bare.log; do
    opts=()
    [ "$file" = bare.log ] && opts=(-d '{NONE}') # a bare line has no time
    hosts "${opts[@]}" "$work/$file" >"$work/got"
    cmp -s "$work/want" "$work/got" ||
        fail "fail2ban on $file: $(diff "$work/want" "$work/got" | head -5) $(head -3 "$work/f2b.err")"
done
grep -qF "$(grep '^failregex' "$filter")" "$repo/docs/tools.md" || fail "docs/tools.md shows another filter"
echo "rsyslog files program kernel; fail2ban finds $(wc -l <"$work/want") hosts in $n lines of each file alike"
