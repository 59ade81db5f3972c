#!/usr/bin/env bash
# promtool (Debian's prometheus package) accepts the metrics file of a
# replay with two destinations, skips and cuts.
#   promtool.sh VORELD REPO_DIR
set -uo pipefail
voreld=$1
repo=$2
command -v promtool >/dev/null || { echo "SKIP: promtool is not installed (Debian package prometheus)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
# nflog.pcap has four prefixes: two of them get a series each, the rest
# counts under "(other)".
for capture in "$repo/data/sample.pcap" "$repo/tests/sources/data/nflog_malformed.pcap" \
    "$repo/tests/sources/data/nflog.pcap"; do
    "$voreld" -r "$capture" --metrics "$work/m.prom" --metrics-prefixes 2 \
        -o "$work/a \"b\".log" -o "json:$work/c.json" 2>/dev/null
    if ! promtool check metrics <"$work/m.prom"; then
        echo "FAIL: promtool rejects the metrics of $(basename "$capture")"
        failed=1
    fi
done
[ $failed -eq 0 ] && echo "promtool check metrics passes"
exit $failed
