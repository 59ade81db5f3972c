#!/usr/bin/env bash
# -o postgresql://... against Debian's PostgreSQL server, started here: initdb
# as an unprivileged user into this test's folder, a Unix socket only
# (listen_addresses=''), stopped and removed at the end. Rows equal to the
# JSON lines, added columns, a server stopped and started again in the middle
# of a slow replay (every row exactly once), an unreachable server, and a
# password that appears in no message.
#   postgres.sh VORELD REPO_DIR CAPGEN
set -uo pipefail
voreld=$1
repo=$2
capgen=$3
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*"; [ -f "$work/sock/server.log" ] && tail -5 "$work/sock/server.log"; exit 1; }

work=$(mktemp -d)
cleanup() {
    pg_stop fast
    rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=../support/pg_server.sh
. "$here/../support/pg_server.sh"
pg_init "$work"
pg_start
sock=$PG_SOCK
uri=$PG_URI
psql() { pg_psql "$@"; }
# shellcheck source=../support/waits.sh
. "$here/../support/waits.sh"
psql -c "CREATE ROLE pwuser LOGIN SUPERUSER PASSWORD 'Sup3r-s3cret'" || fail "create role"

# The table's rows in insertion order, as JSON, logged_at as UTC text.
rows() {
    psql -At -c "SELECT row_to_json(t) FROM (SELECT p.*, to_char(logged_at AT TIME ZONE 'UTC',
        'YYYY-MM-DD HH24:MI:SS.US') AS logged_at_utc FROM \"$1\" p ORDER BY ctid) t"
}
cd "$work" || exit 1
data=$repo/tests/sources/data
sample=$repo/data/sample.pcap
n_sample=$("$voreld" --read "$sample" 2>/dev/null | wc -l)
all_keys=$("$voreld" --read "$sample" --keys no.such.key 2>&1 | sed -n 's/.*known keys: //p' | tr ' ' ',')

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
        "$voreld" --read "$cap" -o "$uri" --table "golden$i" --host fw1 $keys 2>err
        status=$?
        [ $status -eq $json_status ] || fail "$cap: exit $status, JSON run $json_status: $(cat err)"
        # Not a capture: nothing is created.
        [ "$(psql -At -c "SELECT to_regclass('golden$i') IS NOT NULL")" = t ] || continue
        rows "golden$i" >g.rows || fail "reading golden$i"
        python3 "$here/db_compare.py" g.json rows g.rows fw1 >/dev/null || fail "$cap $keys: rows differ"
    done
done

# Types as the columns hold them: inet takes a network test, bytea the bytes;
# ip.saddr brings ip6_saddr and saddr, inet too.
"$voreld" --read "$sample" -o "$uri" --table typed --keys ip.saddr,tcp.syn,tcp.seq,raw.pkt,raw.pktlen 2>/dev/null ||
    fail "typed run"
[ "$(psql -At -c "SELECT count(*) FROM typed WHERE ip_saddr << '192.0.2.0/24' AND tcp_syn")" -gt 0 ] ||
    fail "inet and boolean columns"
[ "$(psql -At -c "SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = 'typed'::regclass AND attnum > 0 ORDER BY attnum" | tr '\n' ' ')" = \
  "timestamp with time zone text bytea bigint inet bigint boolean inet inet " ] || fail "column types"
[ "$(psql -At -c "SELECT count(*) FROM typed WHERE length(raw_pkt) = raw_pktlen")" = "$n_sample" ] ||
    fail "bytea lengths"

# An existing table gains the columns that more keys need; one of another
# type is an error naming it, and the table stays as it was.
"$voreld" --read "$sample" -o "$uri" --table typed --keys ip.saddr,ip.ttl 2>/dev/null || fail "second run"
psql -At -c "SELECT attname FROM pg_attribute WHERE attrelid = 'typed'::regclass AND attname = 'ip_ttl'" |
    grep -q ip_ttl || fail "ip_ttl not added"
psql -c "CREATE TABLE wrong (ip_saddr text)"
"$voreld" --read "$sample" -o "$uri" --table wrong 2>err
[ $? -eq 1 ] && grep -q "column ip_saddr is text, voreld writes inet" err || fail "wrong type: $(cat err)"
[ "$(psql -At -c "SELECT count(*) FROM pg_attribute WHERE attrelid = 'wrong'::regclass AND attnum > 0")" = 1 ] ||
    fail "a refused table was changed"

