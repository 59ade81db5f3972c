#!/usr/bin/env bash
# A netfilter log capture whose prefix holds quotes, backslashes, control
# bytes and bytes that are not UTF-8: the text line must quote and escape
# it, and the JSON line must parse back to the same characters.
#   hostile.sh VORELD
set -euo pipefail
voreld=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 "$(dirname "$0")/../support/hostile_capture.py" "$work/hostile.pcap"

text=$("$voreld" --read "$work/hostile.pcap" --time none --keys oob.prefix,udp.dport 2>/dev/null)
expected='oob.prefix="a\"b\\c\n\t\u0001= \ufffd'$'\xc3\xa9''\u007f" udp.dport=5353'
if [ "$text" != "$expected" ]; then
    printf 'text line differs:\n  got      %s\n  expected %s\n' "$text" "$expected"
    exit 1
fi

"$voreld" --read "$work/hostile.pcap" --format json 2>/dev/null | python3 -c '
import json, sys
lines = sys.stdin.buffer.read().split(b"\n")
assert lines[-1] == b"" and len(lines) == 2, lines
obj = json.loads(lines[0].decode("utf-8"))
want = "a\"b\\c\n\t\x01= \ufffd\u00e9\x7f"
assert obj["oob.prefix"] == want, (obj["oob.prefix"], want)
assert obj["ip.saddr"] == "10.0.0.1" and obj["udp.dport"] == 5353, obj
'
echo "hostile prefix quoted in text and round-trips through JSON"
