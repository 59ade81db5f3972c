#!/usr/bin/env bash
# Installs the Debian packages voreld needs and builds it into build/.
#   scripts/setup.sh            what building and running need
#   scripts/setup.sh --test     also what the tests need (kernel tools, clang for fuzzing)
#   scripts/setup.sh --bench    also the tools the benchmarks compare against
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake pkg-config libpcap-dev libnetfilter-log-dev libnetfilter-conntrack-dev libmnl-dev libseccomp-dev
          libsqlite3-dev libpq-dev libcurl4-openssl-dev libgtest-dev libbenchmark-dev
          libtomlplusplus-dev libsystemd-dev)
# Wanted, not needed: a test that lacks one of these says so and is skipped.
optional=()
for arg in "$@"; do
    case "$arg" in
    --test) packages+=(nftables iproute2 iputils-ping python3 clang libclang-rt-dev wireshark-common rsyslog
                       tmux man-db groff-base dpkg-dev adduser lintian sqlite3 postgresql util-linux tcpdump
                       logrotate conntrack nfdump pmacct curl clickhouse-server clickhouse-client zookeeper default-jre-headless
                       # the tools behind a firewall log that the tests run voreld's output through
                       lnav fail2ban prometheus-node-exporter tshark)
            optional+=(prometheus) ;; # promtool checks the metrics file
    --bench) packages+=(tcpdump tshark hyperfine time valgrind) ;;
    *) echo "setup.sh: unknown option $arg" >&2; exit 2 ;;
    esac
done

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
apt_install() { DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "$@" >/dev/null; }

missing=()
for p in "${packages[@]}"; do
    installed "$p" || missing+=("$p")
done
# Packages with a service (fail2ban, the node exporter, rsyslog, ClickHouse, ZooKeeper) start it
# when installed; the tests start their own and want none running, so
# invoke-rc.d is told to start nothing while we install, unless a policy
# is already in place.
policy=/usr/sbin/policy-rc.d
if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    own_policy=0
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
        "${sudo[@]}" chmod 755 "$policy"
        own_policy=1
    fi
    "${sudo[@]}" apt-get update -qq
    status=0
    apt_install "${missing[@]}" || status=$?
    [ $own_policy = 0 ] || "${sudo[@]}" rm -f "$policy"
    [ $status = 0 ] || exit $status
fi
for p in "${optional[@]}"; do
    installed "$p" || apt_install "$p" ||
        echo "setup: $p cannot be installed here; the tests that use it will be skipped"
done

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
