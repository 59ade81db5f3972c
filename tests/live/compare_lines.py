"""Compares the kernel's lines with voreld's, byte for byte.

    compare_lines.py KERNEL_FILE VORELD_FILE START_TEXT END_TEXT

Each packet was logged by both in the same rule, so the two files hold the
same lines in the same order from the first line that holds START_TEXT to
the first that holds END_TEXT (the test's first and last packets; what
came before or after is left out of both). Should two packets have been logged on two
CPUs at once, the orders may differ: then the lines are compared as sets
(with repeats), which still matches every line exactly.

voreld writes the TCP header's lowest reserved bit as the flag AE
(accurate ECN), apart from RES=, as kernels that know the flag do. A
kernel that prints no AE anywhere counts the bit into RES= instead: there
the lines of segments with reserved bits set are left out of both files,
as many on each side, and the rest is compared; the test says so.
"""
import collections
import re
import sys

RESERVED_SET = re.compile(rb" RES=0x(?!00 )[0-9a-f]{2} | AE ")


def without_reserved_bits(kernel, voreld):
    """Where the kernel prints no AE flag, the lines of segments with
    reserved bits set, taken out of both; None when their counts differ."""
    if any(b" AE " in line for line in kernel) or not any(b" AE " in line for line in voreld):
        return kernel, voreld
    k = [line for line in kernel if not RESERVED_SET.search(line)]
    v = [line for line in voreld if not RESERVED_SET.search(line)]
    if len(kernel) - len(k) != len(voreld) - len(v):
        return kernel, voreld
    print(f"skipped: this kernel prints no AE flag (it counts the bit into RES=): "
          f"{len(kernel) - len(k)} segments with reserved bits set not compared", file=sys.stderr)
    return k, v


def first_with(lines, text, path):
    for i, line in enumerate(lines):
        if text in line:
            return i
    print(f"{path}: no line holds {text!r}", file=sys.stderr)
    sys.exit(1)


def lines(path, start, end):
    with open(path, "rb") as f:
        all_lines = f.read().split(b"\n")[:-1]
    return all_lines[first_with(all_lines, start, path):first_with(all_lines, end, path) + 1]


def main():
    start, end = sys.argv[3].encode(), sys.argv[4].encode()
    kernel, voreld = lines(sys.argv[1], start, end), lines(sys.argv[2], start, end)
    kernel, voreld = without_reserved_bits(kernel, voreld)
    if not kernel:
        print("the kernel logged no line", file=sys.stderr)
        return 1
    if kernel == voreld:
        print(f"{len(kernel)} lines, each equal to the kernel's")
        return 0
    if collections.Counter(kernel) == collections.Counter(voreld):
        print(f"{len(kernel)} lines equal to the kernel's, in another order")
        return 0
    print(f"kernel {len(kernel)} lines, voreld {len(voreld)}", file=sys.stderr)
    missing = collections.Counter(kernel) - collections.Counter(voreld)
    extra = collections.Counter(voreld) - collections.Counter(kernel)
    for line in list(missing)[:20]:
        print(f"kernel only: {line!r}", file=sys.stderr)
    for line in list(extra)[:20]:
        print(f"voreld only: {line!r}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
