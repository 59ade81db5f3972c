#!/usr/bin/env bash
# -o sqlite:PATH against SQLite itself: rows equal to the JSON lines, appends,
# --keys and added columns, a reader and a second writer during a replay, a
# read-only file, a column of the wrong type, a hostile table name, a full
# disk.
#   sqlite.sh VORELD REPO_DIR CAPGEN
set -uo pipefail
voreld=$1
repo=$2
capgen=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
# shellcheck source=../support/waits.sh
. "$here/../support/waits.sh"
compare() { python3 "$here/db_compare.py" "$@" >/dev/null || fail "rows differ from JSON lines ($*)"; }
count() { python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT count(*) FROM " + sys.argv[2]).fetchone()[0])' "$1" "${2:-packets}"; }
columns() { python3 -c 'import sqlite3,sys; print(" ".join(r[1] for r in sqlite3.connect(sys.argv[1]).execute("PRAGMA table_info(packets)")))' "$1"; }
cd "$work" || exit 1
data=$repo/tests/sources/data
sample=$repo/data/sample.pcap

# Every known key, raw.pkt among them: the error for an unknown one lists them.
all_keys=$("$voreld" --read "$sample" --keys no.such.key 2>&1 | sed -n 's/.*known keys: //p' | tr ' ' ',')
[ -n "$all_keys" ] || fail "no key list"

# A prefix of quotes, control bytes and bytes that are not UTF-8.
python3 "$here/../support/hostile_capture.py" hostile.pcap

# Every golden capture: rows equal, column by column, to the JSON lines,
# with the default keys and with every key (raw.pkt as a BLOB).
for cap in "$sample" "$data"/*.pcap "$data"/*.pcapng hostile.pcap; do
    [ -f "$cap" ] || continue
    for keys in "" "--keys $all_keys"; do
        rm -f g.db*
        # shellcheck disable=SC2086
        "$voreld" --read "$cap" --format json $keys >g.json 2>/dev/null
        json_status=$?
        # shellcheck disable=SC2086
        "$voreld" --read "$cap" -o sqlite:g.db --host fw1 $keys 2>err
        status=$?
        [ $status -eq $json_status ] || fail "$cap: exit $status, JSON run $json_status: $(cat err)"
        [ -f g.db ] || continue # not a capture: nothing is created
        compare g.json sqlite g.db packets fw1
    done
done

# Appending: a second replay adds the same rows behind the first.
"$voreld" --read "$sample" -o sqlite:a.db --host fw1 2>/dev/null || fail "first replay"
"$voreld" --read "$sample" -o sqlite:a.db --host fw1 2>/dev/null || fail "second replay"
"$voreld" --read "$sample" --format json >one.json 2>/dev/null
cat one.json one.json >two.json
compare two.json sqlite a.db packets fw1

# --keys: only those columns; a later run with more keys adds its columns
# and leaves the earlier rows NULL there.
# An address of one family brings the other's column (never written) and
# saddr, generated from the two (table_info leaves generated ones out).
"$voreld" --read "$sample" -o sqlite:k.db --keys ip.saddr,tcp.dport 2>/dev/null || fail "--keys run"
[ "$(columns k.db)" = "logged_at host ip_saddr tcp_dport ip6_saddr" ] || fail "--keys columns: $(columns k.db)"
"$voreld" --read "$sample" -o sqlite:k.db --keys ip.saddr,ip.ttl,oob.prefix 2>/dev/null ||
    fail "--keys run with more keys"
[ "$(columns k.db)" = "logged_at host ip_saddr tcp_dport ip6_saddr oob_prefix ip_ttl" ] ||
    fail "columns not added: $(columns k.db)"
[ "$(sqlite3 k.db "SELECT count(*) FROM packets WHERE saddr = ip_saddr")" = "$(sqlite3 k.db "SELECT count(ip_saddr) FROM packets")" ] ||
    fail "saddr is not ip_saddr in an IPv4 table"
n=$(wc -l <one.json)
[ "$(python3 -c 'import sqlite3,sys; print(sqlite3.connect("k.db").execute("SELECT count(*), count(ip_ttl) FILTER (WHERE rowid <= ?), count(ip_ttl) FROM packets", (int(sys.argv[1]),)).fetchone())' "$n")" = "($((2 * n)), 0, $(grep -c '"ip.ttl"' one.json))" ] ||
    fail "added columns are not NULL in the earlier rows"

# Both families in one query: a table as an earlier version made it (no
# saddr, daddr) gains them at the next start, for its old rows too; then
# the documented queries, on packets of both families logged by "drop-in "
# just now, count IPv4 and IPv6 sources alike.
"$voreld" --read "$sample" -o sqlite:f.db 2>/dev/null || fail "f.db"
sqlite3 f.db "ALTER TABLE packets DROP COLUMN saddr; ALTER TABLE packets DROP COLUMN daddr" ||
    fail "dropping saddr and daddr"
"$voreld" --read "$data/nflog_ipv6.pcap" -o sqlite:f.db 2>/dev/null || fail "f.db again"
[ "$(sqlite3 f.db "SELECT count(*), count(saddr), count(daddr), count(ip6_saddr) FILTER (WHERE rowid <= $n) FROM packets")" = \
  "$(sqlite3 f.db "SELECT count(*), count(coalesce(ip_saddr, ip6_saddr)), count(coalesce(ip_daddr, ip6_daddr)), 1 FROM packets")" ] ||
    fail "an earlier table's saddr, daddr: $(sqlite3 f.db "SELECT rowid, ip_saddr, ip6_saddr, saddr FROM packets")"
sqlite3 f.db "UPDATE packets SET oob_prefix = 'drop-in ', logged_at = strftime('%Y-%m-%d %H:%M:%f', 'now')"
i=0
while IFS= read -r query; do
    i=$((i + 1))
    sqlite3 f.db "$query" >q$i.out 2>&1 || fail "documented query $i: $(cat q$i.out): $query"
    [ -s q$i.out ] || fail "documented query $i finds nothing: $query"
done < <(python3 "$here/doc_queries.py" "$repo/docs/databases.md" sqlite)
[ $i -ge 4 ] || fail "only $i documented queries"
grep -q '^192\.0\.2\.10|' q1.out && grep -q '^2001:db8::80|' q1.out && ! grep -q '^|' q1.out ||
    fail "the top sources are not of both families: $(cat q1.out)"

# A column of a type voreld does not write is an error naming it, and the
# table stays as it was.
python3 -c 'import sqlite3; c = sqlite3.connect("t.db"); c.execute("CREATE TABLE packets (ip_saddr BLOB, note TEXT)"); c.commit()'
"$voreld" --read "$sample" -o sqlite:t.db 2>err
[ $? -eq 1 ] && grep -q "sqlite:t.db: .*column ip_saddr is BLOB" err || fail "wrong column type: $(cat err)"
[ "$(columns t.db)" = "ip_saddr note" ] || fail "a refused table was changed: $(columns t.db)"

# A hostile table name is a usage error, and nothing is created.
"$voreld" --read "$sample" -o sqlite:h.db --table 'x"; DROP TABLE packets; --' 2>err
[ $? -eq 2 ] && grep -q -- "--table" err || fail "hostile table name: $(cat err)"
[ ! -e h.db ] || fail "a usage error created the database"
"$voreld" --read "$sample" -o sqlite:h.db --table Fw_Log_2 2>/dev/null || fail "--table"
[ "$(count h.db Fw_Log_2)" = "$n" ] || fail "--table rows"

# A reader holding a read transaction, then a second writer holding the
# write lock for two seconds, during a replay: no row is lost.
"$capgen" --packets 200000 -o big.pcap 2>/dev/null || fail "capgen"
"$voreld" --read "$sample" -o sqlite:r.db 2>/dev/null || fail "r.db"
python3 - <<'PY' &
import sqlite3, time
c = sqlite3.connect("r.db", isolation_level=None)
c.execute("BEGIN")
c.execute("SELECT count(*) FROM packets").fetchone()
time.sleep(1.5)
c.execute("COMMIT")
c.execute("BEGIN IMMEDIATE")
time.sleep(2)
c.execute("COMMIT")
PY
holder=$!
sleep 0.3
"$voreld" --read big.pcap -o sqlite:r.db --db-batch 500 2>err || fail "replay beside a reader: $(cat err)"
wait $holder || fail "the reader failed"
[ "$(count r.db)" = "$((200000 + n))" ] || fail "rows lost beside a reader: $(count r.db): $(cat err)"

# SIGINT with a batch in progress (neither its rows nor its time are up):
# it is committed before voreld exits.
"$capgen" --packets 5000 -o some.pcap 2>/dev/null || fail "capgen"
mkfifo int.feed
"$voreld" --read int.feed -o sqlite:int.db --db-batch 1000000 --db-flush-ms 600000 2>err &
pid=$!
exec 3>int.feed
cat some.pcap >&3
wait_until 600 read_to_end $pid int.feed || fail "SIGINT case: the capture was not read: $(cat err)"
# The database and its -wal and -shm files are 0640, as line files are,
# whatever the umask lets through.
[ "$(stat -c %a int.db int.db-wal int.db-shm 2>&1 | tr '\n' ' ')" = "640 640 640 " ] ||
    fail "modes of the database files: $(stat -c '%n %a' int.db int.db-wal int.db-shm 2>&1)"
kill -INT $pid
wait $pid
exec 3>&-
[ "$(count int.db)" = 5000 ] || fail "SIGINT lost the batch in progress: $(count int.db) rows: $(cat err)"

# A read-only database: one clear line, exit 1, the file untouched.
cp a.db ro.db
chmod 0444 ro.db
sum=$(md5sum <ro.db)
as_user=()
if [ "$(id -u)" -eq 0 ]; then
    chown nobody ro.db
    chmod 0755 "$work"
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
"${as_user[@]}" "$voreld" --read "$sample" -o sqlite:ro.db 2>err
[ $? -eq 1 ] && grep -q "^voreld: sqlite:ro.db: .*read-only" err || fail "read-only file: $(cat err)"
[ "$(md5sum <ro.db)" = "$sum" ] || fail "the read-only file changed"

# A full disk (a small tmpfs in a mount namespace of its own): a clear error
# naming the destination, what was committed stays, a file destination
# beside it gets every line, and after room is made a SIGHUP has rows
# written again.
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
    "$voreld" --read big.pcap >all.text 2>/dev/null
    half=$(( $(stat -c %s big.pcap) / 2 ))
    mkdir full
    unshare -m bash -s "$voreld" "$half" <<'INNER'
set -u
voreld=$1 half=$2
mount -t tmpfs -o size=96m tmpfs full || exit 3
head -c 95m /dev/zero >full/filler
mkfifo feed
"$voreld" --read feed -o sqlite:full/f.db -o lines.text 2>err &
pid=$!
exec 3>feed
head -c "$half" big.pcap >&3
for _ in $(seq 1200); do grep -q "full" err && break; sleep 0.05; done
rm full/filler
kill -HUP $pid
sleep 0.5
tail -c +$((half + 1)) big.pcap >&3
exec 3>&-
wait $pid
echo $? >status
python3 -c "import sqlite3; c = sqlite3.connect(\"full/f.db\"); print(c.execute(\"PRAGMA integrity_check\").fetchone()[0], c.execute(\"SELECT count(*) FROM packets\").fetchone()[0])" >check
sqlite3 full/f.db "SELECT ip_saddr, ip_daddr, ip_id FROM packets ORDER BY rowid DESC LIMIT 1" >last
INNER
    [ "$(cat status)" = 0 ] || fail "a full database disk ended the run: $(cat err)"
    grep -q "sqlite:full/f.db: .*database or disk is full" err || fail "full disk not told: $(cat err)"
    grep -q "sqlite:full/f.db: writing again" err || fail "no writing again after SIGHUP: $(cat err)"
    read -r integrity kept <check
    [ "$integrity" = ok ] && [ "$kept" -gt 0 ] || fail "committed rows after a full disk: $(cat check)"
    cmp -s lines.text all.text || fail "the other destination lost lines"
    dropped=$(sed -n 's/.*output_dropped:sqlite:full\/f.db=\([0-9]*\).*/\1/p' err)
    [ -n "$dropped" ] && [ "$dropped" -gt 0 ] && [ $((kept + dropped)) -eq 200000 ] ||
        fail "kept $kept + dropped '$dropped' is not every packet: $(cat err)"
    [ "$(tr '|' ' ' <last)" = "$(tail -1 all.text | tr ' ' '\n' | sed -n 's/^ip\.\(saddr\|daddr\|id\)=//p' | tr '\n' ' ' | sed 's/ $//')" ] ||
        fail "the last packet is not in the table after SIGHUP: $(cat last)"
else
    echo "full disk case skipped: needs root and mount namespaces"
fi
echo "sqlite destination: rows, appends, keys, readers, read-only, types, names, full disk"
