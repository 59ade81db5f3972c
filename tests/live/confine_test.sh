#!/usr/bin/env bash
# What a live run keeps once its group is bound: run as root, as nobody,
# and as nobody with CAP_NET_ADMIN as the unit gives it, no capability left
# (CAP_NET_ADMIN gone). Under Landlock it
# writes only in its outputs' folders: the log's folder is reached through
# a symbolic link; a rotation in that folder is reopened, but once the link
# points elsewhere the reopen is refused, nothing is made there and the
# lines go on into the file that was open, while the metrics file's folder
# is still written.
#   confine_test.sh VORELD
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$HERE/lib.sh"
VORELD=$1
GROUP=9
require_netns

NS=voreld-confine-$$
make_ns "$NS"
log_pings "$NS" "$GROUP"
ping_n() { ip netns exec "$NS" ping -c "$1" -i 0.2 -q 127.0.0.1 >/dev/null; }
lines() { [ -f "$1" ] && grep -c . "$1" || echo 0; }
has_lines() { [ "$(lines "$1")" = "$2" ]; }
# no_capabilities PID WHO [SETS]: the sets (all five by default) are empty.
no_capabilities() {
    local set
    for set in ${3:-CapInh CapPrm CapEff CapBnd CapAmb}; do
        grep -q "^$set:[[:space:]]*0000000000000000$" "/proc/$1/status" ||
            fail "$2: $set once the group is bound: $(grep "^$set" "/proc/$1/status")"
    done
}

copy_for_nobody "$VORELD"
mkdir "$WORK/user"
chown nobody "$WORK/user"
start_bg "$NS" "$WORK/user.out" "$WORK/user.err" "$VORELD" --nflog $GROUP --user nobody \
    -o "$WORK/user/packets.log"
wait_bound "$NS" $GROUP
no_capabilities "$LAST_PID" "--user nobody"
stop_run "$LAST_PID" 10 "$WORK/user.err"

# As the unit starts it: an unprivileged user given CAP_NET_ADMIN as an
# ambient capability. The bounding set stays (clearing it needs
# CAP_SETPCAP), no_new_privs keeps anything from coming back through it.
start_bg "$NS" "$WORK/unit.out" "$WORK/unit.err" setpriv --reuid=nobody --regid=nogroup \
    --clear-groups --inh-caps=+net_admin --ambient-caps=+net_admin \
    "$VORELD" --nflog $GROUP -o "$WORK/user/unit.log"
wait_bound "$NS" $GROUP # as nobody, only with the capability
no_capabilities "$LAST_PID" "an ambient CAP_NET_ADMIN" "CapInh CapPrm CapEff CapAmb"
grep -q "^NoNewPrivs:[[:space:]]*1$" "/proc/$LAST_PID/status" || fail "no_new_privs is not set"
stop_run "$LAST_PID" 10 "$WORK/unit.err"

cd "$WORK" || exit 1
mkdir logs elsewhere metrics
ln -s logs link
start_bg "$NS" out err "$VORELD" --nflog $GROUP -o link/packets.log \
    --metrics metrics/voreld.prom --stats 1
pid=$LAST_PID
wait_bound "$NS" $GROUP
no_capabilities "$pid" "root"
landlock=1
if grep -q "offers no Landlock" err; then
    landlock=0
    echo "SKIP (in part): this kernel offers no Landlock; the checks of the folders are left out"
fi

ping_n 3
wait_until 600 has_lines logs/packets.log 3 || fail "the first lines: $(lines logs/packets.log): $(cat err)"
# A rotation in the folder: reopened there, without the capabilities.
mv logs/packets.log logs/packets.log.1
kill -HUP "$pid"
wait_until 600 test -e logs/packets.log || fail "no reopen after a rotation: $(cat err)"
ping_n 2
wait_until 600 has_lines logs/packets.log 2 || fail "lines after the rotation: $(cat err)"

mv logs/packets.log logs/packets.log.2
rm link
ln -s elsewhere link
kill -HUP "$pid"
if [ $landlock = 1 ]; then
    wait_until 600 grep -q "link/packets.log: cannot reopen: Permission denied; still writing to the file that was open" err ||
        fail "the reopen elsewhere was not refused: $(cat err)"
    [ ! -e elsewhere/packets.log ] || fail "a reopen wrote outside the output's folder"
fi
ping_n 2
if [ $landlock = 1 ]; then
    wait_until 600 has_lines logs/packets.log.2 4 || fail "lines after the refused reopen: $(cat err)"
    # The metrics file's folder is still written: it shows every line.
    wait_until 600 grep -q "^voreld_packets_written_total{group=\"[0-9]*\"} 7$" metrics/voreld.prom ||
        fail "the metrics file after the refused reopen: $(cat metrics/voreld.prom)"
fi
stop_run "$pid" 10 err
[ "$(summary_field err written)" = 7 ] || fail "summary: $(cat err)"
[ $landlock = 1 ] || exit $SKIP
echo "live: no capability left once bound; writes confined to the outputs' folders"
