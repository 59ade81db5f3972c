"""The kernel log's records, as /dev/kmsg hands them out.

    kmsg.py last                 the sequence number of the newest record
    kmsg.py since SEQ PREFIX     the text of each later record that starts
                                 with PREFIX, one per line, as the kernel
                                 log shows it (after its time stamp)
"""
import errno
import os
import sys


def records():
    fd = os.open("/dev/kmsg", os.O_RDONLY | os.O_NONBLOCK)
    try:
        while True:
            try:
                record = os.read(fd, 16384)
            except BlockingIOError:
                return
            except OSError as e:
                if e.errno == errno.EPIPE:  # overwritten while we read: go on
                    continue
                raise
            # "PRI,SEQ,USEC,FLAGS;TEXT\n", then dictionary lines.
            head, _, rest = record.partition(b";")
            yield int(head.split(b",")[1]), rest.split(b"\n", 1)[0]
    finally:
        os.close(fd)


def main():
    if sys.argv[1] == "last":
        last = 0
        for seq, _ in records():
            last = seq
        print(last)
        return
    after, prefix = int(sys.argv[2]), sys.argv[3].encode()
    out = sys.stdout.buffer
    for seq, text in records():
        if seq > after and text.startswith(prefix):
            out.write(text + b"\n")


if __name__ == "__main__":
    main()
