#!/usr/bin/env bash
# The example ruleset on a host of a namespace pair: it loads, it drops
# (and counts) what it should, and it keeps IPv6 working: with both
# neighbour caches flushed, a ping from the host to its peer takes
# neighbour discovery both ways, and gets its answer.
#   nft_example.sh RULESET
set -uo pipefail
ruleset=$1
# shellcheck source=../live/lib.sh
. "$(dirname "$0")/../live/lib.sh"
require_netns
command -v ping >/dev/null || { echo "SKIP: ping is not installed"; exit $SKIP; }

host="voreld-nft-h-$$"
peer="voreld-nft-p-$$"
make_ns "$host"
make_ns "$peer"
ip -n "$host" link add h0 type veth peer name p0 netns "$peer" || fail "cannot make the veth pair"
ip -n "$host" addr add 2001:db8:1::1/64 dev h0 nodad
ip -n "$peer" addr add 2001:db8:1::2/64 dev p0 nodad
ip -n "$host" addr add 192.0.2.1/24 dev h0
ip -n "$peer" addr add 192.0.2.2/24 dev p0
ip -n "$host" link set h0 up
ip -n "$peer" link set p0 up

ip netns exec "$host" nft -f "$ruleset" || fail "nft -f rejects $ruleset"
ip -n "$host" neigh flush all
ip -n "$peer" neigh flush all
ip netns exec "$host" ping -6 -c 1 -W 3 2001:db8:1::2 >/dev/null ||
    fail "IPv6 ping from the host fails under the ruleset (neighbour discovery dropped?): $(ip -n "$host" -6 neigh)"
ip netns exec "$host" ping -c 1 -W 3 192.0.2.2 >/dev/null || fail "IPv4 ping from the host fails"
# What the host did not ask for is still dropped, and counted.
ip netns exec "$peer" ping -6 -c 1 -W 2 2001:db8:1::1 >/dev/null && fail "a ping to the host got through"
# The request may leave the peer only once neighbour discovery is done,
# after ping gave up: wait for the count, bounded for a hang only.
counted() { ip netns exec "$host" nft list chain inet voreld_example input | grep -q 'counter packets [1-9]'; }
wait_until 600 counted || fail "the drop rule counted nothing: $(ip netns exec "$host" nft list chain inet voreld_example input)"
echo "the example ruleset keeps IPv6 neighbour discovery and drops the rest"
