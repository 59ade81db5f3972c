"""A replay from a pipe writes each packet as it comes: a writer sends the
file header and one record, then another, pausing between them with the
pipe kept open, and each record's line must be in the output before the
next is sent. For a pcap file (read by voreld) and a pcapng file (read by
libpcap through voreld's stream). And SIGTERM ends a replay whatever it
waits for: a FIFO's writer that never came, one that sends nothing, the
next record of a writer that paused.
    pipe_stream.py VORELD PCAP PCAPNG"""
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time

# Seconds, for a hang only: a line comes, and a stop ends the run, within
# milliseconds; a busy machine may take a while. Nothing more is sent
# while a line is awaited, so a line that waits for more never comes.
HANG = 60.0


def pcap_pieces(path):
    data = open(path, "rb").read()
    pieces, at = [data[:24]], 24
    while at + 16 <= len(data):
        caplen = struct.unpack("<I", data[at + 8 : at + 12])[0]
        record = data[at : at + 16 + caplen]
        if record[28:30] in (b"\x08\x00", b"\x86\xdd"):  # IP: a line each
            pieces.append(record)
        at += 16 + caplen
    return pieces


def pcapng_pieces(path):
    # Section and interface blocks first, then one block at a time.
    data = open(path, "rb").read()
    blocks, at = [], 0
    while at + 8 <= len(data):
        n = struct.unpack("<I", data[at + 4 : at + 8])[0]
        blocks.append(data[at : at + n])
        at += n
    head = [b for b in blocks if struct.unpack("<I", b[:4])[0] in (0x0A0D0D0A, 1)]
    # Enhanced packet blocks of IP packets: a line each.
    rest = [b for b in blocks if b[:4] == b"\x06\x00\x00\x00" and b[40:42] in (b"\x08\x00", b"\x86\xdd")]
    return [b"".join(head)] + rest


def lines(path):
    with open(path, "rb") as f:
        return f.read().count(b"\n")


def check(voreld, name, pieces, records):
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "out")
        with open(out, "wb") as sink:
            p = subprocess.Popen([voreld, "-r", "-", "-k", "ip.saddr,ip.daddr"],
                                 stdin=subprocess.PIPE, stdout=sink, stderr=subprocess.PIPE)
        try:
            p.stdin.write(pieces[0])
            p.stdin.flush()
            want = 0
            for piece in pieces[1 : 1 + records]:
                p.stdin.write(piece)
                p.stdin.flush()
                want += 1
                sent = time.monotonic()
                while lines(out) < want and time.monotonic() - sent < HANG:
                    time.sleep(0.005)
                took = time.monotonic() - sent
                if lines(out) < want:
                    print(f"FAIL {name}: record {want} not written {HANG} s after it was sent")
                    return False
                print(f"{name}: record {want} written {took * 1000:.0f} ms after it was sent")
                time.sleep(0.3)  # the writer pauses with the pipe open
        finally:
            p.stdin.close()
            p.wait(timeout=10)
        return True


def wait_for(what, done):
    """Until done() holds (an event), bounded for a hang."""
    start = time.monotonic()
    while not done():
        if time.monotonic() - start > HANG:
            raise AssertionError(f"{what}: not within {HANG} s")
        time.sleep(0.005)


def holds_open(pid, path):
    """Whether the process has path open (then its signals are set up)."""
    fds = f"/proc/{pid}/fd"
    try:
        return any(os.path.realpath(os.path.join(fds, fd)) == path for fd in os.listdir(fds))
    except OSError:
        return False


def check_stop(voreld, name, writer, pieces, records):
    """SIGTERM while the replay waits on a FIFO: writer is None (no writer
    ever comes), or what it sends (pieces[:records + 1]) before it
    pauses with the FIFO open. The run ends at once, status 0, with the
    records sent written."""
    with tempfile.TemporaryDirectory() as work:
        fifo, out = os.path.join(work, "capture"), os.path.join(work, "out")
        os.mkfifo(fifo)
        p = subprocess.Popen([voreld, "-r", fifo, "-o", out, "-k", "ip.saddr"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        w = None
        try:
            wait_for(f"{name}: voreld opens the FIFO", lambda: holds_open(p.pid, fifo))
            if writer is not None:
                w = os.open(fifo, os.O_WRONLY)
                for piece in pieces[: 1 + records]:
                    os.write(w, piece)
                if records:
                    wait_for(f"{name}: {records} lines", lambda: os.path.exists(out) and lines(out) >= records)
            p.send_signal(signal.SIGTERM)
            try:
                _, err = p.communicate(timeout=HANG)
            except subprocess.TimeoutExpired:
                p.kill()
                p.communicate()
                print(f"FAIL {name}: still waiting {HANG} s after SIGTERM")
                return False
        finally:
            if w is not None:
                os.close(w)
        got = lines(out) if os.path.exists(out) else 0
        if p.returncode != 0 or got != records or b"summary written=%d" % records not in err:
            print(f"FAIL {name}: status {p.returncode}, {got} lines: {err.decode(errors='replace')}")
            return False
        print(f"{name}: SIGTERM ended it, {records} lines")
        return True


def main():
    voreld, pcap, pcapng = sys.argv[1:4]
    ok = check(voreld, "pcap", pcap_pieces(pcap), 3)
    ok = check(voreld, "pcapng", pcapng_pieces(pcapng), 2) and ok
    for kind, pieces in (("pcap", pcap_pieces(pcap)), ("pcapng", pcapng_pieces(pcapng))):
        ok = check_stop(voreld, f"stop, {kind}, no writer", None, pieces, 0) and ok
        ok = check_stop(voreld, f"stop, {kind}, a writer that sends nothing", [], [], 0) and ok
        ok = check_stop(voreld, f"stop, {kind}, a writer that paused", pieces, pieces, 2) and ok
    sys.exit(0 if ok else 1)


main()
