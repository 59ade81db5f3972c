"""What the flow collectors made of voreld's IPFIX records, against voreld's
own JSON lines of the same run; and an IPFIX-over-TCP collector.

    check_ipfix.py compare LINES NFDUMP_RAW [--pmacct CSV] [--tcp RECORDS] [--new N]
    check_ipfix.py count NFDUMP_RAW
    check_ipfix.py tcp PORT OUT [--close-after BYTES]
    check_ipfix.py udp PORT OUT [--limit BYTES]
    check_ipfix.py stall PORT

compare: every destroy event of LINES (JSON lines) must be one record of
NFDUMP_RAW (`nfdump -r FILE -o raw`), and nothing else beside the N records
of new events: the same addresses and ports on both sides of the
translation, the same packet and byte counts, start and end within a
millisecond of ct.start and ct.stop, the NAT event and why it ended.
--pmacct: nfacctd's print plugin (CSV) must hold the same destroy records;
--tcp: so must the records of the TCP collector below, element by element.

count: how many records NFDUMP_RAW holds.

tcp: takes IPFIX over TCP on 127.0.0.1:PORT, one connection after another,
strictly (version, lengths, sets, a template before its records, the
sequence of each connection counting its records from 0), and writes one
JSON line per record to OUT (a line {"error": ...} for a fault). With
--close-after it closes its first connection once it has read that many
bytes, in the middle of a message.

udp: the same over UDP, every datagram a message of one session, none
longer than --limit (default 1400); a line {"templates": [...]} for each
template set, so that a refresh shows.

stall: takes TCP connections on PORT and never reads from them.
"""
import ipaddress
import json
import socket
import struct
import sys
from collections import Counter

PORTS = {6, 17, 33, 132, 136}
NAT44_CREATE, NAT44_DELETE, NAT_CREATE, NAT_DELETE = 4, 5, 1, 2
CLOSED = {"FIN_WAIT", "CLOSE_WAIT", "LAST_ACK", "TIME_WAIT", "CLOSE"}


def fail(message):
    sys.exit("FAIL: " + message)


def addr(text):
    return str(ipaddress.ip_address(text))


def nfdump_records(path):
    """The records of `nfdump -o raw`, each a dict of its "name = value"
    lines."""
    records, cur = [], None
    with open(path) as f:
        for line in f:
            if line.startswith("Flow Record"):
                cur = {}
                records.append(cur)
            elif cur is not None and " = " in line:
                k, v = line.split(" = ", 1)
                cur[k.strip()] = v.strip()
    return records


def first_word(v):
    return v.split()[0]


def nfdump_key(r):
    proto = int(first_word(r["proto"]))
    key = [proto, addr(r["src addr"]), addr(r["dst addr"])]
    if proto in PORTS:
        key += [int(r["src port"]), int(r["dst port"])]
    elif "ICMP" in r:
        t, c = first_word(r["ICMP"]).split(".")
        key += [int(t), int(c)]
    return tuple(key)


def json_key(e):
    proto = e["ct.protocol"]
    key = [proto, addr(e["orig.saddr"]), addr(e["orig.daddr"])]
    if proto in PORTS:
        key += [e["orig.sport"], e["orig.dport"]]
    elif "ct.icmp.type" in e:
        key += [e["ct.icmp.type"], e.get("ct.icmp.code", 0)]
    return tuple(key)


def want_of(e):
    """What the collector must show of a destroy event."""
    nat = e.get("ct.snat") or e.get("ct.dnat")
    v6 = e["ct.family"] == 6
    w = {
        "in packets": e["orig.packets"],
        "in bytes": e["orig.bytes"],
        "out packets": e["reply.packets"],
        "out bytes": e["reply.bytes"],
        "end reason": 3 if e.get("ct.tcp.state") in CLOSED else 1,
    }
    if nat:
        w["src xlt ip"] = addr(e["reply.daddr"])
        w["dst xlt ip"] = addr(e["reply.saddr"])
        if e["ct.protocol"] in PORTS:
            w["src xlt port"] = e["reply.dport"]
            w["dst xlt port"] = e["reply.sport"]
        w["nat event"] = NAT_DELETE if v6 else NAT44_DELETE
    return w


