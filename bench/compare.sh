#!/usr/bin/env bash
# Whole-program comparison on the benchmark capture: the libpcap read floor,
# voreld's text and JSON output, tcpdump -nn -v -e with and without -S
# (absolute TCP sequence numbers: no table of connections), and tshark
# -T fields; and voreld with three outputs of one format, and with three
# keys (-k). It also counts the capture's TCP connections and addresses.
# Runs go round-robin, so a slow moment of the machine hits every program
# alike; the table gives medians of the CPU time (user and system, which
# other work on a shared machine sways less than the wall clock) and the
# per-packet ratio to the read floor.
#
#   bench/compare.sh [BUILD_DIR]      (default: build)
#
# Environment: REPS (rounds, default 5), FAST_PER_ROUND (runs of the read
# floor and of voreld per round, default 5), PACKETS (1000000), SEED (1),
# TSHARK_PACKETS (100000; tshark runs on that many of the capture's first
# packets and is scaled), OTHERS (0: voreld and the read floor only, a few
# minutes), VORELD (the command; default BUILD_DIR/bin/voreld), CAPTURE_DIR
# (where the generated captures are kept; default ~/.cache/voreld-bench).
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
reps=${REPS:-5}
fast_per_round=${FAST_PER_ROUND:-5}
packets=${PACKETS:-1000000}
seed=${SEED:-1}
cut_packets=${TSHARK_PACKETS:-100000}
voreld=${VORELD:-$build/bin/voreld}
capture_dir=${CAPTURE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/voreld-bench}

die() { echo "compare.sh: $*" >&2; exit 1; }

# The bench's own programs, from the build directory.
find_tool() {
    [ -x "$build/bin/$1" ] || die "$1 not found in $build/bin (build the tree with the benchmarks on)"
    echo "$build/bin/$1"
}
capgen=$(find_tool capgen)
read_floor=$(find_tool read_floor)
[ -x "$voreld" ] || die "$voreld not found (set VORELD or build the command)"
[ -x /usr/bin/time ] || die "/usr/bin/time not found (Debian package: time)"
have_tcpdump=0; have_tshark=0
if [ "${OTHERS:-1}" != 0 ]; then
    command -v tcpdump >/dev/null && have_tcpdump=1
    command -v tshark >/dev/null && have_tshark=1
fi

# shellcheck source=capture.sh
. "$here/capture.sh"
cap=$(capture_for "$packets")
# The same seed makes the same packets first, so the cut is the capture's start.
cut=$(capture_for "$cut_packets")

tshark_fields=(-e ip.src -e ip.dst -e ip.proto -e ip.ttl -e tcp.srcport -e tcp.dstport
               -e tcp.flags -e udp.srcport -e udp.dstport -e icmp.type -e icmp.code)

names=(floor text json kernel text3 keys3)
((have_tcpdump)) && names+=(tcpdump tcpdump_S)
((have_tshark)) && names+=(tshark)
declare -A label count
label[floor]="read floor (libpcap loop)"; count[floor]=$packets
label[text]="voreld --read --format text"; count[text]=$packets
label[json]="voreld --read --format json"; count[json]=$packets
label[kernel]="voreld --read --format kernel"; count[kernel]=$packets
label[text3]="voreld --read, three text outputs (-o - -o /dev/null -o /dev/zero)"; count[text3]=$packets
label[keys3]="voreld --read -k ip.saddr,ip.daddr,tcp.dport"; count[keys3]=$packets
label[tcpdump]="TZ=UTC tcpdump -nn -v -e -r"; count[tcpdump]=$packets
label[tcpdump_S]="TZ=UTC tcpdump -nn -v -e -S -r"; count[tcpdump_S]=$packets
label[tshark]="tshark -n -T fields (ip, tcp, udp, icmp)"; count[tshark]=$cut_packets

