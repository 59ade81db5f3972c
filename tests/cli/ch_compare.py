"""Compares a ClickHouse table's rows with the JSON lines of the same packets.

  ch_compare.py JSON_LINES HTTP_URL TABLE HOST [--unordered]

Reads the rows of HOST through the server's HTTP interface in the order
voreld wrote them (batch, then row); row i must equal line i column by
column: a key's column holds its value, every other key column is NULL,
logged_at and logged_at_usec are the packet's time, host is HOST. Texts
are compared as the line outputs write them (each byte that is not UTF-8
as U+FFFD), addresses as text. With --unordered the rows and lines are
compared as multisets (every packet exactly once, in any order). Every row
must also be one of its own: no (writer, batch, row) twice.
"""
import datetime
import itertools
import json
import sys
import urllib.parse
import urllib.request


def query(url, sql):
    req = urllib.request.Request(url, data=sql.encode())
    with urllib.request.urlopen(req) as r:
        return r.read().decode()


def as_line_text(raw):
    """Bytes as the line outputs write them: U+FFFD for each byte that is not UTF-8."""
    out = []
    i = 0
    while i < len(raw):
        for n in (1, 2, 3, 4):
            try:
                out.append(raw[i:i + n].decode("utf-8"))
                i += n
                break
            except UnicodeDecodeError:
                continue
        else:
            out.append("\ufffd")
            i += 1
    return "".join(out)


def ipv4(n):
    return "%d.%d.%d.%d" % (n >> 24, (n >> 16) & 255, (n >> 8) & 255, n & 255)


def utc_text(sec, usec):
    t = datetime.datetime.fromtimestamp(sec, datetime.timezone.utc)
    return t.strftime("%Y-%m-%d %H:%M:%S") + ".%06d" % usec


def main():
    lines_path, url, table, host = sys.argv[1:5]
    rest = sys.argv[5:]
    columns = [l.split("\t") for l in query(url, "SELECT name, type, default_kind FROM "
                                            "system.columns WHERE database = currentDatabase() "
                                            "AND table = '%s' FORMAT TabSeparated"
                                            % table).splitlines()]
    select = []
    hexed = set()
    # SELECT * leaves out the ALIAS columns (saddr, daddr): named inside.
    aliases = "".join(", `%s`" % name for name, _, kind in columns if kind == "ALIAS")
    for name, typ, _ in columns:
        if name in ("writer", "batch", "row"):
            continue
        if "String" in typ and "Fixed" not in typ:
            select.append("hex(`%s`) AS `%s`" % (name, name))
            hexed.add(name)
        elif "FixedString(16)" in typ or "IPv6" in typ:
            select.append("IPv6NumToString(`%s`) AS `%s`" % (name, name))
        elif name == "logged_at":
            select.append("toUInt32(logged_at) AS logged_at")
        else:
            select.append("`%s`" % name)
    # The aliases shadow the columns in a WHERE: the host picked inside.
    sql = ("SELECT %s FROM (SELECT *%s FROM `%s` WHERE host = '%s') ORDER BY batch, row "
           "FORMAT JSONEachRow"
           % (", ".join(select), aliases, table, host))
    def got_rows():
        req = urllib.request.Request(url, data=sql.encode())
        with urllib.request.urlopen(req) as r:
            for line in r:
                raw = json.loads(line)
                row = {}
                for name, value in raw.items():
                    if value is None or name == "logged_at_usec":
                        continue
                    if name == "logged_at":
                        if value != 0:
                            row[name] = [value, raw["logged_at_usec"]]
                    elif name in hexed:
                        b = bytes.fromhex(value)
                        if name == "raw_pkt":
                            row[name] = b.hex()
                        else:
                            try:
                                row[name] = b.decode("utf-8")
                            except UnicodeDecodeError:
                                row[name] = as_line_text(b)
                    else:
                        row[name] = value
                yield row

    def want_rows():
        with open(lines_path, "rb") as f:
            for line in f:
                obj = json.loads(line.decode("utf-8"))
                obj.pop("time", None)  # the lines' time key; a row has logged_at
                row = {"host": host}
                if "oob.time.sec" in obj:
                    row["logged_at"] = [obj["oob.time.sec"], obj["oob.time.usec"]]
                for key, value in obj.items():
                    row[key.replace(".", "_")] = value
                # saddr and daddr: either family's address, IPv4 mapped.
                if aliases:
                    for either in ("saddr", "daddr"):
                        if "ip." + either in obj:
                            row[either] = "::ffff:" + obj["ip." + either]
                        elif "ip6." + either in obj:
                            row[either] = obj["ip6." + either]
                yield row

    def with_addresses(w, g):
        # A UInt32 column holds what the line writes dotted.
        for k, v in g.items():
            if isinstance(v, int) and isinstance(w.get(k), str):
                g[k] = ipv4(v)

    n = 0
    if "--unordered" in rest:
        want = list(want_rows())
        texts = {k for w in want for k, v in w.items() if isinstance(v, str)}
        got = list(got_rows())
        for g in got:
            with_addresses({k: "" for k in texts}, g)
        key = lambda r: json.dumps(r, sort_keys=True)
        want.sort(key=key)
        got.sort(key=key)
        pairs = zip(want, got)
        if len(want) != len(got):
            sys.exit("%d rows for %d JSON lines" % (len(got), len(want)))
    else:
        pairs = itertools.zip_longest(want_rows(), got_rows())
    for w, g in pairs:
        n += 1
        if w is None or g is None:
            sys.exit("row %d: %s" % (n, "more rows than JSON lines" if w is None
                                     else "fewer rows than JSON lines"))
        with_addresses(w, g)
        if "logged_at" not in w:  # the time's keys not among --keys
            g.pop("logged_at", None)
        if w != g:
            diff = {k: (g.get(k), w.get(k)) for k in set(w) | set(g) if g.get(k) != w.get(k)}
            if "logged_at" in diff:
                diff["logged_at"] = tuple(utc_text(*t) if t else t for t in diff["logged_at"])
            sys.exit("row %d differs (column: (row, JSON line)): %r" % (n, diff))
    counts = query(url, "SELECT count(), uniqExact(writer, batch, row) FROM `%s` WHERE host = '%s' "
                   "FORMAT TabSeparated" % (table, host)).split()
    if counts[0] != counts[1]:
        sys.exit("%s rows, of them %s distinct: rows doubled" % tuple(counts))
    print("%d rows equal to their JSON lines" % n)


main()
