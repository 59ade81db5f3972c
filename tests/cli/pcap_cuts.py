#!/usr/bin/env python3
"""A pcap file cut anywhere in its last records is cut back to its last whole
record when voreld opens it again, also when packets carry bytes that look
like voreld's own records (which a search from the end of the file must not
take for records).

    pcap_cuts.py VORELD
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

voreld = sys.argv[1]
work = tempfile.mkdtemp(prefix="voreld-pcap-cuts.")


def fake_record(payload_len):
    """Bytes laid out as voreld writes an NFLOG record: a record header
    whose lengths agree, the NFLOG header, a packet header TLV and a
    payload TLV."""
    tlvs = struct.pack("=HH", 8, 1) + b"\x08\x00\x03\x00"
    body = b"\xee" * payload_len
    tlvs += struct.pack("=HH", 4 + len(body), 9) + body + b"\0" * (-len(body) % 4)
    caplen = 4 + len(tlvs)
    return struct.pack("=IIII", 1, 2, caplen, caplen) + b"\x02\x00\x00\x00" + tlvs


def packet(payload):
    udp = struct.pack("!HHHH", 1000, 2000, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0,
                     bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2]))
    return b"\0" * 12 + b"\x08\x00" + ip + udp


source = os.path.join(work, "fakes.pcap")
with open(source, "wb") as f:
    f.write(struct.pack("=IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    for i in range(8):
        # Payloads that are, or end with, a record of the right shape.
        payload = fake_record(i * 3) if i % 2 == 0 else b"x" * i + fake_record(40) * 2
        frame = packet(payload)
        f.write(struct.pack("=IIII", 1000 + i, 0, len(frame), len(frame)) + frame)

base = os.path.join(work, "fakes_out.pcap")
subprocess.run([voreld, "-r", source, "-q", "-o", "pcap:" + base], check=True,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
data = open(base, "rb").read()
ends = []  # where each record ends
at = 24
while at < len(data):
    caplen = struct.unpack_from("=I", data, at + 8)[0]
    at += 16 + caplen
    ends.append(at)
assert at == len(data) and len(ends) == 8, (at, len(data), len(ends))

failed = False
last_two = len(data) - ends[-3]
for cut in sorted(set(list(range(0, 40)) + list(range(last_two - 40, last_two)))):
    size = len(data) - cut
    whole = sum(1 for e in ends if e <= size)
    copy = os.path.join(work, "cut.pcap")
    shutil.copy(base, copy)
    os.truncate(copy, size)
    run = subprocess.run([voreld, "-r", source, "-q", "-o", "pcap:" + copy],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    back = subprocess.run([voreld, "-r", copy, "-q", "-o", "/dev/null"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    want = "summary written=%d skipped=0" % (whole + 8)
    if run.returncode != 0 or want not in back.stderr:
        failed = True
        print("FAIL: cut %d bytes (%d whole records left): %s / %s"
              % (cut, whole, run.stderr.strip(), back.stderr.strip()))
shutil.rmtree(work)
print("%s: every cut in the last records is cut back to the last whole one" %
      ("FAIL" if failed else "ok"))
sys.exit(1 if failed else 0)
