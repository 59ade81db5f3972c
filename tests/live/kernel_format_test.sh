#!/bin/bash
# voreld --format kernel against the kernel itself: in a router namespace
# every IPv4 and IPv6 packet of the input, output and forward hooks is
# logged twice by one rule, by the kernel's LOG target (`log prefix`) and to a netfilter
# log group (`log group ... prefix`) that voreld reads. The kernel's line
# from its log and voreld's line must be equal, byte for byte, packet by
# packet.
# Where rsyslogd is installed, one started here files the kernel's lines
# (read from /dev/kmsg) and voreld's (kernel:syslog: to its socket), and
# voreld writes a kernlog: file too: a parser that selects as the stock ones
# do (an RFC 3164 header, program kernel) takes every line of all three,
# each the kernel's own line.
#
#   kernel_format_test.sh VORELD
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
VORELD=$1
GROUP=41
require_netns
[ -r /dev/kmsg ] || { echo "SKIP: the kernel log (/dev/kmsg) cannot be read" >&2; exit $SKIP; }
SYSCTL=/proc/sys/net/netfilter/nf_log_all_netns
[ -w "$SYSCTL" ] || { echo "SKIP: $SYSCTL cannot be set here" >&2; exit $SKIP; }

# The kernel logs from other namespaces only while this is 1. It is one
# switch for the machine: runs that need it take turns, and each puts the
# value back that it found.
exec 9>"${TMPDIR:-/tmp}/voreld-nf_log_all_netns.lock"
flock -w 100 9 || fail "another run holds the nf_log_all_netns lock"
SAVED_ALL_NETNS=$(cat "$SYSCTL")
at_exit 'echo "$SAVED_ALL_NETNS" >"$SYSCTL"'
echo 1 >"$SYSCTL"

# One prefix per run, so that the kernel log's lines of this run are known.
PREFIX="K$$.$RANDOM "

router_namespaces vk 215
ip -n "$S" addr add 10.215.2.3/24 dev eth0
ip -n "$C" addr add fd00:215:1::1/64 dev eth0 nodad
ip -n "$R" addr add fd00:215:1::2/64 dev lan0 nodad
ip -n "$R" addr add fd00:215:2::1/64 dev wan0 nodad
ip -n "$S" addr add fd00:215:2::2/64 dev eth0 nodad
ip -n "$S" addr add fd00:215:2::3/64 dev eth0 nodad
ip -n "$C" -6 route add default via fd00:215:1::2
ip -n "$S" -6 route add default via fd00:215:2::1
# The second server address only through a small MTU: the client fragments.
ip -n "$C" route add 10.215.2.3/32 via 10.215.1.2 mtu lock 576
ip -n "$C" -6 route add fd00:215:2::3/128 via fd00:215:1::2 mtu 1280
# Behind the router a smaller MTU still: fragmentation needed, too big.
ip -n "$R" link set wan0 mtu 1280
ip -n "$R" route replace 10.215.2.0/24 dev wan0 mtu lock 700
ip netns exec "$R" sysctl -qw net.ipv6.conf.all.forwarding=1
ip netns exec "$C" sysctl -qw net.ipv4.tcp_ecn=1
# Every error the router owes is sent, however fast they come.
ip netns exec "$R" sysctl -qw net.ipv4.icmp_ratelimit=0 net.ipv6.icmp.ratelimit=0

log="log prefix \"$PREFIX\" log group $GROUP prefix \"$PREFIX\""
ip netns exec "$R" nft -f - <<EOF || fail "cannot load the nft rules"
table inet voreld_kernel {
    chain input {
        type filter hook input priority 0; policy accept;
        meta mark set 0x2a $log
    }
    chain output {
        type filter hook output priority 0; policy accept;
        $log
    }
    chain forward {
        type filter hook forward priority 0; policy accept;
        meta l4proto udp meta mark set 0xbeef
        $log
    }
}
EOF

start_bg "$S" "$WORK/server.out" "$WORK/server.err" python3 -c '
import socket
s = socket.create_server(("::", 80), family=socket.AF_INET6, dualstack_ipv6=True)
for _ in range(2):
    c, _ = s.accept()
    c.recv(64)
    c.sendall(b"world")
    c.close()
'

SYSLOG=()
rsyslogd=$(command -v rsyslogd || echo /usr/sbin/rsyslogd)
if [ -x "$rsyslogd" ]; then
    mkdir "$WORK/rs"
    cat >"$WORK/rs/rsyslog.conf" <<CONF
