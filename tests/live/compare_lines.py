"""Compares the kernel's lines with voreld's, byte for byte.

    compare_lines.py KERNEL_FILE VORELD_FILE START_TEXT END_TEXT

Each packet was logged by both in the same rule, so the two files hold the
same lines in the same order from the first line that holds START_TEXT to
the first that holds END_TEXT (the test's first and last packets; what
came before or after is left out of both). Should two packets have been logged on two
CPUs at once, the orders may differ: then the lines are compared as sets
(with repeats), which still matches every line exactly.
"""
import collections
import sys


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
