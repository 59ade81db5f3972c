#!/usr/bin/env bash
# voreld --conntrack refuses, before it subscribes to anything, what cannot
# hold a connection event: a pcap file and the kernel's LOG text; and a
# packet run refuses a flow collector, which takes connection events only.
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
expect_usage "a flow collector takes IPFIX records, not a line format" -o json:ipfix://127.0.0.1
expect_usage "an IPv6 address takes brackets" -o ipfix://::1:4739
expect_usage "the port is a number from 1 to 65535" -o ipfix+tcp://127.0.0.1:65536
expect_usage "--ipfix-mtu: expected a whole number from 512 to 65507" -o ipfix://127.0.0.1 --ipfix-mtu 511
out=$("$voreld" --read /dev/null -o ipfix://127.0.0.1 2>&1)
status=$?
if [ $status -ne 2 ] || [[ "$out" != *"a flow collector takes connection events: it needs --conntrack"* ]]; then
    echo "FAIL: voreld --read -o ipfix://: exit $status, said: $out"
    failed=1
fi
[ $failed -eq 0 ] && echo "voreld --conntrack refuses pcap, kernel text, packet keys and bad collectors; a packet run refuses IPFIX"
exit $failed
