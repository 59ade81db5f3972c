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
