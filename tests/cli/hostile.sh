#!/usr/bin/env bash
# A netfilter log capture whose prefix holds quotes, backslashes, control
# bytes and bytes that are not UTF-8: the text line must quote and escape
# it, and the JSON line must parse back to the same characters.
#   hostile.sh VORELD
set -euo pipefail
voreld=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work/hostile.pcap" <<'PY'
import struct, sys

def tlv(kind, value):
    body = struct.pack("<HH", 4 + len(value), kind) + value
    return body + b"\0" * (-len(body) % 4)

prefix = b'a"b\\c\n\t\x01= \xff\xc3\xa9\x7f' + b"\0"
# UDP 10.0.0.1:53 -> 10.0.0.2:5353, 8 bytes of header, no data
ip = bytes.fromhex("4500001c00010000401100000a0000010a000002") + bytes.fromhex("003514e900080000")
record = struct.pack(">BBH", 2, 0, 7) + tlv(10, prefix) + tlv(9, ip)
with open(sys.argv[1], "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 239))
    f.write(struct.pack("<IIII", 1700000000, 5, len(record), len(record)) + record)
PY

text=$("$voreld" --read "$work/hostile.pcap" --keys oob.prefix,udp.dport 2>/dev/null)
expected='oob.prefix="a\"b\\c\n\t\u0001= \u00ff'$'\xc3\xa9''\u007f" udp.dport=5353'
if [ "$text" != "$expected" ]; then
    printf 'text line differs:\n  got      %s\n  expected %s\n' "$text" "$expected"
    exit 1
fi

"$voreld" --read "$work/hostile.pcap" --format json 2>/dev/null | python3 -c '
import json, sys
lines = sys.stdin.buffer.read().split(b"\n")
assert lines[-1] == b"" and len(lines) == 2, lines
obj = json.loads(lines[0].decode("utf-8"))
want = "a\"b\\c\n\t\x01= \u00ff\u00e9\x7f"
assert obj["oob.prefix"] == want, (obj["oob.prefix"], want)
assert obj["ip.saddr"] == "10.0.0.1" and obj["udp.dport"] == 5353, obj
'
echo "hostile prefix quoted in text and round-trips through JSON"
