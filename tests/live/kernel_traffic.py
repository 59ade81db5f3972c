"""Traffic for the kernel-format comparison, sent from the client namespace:
real connections and datagrams, and crafted packets that the kernel's LOG
target decodes in every branch (flags, cut headers, ICMP types with their
quoted packets, fragments, options, AH, ESP, other protocols).

    kernel_traffic.py ROUTER SERVER SERVER_SMALL_MTU

ROUTER is the router's address on the client's side (its input and output
hooks), SERVER a host behind it (its forward hook), SERVER_SMALL_MTU another
address of that host, reached by a route of small MTU. Every send is
bounded; nothing waits for more than a second.
"""
import socket
import struct
import sys
import time

from traffic import checksum, family

IPPROTO_UDPLITE = 136
IP_MTU_DISCOVER, IP_PMTUDISC_DONT, IP_PMTUDISC_DO = 10, 0, 2
GAP = 0.02  # between packets, so that the two logs keep one order


def ipv4(src, dst, proto, payload, ident=0x4B46, frag=0, tos=0, ttl=64, options=b""):
    """An IPv4 header and payload; the kernel fills in the checksum."""
    ihl = 5 + len(options) // 4
    header = struct.pack("!BBHHHBBH4s4s", 4 << 4 | ihl, tos, 20 + len(options) + len(payload),
                         ident, frag, ttl, proto, 0, socket.inet_aton(src), socket.inet_aton(dst))
    return header + options + payload


def tcp(sport, dport, flags, window=1024, urgp=0, byte12=5 << 4, data=b""):
    return struct.pack("!HHIIBBHHH", sport, dport, 1000, 0, byte12, flags, window, 0, urgp) + data


def icmp(kind, code, rest=b"\0\0\0\0", body=b""):
    msg = struct.pack("!BBH", kind, code, 0) + rest + body
    return msg[:2] + struct.pack("!H", checksum(msg)) + msg[4:]


def udplite(pseudo, sport, dport, payload):
    """A UDP-Lite datagram covering all of itself (coverage 0, as a socket
    sends by default), its checksum over pseudo (the family's pseudo-header)
    too. Built here and sent raw: kernels built without UDP-Lite refuse its
    socket (EPROTONOSUPPORT), and still log and answer a packet of it."""
    header = struct.pack("!HHHH", sport, dport, 0, 0)
    total = checksum(pseudo + header + payload) or 0xFFFF
    return header[:6] + struct.pack("!H", total) + payload


def udplite4(src, dst, dport, payload):
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack(
        "!BBH", 0, IPPROTO_UDPLITE, 8 + len(payload))
    return ipv4(src, dst, IPPROTO_UDPLITE, udplite(pseudo, 40001, dport, payload))


class Sender:
    def __init__(self):
        self.raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)

    def send(self, dst, packet):
        self.raw.sendto(packet, (dst, 0))
        time.sleep(GAP)


def udp(dst, port, payload=b"voreld kernel format", sockopts=(), wait=GAP):
    with socket.socket(family(dst), socket.SOCK_DGRAM) as s:
        for level, name, value in sockopts:
            s.setsockopt(level, name, value)
        try:
            s.sendto(payload, (dst, port))
        except OSError:
            pass
    time.sleep(wait)


def tcp_exchange(dst, port):
    """A whole connection: handshake, data both ways, close."""
    with socket.create_connection((dst, port), timeout=1) as s:
        s.sendall(b"hello")
        s.recv(64)
    time.sleep(0.2)


def tcp_refused(dst, port):
    with socket.socket(family(dst), socket.SOCK_STREAM) as s:
        s.settimeout(1)
        try:
            s.connect((dst, port))
        except OSError:
            pass
    time.sleep(0.1)


def ping(dst, count):
    """Echo requests, ICMP or ICMPv6 (whose checksum the kernel fills in)."""
    v6 = family(dst) == socket.AF_INET6
    proto, kind = (socket.IPPROTO_ICMPV6, 128) if v6 else (socket.IPPROTO_ICMP, 8)
    with socket.socket(family(dst), socket.SOCK_RAW, proto) as s:
        s.settimeout(1)
        for seq in range(1, count + 1):
            s.sendto(icmp(kind, 0, struct.pack("!HH", 0x6B66, seq), b"kernel-format"), (dst, 0))
            try:
                s.recv(2048)
            except socket.timeout:
                pass
            time.sleep(GAP)


def common_traffic(router, server):
    """What both families send alike: through the forward hook, and to the
    router itself."""
    tcp_exchange(server, 80)
    tcp_refused(server, 81)
    udp(server, 9, wait=0.2)  # port unreachable, forwarded back
    udp(router, 9, wait=0.2)  # input, and the router's own port unreachable
    ping(server, 2)
    ping(router, 1)


