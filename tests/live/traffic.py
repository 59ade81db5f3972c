"""Bounded test traffic for the live tests, sent from inside a namespace.

    traffic.py tcp HOST PORT     one connect attempt (a closed port answers RST)
    traffic.py udp HOST PORT     one datagram (a closed port answers ICMP)
    traffic.py ping HOST COUNT   COUNT ICMP echo requests, each awaiting its reply
"""
import socket
import struct
import sys
import time

TIMEOUT = 2.0
# The live test's checker looks for this echo identifier.
ECHO_ID = 0x766C


def tcp(host, port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(TIMEOUT)
        try:
            s.connect((host, port))
        except (ConnectionRefusedError, socket.timeout):
            pass


UDP_PAYLOAD = b"voreld live test"


def udp(host, port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(UDP_PAYLOAD, (host, port))
    # Leave time for the ICMP answer before the next packet.
    time.sleep(0.1)


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ping(host, count):
    ident = ECHO_ID
    with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP) as s:
        s.settimeout(TIMEOUT)
        for seq in range(1, count + 1):
            body = b"voreld-echo"
            header = struct.pack("!BBHHH", 8, 0, 0, ident, seq)
            header = struct.pack("!BBHHH", 8, 0, checksum(header + body), ident, seq)
            s.sendto(header + body, (host, 0))
            deadline = time.monotonic() + TIMEOUT
            while time.monotonic() < deadline:
                try:
                    reply = s.recv(2048)
                except socket.timeout:
                    break
                ihl = (reply[0] & 0x0F) * 4
                rtype, _, _, rid, rseq = struct.unpack("!BBHHH", reply[ihl:ihl + 8])
                if rtype == 0 and rid == ident and rseq == seq:
                    break


def main():
    kind, host, arg = sys.argv[1], sys.argv[2], int(sys.argv[3])
    {"tcp": tcp, "udp": udp, "ping": ping}[kind](host, arg)


if __name__ == "__main__":
    main()
