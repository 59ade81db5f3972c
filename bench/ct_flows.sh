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
