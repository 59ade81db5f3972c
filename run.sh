#!/usr/bin/env bash
# Sets up, builds, and decodes the capture the repository ships.
# Extra arguments go to voreld, e.g.: bash run.sh --format json
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh >/dev/null
exec build/bin/voreld --read data/sample.pcap "$@"
