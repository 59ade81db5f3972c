#!/usr/bin/env bash
# Values that a hostile or careless capture carries, into every destination
# at once (text, JSON, kernel lines behind a syslog header, SQLite,
# PostgreSQL and ClickHouse, each server started here): every one stores
# the same instant for time stamps past 2038 and up to 2106, at 0.0, or
# with a fraction that is no fraction, in either byte order, in
# microseconds and nanoseconds, and a pcapng stamp of 2200 keeps its
# second wherever the destination can hold it; and a prefix that is not
# UTF-8, one way in every destination that holds characters.
#   hostile_values.sh VORELD REPO_DIR
set -uo pipefail
voreld=$1
repo=$2
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*"; exit 1; }

work=$(mktemp -d)
cleanup() {
    [ "${PG_UP:-0}" = 1 ] && pg_stop fast
    [ -n "${CH_DIR:-}" ] && ch_stop_all
    rm -rf "$work"
}
trap cleanup EXIT
chmod 0755 "$work" # the servers run as nobody
cd "$work" || exit 1
# shellcheck source=../support/pg_server.sh
. "$here/../support/pg_server.sh"
# shellcheck source=../support/ch_server.sh
. "$here/../support/ch_server.sh"
# Either server missing skips its part, saying so; the rest still runs.
dbs=(sqlite)
if compgen -G '/usr/lib/postgresql/*/bin/initdb' >/dev/null; then
    mkdir "$work/pg"
    pg_init "$work/pg"
    pg_start
    dbs+=(postgres)
else
    echo "SKIP (its PostgreSQL part): no server binaries (apt-get install postgresql)"
fi
if [ -x /usr/sbin/clickhouse-server ] || command -v clickhouse-server >/dev/null; then
    mkdir "$work/ch"
    ch_init "$work/ch"
    ch_config 1
    ch_start 1
    dbs+=(clickhouse)
else
    echo "SKIP (its ClickHouse part): no server binaries (apt-get install clickhouse-server)"
fi

# One table per capture in each database; text, JSON and kernel lines in
# files beside them.
replay() { # CAPTURE NAME
    local outs=(-o "text:$2.text" -o "json:$2.json" -o "kernlog:$2.kern" -o "sqlite:$2.db")
    [ "${PG_UP:-0}" = 1 ] && outs+=(-o "$PG_URI")
    [ -n "${CH_DIR:-}" ] && outs+=(-o "clickhouse://127.0.0.1:$(ch_port 1)/default")
    TZ=UTC "$voreld" --read "$1" --host fw1 --table "$2" "${outs[@]}" 2>"$2.err" ||
        fail "$2: $(cat "$2.err")"
}

# Each destination's times of table NAME, one a line as "YYYY-MM-DD HH:MM:SS.ffffff".
times_of() { # DESTINATION NAME
    case $1 in
    text) sed -n 's/^time=\([^ ]*\)Z .*/\1/p' "$2.text" | tr T ' ' ;;
    json) python3 -c 'import json,sys; [print(json.loads(l)["time"].rstrip("Z").replace("T"," ")) for l in sys.stdin]' <"$2.json" ;;
    sqlite) sqlite3 "$2.db" "SELECT logged_at FROM \"$2\" ORDER BY rowid" ;;
    postgres) pg_psql -At -c "SELECT to_char(logged_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US')
        FROM \"$2\" ORDER BY ctid" ;;
    # The second it stores: ClickHouse 18 shows 0 as 0000-00-00 and wraps
    # its text before 2106.
    clickhouse) ch_query 1 "SELECT toUInt32(logged_at), logged_at_usec FROM $2 ORDER BY batch, row
        FORMAT TSV" | while IFS=$'\t' read -r t u; do printf '%s.%06d\n' "$(date -u -d "@$t" '+%F %T')" "$u"; done ;;
    esac
}

python3 "$here/../support/time_captures.py" "$work" >expected.all || fail "time_captures.py"
head -n -1 expected.all >expected.pcap
tail -n 1 expected.all >expected.pcapng
# The kernel lines' syslog header holds the time to the second.
while read -r day clock; do date -u -d "$day ${clock%.*}" '+%b %e %H:%M:%S'; done <expected.pcap >expected.kern

for capture in le be le_nano be_nano; do
    replay "$capture.pcap" "$capture"
    for d in text json "${dbs[@]}"; do
        diff <(times_of "$d" "$capture") expected.pcap >/dev/null ||
            fail "$capture.pcap into $d: $(times_of "$d" "$capture" | paste -sd,) (expected $(paste -sd, expected.pcap))"
    done
    diff <(cut -c1-15 "$capture.kern") expected.kern >/dev/null ||
        fail "$capture.pcap kernel lines: $(cut -c1-15 "$capture.kern" | paste -sd,)"
done

# Past 2106, where a capture's record cannot go: the whole second where
# the destination holds it; ClickHouse's DateTime ends in 2106 and stores 0.
replay late.pcapng late
for d in text json "${dbs[@]}"; do
    want=$(cat expected.pcapng)
    [ "$d" = clickhouse ] && want="1970-01-01 00:00:00.500000"
    [ "$(times_of "$d" late)" = "$want" ] || fail "late.pcapng into $d: $(times_of "$d" late)"
done
echo "time stamps: one instant in text, JSON, kernel lines, ${dbs[*]}"

# A prefix with bytes that are not UTF-8 (0xff), beside a valid e-acute:
# each such byte is U+FFFD where the destination holds characters, the
# byte itself where it holds bytes (ClickHouse's String), and \xNN in
# kernel lines, as the kernel's own log shows every byte from 0x7f.
python3 "$here/../support/hostile_capture.py" hostile.pcap
replay hostile.pcap hostile
hex() { od -An -tx1 | tr -d ' \n'; }
chars=$(printf 'a"b\\c\n\t\001= \357\277\275\303\251\177' | hex)
bytes=$(printf 'a"b\\c\n\t\001= \377\303\251\177' | hex)
prefix_of() { # DESTINATION: the prefix stored, in hex
    case $1 in
    text) grep -o 'oob.prefix="[^ ]* [^ ]*"' hostile.text | python3 -c '
import json, sys
print(json.loads(sys.stdin.read().split("=", 1)[1]).encode().hex())' ;;
    json) python3 -c 'import json,sys; print(json.loads(sys.stdin.read())["oob.prefix"].encode().hex())' <hostile.json ;;
    sqlite) sqlite3 hostile.db "SELECT lower(hex(oob_prefix)) FROM hostile" ;;
    postgres) pg_psql -At -c "SELECT encode(convert_to(oob_prefix, 'UTF8'), 'hex') FROM hostile" ;;
    clickhouse) ch_query 1 "SELECT lower(hex(oob_prefix)) FROM hostile FORMAT TSV" ;;
    esac
}
for d in text json "${dbs[@]}"; do
    want=$chars
    [ "$d" = clickhouse ] && want=$bytes
    [ "$(prefix_of "$d")" = "$want" ] || fail "prefix into $d: $(prefix_of "$d") (expected $want)"
done
grep -qF 'kernel: a"b\x5cc\x0a\x09\x01= \xff\xc3\xa9\x7fIN=' hostile.kern ||
    fail "prefix in kernel lines: $(cat hostile.kern)"
echo "a prefix that is not UTF-8: U+FFFD in text, JSON, sqlite and postgres, its bytes in ClickHouse, \\xNN in kernel lines"