# nfdump 1.7 reads no translated IPv6 address (postNATSourceIPv6Address,
# postNATDestinationIPv6Address): the TCP collector's records show those.
NFDUMP_UNREAD_V6 = ("src xlt ip", "dst xlt ip")


def got_of(r, want):
    g = {}
    for k in want:
        if k not in r:
            continue
        v = first_word(r[k]).rstrip(":")
        g[k] = addr(v) if "ip" in k else int(v, 16) if v.startswith("0x") else int(v)
    return g


def check_times(what, got_start_ms, got_end_ms, e):
    for name, got_ms, ns in (("start", got_start_ms, e["ct.start"]), ("end", got_end_ms, e["ct.stop"])):
        if abs(got_ms * 1_000_000 - ns) >= 1_000_000:
            fail(f"{what}: {name} {got_ms} ms is not within a millisecond of {ns} ns")


def compare(lines_path, raw_path, pmacct_path, tcp_path, new_records):
    events = [json.loads(l) for l in open(lines_path)]
    destroys = {}
    for e in events:
        if e["ct.event"] == "destroy":
            k = json_key(e)
            if k in destroys:
                fail(f"two destroy events of {k}: the comparison needs each once")
            destroys[k] = e
    if not destroys:
        fail("no destroy events in the lines")
    records = nfdump_records(raw_path)
    ends = [r for r in records if first_word(r.get("last", "0")) != "0"]
    starts = len(records) - len(ends)
    if starts != new_records:
        fail(f"nfdump holds {starts} start records, not {new_records}")
    seen = Counter(nfdump_key(r) for r in ends)
    twice = [k for k, n in seen.items() if n > 1]
    if twice:
        fail(f"records nfdump holds more than once: {twice}")
    missing = set(destroys) - set(seen)
    extra = set(seen) - set(destroys)
    if missing or extra:
        fail(f"nfdump lacks {sorted(missing)} and has {sorted(extra)} beyond the destroy events")
    for r in ends:
        k = nfdump_key(r)
        e = destroys[k]
        want = want_of(e)
        if e["ct.family"] == 6:
            for k in NFDUMP_UNREAD_V6:
                want.pop(k, None)
        got = got_of(r, want)
        if got != want:
            fail(f"nfdump {k}: {got}, voreld's line says {want}")
        check_times(f"nfdump {k}", int(first_word(r["first"])), int(first_word(r["last"])), e)
    kinds = Counter((k[0], ":" in k[1], bool(destroys[k].get("ct.snat")), bool(destroys[k].get("ct.dnat")))
                    for k in destroys)
    print(f"nfdump: {len(ends)} destroy records alike (protocol, IPv6, snat, dnat: {dict(kinds)}), {starts} start records")
    if pmacct_path:
        compare_pmacct(pmacct_path, destroys)
    if tcp_path:
        compare_tcp(tcp_path, destroys)


# The elements of a destroy record by id, and the key of the line they
# carry (None: checked apart).
TCP_ELEMENTS = {
    2: "orig.packets", 1: "orig.bytes", 24: "reply.packets", 23: "reply.bytes",
    225: "reply.daddr", 226: "reply.saddr", 281: "reply.daddr", 282: "reply.saddr",
    227: "reply.dport", 228: "reply.sport",
}


def compare_tcp(path, destroys):
    """The TCP collector's records, decoded by their templates: every
    element of a destroy record against the line."""
    ends = {}
    for line in open(path):
        r = json.loads(line)
        if "connection" not in r or "153" not in r:
            continue
        proto = r["4"]
        key = [proto, r.get("8", r.get("27")), r.get("12", r.get("28"))]
        if proto in PORTS:
            key += [r["7"], r["11"]]
        else:
            tc = r.get("32", r.get("139"))
            key += [tc >> 8, tc & 255]
        ends[tuple(key)] = r
    if set(ends) != set(destroys):
        fail(f"the TCP collector lacks {sorted(set(destroys) - set(ends))} and has {sorted(set(ends) - set(destroys))}")
    for k, r in ends.items():
        e = destroys[k]
        for ie, name in TCP_ELEMENTS.items():
            if str(ie) in r:
                want = addr(e[name]) if "addr" in name else e[name]
                if r[str(ie)] != want:
                    fail(f"TCP collector {k}: element {ie} is {r[str(ie)]}, {name} is {want}")
        nat = bool(e.get("ct.snat") or e.get("ct.dnat"))
        if nat != ("225" in r or "281" in r):
            fail(f"TCP collector {k}: translated {not nat}, the line says {nat}")
    print(f"TCP collector: {len(ends)} destroy records alike, IPv6 translations included")


