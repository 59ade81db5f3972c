"""Checks the JSON lines that voreld wrote for the live test's traffic.

    check_live.py LINES_FILE

The traffic crosses a router namespace from client 10.213.1.1 (router side
lan0) to server 10.213.2.2 (router side wan0); the router's forward rule
marks each packet 7 and logs it. Echo packets carry a prefix longer than
the message holds.
"""
import json
import sys
import time

from traffic import ECHO_ID, UDP_PAYLOAD

CLIENT, SERVER = "10.213.1.1", "10.213.2.2"
PREFIX = "voreld live: fwd"
LONG_PREFIX = "voreld live: echo, a prefix over thirty-one bytes"
OUT, BACK = ("lan0", "wan0"), ("wan0", "lan0")

# What each forwarded packet must show, in the order the traffic makes them.
EXPECTED = [
    ("TCP SYN to a closed port", CLIENT, SERVER, OUT, PREFIX,
     {"ip.protocol": 6, "tcp.dport": 7, "tcp.syn": 1, "tcp.ack": 0, "tcp.rst": 0}),
    ("its RST", SERVER, CLIENT, BACK, PREFIX,
     {"ip.protocol": 6, "tcp.sport": 7, "tcp.rst": 1}),
    ("UDP datagram to a closed port", CLIENT, SERVER, OUT, PREFIX,
     {"ip.protocol": 17, "udp.dport": 9, "udp.len": 8 + len(UDP_PAYLOAD)}),
    ("its ICMP port unreachable", SERVER, CLIENT, BACK, PREFIX,
     {"ip.protocol": 1, "icmp.type": 3, "icmp.code": 3}),
    ("echo request 1", CLIENT, SERVER, OUT, LONG_PREFIX[:31],
     {"ip.protocol": 1, "icmp.type": 8, "icmp.echoseq": 1}),
    ("echo reply 1", SERVER, CLIENT, BACK, LONG_PREFIX[:31],
     {"ip.protocol": 1, "icmp.type": 0, "icmp.echoseq": 1}),
    ("echo request 2", CLIENT, SERVER, OUT, LONG_PREFIX[:31],
     {"ip.protocol": 1, "icmp.type": 8, "icmp.echoseq": 2}),
    ("echo reply 2", SERVER, CLIENT, BACK, LONG_PREFIX[:31],
     {"ip.protocol": 1, "icmp.type": 0, "icmp.echoseq": 2}),
]

# Present on every packet of this traffic.
HEADER_KEYS = ["raw.mac", "raw.pktlen", "oob.prefix", "oob.time.sec", "oob.time.usec",
               "oob.mark", "oob.in", "oob.out", "ip.saddr", "ip.daddr", "ip.protocol",
               "ip.tos", "ip.ttl", "ip.totlen", "ip.ihl", "ip.csum", "ip.id", "ip.fragoff"]


def read_packets(path, count):
    """The JSON lines of path, each ended by its newline; exactly count of them."""
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")
    if lines[-1] != b"":
        sys.exit("the last line has no newline")
    packets = [json.loads(line) for line in lines[:-1]]
    if len(packets) != count:
        sys.exit(f"{len(packets)} lines, expected {count}:\n" +
                 "\n".join(json.dumps(p) for p in packets))
    return packets


def main():
    packets = read_packets(sys.argv[1], len(EXPECTED))

    now = time.time()
    errors = []
    for got, (what, src, dst, (dev_in, dev_out), prefix, fields) in zip(packets, EXPECTED):
        want = {"ip.saddr": src, "ip.daddr": dst, "oob.in": dev_in, "oob.out": dev_out,
                "oob.prefix": prefix, "oob.mark": 7, "ip.ihl": 5, **fields}
        if fields.get("icmp.type") in (0, 8):
            want["icmp.echoid"] = ECHO_ID
        for key in HEADER_KEYS:
            if key not in got:
                errors.append(f"{what}: no {key}")
        for key, value in want.items():
            if got.get(key) != value:
                errors.append(f"{what}: {key} is {got.get(key)!r}, expected {value!r}")
        if got.get("raw.pktlen") != got.get("ip.totlen"):
            errors.append(f"{what}: raw.pktlen {got.get('raw.pktlen')} != ip.totlen")
        # A forwarded Ethernet frame: 14 header bytes as hex pairs.
        if len(got.get("raw.mac", "").split(":")) != 14:
            errors.append(f"{what}: raw.mac is {got.get('raw.mac')!r}")
        if abs(got.get("oob.time.sec", 0) - now) > 120:
            errors.append(f"{what}: oob.time.sec {got.get('oob.time.sec')} is not about now")
    if errors:
        sys.exit("\n".join(errors) + "\nlines:\n" + "\n".join(json.dumps(p) for p in packets))


if __name__ == "__main__":
    main()
