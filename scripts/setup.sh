#!/usr/bin/env bash
# Installs the Debian packages voreld needs and builds it into build/.
#   scripts/setup.sh            what building and running need
#   scripts/setup.sh --test     also what the tests need (kernel tools, clang for fuzzing)
#   scripts/setup.sh --bench    also the tools the benchmarks compare against
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake pkg-config libpcap-dev libnetfilter-log-dev libmnl-dev libseccomp-dev
          libsqlite3-dev libpq-dev libgtest-dev libbenchmark-dev)
# Wanted, not needed: a test that lacks one of these says so and is skipped.
optional=()
for arg in "$@"; do
    case "$arg" in
    --test) packages+=(nftables iproute2 iputils-ping python3 clang libclang-rt-dev wireshark-common rsyslog
                       tmux man-db groff-base dpkg-dev adduser sqlite3 postgresql util-linux tcpdump
                       logrotate)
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
if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    "${sudo[@]}" apt-get update -qq
    apt_install "${missing[@]}"
fi
for p in "${optional[@]}"; do
    installed "$p" || apt_install "$p" ||
        echo "setup: $p cannot be installed here; the tests that use it will be skipped"
done

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
