#!/usr/bin/env bash
# The filter expression of a replay: only the packets it takes go on, the
# others are counted (filtered=), the metrics say the same, a wrong
# expression is a usage error with libpcap's message, and on real
# captures voreld takes exactly the packets that tcpdump's filter takes.
#   filter.sh VORELD REPO_DIR CORPUS_DIR
set -uo pipefail
voreld=$1
repo=$2
corpus=$3
data=$repo/tests/sources/data
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }
summary() { grep '^voreld: summary ' "$work/err"; }

# capture | expression | the summary it ends with
cases=(
    "$repo/data/sample.pcap|tcp port 80|summary written=11 skipped=0 filtered=18"
    "$repo/data/sample.pcap|udp|summary written=5 skipped=0 filtered=24"
    "$repo/data/sample.pcap|not ip|summary written=2 skipped=2 skipped_not_ip=2 filtered=25"
    "$repo/data/sample.pcap|host 192.0.2.10 and not tcp|summary written=12 skipped=2 skipped_not_ip=2 filtered=15"
    "$repo/data/sample.pcap|tcp port 9|summary written=0 skipped=0 filtered=29"
    "$data/en10mb_vlan.pcap|vlan|summary written=3 skipped=1 skipped_short_link=1 filtered=0"
)
for c in "${cases[@]}"; do
    IFS='|' read -r capture expression want <<<"$c"
    "$voreld" -r "$capture" -k ip.saddr --metrics "$work/m.prom" $expression >"$work/out" 2>"$work/err"
    status=$?
    [ $status -eq 0 ] || fail "'$expression': exit $status: $(cat "$work/err")"
    [ "$(summary)" = "voreld: $want" ] || fail "'$expression' on $(basename "$capture"): $(summary), expected $want"
    written=$(summary | sed -E 's/.* written=([0-9]+).*/\1/')
    [ "$(wc -l <"$work/out")" = "$written" ] || fail "'$expression': $(wc -l <"$work/out") lines for written=$written"
    python3 "$repo/tests/cli/check_metrics.py" "$work/m.prom" "$(summary)" "$("$voreld" --version | cut -d' ' -f2)" ||
        fail "'$expression': metrics differ from $(summary)"
done
# --count counts the packets the filter takes.
"$voreld" -r "$repo/data/sample.pcap" -c 3 -k ip.saddr udp >"$work/out" 2>"$work/err"
[ "$(wc -l <"$work/out")" = 3 ] || fail "--count 3 with a filter wrote $(wc -l <"$work/out") lines"

# Wrong expressions: exit 2, libpcap's words, nothing written.
wrong=(
    "$repo/data/sample.pcap|tcp port|syntax error"
    "$repo/data/sample.pcap|host 300.1.2.3|"
    "$data/raw.pcap|ether host 01:02:03:04:05:06|ethernet addresses supported only on"
    "$data/nflog.pcap|udp|NFLOG link-layer type filtering not implemented"
)
for c in "${wrong[@]}"; do
    IFS='|' read -r capture expression says <<<"$c"
    "$voreld" -r "$capture" "$expression" >"$work/out" 2>"$work/err"
    status=$?
    [ $status -eq 2 ] || fail "'$expression': exit $status, expected 2"
    grep -q "^voreld: filter '$expression': .*$says" "$work/err" || fail "'$expression': $(cat "$work/err")"
    [ -s "$work/out" ] && fail "'$expression': lines were written"
done

# A pcapng file whose interfaces differ in link type: the expression is
# compiled for each, and takes what it takes from each capture alone.
if command -v mergecap >/dev/null; then
    parts=("$data/en10mb.pcap" "$data/linux_sll.pcap" "$data/raw.pcap")
    mergecap -a -F pcapng -w "$work/mixed.pcapng" "${parts[@]}"
    for expression in "tcp" "udp or icmp" "net 10.0.0.0/8"; do
        want_written=0 want_filtered=0
        for part in "${parts[@]}"; do
            "$voreld" -r "$part" -k ip.saddr $expression >/dev/null 2>"$work/err"
            want_written=$((want_written + $(summary | sed -E 's/.* written=([0-9]+).*/\1/')))
            want_filtered=$((want_filtered + $(summary | sed -E 's/.* filtered=([0-9]+).*/\1/')))
        done
        "$voreld" -r "$work/mixed.pcapng" -k ip.saddr $expression >/dev/null 2>"$work/err" ||
            fail "mixed '$expression': $(cat "$work/err")"
        summary | grep -q " written=$want_written .*filtered=$want_filtered" ||
            fail "mixed '$expression': $(summary), expected written=$want_written filtered=$want_filtered"
    done
    # An expression that one of the link types cannot take stops the run there.
    "$voreld" -r "$work/mixed.pcapng" -k ip.saddr ether host 02:00:00:00:00:01 >/dev/null 2>"$work/err"
    status=$?
    [ $status -eq 1 ] || fail "mixed, ether host: exit $status"
    grep -q "ethernet addresses supported only on .*(link type " "$work/err" || fail "mixed, ether host: $(cat "$work/err")"
else
    echo "note: no mergecap here: a capture of several link types is not filtered"
fi

# The same packets as tcpdump's filter, on real captures of the corpus.
if command -v tcpdump >/dev/null && [ -d "$corpus" ]; then
    compared=0
    for capture in $(ls "$corpus"/*.pcap "$corpus"/*.pcapng 2>/dev/null | sort | head -n 60); do
        for expression in "tcp" "udp port 53" "icmp or arp" "ip and not tcp" "ip6"; do
            "$voreld" -r "$capture" -k ip.saddr $expression >/dev/null 2>"$work/err" || continue
            taken=$(tcpdump -nn -r "$capture" $expression 2>/dev/null | wc -l) || continue
            read -r written skipped < <(summary | sed -E 's/.* written=([0-9]+) skipped=([0-9]+).*/\1 \2/')
            [ $((written + skipped)) = "$taken" ] ||
                fail "$(basename "$capture") '$expression': voreld took $((written + skipped)), tcpdump $taken"
            compared=$((compared + 1))
        done
    done
    echo "compared $compared capture and expression pairs with tcpdump"
else
    echo "note: no tcpdump or no corpus here: the comparison with tcpdump is not run"
fi
[ $failed -eq 0 ] && echo "filter expressions pick, count and fail as they should"
exit $failed