# Sets cmd to the command line of run $1.
command_of() {
    case $1 in
    floor) cmd=("$read_floor" "$cap") ;;
    text) cmd=("$voreld" --read "$cap" --format text) ;;
    json) cmd=("$voreld" --read "$cap" --format json) ;;
    kernel) cmd=("$voreld" --read "$cap" --format kernel) ;;
    text3) cmd=("$voreld" --read "$cap" -o - -o /dev/null -o /dev/zero) ;;
    keys3) cmd=("$voreld" --read "$cap" -k ip.saddr,ip.daddr,tcp.dport) ;;
    tcpdump) cmd=(env TZ=UTC tcpdump -nn -v -e -r "$cap") ;;
    tcpdump_S) cmd=(env TZ=UTC tcpdump -nn -v -e -S -r "$cap") ;;
    tshark) cmd=(tshark -n -r "$cut" -T fields "${tshark_fields[@]}") ;;
    esac
}

# One untimed run of each warms the page cache and shows a broken command.
for n in "${names[@]}"; do
    command_of "$n"
    "${cmd[@]}" >/dev/null 2>"$capture_dir/$n.err" || die "$n failed: $(tail -n 3 "$capture_dir/$n.err")"
done

# The programs of under a second run several times a round, interleaved,
# so that their medians, which the targets compare, rest on more runs.
fast=(floor text json kernel text3 keys3)
slow=("${names[@]:6}") # tcpdump (twice) and tshark, where installed
# The CPU time of one run, user and system, to the microsecond (time(1)
# gives hundredths, a tenth of the read floor's run).
cpu_of() {
    python3 -c '
import os, sys
pid = os.fork()
if pid == 0:
    fd = os.open(os.devnull, os.O_WRONLY)
    os.dup2(fd, 1)
    os.dup2(fd, 2)
    os.execvp(sys.argv[1], sys.argv[1:])
_, _, usage = os.wait4(pid, 0)
print("%.6f" % (usage.ru_utime + usage.ru_stime))' "$@"
}
timed_run() {
    command_of "$1"
    times[$1]+="$(cpu_of "${cmd[@]}") "
}
declare -A times rss
for ((r = 1; r <= reps; r++)); do
    for ((i = 0; i < fast_per_round; i++)); do
        for n in "${fast[@]}"; do timed_run "$n"; done
    done
    for n in "${slow[@]}"; do timed_run "$n"; done
    echo "compare.sh: round $r of $reps done" >&2
done

# Peak memory, one run each outside the timed ones.
for n in "${names[@]}"; do
    command_of "$n"
    rss[$n]=$(/usr/bin/time -v -o "$capture_dir/$n.time" "${cmd[@]}" >/dev/null 2>&1 &&
        awk -F': ' '/Maximum resident set size/ { print $2 }' "$capture_dir/$n.time")
done

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A per_packet few_time
for n in "${names[@]}"; do
    m=$(echo "${times[$n]}" | median)
    per_packet[$n]=$(awk -v m="$m" -v c="${count[$n]}" 'BEGIN { printf "%.3f", m / c * 1e9 }')
done
floor_ns=${per_packet[floor]}

# What tcpdump keeps tables of: TCP connections (both directions of an
# address and port pair; its relative sequence numbers, off with -S) and
# addresses (the text of each, kept even with -n).
"$voreld" --read "$cap" --time none --keys ip.saddr,ip.daddr,tcp.sport,tcp.dport 2>/dev/null | awk '
    { split($1, s, "="); split($2, d, "="); addr[s[2]]; addr[d[2]] }
    /tcp.sport/ { split($3, sp, "="); split($4, dp, "=")
                  a = s[2] ":" sp[2]; b = d[2] ":" dp[2]; conn[(a < b) ? a " " b : b " " a] }
    END { printf "%d TCP connections and %d addresses in the capture\n", length(conn), length(addr) }' >"$capture_dir/tables"

# Which of the two tables costs tcpdump its time: the same capture with
# every IPv4 address folded into one of 16 per /16 (fewer connections too,
# by the addresses, not the ports), once with -S and once without.
if ((have_tcpdump)); then
    few="$capture_dir/few-addresses-$packets-seed$seed.pcap"
    if [ ! -s "$few" ] || [ "$cap" -nt "$few" ]; then
        python3 - "$cap" "$few.tmp" <<'PY'
