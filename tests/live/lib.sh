# Shared by the live tests: network namespaces that the test makes and
# always removes, processes it started and always ends, and small helpers.
# Traffic stays inside these namespaces.

SKIP=77
NAMESPACES=()
PIDS=()
AT_EXIT=()
WORK=$(mktemp -d "${TMPDIR:-/tmp}/voreld-live.XXXXXX")

# at_exit CMD: runs CMD (a shell command line) at exit, before the
# processes are ended and $WORK is removed.
at_exit() { AT_EXIT+=("$1"); }

cleanup() {
    local pid ns cmd
    for cmd in "${AT_EXIT[@]}"; do
        eval "$cmd"
    done
    for pid in "${PIDS[@]}"; do
        kill -TERM "$pid" 2>/dev/null
    done
    for pid in "${PIDS[@]}"; do
        wait "$pid" 2>/dev/null
    done
    for ns in "${NAMESPACES[@]}"; do
        ip netns delete "$ns" 2>/dev/null
    done
    [ -n "${KEEP_WORK:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Skips the test where namespaces cannot be made: this needs root.
require_netns() {
    if [ "$(id -u)" != 0 ]; then
        echo "SKIP: making network namespaces needs root" >&2
        exit $SKIP
    fi
    local probe="voreld-probe-$$"
    if ! ip netns add "$probe" 2>/dev/null; then
        echo "SKIP: cannot make a network namespace here" >&2
        exit $SKIP
    fi
    ip netns delete "$probe"
    command -v nft >/dev/null || fail "nft is not installed"
    command -v python3 >/dev/null || fail "python3 is not installed"
}

# make_ns NAME: a namespace with its loopback up, removed at exit.
make_ns() {
    ip netns add "$1" || fail "cannot make namespace $1"
    NAMESPACES+=("$1")
    ip -n "$1" link set lo up
}

# log_pings NS GROUP: the echo requests the namespace sends go to log group
# GROUP with the prefix "ping ".
log_pings() {
    ip netns exec "$1" nft -f - <<EOF || fail "cannot load the nft rule"
table inet t {
    chain out {
        type filter hook output priority 0;
        icmp type echo-request log group $2 prefix "ping "
    }
}
EOF
}

# veth NS_A IF_A ADDR_A NS_B IF_B ADDR_B: a veth pair between two
# namespaces, with a /24 address on each end.
veth() {
    ip link add "$2" netns "$1" type veth peer name "$5" netns "$4" || fail "cannot make veth $2"
    ip -n "$1" addr add "$3/24" dev "$2"
    ip -n "$4" addr add "$6/24" dev "$5"
    ip -n "$1" link set "$2" up
    ip -n "$4" link set "$5" up
}

# router_namespaces TAG NET: a client, a router and a server namespace,
# named in C, R and S. The client (10.NET.1.1) sits behind the router's
# lan0 (10.NET.1.2), the server (10.NET.2.2) behind its wan0 (10.NET.2.1);
# the router forwards IPv4.
router_namespaces() {
    C=$1-c-$$ R=$1-r-$$ S=$1-s-$$
    make_ns "$C"
    make_ns "$R"
    make_ns "$S"
    veth "$C" eth0 "10.$2.1.1" "$R" lan0 "10.$2.1.2"
    veth "$R" wan0 "10.$2.2.1" "$S" eth0 "10.$2.2.2"
    ip -n "$C" route add default via "10.$2.1.2"
    ip -n "$S" route add default via "10.$2.2.1"
    ip netns exec "$R" sysctl -qw net.ipv4.ip_forward=1
}

# nat_router TAG NET: router_namespaces with IPv6 beside (fdNET:1::/64 and
# fdNET:2::/64) and NAT on the router: wan0's port 8080 to the client's 80,
# and what leaves by wan0 masqueraded. The router's loopback is untracked,
# so that the test's own servers there make no connection events. The
# client has ports enough for bursts of connections within TIME_WAIT.
nat_router() {
    router_namespaces "$1" "$2"
    ip netns exec "$C" sysctl -qw net.ipv4.ip_local_port_range="1024 65000" net.ipv4.tcp_tw_reuse=1
    ip netns exec "$R" sysctl -qw net.ipv6.conf.all.forwarding=1
    ip -n "$C" addr add "fd$2:1::1/64" dev eth0 nodad
    ip -n "$R" addr add "fd$2:1::2/64" dev lan0 nodad
    ip -n "$R" addr add "fd$2:2::1/64" dev wan0 nodad
    ip -n "$S" addr add "fd$2:2::2/64" dev eth0 nodad
    ip -n "$C" -6 route add default via "fd$2:1::2"
    ip -n "$S" -6 route add default via "fd$2:2::1"
    ip netns exec "$R" nft -f - <<EOF || fail "cannot load the NAT rules"
table ip nat {
    chain pre {
        type nat hook prerouting priority dstnat;
        iifname "wan0" tcp dport 8080 dnat to 10.$2.1.1:80
    }
    chain post {
        type nat hook postrouting priority srcnat;
        oifname "wan0" masquerade
    }
}
table ip6 nat {
    chain post {
        type nat hook postrouting priority srcnat;
        oifname "wan0" masquerade
    }
}
table inet loopback {
    chain pre {
        type filter hook prerouting priority raw;
        iifname "lo" notrack
    }
    chain out {
        type filter hook output priority raw;
        oifname "lo" notrack
    }
}
EOF
}

# nat_traffic NET: through nat_router's router, TCP sessions over IPv4
# and IPv6, a connection to the published port and pings of both
# families; then the router's connections flushed, so that each ends.
nat_traffic() {
    ip netns exec "$C" python3 "$HERE/ct_traffic.py" sessions "10.$1.2.2" 7000 7002 || fail "IPv4 sessions"
    ip netns exec "$C" python3 "$HERE/ct_traffic.py" sessions "fd$1:2::2" 7000 7002 || fail "IPv6 sessions"
    ip netns exec "$S" python3 "$HERE/ct_traffic.py" connect "10.$1.2.1" 8080 || fail "the published port"
    ip netns exec "$C" ping -c 2 -i 0.2 -q "10.$1.2.2" >/dev/null || fail "ping"
    ip netns exec "$C" ping -6 -c 2 -i 0.2 -q "fd$1:2::2" >/dev/null || fail "ping -6"
    ip netns exec "$R" conntrack -F 2>/dev/null
}

# settled ORACLE LINES: conntrack -E's file ORACLE stops growing and
# voreld's LINES has as many lines: both then have every event.
settled() {
    local a b
    a=$(lines_of "$1")
    sleep 0.5
    b=$(lines_of "$1")
    [ "$a" = "$b" ] && [ "$(lines_of "$2")" -ge "$b" ]
}
wait_settled() {
    wait_until 600 settled "$1" "$2" || fail "voreld wrote $(lines_of "$2") lines, conntrack -E saw $(lines_of "$1")"
}

# require_conntrack_events: skips the test when the kernel gives no
# connection events in the router's namespace (no nf_conntrack_netlink).
require_conntrack_events() {
    timeout 1 ip netns exec "$R" conntrack -E >/dev/null 2>"$WORK/probe"
    if [ $? -ne 124 ]; then
        echo "SKIP: this kernel gives no conntrack events: $(cat "$WORK/probe")" >&2
        exit $SKIP
    fi
}

# listeners NS N: N netlink sockets of netfilter (protocol 12) in NS have
# joined event groups.
listeners() {
    [ "$(ip netns exec "$1" awk '$2 == 12 && $4 != "00000000"' /proc/net/netlink | wc -l)" -ge "$2" ]
}
# lines_of FILE: its lines, 0 while it is not there.
lines_of() { [ -f "$1" ] && wc -l <"$1" || echo 0; }

# flood_pair TAG NET GROUP: a sender namespace S (10.NET.0.1) and a
# logger L (10.NET.0.2), and in L a rule that counts what comes to UDP
# port 9, logs it to NFLOG group GROUP and drops it, so that no ICMP
# answers come back; rule_packets L is what the rule counted.
flood_pair() {
    S=$1-s-$$ L=$1-l-$$
    make_ns "$S"
    make_ns "$L"
    veth "$S" eth0 "10.$2.0.1" "$L" eth0 "10.$2.0.2"
    ip netns exec "$L" nft -f - <<EOF || fail "cannot load the nft rules"
table ip voreld_flood {
    chain input {
        type filter hook input priority 0; policy accept;
        udp dport 9 counter log group $3 prefix "flood" drop
    }
}
EOF
}

# traffic ARGS...: traffic.py ARGS from the client namespace.
traffic() { ip netns exec "$C" python3 "$HERE/traffic.py" "$@" || fail "traffic $* failed"; }

# copy_for_nobody VORELD: a copy of voreld and its modules in $WORK/bin that
# an unprivileged user can run; VORELD names the copy.
copy_for_nobody() {
    chmod 755 "$WORK"
    mkdir "$WORK/bin"
    cp "$1" "$(dirname "$1")"/voreld_*.so "$WORK/bin/" || fail "cannot copy voreld and its modules"
    chmod -R a+rX "$WORK/bin"
    VORELD=$WORK/bin/voreld
}

# start_bg NS OUT ERR CMD...: runs CMD in NS in the background; its PID
# goes into LAST_PID and is ended at exit.
start_bg() {
    local ns=$1 out=$2 err=$3
    shift 3
    ip netns exec "$ns" "$@" >"$out" 2>"$err" &
    LAST_PID=$!
    PIDS+=("$LAST_PID")
}

# wait_until TENTHS CMD...: until CMD succeeds (tests/support/waits.sh).
# shellcheck source=../support/waits.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/waits.sh"

# group_bound GROUP: a listener holds the group in this namespace (the
# kernel lists its instances per namespace).
group_bound() {
    awk -v g="$1" '$1 == g { found = 1 } END { exit !found }' /proc/net/netfilter/nfnetlink_log \
        2>/dev/null
}
export -f group_bound

# exited PID: the process has ended.
exited() { ! kill -0 "$1" 2>/dev/null; }

# wait_bound NS GROUP: until a listener holds the group in NS (60 s for a hang).
wait_bound() {
    wait_until 600 ip netns exec "$1" bash -c 'group_bound "$0"' "$2" ||
        fail "no listener bound netfilter log group $2"
}

# wait_exit PID SECONDS: waits for a background process; fails the test if
# it is still running after SECONDS. Leaves its exit status in EXIT_STATUS.
wait_exit() {
    wait_until $(($2 * 10)) exited "$1" || fail "process $1 still running after $2 s"
    wait "$1"
    EXIT_STATUS=$?
}

# wait_clean_exit PID SECONDS ERR: waits for voreld, which must end with
# status 0 within SECONDS; ERR, its standard error, tells why not.
wait_clean_exit() {
    wait_exit "$1" "$2"
    [ "$EXIT_STATUS" = 0 ] || fail "voreld exited with $EXIT_STATUS: $(cat "$3")"
}

# stop_run PID SECONDS ERR: ends voreld with SIGTERM, as wait_clean_exit.
stop_run() {
    kill -TERM "$1"
    wait_clean_exit "$@"
}

# finish_run PID CHECKER: waits for voreld (at most 10 s), which must end
# cleanly, then checks the lines it wrote to $WORK/lines.json with the
# Python CHECKER beside these scripts.
finish_run() {
    wait_clean_exit "$1" 10 "$WORK/stderr"
    python3 "$HERE/$2" "$WORK/lines.json" || fail "the lines do not match the traffic"
}

# rule_packets NS: the packet count of the first counter in NS's ruleset.
rule_packets() {
    ip netns exec "$1" nft list ruleset | awk '/counter packets/ {
        for (i = 1; i < NF; i++) if ($i == "packets") { print $(i + 1); exit } }'
}

# summary_field FILE NAME [DEFAULT]: NAME=N from the summary line that ends
# a run; DEFAULT when the line leaves NAME out, a failure without one.
summary_field() {
    local line value
    line=$(grep -E '(^|: )summary ' "$1" | tail -n 1)
    [ -n "$line" ] || fail "no summary line in $1: $(cat "$1")"
    value=$(echo "$line" | tr ' ' '\n' | awk -F= -v k="$2" '$1 == k { print $2 }')
    [ -n "$value" ] || value=${3-}
    [ -n "$value" ] || fail "summary line has no $2: $line"
    echo "$value"
}
