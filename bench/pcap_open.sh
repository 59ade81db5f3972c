#!/usr/bin/env bash
# What opening an existing pcap file costs, whatever its size: a file of
# voreld's own NFLOG records (MIB megabytes, its last record cut, as a run
# killed inside a write leaves it) is appended to by a replay of the
# sample capture. The open finds the cut record from the end of the file;
# the time is the whole run's, median of REPS.
#
#   bench/pcap_open.sh [BUILD_DIR]      (default: build)
#
# Environment: MIB (400), REPS (5), WORK (a folder with room; default a
# new one under /tmp).
set -euo pipefail
build=${1:-build}
voreld=$build/bin/voreld
here=$(cd "$(dirname "$0")/.." && pwd)
mib=${MIB:-400}
reps=${REPS:-5}
[ -x "$voreld" ] || { echo "pcap_open.sh: $voreld not found" >&2; exit 1; }
work=${WORK:-$(mktemp -d)}
trap 'rm -rf "$work"' EXIT

"$voreld" -r "$here/data/sample.pcap" -q -o "pcap:$work/one.pcap" 2>/dev/null
python3 - "$work/one.pcap" "$work/big.pcap" "$mib" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
header, records = data[:24], data[24:] * 1000
with open(sys.argv[2], "wb") as f:
    f.write(header)
    while f.tell() < int(sys.argv[3]) << 20:
        f.write(records)
PY
size=$(stat -c %s "$work/big.pcap")
times=()
for _ in $(seq "$reps"); do
    cp --reflink=auto "$work/big.pcap" "$work/run.pcap"
    truncate -s -7 "$work/run.pcap"
    t0=$EPOCHREALTIME
    "$voreld" -r "$here/data/sample.pcap" -q -o "pcap:$work/run.pcap" 2>/dev/null
    times+=("$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }')")
done
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((reps + 1) / 2))p")
echo "a replay appending to a pcap file of $((size >> 20)) MiB with a cut last record: $median s (median of $reps)"
