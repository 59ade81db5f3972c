#!/usr/bin/env bash
# -o clickhouse://... into a cluster started here: a ZooKeeper, two shards
# of two replicas each (four servers, unprivileged, loopback ports of their
# own), ReplicatedMergeTree tables that voreld creates and a Distributed
# table over them. Three replays as three hosts, each into another server;
# the replica that one of them writes to is killed (kill -9) in the middle
# and started again. Through the Distributed table every host then has
# every packet exactly once, row by row equal to its JSON lines.
#   clickhouse_cluster.sh VORELD REPO_DIR CAPGEN
set -uo pipefail
voreld=$1
repo=$2
capgen=$3
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*"; for n in 1 2 3 4; do tail -2 "$work/ch$n/log/error.log" 2>/dev/null; done; exit 1; }
# shellcheck source=../support/waits.sh
. "$(dirname "$0")/../support/waits.sh"

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    [ -n "${relay:-}" ] && kill "$relay" 2>/dev/null
    ch_stop_all
    rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=../support/ch_server.sh
. "$here/../support/ch_server.sh"
ch_init "$work"
command -v java >/dev/null && [ -f /usr/share/java/zookeeper.jar ] || {
    echo "SKIP: ZooKeeper not found (apt-get install zookeeper)"
    exit 77
}
cd "$work" || exit 1

zk_start
for n in 1 2 3 4; do ch_ports "$n"; done
replica() { echo "<replica><host>127.0.0.1</host><port>$(ch_tcp "$1")</port></replica>"; }
cluster="<remote_servers><vc>
  <shard><internal_replication>true</internal_replication>$(replica 1)$(replica 2)</shard>
  <shard><internal_replication>true</internal_replication>$(replica 3)$(replica 4)</shard>
</vc></remote_servers>"
zk_wait || exit 1
for n in 1 2 3 4; do
    ch_config "$n" "$cluster
  <zookeeper><node><host>127.0.0.1</host><port>$(zk_port)</port></node><session_timeout_ms>6000</session_timeout_ms></zookeeper>
  <macros><shard>$(((n + 1) / 2))</shard><replica>r$n</replica></macros>"
done
ch_start 1 2 3 4

# The local tables, made by voreld itself on each server (an empty
# capture), and the Distributed table over them.
python3 -c 'import struct, sys; sys.stdout.buffer.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))' >none.pcap
engine="ReplicatedMergeTree('/clickhouse/tables/{shard}/packets', '{replica}')"
for n in 1 2 3 4; do
    "$voreld" --read none.pcap -o "clickhouse://127.0.0.1:$(ch_port "$n")/default" \
        --clickhouse-engine "$engine" 2>err || fail "creating the table on server $n: $(cat err)"
done
ch_query 1 "SELECT engine FROM system.tables WHERE name = 'packets'" | grep -qx ReplicatedMergeTree ||
    fail "engine: $(ch_query 1 "SELECT engine_full FROM system.tables WHERE name = 'packets'")"
for n in 1 2 3 4; do
    ch_query "$n" "CREATE TABLE packets_all AS packets ENGINE = Distributed(vc, default, packets, rand())" ||
        fail "Distributed table"
done

"$capgen" --packets 100000 -o c.pcap 2>/dev/null || fail "capgen"
"$voreld" --read c.pcap --format json >c.json 2>/dev/null
# Replays fed slowly, so that the kill falls in the middle of each.
feed() {
    python3 - c.pcap <<'PY'
import sys, time
data = open(sys.argv[1], "rb").read()
piece = len(data) // 50
for at in range(0, len(data), piece):
    sys.stdout.buffer.write(data[at:at + piece])
    sys.stdout.buffer.flush()
    time.sleep(0.1)
PY
}
# fw3 through a relay that loses the answer to every third insert after
# the server took it: the replica drops the block sent again.
relay_port=$(ch_free_port)
python3 "$here/../support/drop_answers.py" "$relay_port" "$(ch_port 3)" 3 lost.count &
relay=$!
wait_until 600 test -s lost.count
server_port() { if [ "$1" = 3 ]; then echo "$relay_port"; else ch_port "$1"; fi; }
for h in 1 2 3; do
    feed | "$voreld" --read - -o "clickhouse://127.0.0.1:$(server_port "$h")/default" --host "fw$h" \
        --db-batch 1000 --db-flush-ms 100 2>"run$h.err" &
    pids+=($!)
done
# fw2's rows are in: then its server goes, and comes back once voreld has
# met the gap.
wait_until 600 eval '[ "$(ch_query 2 "SELECT count() FROM packets WHERE host = '"'fw2'"'" 2>/dev/null || echo 0)" -gt 0 ] 2>/dev/null' ||
    fail "no rows of fw2 before the kill: $(cat run2.err)"
ch_kill 2 KILL
wait_until 600 grep -q "reconnecting\|retrying\|cannot connect" run2.err
ch_start 2
for i in 0 1 2; do
    wait "${pids[$i]}" || fail "fw$((i + 1)): $(cat "run$((i + 1)).err")"
done
pids=()
kill "$relay"
relay=
[ "$(cat lost.count)" -ge 3 ] || fail "no answer was lost: $(cat lost.count)"
grep -q "reconnecting\|retrying" run2.err || fail "the killed replica went unnoticed: $(cat run2.err)"
for h in 1 2 3; do
    grep -q "output_dropped" "run$h.err" && fail "fw$h dropped rows: $(cat "run$h.err")"
done

# Replication catches up; then through the Distributed table, per host.
in_sync() {
    [ "$(ch_query 1 "SELECT count() FROM packets")" = "$(ch_query 2 "SELECT count() FROM packets")" ] &&
        [ "$(ch_query 3 "SELECT count() FROM packets")" = "$(ch_query 4 "SELECT count() FROM packets")" ]
}
for _ in $(seq 1 300); do
    in_sync && break
    sleep 0.2
done
in_sync || fail "the replicas do not agree: $(for n in 1 2 3 4; do ch_query "$n" "SELECT count() FROM packets"; done | tr '\n' ' ')"
counts=$(ch_query 4 "SELECT host, count(), uniqExact(writer, batch, row) FROM packets_all GROUP BY host ORDER BY host FORMAT TSV" | tr '\t\n' '  ')
[ "$counts" = "fw1 100000 100000 fw2 100000 100000 fw3 100000 100000 " ] ||
    fail "per host (count, distinct rows) through the Distributed table: $counts"
for h in 1 2 3; do
    python3 "$here/ch_compare.py" c.json "http://127.0.0.1:$(ch_port 4)/" packets_all "fw$h" >"cmp$h" 2>&1 &
    pids+=($!)
done
for i in 0 1 2; do
    wait "${pids[$i]}" || fail "fw$((i + 1)) rows: $(cat "cmp$((i + 1))")"
done
pids=()
echo "clickhouse cluster: 2 shards x 2 replicas, a replica killed, every packet once per host"
