#!/usr/bin/env bash
# Sets up, builds, and runs every test. The kernel tests (netfilter log in
# network namespaces) need root; elsewhere they report themselves skipped.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh --test
ctest --test-dir build --output-on-failure -j"$(nproc)"