global(workDirectory="$WORK/rs")
module(load="imkmsg")
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket="$WORK/rs/log.sock" RateLimit.Interval="0")
if \$msg contains "$PREFIX" then {
    if \$inputname == "imkmsg" then action(type="omfile" file="$WORK/rs/kernel.log" template="RSYSLOG_TraditionalFileFormat")
    else action(type="omfile" file="$WORK/rs/voreld.log" template="RSYSLOG_TraditionalFileFormat")
}
CONF
    start_bg "$R" "$WORK/rs/out" "$WORK/rs/err" "$rsyslogd" -n -f "$WORK/rs/rsyslog.conf" -i "$WORK/rs/pid"
    wait_until 600 test -S "$WORK/rs/log.sock" || fail "rsyslogd did not start: $(cat "$WORK/rs/err")"
    SYSLOG=(-o - -o "kernel:syslog:$WORK/rs/log.sock" -o "kernlog:$WORK/voreld.kern.log")
else
    echo "rsyslogd is not installed (apt-get install rsyslog): no syslog comparison"
fi

LAST=$(python3 "$HERE/kmsg.py" last) || fail "cannot read the kernel log"
start_bg "$R" "$WORK/voreld.txt" "$WORK/voreld.err" "$VORELD" --nflog $GROUP --format kernel "${SYSLOG[@]}"
VORELD_PID=$LAST_PID
wait_bound "$R" $GROUP
# Timers send packets of their own (duplicate address detection, router
# solicitations, listener reports), the kernel logs them whether voreld
# listens yet or not: lines are compared from a first packet, sent once
# the group is bound, to a last one that both logs have once voreld has
# written it.
mark_packet() {
    ip netns exec "$R" python3 -c '
import socket, sys
socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"mark", ("127.0.0.1", int(sys.argv[1])))' "$1"
}
START_MARK=" DPT=5998 " END_MARK=" DPT=5999 "
mark_packet 5998

ip netns exec "$C" python3 "$HERE/kernel_traffic.py" 10.215.1.2 10.215.2.2 10.215.2.3 ||
    fail "the IPv4 traffic failed"
ip netns exec "$C" python3 "$HERE/kernel_traffic6.py" fd00:215:1::2 fd00:215:2::2 fd00:215:2::3 ||
    fail "the IPv6 traffic failed"
# The router's loopback: output and input on lo.
ip netns exec "$R" ping -c 1 -W 1 127.0.0.1 >/dev/null
ip netns exec "$R" ping -6 -c 1 -W 1 ::1 >/dev/null
mark_packet 5999

wait_until 600 grep -q "$END_MARK" "$WORK/voreld.txt" || fail "voreld did not write the last packet"
stop_run "$VORELD_PID" 5 "$WORK/voreld.err"
python3 "$HERE/kmsg.py" since "$LAST" "$PREFIX" >"$WORK/kernel.txt" || fail "cannot read the kernel log"

# UDP-Lite goes out as raw IP, built by the traffic scripts, so kernels
# without it log it too: one to the router of each family.
[ "$(grep -c 'PROTO=UDPLITE SPT=40001 DPT=9 ' "$WORK/voreld.txt")" -ge 2 ] ||
    fail "the UDP-Lite packets were not logged"
python3 "$HERE/compare_lines.py" "$WORK/kernel.txt" "$WORK/voreld.txt" "$START_MARK" "$END_MARK" ||
    fail "voreld's lines differ from the kernel's"

[ ${#SYSLOG[@]} -eq 0 ] && exit 0
n=$(wc -l <"$WORK/voreld.txt")
lines_in() { [ "$(wc -l <"$1" 2>/dev/null || echo 0)" -ge "$2" ]; }
for f in kernel.log voreld.log; do
    wait_until 600 lines_in "$WORK/rs/$f" "$n" || fail "rsyslogd filed $(wc -l <"$WORK/rs/$f") of $n lines in $f"
done
for f in rs/kernel.log rs/voreld.log voreld.kern.log; do
    python3 "$HERE/rfc3164.py" "$WORK/$f" >"$WORK/$f.msg" || fail "the RFC 3164 parser does not take all of $f"
    python3 "$HERE/compare_lines.py" "$WORK/kernel.txt" "$WORK/$f.msg" "$START_MARK" "$END_MARK" ||
        fail "the messages of $f differ from the kernel's lines"
done
echo "the RFC 3164 parser takes every line of the kernel's and voreld's in syslog, and of kernlog:"
