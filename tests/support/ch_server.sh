# ClickHouse servers (and a ZooKeeper) of the test's own, for the tests and
# benches that source this: Debian's binaries, run as an unprivileged user
# with data and configuration in a folder of the test, listening on
# loopback ports picked free, stopped by their pids.
#   ch_init DIR             finds the binaries (exit 77 when missing)
#   ch_ports N              picks server N's ports (ch_config does too)
#   ch_config N [EXTRA]     writes server N's configuration (EXTRA: XML inside
#                           <yandex>, e.g. remote_servers, zookeeper, macros)
#   ch_start N...           starts servers, waits until each answers
#   ch_kill N [SIG]         signals server N (default KILL; KILL forgets its pid)
#   ch_query N SQL          a query through the HTTP interface
#   ch_port N / ch_tcp N / ch_inter N   its HTTP, native and interserver ports
#   zk_start / zk_port      a ZooKeeper in DIR/zk
#   ch_stop_all             every server and the ZooKeeper (the test's cleanup)
# Users: default (no password) and vorel_pw (password CH_PASSWORD).
# CH_NETNS, when set before ch_start, runs the servers (and the queries)
# in that network namespace.

CH_PASSWORD=Sup3r-s3cret-CH

ch_init() {
    CH_DIR=$1
    CH_BIN=$(command -v clickhouse-server || true)
    [ -n "$CH_BIN" ] || CH_BIN=/usr/sbin/clickhouse-server
    CH_CLIENT=$(command -v clickhouse-client || true)
    if [ ! -x "$CH_BIN" ] || [ -z "$CH_CLIENT" ]; then
        echo "SKIP: clickhouse-server and clickhouse-client not found (apt-get install clickhouse-server clickhouse-client)"
        exit 77
    fi
    CH_AS=()
    chmod 0755 "$CH_DIR"
    if [ "$(id -u)" -eq 0 ]; then
        CH_AS=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    fi
    declare -gA CH_PID=() CH_PORTS=()
    ZK_PID=
}

# A free loopback TCP port, kept from the other ports handed out here.
ch_free_port() {
    python3 - "${CH_PORTS[*]:-}" <<'PY'
import random, socket, sys
taken = set(sys.argv[1].split())
while True:
    p = random.randint(20000, 59999)
    if str(p) in taken:
        continue
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p))
    except OSError:
        continue
    finally:
        s.close()
    print(p)
    break
PY
}

ch_port() { echo "${CH_PORTS[$1.http]}"; }
ch_tcp() { echo "${CH_PORTS[$1.tcp]}"; }
ch_inter() { echo "${CH_PORTS[$1.inter]}"; }

# Ports for server N, kept once handed out (a cluster's configuration
# names every server's native port).
ch_ports() {
    local n=$1 kind p
    for kind in http tcp inter; do
        if [ -z "${CH_PORTS[$n.$kind]:-}" ]; then
            p=$(ch_free_port)
            CH_PORTS[$n.$kind]=$p
        fi
    done
}

ch_config() {
    local n=$1 extra=${2:-} d=$CH_DIR/ch$1
    mkdir -p "$d/data/tmp" "$d/log"
    ch_ports "$n"
    local hash
    hash=$(printf '%s' "$CH_PASSWORD" | sha256sum | cut -d' ' -f1)
    cat >"$d/users.xml" <<EOF
<?xml version="1.0"?>
<yandex>
  <profiles><default><max_memory_usage>4000000000</max_memory_usage></default></profiles>
  <users>
    <default><password></password><networks><ip>127.0.0.1</ip><ip>::1</ip></networks>
      <profile>default</profile><quota>default</quota></default>
    <vorel_pw><password_sha256_hex>$hash</password_sha256_hex><networks><ip>127.0.0.1</ip></networks>
      <profile>default</profile><quota>default</quota></vorel_pw>
  </users>
  <quotas><default></default></quotas>
</yandex>
EOF
    cat >"$d/config.xml" <<EOF
<?xml version="1.0"?>
<yandex>
  <logger><level>warning</level><log>$d/log/server.log</log><errorlog>$d/log/error.log</errorlog><console>0</console></logger>
  <http_port>${CH_PORTS[$n.http]}</http_port>
  <tcp_port>${CH_PORTS[$n.tcp]}</tcp_port>
  <interserver_http_port>${CH_PORTS[$n.inter]}</interserver_http_port>
  <interserver_http_host>127.0.0.1</interserver_http_host>
  <listen_host>127.0.0.1</listen_host>
  <path>$d/data/</path>
  <tmp_path>$d/data/tmp/</tmp_path>
  <user_files_path>$d/data/user_files/</user_files_path>
  <format_schema_path>$d/data/format_schemas/</format_schema_path>
  <users_config>$d/users.xml</users_config>
  <default_profile>default</default_profile>
  <default_database>default</default_database>
  <timezone>UTC</timezone>
  <mark_cache_size>268435456</mark_cache_size>
  <uncompressed_cache_size>268435456</uncompressed_cache_size>
  <max_concurrent_queries>50</max_concurrent_queries>
  <keep_alive_timeout>10</keep_alive_timeout>
  <mlock_executable>false</mlock_executable>
  $extra
</yandex>
EOF
    [ "$(id -u)" -eq 0 ] && chown -R nobody:nogroup "$d"
    return 0
}