def compare_pmacct(path, destroys):
    import csv
    with open(path) as f:
        rows = [r for r in csv.DictReader(f) if r.get("SRC_IP")]
    got = {}
    for r in rows:
        if r.get("TIMESTAMP_END", "0") in ("", "0", "0000-00-00 00:00:00.000000"):
            continue  # a start record
        proto = r["PROTOCOL"]
        proto = int(proto) if proto.isdigit() else socket.getprotobyname(proto)
        key = [proto, addr(r["SRC_IP"]), addr(r["DST_IP"])]
        if proto in PORTS:
            key += [int(r["SRC_PORT"]), int(r["DST_PORT"])]
        got.setdefault(tuple(key[:5] if proto in PORTS else key), []).append(r)
    want = {}
    for k, e in destroys.items():
        want[k if k[0] in PORTS else k[:3]] = e
    if set(got) != set(want):
        fail(f"pmacct lacks {sorted(set(want) - set(got))} and has {sorted(set(got) - set(want))}")
    for k, rs in got.items():
        e = want[k]
        packets = sum(int(r["PACKETS"]) for r in rs)
        nbytes = sum(int(r["BYTES"]) for r in rs)
        if (packets, nbytes) != (e["orig.packets"], e["orig.bytes"]):
            fail(f"pmacct {k}: {packets} packets {nbytes} bytes, voreld's line says "
                 f"{e['orig.packets']} {e['orig.bytes']}")
        if e.get("ct.snat") or e.get("ct.dnat"):
            r = rs[0]
            # Nor does pmacct read a translated IPv6 address.
            if e["ct.family"] == 6 and not r["POST_NAT_SRC_IP"]:
                continue
            if addr(r["POST_NAT_SRC_IP"]) != addr(e["reply.daddr"]) or \
               addr(r["POST_NAT_DST_IP"]) != addr(e["reply.saddr"]):
                fail(f"pmacct {k}: translated to {r['POST_NAT_SRC_IP']} -> {r['POST_NAT_DST_IP']}")
            if k[0] in PORTS and (int(r["POST_NAT_SRC_PORT"]), int(r["POST_NAT_DST_PORT"])) != \
                    (e["reply.dport"], e["reply.sport"]):
                fail(f"pmacct {k}: translated ports {r['POST_NAT_SRC_PORT']} {r['POST_NAT_DST_PORT']}")
    print(f"pmacct: {len(got)} destroy records alike")


# Information elements by id: (name, length) as the records decode them.
ADDRESS_IDS = {8, 12, 27, 28, 225, 226, 281, 282}


def decode_value(ie, data):
    if ie in ADDRESS_IDS:
        return str(ipaddress.ip_address(data))
    return int.from_bytes(data, "big")


