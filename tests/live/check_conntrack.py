"""Compares voreld's connection events with what the conntrack tool saw.

    check_conntrack.py ORACLE LINES [--sqlite DB] [--pg CSV] [--ch URL] [--nat]

ORACLE holds the lines of `conntrack -E -o extended,id`, LINES voreld's JSON
lines. Every event of the one must be in the other, with the same tuples,
counters, NAT flags and id, and nothing else. --sqlite and --pg (a CSV dump
of the PostgreSQL table, with a header) must hold the same events as LINES,
time stamps included. --ch (a ClickHouse server's HTTP URL) must hold them
in its flows table, start and stop to the nanosecond, logged_at the line's
time, IPv4 addresses mapped into the 16 bytes, no row twice. --nat: some
event must show source NAT and some destination NAT.
"""
import csv
import datetime
import ipaddress
import json
import sqlite3
import sys
import urllib.request
from collections import Counter

PORTS = {6, 17, 33, 132, 136}
ICMP = {1, 58}


def addr(text):
    return str(ipaddress.ip_address(text))


def nat_flags(proto, orig, reply):
    snat = orig[0] != reply[1] or (proto in PORTS and orig[2] != reply[3])
    dnat = orig[1] != reply[0] or (proto in PORTS and orig[3] != reply[2])
    return snat, dnat


def oracle_event(line):
    # What follows [USERSPACE] names the program that caused the event.
    words = line.split("[USERSPACE]")[0].split()
    if not words or not words[0].startswith("["):
        return None
    event = words[0].strip("[]").lower()
    family = {"ipv4": 4, "ipv6": 6}[words[1]]
    proto = int(words[4])
    pairs = [w.split("=", 1) for w in words if "=" in w]
    ct_id = int(pairs[-1][1])
    pairs = pairs[:-1]
    starts = [i for i, (k, _) in enumerate(pairs) if k == "src"]
    groups = [dict(pairs[starts[0]:starts[1]]), dict(pairs[starts[1]:])]

    def tuple_of(g, with_icmp):
        t = [addr(g["src"]), addr(g["dst"])]
        if proto in PORTS:
            t += [int(g["sport"]), int(g["dport"])]
        elif proto in ICMP and with_icmp:
            t += [int(g["type"]), int(g["code"]), int(g["id"])]
        return tuple(t)

    orig, reply = tuple_of(groups[0], True), tuple_of(groups[1], False)
    counters = None
    if "packets" in groups[0]:
        counters = tuple(int(g[k]) for g in groups for k in ("packets", "bytes"))
    snat, dnat = nat_flags(proto, orig, reply)
    return (event, ct_id, family, proto, orig, reply, counters, snat, dnat)


def voreld_event(get, truth):
    """One event from a JSON line or a row: get(name) gives the value of the
    key name or None; truth turns a boolean value into True or False."""
    proto = int(get("ct.protocol"))
    orig = [addr(get("orig.saddr")), addr(get("orig.daddr"))]
    reply = [addr(get("reply.saddr")), addr(get("reply.daddr"))]
    if proto in PORTS:
        orig += [int(get("orig.sport")), int(get("orig.dport"))]
        reply += [int(get("reply.sport")), int(get("reply.dport"))]
    elif proto in ICMP:
        orig += [int(get("ct.icmp.type")), int(get("ct.icmp.code")), int(get("ct.icmp.id"))]
    counters = None
    if get("orig.packets") is not None:
        counters = tuple(
            int(get(k)) for k in ("orig.packets", "orig.bytes", "reply.packets", "reply.bytes")
        )
    return (get("ct.event"), int(get("ct.id")), int(get("ct.family")), proto, tuple(orig),
            tuple(reply), counters, truth(get("ct.snat")), truth(get("ct.dnat")))


