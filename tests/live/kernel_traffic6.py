"""IPv6 traffic for the kernel-format comparison, sent from the client
namespace: real connections and datagrams, and crafted packets through every
branch of the kernel's IPv6 walk (extension headers, fragments, cut
headers, ICMPv6 types with their quoted packets).

    kernel_traffic6.py ROUTER SERVER SERVER_SMALL_MTU

As kernel_traffic.py, for IPv6 addresses. Every send is bounded.
"""
import socket
import struct
import sys
import time

from kernel_traffic import GAP, IPPROTO_UDPLITE, common_traffic, tcp, udp, udplite

IPV6_MTU_DISCOVER, IPV6_PMTUDISC_DONT = 23, 0
HOP, ROUTING, FRAGMENT, ESP, AH, ICMP6, NONE, DSTOPTS = 0, 43, 44, 50, 51, 58, 59, 60


def ipv6(src, dst, nexthdr, payload, tc=0, flow=0, hops=64):
    first = 6 << 28 | tc << 20 | flow
    return struct.pack("!IHBB16s16s", first, len(payload), nexthdr, hops,
                       socket.inet_pton(socket.AF_INET6, src),
                       socket.inet_pton(socket.AF_INET6, dst)) + payload


def options(nexthdr, body=b"\x01\x04\0\0\0\0"):
    """Hop-by-hop or destination options, padded (PadN) to 8 bytes."""
    return struct.pack("!BB", nexthdr, (2 + len(body)) // 8 - 1) + body


def fragment(nexthdr, offset, more, ident):
    return struct.pack("!BBHI", nexthdr, 0, offset << 3 | more, ident)


def icmp6(kind, code, rest=b"\0\0\0\0", body=b""):
    return struct.pack("!BBH", kind, code, 0) + rest + body


def main():
    router, server, small = sys.argv[1:4]
    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
        s.connect((router, 9))
        me = s.getsockname()[0]
    raw = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_RAW)

    def send(dst, packet):
        raw.sendto(packet, (dst, 0))
        time.sleep(GAP)

    common_traffic(router, server)
    udp(server, 10, sockopts=[(socket.IPPROTO_IPV6, socket.IPV6_UNICAST_HOPS, 1)], wait=0.2)
    udp(server, 10, sockopts=[(socket.IPPROTO_IPV6, socket.IPV6_TCLASS, 0xB8)])
    udp(server, 12, b"d" * 1400, wait=0.2)  # packet too big behind the router
    udp(small, 11, b"f" * 3000,
         sockopts=[(socket.IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_DONT)], wait=0.3)
    pseudo = (socket.inet_pton(socket.AF_INET6, me) + socket.inet_pton(socket.AF_INET6, router)
              + struct.pack("!I3xB", 8 + 4, IPPROTO_UDPLITE))
    send(router, ipv6(me, router, IPPROTO_UDPLITE, udplite(pseudo, 40001, 9, b"lite")))
    time.sleep(0.2)

    # Extension headers, as the kernel steps through them.
    udp_header = struct.pack("!HHHH", 5, 6, 8, 0)
    send(server, ipv6(me, server, HOP, options(17) + udp_header, flow=0xABCDE))
    send(server, ipv6(me, server, DSTOPTS, options(6) + tcp(40000, 80, 0x02)))
    send(server, ipv6(me, server, DSTOPTS, options(HOP) + options(59)))  # odd order, then none
    send(server, ipv6(me, server, AH, struct.pack("!BBHII", 58, 4, 0, 0x1234, 1) + b"\0" * 12
                      + icmp6(128, 0, struct.pack("!HH", 1, 1))))
    send(server, ipv6(me, server, ESP, struct.pack("!II", 7, 1) + b"\0" * 8))
    send(server, ipv6(me, server, NONE, b""))
    send(server, ipv6(me, server, 253, b"\0" * 8))
    # Fragments: a first one, later ones, and what may follow them.
    send(server, ipv6(me, server, FRAGMENT, fragment(6, 0, 1, 0xCAFE) + tcp(40001, 80, 0x02)))
    send(server, ipv6(me, server, FRAGMENT, fragment(6, 100, 1, 0xCAFE) + b"\0" * 16))
    send(server, ipv6(me, server, FRAGMENT, fragment(58, 200, 0, 0xCAFE) + b"\0" * 16))
    send(server, ipv6(me, server, FRAGMENT, fragment(DSTOPTS, 300, 0, 0xCAFE) + options(17)))
    send(server, ipv6(me, server, FRAGMENT, fragment(FRAGMENT, 0, 1, 1) + fragment(17, 5, 0, 2)
                      + b"\0" * 8))
    # A long chain of fragment headers: the kernel's line is cut at its end.
    chain = b"".join(fragment(FRAGMENT, 0, 0, i) for i in range(59)) + fragment(17, 0, 0, 59)
    send(router, ipv6(me, router, FRAGMENT, chain + udp_header))

    # Cut short, at the router's input (where a mark is set).
    for nexthdr, payload in [(6, b"\xAA" * 10), (17, b"\xAA" * 4), (58, b"\xAA" * 5),
                             (HOP, b"\x11"), (FRAGMENT, b"\x11\0\0\0"), (DSTOPTS, options(6))]:
        send(router, ipv6(me, router, nexthdr, payload))

    # ICMPv6 types, and the packets that errors quote.
    quoted_udp = ipv6(router, me, 17, struct.pack("!HHHH", 9, 33000, 28, 0) + b"x" * 20)
    quoted_tcp = ipv6(router, me, 6, tcp(80, 40000, 0x12)[:8])
    quoted_frag = ipv6(router, me, FRAGMENT, fragment(17, 3, 0, 9) + b"\0" * 8)
    for kind, code, rest, quoted in [
        (1, 4, b"\0" * 4, quoted_udp),
        (2, 0, struct.pack("!I", 1280), quoted_tcp),
        (3, 0, b"\0" * 4, quoted_frag),
        (4, 1, struct.pack("!I", 40), quoted_udp),
        (1, 0, b"\0" * 4, quoted_udp[:30]),  # the quoted header cut short
        (129, 0, struct.pack("!HH", 3, 4), b""),
        (130, 0, b"\0" * 4, b"\0" * 16),  # multicast listener query
        (200, 9, b"\0" * 4, b""),
    ]:
        send(router, ipv6(me, router, ICMP6, icmp6(kind, code, rest, quoted)))
    time.sleep(0.2)


if __name__ == "__main__":
    main()
