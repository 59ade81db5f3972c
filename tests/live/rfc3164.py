"""Selects kernel lines as the stock log parsers do: a line is taken when
it has an RFC 3164 header ("Mmm dd hh:mm:ss HOST PROGRAM[PID]: ") and the
program is "kernel".

    rfc3164.py FILE    the message of every line of FILE, one per line;
                       exit status 1 when a line is not taken
"""
import re
import sys

HEADER = re.compile(rb"^(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] "
                    rb"[0-2][0-9]:[0-5][0-9]:[0-6][0-9] \S+ ([^\s\[:]+)(?:\[[0-9]+\])?: (.*)\Z")


def main():
    with open(sys.argv[1], "rb") as f:
        lines = f.read().split(b"\n")[:-1]
    out = sys.stdout.buffer
    taken = 0
    for line in lines:
        m = HEADER.match(line)
        if m and m.group(1) == b"kernel":
            taken += 1
            out.write(m.group(2) + b"\n")
        else:
            print(f"{sys.argv[1]}: not taken: {line[:120]!r}", file=sys.stderr)
    if taken != len(lines) or not lines:
        print(f"{sys.argv[1]}: {taken} of {len(lines)} lines taken", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