def micro_text(ns):
    """A nanosecond time stamp as the databases keep it: microseconds, UTC."""
    if ns is None:
        return None
    t = datetime.datetime.fromtimestamp(ns // 1000000000, datetime.timezone.utc).replace(
        microsecond=(ns // 1000) % 1000000)
    return t.strftime("%Y-%m-%d %H:%M:%S.%f")


def db_time(text):
    """PostgreSQL's timestamptz text (in UTC) or SQLite's, to the same form."""
    if text in (None, ""):
        return None
    text = text.replace("T", " ")
    if text.endswith("+00"):
        text = text[:-3]
    if "." not in text:
        text += ".000000"
    head, frac = text.split(".")
    return head + "." + frac.ljust(6, "0")


def ch_query(url, sql):
    req = urllib.request.Request(url, data=sql.encode())
    with urllib.request.urlopen(req) as r:
        return r.read().decode()


def ch_rows(url):
    """The flows table's rows: addresses as hex, times as nanoseconds."""
    types = dict(line.split("\t") for line in ch_query(
        url, "SELECT name, type FROM system.columns WHERE database = currentDatabase() "
        "AND table = 'flows' FORMAT TabSeparated").splitlines())
    select = []
    for name, typ in types.items():
        if "FixedString(16)" in typ or "IPv6" in typ:
            select.append("hex(`%s`) AS `%s`" % (name, name))
        elif "DateTime64" in typ:
            select.append("toString(toUnixTimestamp64Nano(`%s`)) AS `%s`" % (name, name))
        elif name == "logged_at":
            select.append("toUInt32(logged_at) AS logged_at")
        else:
            select.append("`%s`" % name)
    text = ch_query(url, "SELECT %s FROM flows FORMAT JSONEachRow" % ", ".join(select))
    rows = []
    for line in text.splitlines():
        r = json.loads(line)
        for k, typ in types.items():
            if r[k] is not None and ("FixedString(16)" in typ or "IPv6" in typ):
                a = ipaddress.IPv6Address(bytes.fromhex(r[k]))
                if int(r["ct_family"]) == 4:
                    if a.ipv4_mapped is None:
                        fail("an IPv4 flow's %s is not a mapped address: %s" % (k, a))
                    a = a.ipv4_mapped
                r[k] = str(a)
        rows.append(r)
    distinct = ch_query(url, "SELECT uniqExact(writer, batch, row) FROM flows").strip()
    if int(distinct) != len(rows):
        fail("ClickHouse: %d rows, %s distinct: rows doubled" % (len(rows), distinct))
    return rows


def fail(message):
    sys.exit("FAIL: " + message)


def compare(what, want, got):
    missing, extra = want - got, got - want
    if missing or extra:
        lines = [f"{what}: {sum(missing.values())} missing, {sum(extra.values())} extra"]
        lines += ["  missing: " + repr(e) for e in list(missing.elements())[:5]]
        lines += ["  extra:   " + repr(e) for e in list(extra.elements())[:5]]
        fail("\n".join(lines))


def main():
    args = sys.argv[1:]
    oracle_path, lines_path = args[0], args[1]
    nat = "--nat" in args
    rest = [a for a in args[2:] if a != "--nat"]
    options = dict(zip(rest[0::2], rest[1::2]))
    with open(oracle_path) as f:
        oracle = Counter(e for e in map(oracle_event, f) if e is not None)
    if not oracle:
        fail("conntrack -E saw no event")
    lines = [json.loads(line) for line in open(lines_path)]
    ours = Counter(voreld_event(j.get, bool) for j in lines)
    compare("voreld's JSON lines against conntrack -E", oracle, ours)
    for j in lines:
        if j["ct.event"] == "destroy" and not (0 < j["ct.start"] <= j["ct.stop"]):
            fail("a destroy event without start and stop in order: %r" % j)
        # A destroy line's time is the kernel's stop stamp.
        if "time" in j and j["ct.event"] == "destroy":
            want = micro_text(j["ct.stop"]).replace(" ", "T") + "Z"
            if j["time"] != want:
                fail("a destroy line's time %s is not its stop %s" % (j["time"], want))
    if nat:
        if not any(e[7] for e in oracle) or not any(e[8] for e in oracle):
            fail("the traffic made no source NAT or no destination NAT")

    # The databases hold what the lines hold, start and stop in microseconds.
    def with_times(get, truth, start, stop):
        return voreld_event(get, truth) + (start, stop)

    want = Counter(
        with_times(j.get, bool, micro_text(j.get("ct.start")), micro_text(j.get("ct.stop")))
        for j in lines)
    if "--sqlite" in options:
        db = sqlite3.connect(options["--sqlite"])
        db.row_factory = sqlite3.Row
        rows = db.execute("SELECT * FROM flows").fetchall()
        got = Counter()
        for r in rows:
            if r["logged_at"] is None:
                fail("an SQLite row without logged_at")
            get = lambda k, r=r: r[k.replace(".", "_")]
            got[with_times(get, bool, db_time(r["ct_start"]), db_time(r["ct_stop"]))] += 1
        compare("SQLite rows against the JSON lines", want, got)
    if "--pg" in options:
        with open(options["--pg"]) as f:
            rows = list(csv.DictReader(f))
        got = Counter()
        for r in rows:
            if not r["logged_at"]:
                fail("a PostgreSQL row without logged_at")
            get = lambda k, r=r: r[k.replace(".", "_")] or None
            got[with_times(get, lambda v: v == "t", db_time(r["ct_start"]),
                           db_time(r["ct_stop"]))] += 1
        compare("PostgreSQL rows against the JSON lines", want, got)
    if "--ch" in options:
        def nanos(v):
            return None if v is None else int(v)

        want = Counter(
            with_times(j.get, bool, j.get("ct.start"), j.get("ct.stop")) + (j["time"],)
            for j in lines)
        got = Counter()
        for r in ch_rows(options["--ch"]):
            get = lambda k, r=r: r[k.replace(".", "_")]
            at = micro_text(int(r["logged_at"]) * 1000000000 + int(r["logged_at_usec"]) * 1000)
            got[with_times(get, lambda v: v == 1, nanos(r["ct_start"]), nanos(r["ct_stop"])) +
                (at.replace(" ", "T") + "Z",)] += 1
        compare("ClickHouse rows against the JSON lines", want, got)
    print(f"{sum(oracle.values())} events alike")


if __name__ == "__main__":
    main()