# A text key into a column with a length limit would fail whole batches
# later: refused at the start, naming the column; varchar without a limit
# takes the values.
psql -c "CREATE TABLE limited (oob_prefix varchar(4))"
"$voreld" --read "$sample" -o "$uri" --table limited --keys oob.prefix 2>err
[ $? -eq 1 ] && grep -q "column oob_prefix is character varying(4), voreld writes text there" err ||
    fail "varchar(4): $(cat err)"
psql -c "CREATE TABLE unlimited (host varchar)"
"$voreld" --read "$sample" -o "$uri" --table unlimited --keys oob.prefix 2>err || fail "varchar: $(cat err)"

# A wider integer column than voreld makes (bigint for a 16-bit key) takes
# the values as they are.
psql -c "CREATE TABLE widened (ip_totlen bigint, note text)"
"$voreld" --read "$sample" -o "$uri" --table widened --keys ip.totlen 2>/dev/null || fail "widened run"
[ "$(psql -At -c "SELECT string_agg(ip_totlen::text, ' ' ORDER BY ctid) FROM widened WHERE ip_totlen IS NOT NULL")" = \
  "$("$voreld" --read "$sample" --time none --keys ip.totlen 2>/dev/null | sed -n 's/^ip.totlen=//p' | tr '\n' ' ' | sed 's/ $//')" ] ||
    fail "values in a bigint column"

# Batches the server refuses (a check on the table): their rows are dropped
# and counted, the error named, the other batches and destinations go on.
psql -c "CREATE TABLE checked (logged_at timestamptz, host text, ip_ttl integer CHECK (ip_ttl < 60))"
"$voreld" --read "$sample" -o "$uri" --table checked --keys ip.ttl --db-batch 1 -o lines.text 2>err ||
    fail "refused batches ended the run: $(cat err)"
refused=$("$voreld" --read "$sample" --time none --keys ip.ttl 2>/dev/null | awk -F= '$2 >= 60' | wc -l)
[ "$refused" -gt 0 ] || fail "the sample has no packet the check refuses"
grep -q "^voreld: postgresql://.*: cannot copy: ERROR: .*violates check constraint" err ||
    fail "a refused batch is not told: $(cat err)"
grep -q "output_dropped:postgresql:[^ ]*=$refused\( \|$\)" err || fail "refused rows not counted: $(cat err)"
[ "$(psql -At -c "SELECT count(*) FROM checked")" = $((n_sample - refused)) ] || fail "rows around the refused ones"
[ "$(wc -l <lines.text)" = "$n_sample" ] || fail "the destination beside lost lines"

# An agent of a fleet: it may insert into the tables, and create nothing.
psql -c "CREATE ROLE agent LOGIN" -c "REVOKE CREATE ON SCHEMA public FROM PUBLIC" \
    -c "CREATE TABLE fleet (logged_at timestamptz, host text, ip_saddr inet, tcp_dport integer)" \
    -c "GRANT SELECT, INSERT ON fleet TO agent" \
    -c "GRANT SELECT, INSERT, UPDATE ON voreld_batches TO agent" || fail "fleet setup"
"$voreld" --read "$sample" -o "postgresql:///postgres?host=$sock&user=agent" --table fleet \
    --keys ip.saddr,tcp.dport --host fw7 2>err || fail "an agent without CREATE: $(cat err)"
[ "$(psql -At -c "SELECT count(*) FROM fleet WHERE host = 'fw7'")" = "$n_sample" ] || fail "fleet rows"
# The table lacks saddr, which only its owner may add: the agent says how,
# and writes on.
grep -q "the table keeps no saddr and daddr of either family (.*must be owner.*); its owner can add them: ALTER TABLE \"fleet\" ADD COLUMN IF NOT EXISTS \"ip6_saddr\" inet" err ||
    fail "the agent does not tell how to add saddr: $(cat err)"

# Both families in one query: a table as an earlier version made it (no
# saddr, daddr) gains them at the next start, for its old rows too; then
# the documented queries, on packets of both families logged by "drop-in "
# just now, count IPv4 and IPv6 sources alike.
"$voreld" --read "$sample" -o "$uri" --table packets 2>/dev/null || fail "packets"
psql -c "ALTER TABLE packets DROP COLUMN saddr, DROP COLUMN daddr" || fail "dropping saddr and daddr"
"$voreld" --read "$data/nflog_ipv6.pcap" -o "$uri" --table packets 2>/dev/null || fail "packets again"
[ "$(psql -At -c "SELECT count(*) FROM packets WHERE saddr IS DISTINCT FROM coalesce(ip_saddr, ip6_saddr) OR daddr IS DISTINCT FROM coalesce(ip_daddr, ip6_daddr)")" = 0 ] &&
    [ "$(psql -At -c "SELECT count(DISTINCT family(saddr)) FROM packets")" = 2 ] ||
    fail "an earlier table's saddr, daddr: $(psql -At -c "SELECT ip_saddr, ip6_saddr, saddr FROM packets")"
