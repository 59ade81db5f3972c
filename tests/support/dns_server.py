#!/usr/bin/env python3
"""A name server of a test's own: answers A queries for one name with one
address, and every other question about that name with no records
(NOERROR, so that the AAAA query of a lookup ends at once); other names get
NXDOMAIN. Counts the A queries it answered in COUNT_FILE, rewritten after
each. Runs until killed.

    dns_server.py ADDRESS PORT NAME IPV4 COUNT_FILE
"""
import socket
import struct
import sys

QTYPE_A = 1
CLASS_IN = 1


def question(packet):
    """(name in lower case, qtype, the question's bytes) of a query."""
    at = 12
    labels = []
    while True:
        length = packet[at]
        if length == 0 or length & 0xC0:
            break
        labels.append(packet[at + 1:at + 1 + length].decode("ascii", "replace"))
        at += 1 + length
    qtype, _ = struct.unpack("!HH", packet[at + 1:at + 5])
    return ".".join(labels).lower(), qtype, packet[12:at + 5]


def answer(packet, name, address):
    ident, flags = struct.unpack("!HH", packet[:4])
    asked, qtype, raw = question(packet)
    records = b""
    rcode = 0
    if asked != name:
        rcode = 3  # NXDOMAIN
    elif qtype == QTYPE_A:
        # The name as a pointer to the question, a minute to live.
        records = struct.pack("!HHHIH", 0xC00C, QTYPE_A, CLASS_IN, 60, 4) + socket.inet_aton(address)
    # A response, recursion available, the query's RD bit kept.
    out_flags = 0x8000 | (flags & 0x0100) | 0x0080 | rcode
    header = struct.pack("!HHHHHH", ident, out_flags, 1, 1 if records else 0, 0, 0)
    return header + raw + records, asked == name and qtype == QTYPE_A


def main():
    bind_address, port, name, address, count_file = sys.argv[1:6]
    name = name.rstrip(".").lower()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((bind_address, int(port)))
    answered = 0
    while True:
        packet, peer = sock.recvfrom(4096)
        if len(packet) < 17:
            continue
        try:
            reply, counted = answer(packet, name, address)
        except (IndexError, struct.error):
            continue
        sock.sendto(reply, peer)
        if counted:
            answered += 1
            with open(count_file, "w") as f:
                f.write(f"{answered}\n")


if __name__ == "__main__":
    main()
