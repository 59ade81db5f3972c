"""Writes a pcap file whose records are those of another, N times over:
many packets from a small fixture, so that output outgrows any buffer.

    repeat_capture.py OUT IN N
"""
import sys

src = open(sys.argv[2], "rb").read()
with open(sys.argv[1], "wb") as f:
    f.write(src[:24])  # the pcap file header
    for _ in range(int(sys.argv[3])):
        f.write(src[24:])