psql -c "UPDATE packets SET oob_prefix = 'drop-in ', logged_at = now()" || fail "update"
i=0
while IFS= read -r query; do
    i=$((i + 1))
    psql -At -c "$query" >q$i.out 2>&1 || fail "documented query $i: $(cat q$i.out): $query"
    [ -s q$i.out ] || fail "documented query $i finds nothing: $query"
done < <(python3 "$here/doc_queries.py" "$repo/docs/databases.md" postgres)
[ $i -ge 4 ] || fail "only $i documented queries"
grep -q '^192\.0\.2\.10|' q1.out && grep -q '^2001:db8::80|' q1.out && ! grep -q '^|' q1.out ||
    fail "the top sources are not of both families: $(cat q1.out)"

# The server stopped at once (no shutdown) and started again in the middle of
# a slow replay: voreld reconnects, and every packet is in the table once.
"$capgen" --packets 60000 -o slow.pcap 2>/dev/null || fail "capgen"
"$voreld" --read slow.pcap --format json >slow.json 2>/dev/null
python3 - slow.pcap <<'PY' | "$voreld" --read - -o "$uri" --table restarted --db-batch 300 --db-flush-ms 50 2>restart.err &
import sys, time
data = open(sys.argv[1], "rb").read()
piece = len(data) // 60
for at in range(0, len(data), piece):
    sys.stdout.buffer.write(data[at:at + piece])
    sys.stdout.buffer.flush()
    time.sleep(0.1)
PY
replay=$!
# Rows are in: then the server goes, and comes back once voreld has met
# the gap.
wait_until 600 eval '[ "$(psql -At -c "SELECT count(*) FROM restarted" 2>/dev/null || echo 0)" -gt 0 ]' ||
    fail "no rows before the restart: $(cat restart.err)"
pg_stop immediate
wait_until 600 grep -q "reconnecting\|cannot connect" restart.err
pg_start
wait $replay || fail "the replay across a restart failed: $(cat restart.err)"
grep -q "reconnecting\|cannot connect" restart.err || fail "the restart went unnoticed: $(cat restart.err)"
grep -q "output_dropped" restart.err && fail "rows dropped across a restart: $(cat restart.err)"
rows restarted >restart.rows
python3 "$here/db_compare.py" slow.json rows restart.rows "$(hostname)" --unordered >/dev/null ||
    fail "not every row exactly once after a restart: $(wc -l <restart.rows) rows for $(wc -l <slow.json)"

# Nobody listening: a replay fails with one clear line.
"$voreld" --read "$sample" -o "postgresql:///postgres?host=$work/nobody" 2>err
[ $? -eq 1 ] || fail "unreachable server: exit status"
grep -q "^voreld: postgresql:///postgres?host=$work/nobody: cannot connect" err ||
    fail "unreachable server: $(cat err)"
[ "$(grep -vc summary err)" = 1 ] || fail "more than one line for an unreachable server: $(cat err)"

# Passwords: right, wrong, in the query, badly encoded, from the
# environment: none shows in any message.
for secret_uri in "postgresql://pwuser:Sup3r-s3cret@/postgres?host=$sock" \
    "postgresql://pwuser:Wr0ng-s3cret@/postgres?host=$sock" \
    "postgres:///postgres?host=$sock&user=pwuser&password=Wr0ng-s3cret" \
    "postgresql://pwuser:Wr0ng-s3cret%zz@/postgres?host=$sock" \
    "postgresql://pwuser:Wr0ng-s3cret@/postgres?host=$sock&port=notaport"; do
    "$voreld" --read "$sample" -o "$secret_uri" --table pw 2>err >/dev/null
    if grep -q "3cret" err; then fail "a password shows: $(cat err)"; fi
done
PGPASSWORD=Wr0ng-s3cret "$voreld" --read "$sample" -o "postgresql://pwuser@/postgres?host=$sock" \
    --table pw 2>err >/dev/null
[ $? -eq 1 ] && grep -q "password authentication failed" err || fail "wrong password: $(cat err)"
if grep -q "3cret" err; then fail "PGPASSWORD shows: $(cat err)"; fi
[ "$(psql -At -c "SELECT count(*) FROM pw")" = "$n_sample" ] ||
    fail "the right password wrote no rows"
echo "postgresql destination: rows, types, columns, restart, unreachable, passwords"