def main():
    router, server, small = sys.argv[1:4]
    # The client's address on the router's side: the source the kernel picks.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.connect((router, 9))
        me = s.getsockname()[0]
    raw = Sender()

    common_traffic(router, server)
    udp(server, 10, sockopts=[(socket.IPPROTO_IP, socket.IP_TTL, 1)], wait=0.2)  # time exceeded
    udp(server, 10, sockopts=[(socket.IPPROTO_IP, socket.IP_TOS, 0xFC)])
    udp(server, 10, sockopts=[(socket.IPPROTO_IP, socket.IP_OPTIONS, b"\x01\x01\x01\x00")])
    udp(small, 11, b"f" * 1400, sockopts=[(socket.IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DONT)],
        wait=0.3)  # fragments, then the reassembled datagram's port unreachable
    udp(server, 12, b"d" * 1000, sockopts=[(socket.IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO)],
        wait=0.2)  # too big for the router's far side: fragmentation needed, with MTU
    raw.send(router, udplite4(me, router, 9, b"lite"))
    time.sleep(0.2)

    # TCP flags and fields that connections seldom show.
    for flags, extra in [
        (0x20 | 0x10 | 0x08, dict(urgp=1234, byte12=5 << 4 | 0x0F, window=4321)),  # URG, res bits
        (0x08 | 0x01, dict(urgp=77)),  # an urgent pointer without URG
        (0xFF, dict(byte12=5 << 4 | 0x01)),  # every flag, AE (accurate ECN) too
        (0xFF, {}),
        (0x00, {}),
        (0xC2, {}),  # CWR ECE SYN
    ]:
        raw.send(server, ipv4(me, server, 6, tcp(40000, 80, flags, **extra)))
    # TCP behind IP options.
    raw.send(server, ipv4(me, server, 6, tcp(40001, 80, 0x02), options=b"\x01\x01\x01\x00"))
    # The evil bit, and fragments of every decoded protocol past the first.
    raw.send(server, ipv4(me, server, 17, struct.pack("!HHHH", 5, 6, 8, 0), frag=0x8000))
    for proto in (6, 17, 1, 50, 51, 47):
        raw.send(server, ipv4(me, server, proto, b"\0" * 16, frag=0x2000 | 100))
        raw.send(server, ipv4(me, server, proto, b"\0" * 16, frag=200))
    # A first fragment: headers there, MF set.
    raw.send(server, ipv4(me, server, 6, tcp(40002, 80, 0x02) + b"x" * 8, frag=0x2000))

    # Headers cut short, at the router's input (where a mark is set).
    for proto, size in ((6, 10), (6, 19), (17, 4), (1, 5), (51, 8), (50, 4), (6, 0)):
        raw.send(router, ipv4(me, router, proto, b"\xAA" * size))
    raw.send(router, ipv4(me, router, 1, icmp(3, 3, body=b"\0\0")))  # error without its packet
    raw.send(router, ipv4(me, router, 1, icmp(13, 0, body=b"\0" * 4)))  # timestamp, short
    raw.send(router, ipv4(me, router, 1, icmp(13, 0, body=b"\0" * 12)))
    raw.send(router, ipv4(me, router, 1, icmp(17, 0)))  # address mask, short
    raw.send(router, ipv4(me, router, 1, icmp(42, 7)))  # a type the kernel knows nothing of

    # ICMP errors quoting packets of each kind.
    quoted_udp = ipv4(router, me, 17, struct.pack("!HHHH", 9, 33000, 28, 0) + b"x" * 20, ident=7)
    quoted_tcp = ipv4(router, me, 6, tcp(80, 40000, 0x12)[:8], ident=8)
    quoted_full_tcp = ipv4(router, me, 6, tcp(80, 40000, 0x12), ident=9)
    quoted_echo = ipv4(router, me, 1, icmp(8, 0, struct.pack("!HH", 1, 2)), ident=10)
    quoted_error = ipv4(router, me, 1, icmp(3, 4, struct.pack("!HH", 0, 1280), quoted_udp), ident=11)
    quoted_frag = ipv4(router, me, 17, b"\0" * 8, frag=0x2000 | 5, ident=12)
    quoted_long_ihl = ipv4(router, me, 6, b"\0" * 4, ident=13)
    quoted_long_ihl = bytes([0x4F]) + quoted_long_ihl[1:]  # says 60 bytes of header
    quoted_udp_cut = ipv4(router, me, 17, b"\0" * 8, ident=14)[:24]
    for kind, code, rest, quoted in [
        (3, 1, b"\0" * 4, quoted_udp),
        (3, 4, struct.pack("!HH", 0, 1400), quoted_tcp),
        (11, 0, b"\0" * 4, quoted_full_tcp),
        (11, 1, b"\0" * 4, quoted_echo),
        (3, 13, b"\0" * 4, quoted_error),
        (4, 0, b"\0" * 4, quoted_frag),
        (5, 1, socket.inet_aton("10.1.2.3"), quoted_udp),
        (12, 0, bytes([20, 0, 0, 0]), quoted_tcp),
        (3, 3, b"\0" * 4, quoted_long_ihl),
        (3, 3, b"\0" * 4, quoted_udp_cut),
    ]:
        raw.send(router, ipv4(me, router, 1, icmp(kind, code, rest, quoted)))

    # AH, ESP and protocols the kernel prints by number.
    raw.send(router, ipv4(me, router, 51, struct.pack("!BBHII", 17, 1, 0, 0xDEADBEEF, 1)))
    raw.send(router, ipv4(me, router, 50, struct.pack("!II", 1, 1) + b"\0" * 8))
    raw.send(router, ipv4(me, router, 50, struct.pack("!II", 0, 1)))
    raw.send(router, ipv4(me, router, 47, b"\0" * 8))
    raw.send(router, ipv4(me, router, 253, b""))
    time.sleep(0.2)


if __name__ == "__main__":
    main()
