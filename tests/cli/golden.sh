#!/usr/bin/env bash
# Replays captures through voreld and compares what it writes (standard
# output, standard error and exit status) with the saved golden files.
#   golden.sh VORELD REPO_DIR [--update]
set -uo pipefail
voreld=$1
repo=$2
update=${3:-}
golden=$repo/tests/cli/golden
data=$repo/tests/sources/data
bin=$(cd "$(dirname "$voreld")" && pwd) # where the modules of this build are
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name, capture, voreld options (@BIN@: the build's module directory)
cases=(
    "sample.text|$repo/data/sample.pcap|"
    "sample.json|$repo/data/sample.pcap|--format json"
    "sample.kernel|$repo/data/sample.pcap|--format kernel"
    "nflog_ipv6.kernel|$data/nflog_ipv6.pcap|--format kernel"
    "en10mb_ipv6.kernel|$data/en10mb_ipv6.pcap|--format kernel"
    "en10mb.text|$data/en10mb.pcap|"
    "en10mb_pcapng.json|$data/en10mb.pcapng|--format json"
    "en10mb_vlan.json|$data/en10mb_vlan.pcap|--format json"
    "linux_sll.text|$data/linux_sll.pcap|"
    "linux_sll2.json|$data/linux_sll2.pcap|--format json"
    "raw.text|$data/raw.pcap|"
    "ipv4.json|$data/ipv4.pcap|--format json"
    "nflog.text|$data/nflog.pcap|"
    "nflog.json|$data/nflog.pcap|--format json"
    "nflog_be.text|$data/nflog_be.pcap|"
    "nflog_malformed.json|$data/nflog_malformed.pcap|--format json"
    "keys_raw_pkt.text|$data/en10mb.pcap|--keys raw.pkt,raw.pktlen,ip.saddr --count 2"
    "short_snaplen.text|$data/short_snaplen.pcap|"
    "truncated.text|$data/truncated.pcap|"
    "truncated_header.json|$data/truncated_header.pcap|--format json"
    "empty.text|$data/empty.pcap|"
    "not_a_capture.text|$data/not_a_capture.pcap|"
    "unsupported_link.text|$data/unsupported_link.pcap|"
    "missing.text|$data/no_such_file.pcap|"
    "en10mb_ipv6.text|$data/en10mb_ipv6.pcap|"
    "en10mb_ipv6.json|$data/en10mb_ipv6.pcap|--format json"
    "linux_sll_ipv6.json|$data/linux_sll_ipv6.pcap|--format json"
    "linux_sll2_ipv6.text|$data/linux_sll2_ipv6.pcap|"
    "raw_ipv6.text|$data/raw_ipv6.pcap|"
    "ipv6.json|$data/ipv6.pcap|--format json"
    "nflog_ipv6.text|$data/nflog_ipv6.pcap|"
    "nflog_ipv6.json|$data/nflog_ipv6.pcap|--format json"
    "keys_both_families.text|$data/nflog_ipv6.pcap|--keys oob.prefix,ip.saddr,ip6.saddr,tcp.dport"
    "base_only.text|$data/nflog_ipv6.pcap|-m @BIN@/voreld_BASE.so"
    "ip6_only.text|$data/nflog_ipv6.pcap|-m @BIN@/voreld_IP6.so"
)

failed=0
for c in "${cases[@]}"; do
    IFS='|' read -r name capture options <<<"$c"
    options=${options//@BIN@/$bin}
    # shellcheck disable=SC2086
    (cd "$repo" && "$voreld" --read "${capture#"$repo"/}" $options >"$work/out" 2>"$work/err")
    status=$?
    { cat "$work/out"; echo "--- stderr"; cat "$work/err"; echo "--- exit $status"; } >"$work/$name"
    if [[ $name == *.json ]] && ! python3 -c '
import json, sys
for n, line in enumerate(open(sys.argv[1], "rb"), 1):
    json.loads(line.decode("utf-8"))
' "$work/out"; then
        echo "FAIL $name: a line is not valid JSON"
        failed=1
    fi
    # --time none: the lines as they were before the time key, byte for byte.
    if [[ $name != *.kernel ]] && [ "$update" != --update ]; then
        # shellcheck disable=SC2086
        (cd "$repo" && "$voreld" --read "${capture#"$repo"/}" $options --time none >"$work/bare" 2>/dev/null)
        sed -E 's/^time=[^ ]* ?//; s/^\{"time":"[^"]*",?/{/' "$work/out" | cmp -s - "$work/bare" ||
            { echo "FAIL $name: --time none is not the lines without their time key"; failed=1; }
    fi
    if [ "$update" = --update ]; then
        cp "$work/$name" "$golden/$name"
    elif ! diff -u "$golden/$name" "$work/$name" >"$work/diff"; then
        echo "FAIL $name"
        head -40 "$work/diff"
        failed=1
    fi
done
[ $failed -eq 0 ] && echo "all ${#cases[@]} golden replays match"
exit $failed
