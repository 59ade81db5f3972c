#!/usr/bin/env bash
# lnav (Debian's) opens a text file and a JSON file that voreld wrote and
# finds every line with its time: logfmt by its own logfmt format, JSON
# lines by the format file voreld ships (cli/packaging/consumers).
#   lnav.sh VORELD CAPGEN REPO_DIR
set -uo pipefail
voreld=$1
capgen=$2
repo=$3
command -v lnav >/dev/null || { echo "SKIP: lnav is not installed (apt-get install lnav)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
# lnav keeps its formats and state under HOME; it shows times in TZ.
export HOME=$work/home TZ=UTC
mkdir "$HOME"

"$capgen" --packets 20000 -o "$work/many.pcap" >/dev/null || fail "capgen"
# In the order of their times: lnav takes a line whose time goes back for
# one that continues the line before.
for capture in "$repo/data/sample.pcap" "$repo/tests/sources/data/nflog.pcap" "$work/many.pcap"; do
    "$voreld" -r "$capture" -o "text:$work/packets.log" -o "json:$work/packets.json" 2>/dev/null ||
        fail "replay of $capture"
done
lnav -i "$repo/cli/packaging/consumers/voreld_json.lnav.json" >/dev/null 2>&1 ||
    fail "lnav does not install the JSON format"

# The time keys, as lnav shows times (milliseconds, a space for the T), in
# lnav's order: by time.
sed -E 's/^time=([^ ]*)Z .*/\1/; s/T/ /; s/([0-9]{3})[0-9]{3}$/\1/' "$work/packets.log" | sort >"$work/want"
n=$(wc -l <"$work/want")
[ "$n" -gt 20000 ] || fail "only $n lines"
for file in packets.log packets.json; do
    timeout 120 lnav -n -c ';SELECT log_format, log_time FROM all_logs' -c ':write-csv-to -' \
        "$work/$file" >"$work/$file.csv" 2>"$work/lnav.err" || fail "lnav on $file: $(cat "$work/lnav.err")"
    formats=$(tail -n +2 "$work/$file.csv" | cut -d, -f1 | sort -u | tr '\n' ' ')
    tail -n +2 "$work/$file.csv" | cut -d, -f2 | sort >"$work/got"
    cmp -s "$work/want" "$work/got" ||
        fail "lnav ($formats) found $(wc -l <"$work/got") of $n lines of $file with their times: $(diff "$work/want" "$work/got" | head -4)"
    echo "lnav reads all $n lines of $file as $formats with their times"
done

# The JSON format shows each packet on one screen line of the keys looked
# at first (no key listed under it), and connection events on theirs: a
# destroy event as a --conntrack run writes it, among the packets.
"$voreld" -r "$repo/tests/sources/data/nflog.pcap" -f json >"$work/few.json" 2>/dev/null
cat >>"$work/few.json" <<'JSON'
{"time":"2023-11-14T22:15:03.953411Z","ct.event":"destroy","ct.id":589724760,"ct.family":6,"ct.protocol":6,"orig.saddr":"fd58:1::1","orig.daddr":"fd58:2::2","reply.saddr":"fd58:2::2","reply.daddr":"fd58:2::1","orig.sport":46674,"orig.dport":7000,"reply.sport":7000,"reply.dport":46674,"orig.packets":5,"orig.bytes":374,"reply.packets":5,"reply.bytes":374,"ct.start":1700000103919503088,"ct.stop":1700000103953411547,"ct.status":926,"ct.tcp.state":"TIME_WAIT","ct.timeout":119,"ct.snat":true,"ct.dnat":false}
JSON
timeout 60 lnav -n "$work/few.json" >"$work/few.screen" 2>"$work/lnav.err" || fail "lnav on few.json: $(cat "$work/lnav.err")"
[ "$(wc -l <"$work/few.screen")" = "$(wc -l <"$work/few.json")" ] ||
    fail "lnav shows $(wc -l <"$work/few.screen") screen lines for $(wc -l <"$work/few.json") JSON lines: $(head -5 "$work/few.screen")"
for line in "2023-11-14T22:15:00.250 voreld-in  203.0.113.80 80 > 192.0.2.10 40000 proto=6 in=2 out=" \
    "2023-11-14T22:15:03.953 destroy fd58:1::1 46674 > fd58:2::2 7000 proto=6 in= out="; do
    grep -qxF "$line" "$work/few.screen" || fail "lnav does not show '$line': $(cat "$work/few.screen")"
done
# What the line leaves out stays in lnav's SQL: the NAT question's reply.
timeout 60 lnav -n -c ';SELECT "reply.daddr", "reply.dport" FROM voreld_json WHERE "ct.event" = '"'destroy'" \
    -c ':write-csv-to -' "$work/few.json" 2>"$work/lnav.err" | tail -1 | grep -qx 'fd58:2::1,46674' ||
    fail "lnav's SQL lacks the connection's reply tuple: $(cat "$work/lnav.err")"
echo "lnav shows packets and connection events one screen line each"