class Session:
    """One transport session as a collector keeps it: its templates and the
    sequence its next message must carry. Each record goes to out as a JSON
    line (its elements by id, and the session's number), each template set
    as {"templates": [...]}, each fault as {"error": ...}."""

    def __init__(self, out, number, limit):
        self.out, self.number, self.limit = out, number, limit
        self.templates, self.sequence = {}, 0

    def err(self, message):
        self.out.write(json.dumps({"error": message, "connection": self.number}) + "\n")

    def message(self, head, body):
        """False when the message is broken past reading on."""
        version, length, _, seq, _ = struct.unpack("!HHIII", head)
        if version != 10 or length < 16 or len(body) != length - 16:
            self.err(f"bad message: version {version} length {length}")
            return False
        if length > self.limit:
            self.err(f"a message of {length} bytes, past the limit of {self.limit}")
        if seq != self.sequence:
            self.err(f"sequence {seq}, expected {self.sequence}")
        at = 0
        while at < len(body):
            sid, slen = struct.unpack_from("!HH", body, at)
            if slen < 4 or at + slen > len(body):
                self.err(f"set {sid} of {slen} bytes past the message")
                return False
            data = body[at + 4:at + slen]
            at += slen
            if sid == 2:
                self.template_set(data)
            elif sid >= 256:
                self.data_set(sid, data)
            else:
                self.err(f"a set of id {sid}")
        return True

    def template_set(self, data):
        p, ids = 0, []
        while p + 4 <= len(data):
            tid, count = struct.unpack_from("!HH", data, p)
            p += 4
            fields = []
            for _ in range(count):
                ie, flen = struct.unpack_from("!HH", data, p)
                p += 4
                fields.append((ie, flen))
            self.templates[tid] = fields
            ids.append(tid)
        self.out.write(json.dumps({"templates": ids, "connection": self.number}) + "\n")

    def data_set(self, sid, data):
        if sid not in self.templates:
            self.err(f"records of template {sid} before the template")
            return
        fields = self.templates[sid]
        size = sum(l for _, l in fields)
        if len(data) % size != 0:
            self.err(f"set {sid}: {len(data)} bytes, not records of {size}")
        for r in range(len(data) // size):
            p, rec = r * size, {}
            for ie, flen in fields:
                rec[ie] = decode_value(ie, data[p:p + flen])
                p += flen
            rec["connection"] = self.number
            self.out.write(json.dumps(rec) + "\n")
            self.sequence += 1


def tcp_collector(port, out_path, close_after):
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", port))
    lsock.listen(4)
    out = open(out_path, "a", buffering=1)
    connection = 0
    while True:
        conn, _ = lsock.accept()
        connection += 1
        session, read = Session(out, connection, 65535), 0
        f = conn.makefile("rb")
        try:
            while True:
                head = f.read(16)
                if not head:
                    break
                if len(head) < 16:
                    session.err("a message cut short in its header")
                    break
                length = struct.unpack("!H", head[2:4])[0]
                if close_after and connection == 1 and read + length > close_after:
                    # Part of this message read, the rest left unread.
                    f.read(max(0, min(length - 17, close_after - read - 16)))
                    out.write(json.dumps({"closed": connection, "after": close_after}) + "\n")
                    break
                body = f.read(max(0, length - 16))
                read += length
                if not session.message(head, body):
                    break
        finally:
            f.close()  # the socket closes with its last file
            conn.close()


def stalled_collector(port):
    """Takes a connection and never reads from it, its window a few
    kilobytes: the exporter's socket fills."""
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    lsock.bind(("127.0.0.1", port))
    lsock.listen(4)
    held = []
    while True:
        held.append(lsock.accept()[0])


def udp_collector(port, out_path, limit):
    """Every datagram one message of the one session UDP has."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 << 20)
    sock.bind(("127.0.0.1", port))
    out = open(out_path, "a", buffering=1)
    session = Session(out, 1, limit)
    while True:
        data = sock.recv(65535)
        if len(data) < 16:
            session.err(f"a datagram of {len(data)} bytes")
            continue
        session.message(data[:16], data[16:])


def main():
    args = sys.argv[1:]
    if args[0] == "compare":
        pmacct = args[args.index("--pmacct") + 1] if "--pmacct" in args else None
        new = int(args[args.index("--new") + 1]) if "--new" in args else 0
        tcp = args[args.index("--tcp") + 1] if "--tcp" in args else None
        compare(args[1], args[2], pmacct, tcp, new)
    elif args[0] == "count":
        print(len(nfdump_records(args[1])))
    elif args[0] == "tcp":
        close_after = int(args[args.index("--close-after") + 1]) if "--close-after" in args else 0
        tcp_collector(int(args[1]), args[2], close_after)
    elif args[0] == "stall":
        stalled_collector(int(args[1]))
    elif args[0] == "udp":
        limit = int(args[args.index("--limit") + 1]) if "--limit" in args else 1400
        udp_collector(int(args[1]), args[2], limit)
    else:
        sys.exit(f"unknown command {args[0]}")


if __name__ == "__main__":
    main()
