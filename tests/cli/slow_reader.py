"""Reads standard input slowly, about 6 MB/s, so that a replay writing into
it lasts some seconds whatever the machine."""
import sys
import time

while sys.stdin.buffer.read(65536):
    time.sleep(0.01)
