"""Bounded test traffic for the live tests, sent from inside a namespace.

    traffic.py tcp HOST PORT          one connect attempt (a closed port answers RST)
    traffic.py udp HOST PORT [SIZE]   one datagram of SIZE bytes (default: the
                                      short payload below; a closed port
                                      answers ICMP)
    traffic.py ping HOST COUNT        COUNT ICMP echo requests, each awaiting its reply

HOST may be an IPv4 or an IPv6 address.
"""
import socket
import struct
import sys
import time

TIMEOUT = 2.0
# The live test's checker looks for this echo identifier.
ECHO_ID = 0x766C


def family(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def tcp(host, port, _size=None):
    with socket.socket(family(host), socket.SOCK_STREAM) as s:
        s.settimeout(TIMEOUT)
        try:
            s.connect((host, port))
        except (ConnectionRefusedError, socket.timeout):
            pass


UDP_PAYLOAD = b"voreld live test"


def udp(host, port, size=None):
    payload = UDP_PAYLOAD if size is None else bytes(size)
    with socket.socket(family(host), socket.SOCK_DGRAM) as s:
        s.sendto(payload, (host, port))
    # Leave time for the ICMP answer before the next packet.
    time.sleep(0.1)


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ping(host, count, _size=None):
    ident = ECHO_ID
    six = family(host) == socket.AF_INET6
    proto = socket.IPPROTO_ICMPV6 if six else socket.IPPROTO_ICMP
    request, answer = (128, 129) if six else (8, 0)
    with socket.socket(family(host), socket.SOCK_RAW, proto) as s:
        s.settimeout(TIMEOUT)
        for seq in range(1, count + 1):
            body = b"voreld-echo"
            # The kernel sums ICMPv6 over its pseudo-header itself.
            header = struct.pack("!BBHHH", request, 0, 0, ident, seq)
            if not six:
                header = struct.pack("!BBHHH", request, 0, checksum(header + body), ident, seq)
            s.sendto(header + body, (host, 0))
            deadline = time.monotonic() + TIMEOUT
            while time.monotonic() < deadline:
                try:
                    reply = s.recv(2048)
                except socket.timeout:
                    break
                # A raw IPv4 socket hands over the IP header, an ICMPv6 one not.
                ihl = 0 if six else (reply[0] & 0x0F) * 4
                rtype, _, _, rid, rseq = struct.unpack("!BBHHH", reply[ihl:ihl + 8])
                if rtype == answer and rid == ident and rseq == seq:
                    break


def main():
    kind, host, arg = sys.argv[1], sys.argv[2], int(sys.argv[3])
    size = int(sys.argv[4]) if len(sys.argv) > 4 else None
    {"tcp": tcp, "udp": udp, "ping": ping}[kind](host, arg, size)


if __name__ == "__main__":
    main()
