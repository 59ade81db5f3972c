#!/bin/bash
# -o pcap: beside a JSON file on a live group, rotated by SIGHUP halfway:
# tshark reads every record with the prefix, interfaces and time stamp of
# the line; voreld -r of the two files writes the lines' keys again (the
# interfaces as their indexes, as a capture holds them); tshark's filters
# pick the packets that the lines say are TCP, UDP and ICMP.
#
#   pcap_test.sh VORELD
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
VORELD=$1
GROUP=42
require_netns
command -v tshark >/dev/null || { echo "SKIP: tshark is not installed (apt-get install tshark)" >&2; exit $SKIP; }

router_namespaces vp 217
# Forwarded packets, and the router's own answers to pings (output hook:
# the kernel sends no time stamp there).
ip netns exec "$R" nft -f - <<EOF || fail "cannot load the nft rules"
table ip voreld_pcap {
    chain forward {
        type filter hook forward priority 0; policy accept;
        meta mark set 0x2a log group $GROUP prefix "pcap fwd "
    }
    chain output {
        type filter hook output priority 0; policy accept;
        icmp type echo-reply log group $GROUP prefix "pcap out "
    }
}
EOF

start_bg "$R" "$WORK/out" "$WORK/err" "$VORELD" --nflog $GROUP -o "json:$WORK/live.json" \
    -o "pcap:$WORK/live.pcap"
PID=$LAST_PID
wait_bound "$R" $GROUP
traffic tcp 10.217.2.2 7
traffic udp 10.217.2.2 9
traffic ping 10.217.2.2 2
has_lines() { [ "$(wc -l <"$WORK/live.json")" -ge "$1" ]; }
wait_until 600 has_lines 8 || fail "the first packets are not written: $(cat "$WORK/err")"
mv "$WORK/live.pcap" "$WORK/live.pcap.1"
kill -HUP "$PID"
# The reopen made the new file (its header): what comes now goes there.
wait_until 600 test -s "$WORK/live.pcap" || fail "no new file after SIGHUP: $(cat "$WORK/err")"
traffic ping 10.217.1.2 2
traffic tcp 10.217.2.2 8
wait_until 600 has_lines 12 || fail "the packets after SIGHUP are not written: $(cat "$WORK/err")"
stop_run "$PID" 10 "$WORK/err"
[ "$(summary_field "$WORK/err" lost)" = 0 ] || fail "packets lost: $(cat "$WORK/err")"

lan=$(ip netns exec "$R" cat /sys/class/net/lan0/ifindex)
wan=$(ip netns exec "$R" cat /sys/class/net/wan0/ifindex)
for f in live.pcap.1 live.pcap; do
    tshark -r "$WORK/$f" -T fields -E separator='|' -e nflog.prefix -e nflog.ifindex_indev \
        -e nflog.ifindex_outdev -e frame.time_epoch -e nflog.hook 2>/dev/null
    "$VORELD" -r "$WORK/$f" -f json 2>>"$WORK/replay.err" >>"$WORK/replay.json" ||
        fail "voreld -r $f: $(cat "$WORK/replay.err")"
done >"$WORK/tshark.txt"
# tshark's filters, one per protocol (an ICMP error quotes a TCP or UDP
# header, which tshark's tcp and udp would take too).
for proto in tcp udp icmp; do
    for f in live.pcap.1 live.pcap; do
        tshark -r "$WORK/$f" -Y "$proto$([ $proto = icmp ] || echo " and not icmp")" -T fields -e frame.time_epoch 2>/dev/null
    done >"$WORK/$proto.times"
done

python3 - "$WORK" "$lan" "$wan" <<'PY' || fail "the pcap files do not hold the live lines"
import json, sys
work, lan, wan = sys.argv[1:4]
index = {"lan0": lan, "wan0": wan, "": ""}
live = [json.loads(l) for l in open(work + "/live.json")]
back = [json.loads(l) for l in open(work + "/replay.json")]
if len(live) != len(back) or len(live) < 12:
    sys.exit("%d lines live, %d from the pcap files" % (len(live), len(back)))
for n, (l, b) in enumerate(zip(live, back)):
    want = dict(l, **{"oob.in": index[l["oob.in"]], "oob.out": index[l["oob.out"]]})
    if want != b:
        diff = {k: (want.get(k), b.get(k)) for k in set(want) | set(b) if want.get(k) != b.get(k)}
        sys.exit("line %d: %r" % (n, diff))
hooks = {"pcap fwd ": "2", "pcap out ": "3"}
rows = [r.split("|") for r in open(work + "/tshark.txt").read().splitlines()]
if len(rows) != len(live):
    sys.exit("tshark reads %d records of %d" % (len(rows), len(live)))
for n, ((prefix, indev, outdev, when, hook), l) in enumerate(zip(rows, live)):
    stamp = l["oob.time.sec"] + l["oob.time.usec"] / 1e6
    if (prefix, indev, outdev, hook) != (l["oob.prefix"], index[l["oob.in"]], index[l["oob.out"]],
                                         hooks[l["oob.prefix"]]) or abs(float(when) - stamp) > 1e-5:
        sys.exit("tshark's record %d: %r, the line: %r" % (n, (prefix, indev, outdev, when, hook), l))
for proto, number in (("tcp", 6), ("udp", 17), ("icmp", 1)):
    picked = len(open("%s/%s.times" % (work, proto)).read().split())
    want = sum(1 for l in live if l["ip.protocol"] == number)
    if picked != want:
        sys.exit("tshark's filter %s picks %d records, the lines have %d" % (proto, picked, want))
print("%d packets: the pcap files hold every line's keys" % len(live))
PY
grep -q "output_dropped" "$WORK/err" && fail "a destination dropped packets: $(cat "$WORK/err")"
echo "live: pcap beside JSON, rotated: tshark and voreld -r read what the lines say"
