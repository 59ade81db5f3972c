#!/usr/bin/env bash
# -o clickhouse://... against Debian's ClickHouse server, started here as an
# unprivileged user on loopback ports of its own, data in this test's
# folder, stopped at the end. Rows equal to the JSON lines (the shipped
# captures and 1,000,000 packets), --keys, columns added to an existing
# table, a column of another type, hostile names, passwords, and the server
# killed and started again in the middle of a slow replay (every packet
# exactly once).
#   clickhouse.sh VORELD REPO_DIR CAPGEN
set -uo pipefail
voreld=$1
repo=$2
capgen=$3
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*"; tail -3 "$work"/ch1/log/error.log 2>/dev/null; exit 1; }

work=$(mktemp -d)
cleanup() {
    [ -n "${big_check:-}" ] && kill "$big_check" 2>/dev/null
    [ -n "${relay:-}" ] && kill "$relay" 2>/dev/null
    ch_stop_all
    rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=../support/ch_server.sh
. "$here/../support/ch_server.sh"
ch_init "$work"
# HTTPS beside HTTP, with a certificate of the test's own.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$work/tls.key" -out "$work/tls.crt" >/dev/null 2>&1 ||
    fail "openssl req"
chown nobody "$work/tls.key" 2>/dev/null
https_port=$(ch_free_port)
CH_PORTS[https]=$https_port
ch_config 1 "<https_port>$https_port</https_port>
  <openSSL><server><certificateFile>$work/tls.crt</certificateFile><privateKeyFile>$work/tls.key</privateKeyFile>
    <verificationMode>none</verificationMode><loadDefaultCAFile>false</loadDefaultCAFile>
    <disableProtocols>sslv2,sslv3</disableProtocols></server></openSSL>"
ch_start 1
port=$(ch_port 1)
url="clickhouse://127.0.0.1:$port/default"
http="http://127.0.0.1:$port/"
q() { ch_query 1 "$@"; }
# shellcheck source=../support/waits.sh
. "$here/../support/waits.sh"
compare() { python3 "$here/ch_compare.py" "$@" >/dev/null; }

cd "$work" || exit 1
data=$repo/tests/sources/data
sample=$repo/data/sample.pcap
n_sample=$("$voreld" --read "$sample" 2>/dev/null | wc -l)
all_keys=$("$voreld" --read "$sample" --keys no.such.key 2>&1 | sed -n 's/.*known keys: //p' | tr ' ' ',')

# 1,000,000 packets, compared in the background while the rest runs.
"$capgen" --packets 1000000 -o big.pcap 2>capgen.err || fail "capgen: $(cat capgen.err)"
"$voreld" --read big.pcap --format json >big.json 2>/dev/null
"$voreld" --read big.pcap -o "$url?table=big" --host fw-big 2>big.err || fail "1,000,000 packets: $(cat big.err)"
grep -q "written=1000000 " big.err || fail "1,000,000 packets: $(cat big.err)"
python3 "$here/ch_compare.py" big.json "$http" big fw-big >big.cmp 2>&1 &
big_check=$!

# Every golden capture and a hostile prefix, with the default keys and
# every key: each row equal, column by column, to the JSON line of the same
# packet.
python3 "$here/../support/hostile_capture.py" hostile.pcap
i=0
for cap in "$sample" "$data"/*.pcap "$data"/*.pcapng hostile.pcap; do
    for keys in "" "--keys $all_keys"; do
        i=$((i + 1))
        # shellcheck disable=SC2086
        "$voreld" --read "$cap" --format json $keys >g.json 2>/dev/null
        json_status=$?
        # shellcheck disable=SC2086
        "$voreld" --read "$cap" -o "$url?table=golden$i" --host fw1 $keys 2>err
        status=$?
        [ $status -eq $json_status ] || fail "$cap: exit $status, JSON run $json_status: $(cat err)"
        [ "$(q "EXISTS TABLE golden$i")" = 1 ] || continue # not a capture: nothing made
        compare g.json "$http" "golden$i" fw1 || fail "$cap $keys: $(python3 "$here/ch_compare.py" g.json "$http" "golden$i" fw1 2>&1)"
    done
done

# The table's types, on a server without address types (18.16) or with them.
types=$(q "SELECT type FROM system.columns WHERE table = 'golden1' AND name IN ('logged_at', 'logged_at_usec', 'host', 'writer', 'batch', 'row', 'ip_saddr', 'ip_ttl', 'tcp_dport', 'tcp_seq', 'tcp_syn', 'oob_prefix', 'ip6_saddr') ORDER BY name FORMAT TSV" | tr '\n' ' ')
case "$types" in
"UInt64 String Nullable(FixedString(16)) Nullable(UInt32) Nullable(UInt8) DateTime UInt32 Nullable(String) UInt32 Nullable(UInt16) Nullable(UInt32) Nullable(UInt8) UInt64 " | \
"UInt64 String Nullable(IPv6) Nullable(IPv4) Nullable(UInt8) DateTime UInt32 Nullable(String) UInt32 Nullable(UInt16) Nullable(UInt32) Nullable(UInt8) UInt64 ") ;;
*) fail "column types: $types" ;;
esac
q "SELECT engine_full FROM system.tables WHERE name = 'golden1'" | grep -q "^MergeTree PARTITION BY toDate(logged_at, .*UTC.*) ORDER BY (host, logged_at)" ||
    fail "engine: $(q "SELECT engine_full FROM system.tables WHERE name = 'golden1'")"

# Batches never cross midnight (UTC): the sample's packets moved to straddle it.
python3 - "$sample" midnight.pcap <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
endian = "<" if data[:4] in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
at, i = 24, 0
while at + 16 <= len(data):
    caplen = struct.unpack_from(endian + "I", data, at + 8)[0]
    struct.pack_into(endian + "I", data, at, 1767225600 - 10 + i)  # 2026-01-01 00:00:00 UTC - 10 s
    at += 16 + caplen
    i += 1
open(sys.argv[2], "wb").write(data)
PY
"$voreld" --read midnight.pcap -o "$url?table=midnight" 2>err || fail "midnight: $(cat err)"
[ "$(q "SELECT count() FROM midnight")" = "$n_sample" ] || fail "midnight rows"
[ "$(q "SELECT max(days) FROM (SELECT uniqExact(toDate(logged_at, 'UTC')) AS days FROM midnight GROUP BY batch)")" = 1 ] ||
    fail "a batch across midnight"
[ "$(q "SELECT uniqExact(partition) FROM system.parts WHERE table = 'midnight' AND active")" = 2 ] ||
    fail "midnight: not two days' partitions"

# --keys: those columns only; a later run with more keys adds its columns
# to the table, and a table made by hand gets what it lacks.
"$voreld" --read "$sample" --keys ip.saddr,tcp.dport -o "$url?table=few" 2>err || fail "--keys: $(cat err)"
# Six of voreld's own, the two keys', and for saddr its IPv6 source and itself.
[ "$(q "SELECT count() FROM system.columns WHERE table = 'few'")" = 10 ] || fail "--keys columns"
"$voreld" --read "$sample" --keys ip.saddr,tcp.dport --format json >few.json 2>/dev/null
compare few.json "$http" few "$(hostname)" || fail "--keys rows"
q "CREATE TABLE byhand (logged_at DateTime, host String, ip_saddr Nullable(UInt32), note String DEFAULT 'x') ENGINE = MergeTree ORDER BY logged_at" ||
    fail "create byhand"
"$voreld" --read "$sample" --keys ip.saddr,ip.ttl -o "$url?table=byhand" --host fw2 2>err || fail "existing table: $(cat err)"
[ "$(q "SELECT type FROM system.columns WHERE table = 'byhand' AND name = 'ip_ttl'")" = "Nullable(UInt8)" ] ||
    fail "ip_ttl not added"
[ "$(q "SELECT count() FROM byhand WHERE note = 'x'")" = "$n_sample" ] || fail "a column of the table's own"

# Both families in one query: a table as an earlier version made it (no
# saddr, daddr) gains the ALIAS columns at the next start, for its old rows
# too; then the documented queries see IPv4 (mapped) and IPv6 sources alike.
"$voreld" --read "$sample" -o "$url" --host fw1 2>err || fail "packets: $(cat err)"
q "ALTER TABLE packets DROP COLUMN saddr, DROP COLUMN daddr" || fail "dropping saddr and daddr"
"$voreld" --read "$data/nflog_ipv6.pcap" -o "$url" --host fw1 2>err || fail "packets again: $(cat err)"
q "SELECT IPv6NumToString(saddr), IPv4NumToString(ip_saddr), IPv6NumToString(ip6_saddr),
          IPv6NumToString(daddr), IPv4NumToString(ip_daddr), IPv6NumToString(ip6_daddr) FROM packets
   FORMAT TabSeparated" >either.tsv || fail "reading saddr, daddr"
python3 - either.tsv <<'PY' || fail "an earlier table's saddr, daddr: $(head -5 either.tsv)"
import sys
rows = [line.rstrip('\n').split('\t') for line in open(sys.argv[1])]
def either(v4, v6):
    return '::ffff:' + v4 if v4 != '\\N' else v6
bad = [r for r in rows if r[0] != either(r[1], r[2]) or r[3] != either(r[4], r[5])]
families = {r[0].startswith('::ffff:') for r in rows if r[0] != '\\N'}
sys.exit('%d of %d rows, e.g. %r' % (len(bad), len(rows), bad[:1]) if bad or families != {True, False} else 0)
PY
i=0
while IFS= read -r query; do
    i=$((i + 1))
    q "$query FORMAT TabSeparated" >q$i.out 2>&1 || fail "documented query $i: $(head -3 q$i.out): $query"
done < <(python3 "$here/doc_queries.py" "$repo/docs/databases.md" clickhouse)
[ $i -ge 4 ] || fail "only $i documented queries"
grep -qP '\t::ffff:192\.0\.2\.10\t' q1.out && grep -qP '\t2001:db8::80\t' q1.out && ! grep -qP '\t(\\N)?\t' q1.out ||
    fail "the top talkers are not of both families: $(cat q1.out)"

# A column of another type is an error naming it; the table stays as it was.
q "CREATE TABLE wrong (logged_at DateTime, host String, ip_saddr String) ENGINE = MergeTree ORDER BY logged_at"
"$voreld" --read "$sample" -o "$url?table=wrong" 2>err
[ $? -eq 1 ] && grep -q "column ip_saddr is String, voreld writes Nullable(.*) there" err ||
    fail "wrong type: $(cat err)"
[ "$(q "SELECT count() FROM system.columns WHERE table = 'wrong'")" = 3 ] || fail "a refused table was changed"

# --clickhouse-engine: a MergeTree without an order gets voreld's.
"$voreld" --read "$sample" -o "$url?table=summing" --clickhouse-engine ReplacingMergeTree 2>err ||
    fail "--clickhouse-engine: $(cat err)"
q "SELECT engine_full FROM system.tables WHERE name = 'summing'" | grep -q "^ReplacingMergeTree PARTITION BY" ||
    fail "--clickhouse-engine: $(q "SELECT engine_full FROM system.tables WHERE name = 'summing'")"

# Hostile names never reach the server: refused on the command line.
for bad in "$url?table=a%60b" "$url?table=x;DROP%20TABLE%20big" "$url?table=1x" \
    "clickhouse://127.0.0.1:$port/de%60fault" "clickhouse://127.0.0.1:$port/default?tabel=x" \
    "clickhouse://u%0d%0aX-Evil:%201@127.0.0.1:$port/default" "clickhouse://127.0.0.1:99999/default" \
    "clickhouse://bad/host:$port/default"; do
    "$voreld" --read "$sample" -o "$bad" 2>err
    [ $? -eq 2 ] || fail "$bad: accepted: $(cat err)"
done
"$voreld" --read "$sample" -o "$url" --clickhouse-engine "Memory; DROP TABLE big" 2>err
[ $? -eq 2 ] || fail "a second statement in --clickhouse-engine: $(cat err)"
[ "$(q "EXISTS TABLE big")" = 1 ] || fail "a hostile name reached the server"

# Passwords: right (in the URL, from the environment, from a file of its
# own), wrong (the user named, the password never shown).
pw_url="clickhouse://vorel_pw:$CH_PASSWORD@127.0.0.1:$port/default?table=pw"
"$voreld" --read "$sample" -o "$pw_url" 2>err || fail "right password: $(cat err)"
grep -q "$CH_PASSWORD" err && fail "a password shows: $(cat err)"
VORELD_CLICKHOUSE_PASSWORD=$CH_PASSWORD "$voreld" --read "$sample" -o "clickhouse://vorel_pw@127.0.0.1:$port/default?table=pw" 2>err ||
    fail "password from the environment: $(cat err)"
printf '%s\n' "$CH_PASSWORD" >pw.txt
chmod 0600 pw.txt
"$voreld" --read "$sample" -o "clickhouse://vorel_pw@127.0.0.1:$port/default?table=pw&password_file=$work/pw.txt" 2>err ||
    fail "password_file: $(cat err)"
[ "$(q "SELECT count() FROM pw")" = $((3 * n_sample)) ] || fail "the right passwords wrote no rows"
chmod 0644 pw.txt
"$voreld" --read "$sample" -o "clickhouse://vorel_pw@127.0.0.1:$port/default?table=pw&password_file=$work/pw.txt" 2>err
[ $? -eq 1 ] && grep -q "password_file .* only its owner" err || fail "a password file others may read: $(cat err)"
for wrong in "clickhouse://vorel_pw:Wr0ng-s3cret@127.0.0.1:$port/default" \
    "clickhouses://vorel_pw:Wr0ng-s3cret@127.0.0.1:$port/default"; do
    "$voreld" --read "$sample" -o "$wrong" 2>err
    [ $? -eq 1 ] || fail "wrong password: exit status: $(cat err)"
    if grep -q "3cret" err; then fail "a password shows: $(cat err)"; fi
    grep -q "clickhouse[s]*://vorel_pw:\*\*\*@" err || fail "the destination is not named: $(cat err)"
done
"$voreld" --read "$sample" -o "clickhouse://vorel_pw:Wr0ng-s3cret@127.0.0.1:$port/default" 2>err
grep -q "Wrong password for user vorel_pw" err || fail "wrong password: $(cat err)"
VORELD_CLICKHOUSE_PASSWORD=Wr0ng-s3cret "$voreld" --read "$sample" -o "clickhouse://vorel_pw@127.0.0.1:$port/default" 2>err
[ $? -eq 1 ] && grep -q "Wrong password for user vorel_pw" err || fail "wrong password from the environment: $(cat err)"
if grep -q "3cret" err; then fail "the environment's password shows: $(cat err)"; fi

# HTTPS: the server's certificate checked, against ca_file= here.
"$voreld" --read "$sample" -o "clickhouses://vorel_pw:$CH_PASSWORD@127.0.0.1:$https_port/default?table=tls&ca_file=$work/tls.crt" \
    2>err || fail "HTTPS: $(cat err)"
[ "$(q "SELECT count() FROM tls")" = "$n_sample" ] || fail "HTTPS rows"
"$voreld" --read "$sample" -o "clickhouses://127.0.0.1:$https_port/default?table=tls" 2>err
[ $? -eq 1 ] && grep -qi "certificate" err || fail "HTTPS with a certificate nobody vouches for: $(cat err)"

# Nobody listening: a replay fails with one clear line.
"$voreld" --read "$sample" -o "clickhouse://127.0.0.1:$(ch_free_port)/default" 2>err
[ $? -eq 1 ] && grep -q "^voreld: clickhouse://127.0.0.1:[0-9]*/default: cannot connect" err ||
    fail "unreachable server: $(cat err)"

wait $big_check || fail "1,000,000 packets: $(cat big.cmp)"
big_check=

"$capgen" --packets 60000 -o slow.pcap 2>/dev/null || fail "capgen"
"$voreld" --read slow.pcap --format json >slow.json 2>/dev/null

# Answers lost: a relay closes the connection when the answer to every
# third insert comes, after the server took it. voreld looks each such
# batch up and finds it: every packet once.
relay_port=$(ch_free_port)
python3 "$here/../support/drop_answers.py" "$relay_port" "$port" 3 lost.count &
relay=$!
for _ in $(seq 50); do [ -s lost.count ] && break; sleep 0.1; done
"$voreld" --read slow.pcap -o "clickhouse://127.0.0.1:$relay_port/default?table=unanswered" \
    --db-batch 2000 --host fw-u 2>lost.err || fail "lost answers: $(cat lost.err)"
kill "$relay"
relay=
[ "$(cat lost.count)" -ge 3 ] || fail "no answer was lost: $(cat lost.count)"
grep -q "no answer" lost.err || fail "a lost answer not told: $(cat lost.err)"
python3 "$here/ch_compare.py" slow.json "$http" unanswered fw-u >lost.cmp 2>&1 ||
    fail "not every row exactly once after lost answers: $(cat lost.cmp)"

# A column dropped in the middle of a slow replay: the insert is refused,
# the table checked again and the column added back; nothing is lost.
feed() {
    python3 - "$1" <<'PY'
import sys, time
data = open(sys.argv[1], "rb").read()
piece = len(data) // 40
for at in range(0, len(data), piece):
    sys.stdout.buffer.write(data[at:at + piece])
    sys.stdout.buffer.flush()
    time.sleep(0.1)
PY
}
feed slow.pcap | "$voreld" --read - -o "$url?table=dropped" --db-batch 300 --db-flush-ms 50 --host fw-d 2>dropped.err &
replay=$!
wait_until 600 eval '[ "$(q "SELECT count() FROM dropped" 2>/dev/null)" -gt 0 ] 2>/dev/null'
q "ALTER TABLE dropped DROP COLUMN ip_ttl" || fail "drop column"
wait $replay || fail "the replay with a column dropped: $(cat dropped.err)"
grep -q "ip_ttl" dropped.err || fail "the refused insert is not told: $(cat dropped.err)"
grep -q "output_dropped" dropped.err && fail "rows dropped: $(cat dropped.err)"
[ "$(q "SELECT count() FROM dropped")" = 60000 ] || fail "rows lost with a column dropped: $(q "SELECT count() FROM dropped")"
[ "$(q "SELECT count() FROM dropped WHERE ip_ttl IS NOT NULL")" -gt 0 ] || fail "ip_ttl not added back"

# The server killed (no shutdown) and started again in the middle of a slow
# replay: voreld reconnects, and every packet is in the table once.
feed slow.pcap | "$voreld" --read - -o "$url?table=restarted" --db-batch 300 --db-flush-ms 50 --host fw-r 2>restart.err &
replay=$!
# Rows are in: then the server goes, and comes back once voreld has met
# the gap.
wait_until 600 eval '[ "$(q "SELECT count() FROM restarted" 2>/dev/null || echo 0)" -gt 0 ] 2>/dev/null' ||
    fail "no rows before the restart: $(cat restart.err)"
ch_kill 1 KILL
wait_until 600 grep -q "reconnecting\|cannot connect\|retrying" restart.err
ch_start 1
wait $replay || fail "the replay across a restart failed: $(cat restart.err)"
grep -q "reconnecting\|cannot connect\|retrying" restart.err || fail "the restart went unnoticed: $(cat restart.err)"
grep -q "output_dropped" restart.err && fail "rows dropped across a restart: $(cat restart.err)"
python3 "$here/ch_compare.py" slow.json "$http" restarted fw-r --unordered >restart.cmp 2>&1 ||
    fail "not every row exactly once after a restart: $(cat restart.cmp)"

echo "clickhouse destination: rows, 1,000,000 rows, types, columns, names, passwords, restart"
