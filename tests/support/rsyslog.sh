# An rsyslogd of the test's own: its work folder, pid file and socket
# (DIR/log.sock) in DIR, no system socket, no rate limit; the actions come
# on standard input. Its pid joins the caller's pids, which the caller ends.
#   start_rsyslogd DIR <<CONF ... CONF
start_rsyslogd() {
    local dir=$1 rsyslogd
    rsyslogd=$(command -v rsyslogd || echo /usr/sbin/rsyslogd)
    mkdir -p "$dir"
    {
        cat <<CONF
global(workDirectory="$dir")
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket="$dir/log.sock" RateLimit.Interval="0")
CONF
        cat
    } >"$dir/rsyslog.conf"
    "$rsyslogd" -n -f "$dir/rsyslog.conf" -i "$dir/pid" </dev/null >"$dir/out" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do [ -S "$dir/log.sock" ] && return 0; sleep 0.05; done
    echo "rsyslogd did not start: $(cat "$dir/out")"
    return 1
}
