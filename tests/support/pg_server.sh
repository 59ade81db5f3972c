# A PostgreSQL server of the test's own, for the tests that source this:
# Debian's server binaries, initdb as an unprivileged user into a folder of
# the test, a Unix socket there and no TCP (listen_addresses=''). The test
# stops it (pg_stop) in its own cleanup and removes the folder.
# Set PG_NETNS to a network namespace of the test to run the server there,
# listening on TCP at 127.0.0.1:5432 as well (trusted), before pg_init.
#   pg_init DIR   finds the binaries (exit 77 when missing) and runs initdb
#   pg_start      starts it and waits until it takes connections
#   pg_stop MODE  pg_ctl stop -m MODE (fast, immediate)
#   pg_psql ...   psql as the superuser voreld, on the socket
#   PG_URI        a connection URI for voreld

pg_init() {
    PG_DIR=$1
    PG_BIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
    if [ -z "$PG_BIN" ] || [ ! -x "$PG_BIN/initdb" ] || [ ! -x "$PG_BIN/pg_ctl" ]; then
        echo "SKIP: PostgreSQL server binaries not found under /usr/lib/postgresql (apt-get install postgresql)"
        exit 77
    fi
    PG_AS=()
    chmod 0755 "$PG_DIR"
    mkdir -p "$PG_DIR/data" "$PG_DIR/sock"
    if [ "$(id -u)" -eq 0 ]; then
        # The server refuses to run as root.
        PG_AS=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
        chown nobody:nogroup "$PG_DIR/data" "$PG_DIR/sock"
    fi
    PG_SOCK=$PG_DIR/sock
    PG_URI="postgresql:///postgres?host=$PG_SOCK&user=voreld"
    PG_UP=0
    (cd "$PG_DIR" && "${PG_AS[@]}" "$PG_BIN/initdb" -D "$PG_DIR/data" -U voreld --auth=trust \
        -E UTF8 --locale=C.UTF-8 >"$PG_DIR/initdb.log" 2>&1) || {
        echo "FAIL: initdb: $(tail -3 "$PG_DIR/initdb.log")"
        exit 1
    }
    # pwuser must give its password; everyone else is trusted on the socket.
    printf 'local all pwuser scram-sha-256\nlocal all all trust\n' >"$PG_DIR/data/pg_hba.conf"
    PG_LISTEN=''
    if [ -n "${PG_NETNS:-}" ]; then
        PG_AS=(ip netns exec "$PG_NETNS" "${PG_AS[@]}")
        PG_LISTEN=127.0.0.1
        echo 'host all all 127.0.0.1/32 trust' >>"$PG_DIR/data/pg_hba.conf"
    fi
}

pg_ctl_as() {
    (cd "$PG_DIR" && "${PG_AS[@]}" "$PG_BIN/pg_ctl" -D "$PG_DIR/data" "$@")
}

pg_start() {
    pg_ctl_as -l "$PG_SOCK/server.log" -w -t 60 \
        -o "-c listen_addresses='$PG_LISTEN' -c unix_socket_directories='$PG_SOCK' -c fsync=off" \
        start >/dev/null || {
        echo "FAIL: the PostgreSQL server does not start: $(tail -3 "$PG_SOCK/server.log")"
        exit 1
    }
    PG_UP=1
}

pg_stop() {
    [ "${PG_UP:-0}" -eq 1 ] || return 0
    pg_ctl_as stop -m "$1" >/dev/null 2>&1
    PG_UP=0
}

pg_psql() {
    "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$PG_SOCK" -U voreld -d postgres "$@"
}
