"""Compares database rows with the JSON lines of the same packets.

  db_compare.py JSON_LINES sqlite DB TABLE HOST [--unordered]
  db_compare.py JSON_LINES rows ROWS_JSON HOST [--unordered]

sqlite reads the table with Python's sqlite3; rows takes one JSON object per
line (PostgreSQL's row_to_json with logged_at as UTC text in logged_at_utc).
Row i must equal line i column by column: a key's column holds its value,
every other column is NULL, logged_at is the packet's time in UTC, host
is HOST, and saddr and daddr hold the address of either family. With --unordered the rows and lines are compared as multisets:
every packet exactly once, in any order.
"""
import datetime
import json
import sqlite3
import sys


def utc_text(sec, usec):
    t = datetime.datetime.fromtimestamp(sec, datetime.timezone.utc)
    return t.strftime("%Y-%m-%d %H:%M:%S") + ".%06d" % usec


def normal(value):
    """A database value as the JSON line writes it."""
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, (bytes, memoryview)):
        return bytes(value).hex()
    if isinstance(value, str) and value.startswith("\\x"):  # bytea from row_to_json
        return value[2:]
    return value


def expected_row(obj, host):
    row = {"host": host}
    if "oob.time.sec" in obj:
        row["logged_at"] = utc_text(obj["oob.time.sec"], obj["oob.time.usec"])
    for key, value in obj.items():
        row[key.replace(".", "_")] = value
    # saddr and daddr, which the database computes: the address of either
    # family.
    for either in ("saddr", "daddr"):
        for family in ("ip", "ip6"):
            if family + "." + either in obj:
                row[either] = obj[family + "." + either]
    return row


def actual_row(raw):
    row = {}
    for column, value in raw.items():
        if column == "logged_at" and "logged_at_utc" in raw:
            continue
        if column == "logged_at_utc":
            column = "logged_at"
        if value is not None:
            row[column] = normal(value)
    return row


def main():
    lines_path, kind = sys.argv[1], sys.argv[2]
    if kind == "sqlite":
        db, table, host = sys.argv[3:6]
        rest = sys.argv[6:]
        con = sqlite3.connect(db)
        con.row_factory = sqlite3.Row
        raws = [dict(r) for r in con.execute('SELECT * FROM "%s" ORDER BY rowid' % table)]
    else:
        rows_path, host = sys.argv[3:5]
        rest = sys.argv[5:]
        with open(rows_path, encoding="utf-8") as f:
            raws = [json.loads(line) for line in f if line.strip()]
    with open(lines_path, "rb") as f:
        objs = [json.loads(line.decode("utf-8")) for line in f.read().splitlines()]
    for o in objs:
        o.pop("time", None)  # the lines' time key; a row has logged_at

    want = [expected_row(o, host) for o in objs]
    got = [actual_row(r) for r in raws]
    if "--unordered" in rest:
        key = lambda r: json.dumps(r, sort_keys=True)
        want.sort(key=key)
        got.sort(key=key)
    if len(want) != len(got):
        sys.exit("%d rows for %d JSON lines" % (len(got), len(want)))
    for i, (w, g) in enumerate(zip(want, got)):
        if w != g:
            diff = {k: (g.get(k), w.get(k)) for k in set(w) | set(g) if g.get(k) != w.get(k)}
            sys.exit("row %d differs (column: (row, JSON line)): %r" % (i + 1, diff))
    print("%d rows equal to their JSON lines" % len(got))


main()
