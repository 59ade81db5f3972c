"""Checks the JSON lines that voreld wrote for the inet test's traffic.

    check_inet.py LINES_FILE

Client fd00:216:1::1 / 10.216.1.1 (router side lan0) talks to server
fd00:216:2::2 / 10.216.2.2 (router side wan0, a 1280-byte link). The
router's forward rule marks each packet 7 and logs it; its output rule logs
the packet too big it sends from fd00:216:1::2.
"""
import json
import sys

from check_live import read_packets
from traffic import ECHO_ID, UDP_PAYLOAD

C6, S6, R6 = "fd00:216:1::1", "fd00:216:2::2", "fd00:216:1::2"
C4, S4 = "10.216.1.1", "10.216.2.2"
FWD, OUT_PREFIX = "voreld inet: fwd", "voreld inet: out"
OUT, BACK, FROM_ROUTER = ("lan0", "wan0"), ("wan0", "lan0"), ("", "lan0")
UDP_LEN = 8 + len(UDP_PAYLOAD)

# What each packet must show, in the order the traffic makes them:
# (what, family, source, destination, (in, out), keys).
EXPECTED = [
    ("echo request", 6, C6, S6, OUT,
     {"ip6.nexthdr": 58, "ip6.protocol": 58, "icmp6.type": 128, "icmp6.code": 0,
      "icmp6.echoid": ECHO_ID, "icmp6.echoseq": 1}),
    ("echo reply", 6, S6, C6, BACK,
     {"ip6.protocol": 58, "icmp6.type": 129, "icmp6.echoid": ECHO_ID, "icmp6.echoseq": 1}),
    ("TCP SYN to a closed port", 6, C6, S6, OUT,
     {"ip6.protocol": 6, "tcp.dport": 7, "tcp.syn": 1, "tcp.ack": 0, "tcp.rst": 0}),
    ("its RST", 6, S6, C6, BACK, {"ip6.protocol": 6, "tcp.sport": 7, "tcp.rst": 1}),
    ("UDP to a closed port", 6, C6, S6, OUT,
     {"ip6.protocol": 17, "udp.dport": 9, "udp.len": UDP_LEN, "ip6.payloadlen": UDP_LEN}),
    ("its port unreachable", 6, S6, C6, BACK,
     {"ip6.protocol": 58, "icmp6.type": 1, "icmp6.code": 4}),
    ("packet too big from the router", 6, R6, C6, FROM_ROUTER,
     {"ip6.protocol": 58, "icmp6.type": 2, "icmp6.code": 0, "icmp6.mtu": 1280,
      "raw.pktlen": 1280}),
    ("first fragment", 6, C6, S6, OUT,
     {"ip6.nexthdr": 44, "ip6.protocol": 17, "udp.dport": 9, "udp.len": 1408}),
    ("second fragment", 6, C6, S6, OUT, {"ip6.nexthdr": 44, "ip6.protocol": 17}),
    ("port unreachable for the fragmented datagram", 6, S6, C6, BACK,
     {"ip6.protocol": 58, "icmp6.type": 1, "icmp6.code": 4}),
    ("IPv4 TCP SYN", 4, C4, S4, OUT, {"ip.protocol": 6, "tcp.dport": 7, "tcp.syn": 1}),
    ("its RST", 4, S4, C4, BACK, {"ip.protocol": 6, "tcp.sport": 7, "tcp.rst": 1}),
    ("IPv4 echo request", 4, C4, S4, OUT,
     {"ip.protocol": 1, "icmp.type": 8, "icmp.echoid": ECHO_ID, "icmp.echoseq": 1}),
    ("IPv4 echo reply", 4, S4, C4, BACK,
     {"ip.protocol": 1, "icmp.type": 0, "icmp.echoid": ECHO_ID, "icmp.echoseq": 1}),
]

FRAME_KEYS = ["raw.pktlen", "oob.prefix", "oob.time.sec", "oob.mark", "oob.in", "oob.out"]
IP6_KEYS = ["ip6.saddr", "ip6.daddr", "ip6.tc", "ip6.flowlabel", "ip6.payloadlen",
            "ip6.nexthdr", "ip6.hoplimit"]


def check(got, what, fam, src, dst, devices, fields):
    dev_in, dev_out = devices
    forwarded = devices != FROM_ROUTER
    want = {"oob.in": dev_in, "oob.out": dev_out,
            "oob.prefix": FWD if forwarded else OUT_PREFIX, **fields}
    if forwarded:
        want["oob.mark"] = 7
    errors = []
    if fam == 6:
        want.update({"ip6.saddr": src, "ip6.daddr": dst})
        if forwarded:
            want["ip6.hoplimit"] = 63
        errors += [f"{what}: no {key}" for key in IP6_KEYS if key not in got]
        # An IPv6 line has no IPv4 key, and its length is its header's.
        errors += [f"{what}: IPv4 key {key}" for key in got if key.startswith(("ip.", "icmp."))]
        if got.get("raw.pktlen") != 40 + got.get("ip6.payloadlen", -1):
            errors.append(f"{what}: raw.pktlen {got.get('raw.pktlen')} is not 40 + payload")
    else:
        want.update({"ip.saddr": src, "ip.daddr": dst})
        errors += [f"{what}: IPv6 key {key}" for key in got if key.startswith(("ip6.", "icmp6."))]
    errors += [f"{what}: no {key}" for key in FRAME_KEYS if key not in got]
    for key, value in want.items():
        if got.get(key) != value:
            errors.append(f"{what}: {key} is {got.get(key)!r}, expected {value!r}")
    return errors


def main():
    packets = read_packets(sys.argv[1], len(EXPECTED))

    errors = []
    for got, expected in zip(packets, EXPECTED):
        errors += check(got, *expected)

    # The two fragments: one datagram, the first at offset 0 with more to
    # come and the UDP header, the second further on, the last, without it.
    first, second = packets[7], packets[8]
    if first.get("ip6.fragid") is None or first.get("ip6.fragid") != second.get("ip6.fragid"):
        errors.append(f"fragments: ids {first.get('ip6.fragid')} and {second.get('ip6.fragid')}")
    if first.get("ip6.fragoff", -1) & 0xfff9 != 1:
        errors.append(f"first fragment: ip6.fragoff {first.get('ip6.fragoff')}")
    if second.get("ip6.fragoff", 0) >> 3 == 0 or second.get("ip6.fragoff", 0) & 1:
        errors.append(f"second fragment: ip6.fragoff {second.get('ip6.fragoff')}")
    if "udp.sport" in second:
        errors.append("second fragment: UDP keys from the middle of a datagram")
    if errors:
        sys.exit("\n".join(errors) + "\nlines:\n" + "\n".join(json.dumps(p) for p in packets))


if __name__ == "__main__":
    main()
