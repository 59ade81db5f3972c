#!/bin/bash
# voreld --nflog around the packets: a group held by another listener and a
# user without CAP_NET_ADMIN are clear errors; --user drops to the user once
# the group is bound; SIGTERM ends a run cleanly; a packet from the output
# hook, which the kernel does not stamp, still gets a time; a socket buffer
# capped by net.core.rmem_max is warned about.
#
#   control_test.sh VORELD
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
require_netns

copy_for_nobody "$1"

N=vl-ctl-$$ P=vl-peer-$$
make_ns "$N"
make_ns "$P"
veth "$N" out0 10.214.0.1 "$P" in0 10.214.0.2
ip netns exec "$N" nft -f - <<'EOF' || fail "cannot load the nft rules"
table ip voreld_control {
    chain output {
        type filter hook output priority 0; policy accept;
        udp dport 9 log group 36 prefix "voreld output"
    }
}
EOF

# Runs voreld in the namespace in the foreground, at most 10 s.
run() { timeout 10 ip netns exec "$N" "$@" >"$WORK/out" 2>"$WORK/err"; }
expect_error() {
    local status=$1 text=$2
    [ "$status" != 0 ] && [ "$status" != 124 ] || fail "expected a failure, got status $status"
    grep -qF "$text" "$WORK/err" || fail "expected '$text' on stderr, got: $(cat "$WORK/err")"
}

echo "- a second listener on a held group"
start_bg "$N" "$WORK/first.out" "$WORK/first.err" "$VORELD" --nflog 34
FIRST=$LAST_PID
wait_bound "$N" 34
run "$VORELD" --nflog 34 --count 1
expect_error $? "netfilter log group 34 is held by another listener"

echo "- SIGTERM ends the first listener cleanly"
stop_run "$FIRST" 5 "$WORK/first.err"
[ "$(summary_field "$WORK/first.err" written)" = 0 ] || fail "summary: $(cat "$WORK/first.err")"

if command -v setpriv >/dev/null; then
    echo "- a user without CAP_NET_ADMIN"
    run setpriv --reuid 65534 --regid 65534 --clear-groups "$VORELD" --nflog 35 --count 1
    expect_error $? "missing privileges (CAP_NET_ADMIN) to bind netfilter log group 35"
else
    echo "- (setpriv is not installed: the privileges check is not run)"
fi

echo "- --user nobody: its log opened as nobody, no capability left, under a filter;"
echo "  SIGHUP reopens at once; an output packet without a kernel time stamp"
mkdir "$WORK/logs"
chown 65534:65534 "$WORK/logs"
start_bg "$N" "$WORK/user.out" "$WORK/user.err" "$VORELD" --nflog 36 --user nobody --count 1 \
    --format json --output "$WORK/logs/user.json"
USER_PID=$LAST_PID
wait_bound "$N" 36
uid_of() { awk '/^Uid:/ { print $3 }' "/proc/$1/status" 2>/dev/null; }
runs_as_nobody() { [ "$(uid_of "$USER_PID")" = 65534 ]; }
wait_until 600 runs_as_nobody ||
    fail "voreld --user nobody runs as uid '$(uid_of "$USER_PID")': $(cat "$WORK/user.err")"
wait_until 600 test -e "$WORK/logs/user.json" || fail "no log file: $(cat "$WORK/user.err")"
[ "$(stat -c %u "$WORK/logs/user.json")" = 65534 ] || fail "the log was not created by nobody"
status_of() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
for want in CapBnd=0000000000000000 CapAmb=0000000000000000 CapEff=0000000000000000 \
    NoNewPrivs=1 Seccomp=2; do
    got=$(status_of "$USER_PID" "${want%%=*}")
    [ "$got" = "${want#*=}" ] || fail "voreld --user: ${want%%=*} is '$got', expected ${want#*=}"
done
# Rotation while no packet comes: the new file appears at once.
mv "$WORK/logs/user.json" "$WORK/logs/user.json.1"
kill -HUP "$USER_PID"
wait_until 600 test -e "$WORK/logs/user.json" || fail "SIGHUP waited for a packet to reopen"
ip netns exec "$N" python3 "$HERE/traffic.py" udp 10.214.0.2 9 || fail "cannot send"
wait_clean_exit "$USER_PID" 10 "$WORK/user.err"
[ ! -s "$WORK/logs/user.json.1" ] || fail "a line went into the rotated file"
python3 - "$WORK/logs/user.json" <<'EOF' || fail "the output packet's line is wrong"
import json, sys, time
lines = open(sys.argv[1]).read().splitlines()
assert len(lines) == 1, lines
p = json.loads(lines[0])
want = {"oob.prefix": "voreld output", "oob.in": "", "oob.out": "out0",
        "ip.saddr": "10.214.0.1", "ip.daddr": "10.214.0.2", "udp.dport": 9}
for k, v in want.items():
    assert p.get(k) == v, f"{k}: {p.get(k)!r}, expected {v!r}"
# The kernel stamps nothing on its output hook: the time of receipt.
assert abs(p["oob.time.sec"] - time.time()) < 120, p
assert 0 <= p["oob.time.usec"] < 1000000, p
EOF

echo "- a socket buffer that net.core.rmem_max caps"
# In a user namespace of its own voreld may bind a group of its network
# namespace, but not force its buffer past the system's maximum.
rmem_max=$(cat /proc/sys/net/core/rmem_max)
if unshare -Urn true 2>/dev/null; then
    ask=$((rmem_max * 2))
    unshare -Urn bash -c '
        "$1" --nflog 37 --rcvbuf "$2" 2>"$3" &
        pid=$!
        for i in $(seq 50); do group_bound 37 && break; sleep 0.1; done
        kill -TERM $pid
        wait $pid' _ "$VORELD" "$ask" "$WORK/err"
    status=$?
    [ "$status" = 0 ] || fail "voreld in a user namespace exited $status: $(cat "$WORK/err")"
    grep -q "net.core.rmem_max caps it" "$WORK/err" || fail "no warning: $(cat "$WORK/err")"
else
    echo "  (user namespaces are not available: the warning is not checked)"
fi
echo "control: all checks passed"
