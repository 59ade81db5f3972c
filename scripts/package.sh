#!/usr/bin/env bash
# Builds the Debian package into BUILD_DIR (default build-deb): a build of
# its own, installed under /usr as Debian lays it out.
#   scripts/package.sh [BUILD_DIR]    prints the path of the .deb
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-deb}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DVORELD_TESTS=OFF -DVORELD_BENCH=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" >/dev/null
(cd "$dir" && cpack -G DEB >cpack.log 2>&1) || { cat "$dir/cpack.log" >&2; exit 1; }
dir=$(cd "$dir" && pwd)
ls "$dir"/voreld_*.deb