# Waits until server N answers, up to 60 s.
ch_wait() {
    local n=$1 i
    for i in $(seq 1 600); do
        [ "$(ch_in curl -s "http://127.0.0.1:$(ch_port "$n")/ping" 2>/dev/null)" = "Ok." ] && return 0
        if [ -n "${CH_PID[$n]:-}" ] && ! kill -0 "${CH_PID[$n]}" 2>/dev/null; then break; fi
        sleep 0.1
    done
    echo "FAIL: ClickHouse server $n does not start: $(tail -5 "$CH_DIR/ch$n/log/error.log" 2>/dev/null)"
    return 1
}

ch_in() {
    if [ -n "${CH_NETNS:-}" ]; then ip netns exec "$CH_NETNS" "$@"; else "$@"; fi
}

ch_start() {
    local n pre=()
    [ -n "${CH_NETNS:-}" ] && pre=(ip netns exec "$CH_NETNS")
    for n in "$@"; do
        (cd "$CH_DIR/ch$n" && exec "${pre[@]}" "${CH_AS[@]}" "$CH_BIN" --config-file="$CH_DIR/ch$n/config.xml" \
            >"$CH_DIR/ch$n/log/stdout" 2>&1) &
        CH_PID[$n]=$!
    done
    for n in "$@"; do
        ch_wait "$n" || exit 1
    done
}

ch_kill() {
    local n=$1 sig=${2:-KILL}
    [ -n "${CH_PID[$n]:-}" ] || return 0
    kill "-$sig" "${CH_PID[$n]}" 2>/dev/null
    if [ "$sig" = KILL ] || [ "$sig" = TERM ]; then
        wait "${CH_PID[$n]}" 2>/dev/null
        CH_PID[$n]=
    fi
    return 0
}

# The answer of SQL on server N; fails (status 1) with the server's message.
ch_query() {
    local n=$1
    shift
    ch_in curl -sS --fail-with-body "http://127.0.0.1:$(ch_port "$n")/" --data-binary "$*"
}

zk_port() { echo "${CH_PORTS[zk]}"; }

zk_start() {
    local d=$CH_DIR/zk cp
    mkdir -p "$d/data" "$d/log"
    CH_PORTS[zk]=$(ch_free_port)
    cat >"$d/zoo.cfg" <<EOF
tickTime=500
initLimit=10
syncLimit=5
dataDir=$d/data
clientPort=${CH_PORTS[zk]}
clientPortAddress=127.0.0.1
admin.enableServer=false
4lw.commands.whitelist=ruok
EOF
    cat >"$d/log4j.properties" <<EOF
log4j.rootLogger=WARN, F
log4j.appender.F=org.apache.log4j.FileAppender
log4j.appender.F.File=$d/log/zk.log
log4j.appender.F.layout=org.apache.log4j.PatternLayout
log4j.appender.F.layout.ConversionPattern=%d %p %m%n
EOF
    [ "$(id -u)" -eq 0 ] && chown -R nobody:nogroup "$d"
    (cd "$d" && exec "${CH_AS[@]}" java -Xmx256m -Dlog4j.configuration="file:$d/log4j.properties" \
        -Dzookeeper.admin.enableServer=false -cp "$d:/usr/share/java/zookeeper.jar" \
        org.apache.zookeeper.server.quorum.QuorumPeerMain "$d/zoo.cfg" >"$d/log/stdout" 2>&1) &
    ZK_PID=$!
}

# Waits until the ZooKeeper answers, up to 60 s.
zk_wait() {
    local i
    for i in $(seq 1 600); do
        [ "$(python3 -c "
import socket
s = socket.create_connection(('127.0.0.1', $(zk_port)), 1)
s.sendall(b'ruok'); print(s.recv(4).decode())" 2>/dev/null)" = imok ] && return 0
        kill -0 "$ZK_PID" 2>/dev/null || break
        sleep 0.1
    done
    echo "FAIL: ZooKeeper does not start: $(tail -5 "$CH_DIR/zk/log/stdout" "$CH_DIR/zk/log/zk.log" 2>/dev/null)"
    return 1
}

ch_stop_all() {
    local n
    for n in "${!CH_PID[@]}"; do
        [ -n "${CH_PID[$n]}" ] || continue
        kill -CONT "${CH_PID[$n]}" 2>/dev/null
        kill -TERM "${CH_PID[$n]}" 2>/dev/null
    done
    [ -n "${ZK_PID:-}" ] && kill -TERM "$ZK_PID" 2>/dev/null
    for n in "${!CH_PID[@]}"; do
        [ -n "${CH_PID[$n]}" ] && wait "${CH_PID[$n]}" 2>/dev/null
    done
    [ -n "${ZK_PID:-}" ] && wait "$ZK_PID" 2>/dev/null
    return 0
}
