"""Writes a netfilter log capture of one UDP packet whose log prefix holds
quotes, a backslash, control bytes and bytes that are not UTF-8.

  hostile_capture.py FILE
"""
import struct
import sys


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
