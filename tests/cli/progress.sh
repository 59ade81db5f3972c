#!/usr/bin/env bash
# The progress line of a replay, in a real terminal: tmux runs voreld in a
# pane of its own server, capture-pane reads the screen while it runs, and
# pipe-pane keeps every byte written to the terminal.
#   progress.sh VORELD CAPGEN
set -uo pipefail
voreld=$1
capgen=$2
command -v tmux >/dev/null || { echo "SKIP: tmux is not installed"; exit 77; }
work=$(mktemp -d)
slow=$(cd "$(dirname "$0")" && pwd)/slow_reader.py
server="voreld-progress-$$"
trap 'tmux -L "$server" kill-server 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; tmux -L "$server" capture-pane -p -t "$1" 2>/dev/null; exit 1; }

"$capgen" --packets 100000 --seed 3 -o "$work/cap.pcap" >/dev/null || { echo "FAIL: capgen"; exit 1; }

# start NAME OPTIONS...: voreld in a new window, its lines to the slow reader.
start() {
    local name=$1
    shift
    tmux -L "$server" new-session -d -s "$name" -x 160 -y 12 \
        "sleep 0.3; $voreld -r $work/cap.pcap $* | python3 $slow; echo EXIT=\$?; sleep 60"
    tmux -L "$server" pipe-pane -t "$name" -o "cat >>$work/$name.raw"
}
screen() { tmux -L "$server" capture-pane -p -t "$1"; }
finished() { screen "$1" | grep -q '^EXIT='; }
wait_finished() {
    local i
    for i in $(seq 300); do
        finished "$1" && return 0
        sleep 0.1
    done
    fail "$1" "voreld did not finish"
}

# Shown while it runs, as bytes of the size, a rate and the time left.
start shown
seen=""
for i in $(seq 100); do
    seen=$(screen shown | grep -E '^voreld: [0-9.]+ of [0-9.]+ MiB \([0-9]+%\), [0-9.]+ (k |M )?packets/s, [0-9:?]+ left$') && break
    finished shown && break
    sleep 0.1
done
[ -n "$seen" ] || fail shown "no progress line while replaying"
started=$EPOCHREALTIME
wait_finished shown
elapsed=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')
# Cleared at the end: the summary stands at the start of its own line.
screen shown | grep -q 'MiB' && fail shown "the progress line was not cleared"
screen shown | grep -q '^voreld: summary written=100000 skipped=0$' || fail shown "no summary line"
screen shown | grep -q '^EXIT=0$' || fail shown "exit status"
# At most ten redraws a second (each, and the clearing, erase the line).
redraws=$(grep -o $'\033\\[K' "$work/shown.raw" | wc -l)
awk -v n="$redraws" -v t="$elapsed" 'BEGIN { exit !(n >= 2 && n <= 10 * t + 3) }' ||
    fail shown "$redraws redraws in $elapsed s"

# --quiet: never a progress line.
start quiet --quiet
wait_finished quiet
grep -q 'MiB' "$work/quiet.raw" && fail quiet "--quiet still drew progress"
screen quiet | grep -q '^voreld: summary written=100000 skipped=0$' || fail quiet "no summary line"

# Statistics lines each start a line of their own; the progress line
# comes back below them.
start stats --stats 1
wait_finished stats
[ "$(screen stats | grep -c '^voreld: stats written=')" -ge 2 ] || fail stats "no statistics lines"
screen stats | grep -q 'left.*voreld' && fail stats "a statistics line ran into the progress line"

echo "progress line shown ($redraws redraws in ${elapsed}s), cleared, and off with --quiet"
