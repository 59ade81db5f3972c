#!/usr/bin/env bash
# voreld --conntrack refuses, before it subscribes to anything, what cannot
# hold a connection event: a pcap file and the kernel's LOG text.
#   conntrack_usage.sh VORELD
set -uo pipefail
voreld=$1
failed=0
expect_usage() {
    local says=$1 out status
    shift
    out=$("$voreld" --conntrack "$@" 2>&1)
    status=$?
    if [ $status -ne 2 ] || [[ "$out" != *"$says"* ]]; then
        echo "FAIL: voreld --conntrack $*: exit $status, said: $out"
        failed=1
    fi
}
expect_usage "a pcap file holds packets" -o pcap:/tmp/never.pcap
expect_usage "the kernel LOG text describes packets" -f kernel
expect_usage "the kernel LOG text describes packets" -o kernlog:/tmp/never.log
expect_usage "the kernel LOG text describes packets" -o json:/tmp/never.json -o kernel:syslog
expect_usage "--keys: unknown key 'ip.saddr'; known keys: ct.event ct.id" -k ip.saddr
[ $failed -eq 0 ] && echo "voreld --conntrack refuses pcap, kernel text and packet keys"
exit $failed
