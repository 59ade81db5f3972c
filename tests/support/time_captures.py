"""Writes captures of one UDP packet a record whose time stamps lie past
2038 and up to 2106, at 0.0, or carry a fraction that is no fraction, in
each variant of the pcap format, and a pcapng file stamped in 2200; prints
the instant each record stands for, as UTC text to the microsecond, one a
line in record order, first for the pcap files, then for the pcapng file.

  time_captures.py DIR
"""
import datetime
import struct
import sys

# UDP 10.0.0.1:53 -> 10.0.0.2:5353, no data
IP = bytes.fromhex("4500001c00010000401100000a0000010a000002003514e900080000")

# (seconds, fraction in microseconds, the same in nanoseconds, the instant)
RECORDS = [
    (2**31, 0, 0, (2**31, 0)),  # 2038-01-19T03:14:08Z, one past the signed range
    (2177452800, 250000, 250000000, (2177452800, 250000)),  # 2039
    (3976214400, 0, 0, (3976214400, 0)),  # 2096
    (2**32 - 1, 999999, 999999999, (2**32 - 1, 999999)),  # 2106-02-07T06:28:15Z, the last
    (0, 0, 0, (0, 0)),  # 0.0 is a time
    # A fraction that is none keeps its second, at the last microsecond.
    (1700000000, 0x7FFFFFFF, 0x7FFFFFFF, (1700000000, 999999)),
    (2**31, 0xFFFFFFFF, 0xFFFFFFFF, (2**31, 999999)),
    (1700000000, 1000000, 1000000000, (1700000000, 999999)),
]
PCAPNG_SECOND = 7258118400  # 2200-01-01T00:00:00Z


def pcap(path, endian, nano):
    magic = 0xA1B23C4D if nano else 0xA1B2C3D4
    with open(path, "wb") as f:
        f.write(struct.pack(endian + "IHHiIII", magic, 2, 4, 0, 0, 65535, 101))  # raw IP
        for sec, usec, nsec, _ in RECORDS:
            frac = nsec if nano else usec
            f.write(struct.pack(endian + "IIII", sec, frac, len(IP), len(IP)) + IP)


def block(kind, body):
    body += b"\0" * (-len(body) % 4)
    n = 12 + len(body)
    return struct.pack("<II", kind, n) + body + struct.pack("<I", n)


def pcapng(path):
    ts = PCAPNG_SECOND * 1000000 + 500000
    with open(path, "wb") as f:
        f.write(block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1)))
        f.write(block(1, struct.pack("<HHI", 101, 0, 65535)))
        f.write(block(6, struct.pack("<IIIII", 0, ts >> 32, ts & 0xFFFFFFFF, len(IP), len(IP)) + IP))


def text(sec, usec):
    t = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=sec, microseconds=usec)
    return t.strftime("%Y-%m-%d %H:%M:%S.%f")


d = sys.argv[1]
pcap(d + "/le.pcap", "<", False)
pcap(d + "/be.pcap", ">", False)
pcap(d + "/le_nano.pcap", "<", True)
pcap(d + "/be_nano.pcap", ">", True)
pcapng(d + "/late.pcapng")
for *_, (sec, usec) in RECORDS:
    print(text(sec, usec))
print(text(PCAPNG_SECOND, 500000))