import struct, sys
src, dst = open(sys.argv[1], "rb"), open(sys.argv[2], "wb")
dst.write(src.read(24))
while len(h := src.read(16)) == 16:
    d = bytearray(src.read(struct.unpack("<IIII", h)[2]))
    if len(d) >= 34 and d[12:14] == b"\x08\x00":
        for at in (28, 32):  # the last two bytes of each address
            d[at], d[at + 1] = 0, d[at + 1] & 15
    dst.write(h + d)
PY
        mv "$few.tmp" "$few"
    fi
    for flag in "" -S; do
        start=$EPOCHREALTIME
        env TZ=UTC tcpdump -nn -v -e $flag -r "$few" >/dev/null 2>&1
        few_time[${flag:-none}]=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
    done
    echo "tcpdump -nn -v -e on it with at most 16 addresses per /16: ${few_time[none]} s, with -S ${few_time[-S]} s" >>"$capture_dir/tables"
fi

echo
cat "$capture_dir/tables"
echo
echo "$(printf "%'d" "$packets" 2>/dev/null || echo "$packets") packets (capgen --seed $seed, snap length 128), output to /dev/null; medians of $((reps * fast_per_round)) interleaved runs (read floor, voreld) and of $reps (tcpdump, tshark):"
echo
echo "| program | median CPU time | packets/s | ns/packet | × read floor | peak RSS |"
echo "|---|---:|---:|---:|---:|---:|"
for n in "${names[@]}"; do
    awk -v l="${label[$n]}" -v ns="${per_packet[$n]}" -v f="$floor_ns" -v p="$packets" \
        -v c="${count[$n]}" -v kb="${rss[$n]:-0}" 'BEGIN {
        scaled = (c != p) ? sprintf(" (%d-packet cut, scaled)", c) : ""
        printf "| %s%s | %.3f s | %.2f M | %.0f | %.2f | %.1f MiB |\n",
               l, scaled, ns * p / 1e9, 1e3 / ns, ns, ns / f, kb / 1024 }'
done
echo

# The targets this tool is held to.
verdict() { awk -v v="$1" -v lim="$2" -v op="$3" 'BEGIN { ok = (op == "le") ? v <= lim : (op == "lt") ? v < lim : v > lim; print ok ? "met" : "MISSED" }'; }
ratio() { awk -v a="${per_packet[$1]}" -v b="${per_packet[$2]}" 'BEGIN { printf "%.2f", a / b }'; }
echo "Targets:"
echo "- text ≤ 1.6× read floor: $(ratio text floor)× — $(verdict "$(ratio text floor)" 1.6 le)"
echo "- JSON ≤ 1.7× read floor: $(ratio json floor)× — $(verdict "$(ratio json floor)" 1.7 le)"
echo "- kernel text ≤ 1.5× read floor: $(ratio kernel floor)× — $(verdict "$(ratio kernel floor)" 1.5 le)"
echo "- three text outputs ≤ 1.15× one: $(ratio text3 text)× — $(verdict "$(ratio text3 text)" 1.15 le)"
echo "- three keys ≤ 0.55× every key: $(ratio keys3 text)× — $(verdict "$(ratio keys3 text)" 0.55 le)"
if ((have_tcpdump)); then
    echo "- faster than tcpdump -nn -v -e by > 8×: $(ratio tcpdump text)× — $(verdict "$(ratio tcpdump text)" 8 gt)"
    echo "- faster than tcpdump -nn -v -e -S by > 8×: $(ratio tcpdump_S text)× — $(verdict "$(ratio tcpdump_S text)" 8 gt)"
fi
if ((have_tshark)); then
    echo "- faster than tshark -T fields by > 80×: $(ratio tshark text)× — $(verdict "$(ratio tshark text)" 80 gt)"
fi
mib=$(awk -v kb="${rss[text]:-0}" 'BEGIN { printf "%.1f", kb / 1024 }')
echo "- peak memory of voreld --read under 8 MiB: $mib MiB — $(verdict "$mib" 8 lt)"
