# What the connection-event benches share; sourced, with NS the namespace.

# wait_subscribed: until voreld's netlink socket in NS has joined an event
# group (five seconds at most).
wait_subscribed() {
    for _ in $(seq 50); do
        [ "$(ip netns exec "$NS" awk '$2 == 12 && $4 != "00000000"' /proc/net/netlink | wc -l)" -ge 1 ] && break
        sleep 0.1
    done
}

# make_flows N: N UDP flows on NS's loopback, one datagram each from its
# own address and port.
make_flows() {
    ip netns exec "$NS" python3 - "$1" <<'EOF'
import socket, sys
n = int(sys.argv[1])
for i in range(n):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.1.%d.%d" % (i // 250 % 250, i % 250 + 1), 0))
    s.sendto(b"x", ("127.0.0.1", 9))
    s.close()
EOF
}

# flush_timed COUNT: ends every connection in NS with one `conntrack -F`
# and waits until the command COUNT prints at least as many as there were
# (or stops moving after a minute); voreld runs as PID. Sets MADE, DONE,
# ELAPSED (seconds) and USER_TICKS, SYS_TICKS (voreld's CPU over the wait).
flush_timed() {
    local count=$1 user0 sys0 user1 sys1 t0 t1 last=-1
    MADE=$(ip netns exec "$NS" conntrack -C)
    read -r user0 sys0 < <(awk '{ print $14 " " $15 }' "/proc/$PID/stat")
    t0=$(date +%s.%N)
    ip netns exec "$NS" conntrack -F 2>/dev/null
    while :; do
        DONE=$($count)
        DONE=${DONE:-0}
        [ "$DONE" -ge "$MADE" ] && break
        [ "$DONE" = "$last" ] && [ "$(echo "$(date +%s.%N) - $t0 > 60" | bc)" = 1 ] && break
        last=$DONE
        sleep 0.01
    done
    t1=$(date +%s.%N)
    read -r user1 sys1 < <(awk '{ print $14 " " $15 }' "/proc/$PID/stat")
    ELAPSED=$(echo "$t1 - $t0" | bc)
    USER_TICKS=$((user1 - user0))
    SYS_TICKS=$((sys1 - sys0))
}
