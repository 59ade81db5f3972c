#!/usr/bin/env bash
# Every real capture of the shared corpus, many malformed on purpose: voreld
# must end each with exit 0, or 1 and one line saying why, within seconds,
# and every JSON line it writes must parse.
#   corpus.sh VORELD CORPUS_DIR
set -uo pipefail
voreld=$1
corpus=$2
if [ ! -d "$corpus" ]; then
    echo "no corpus at $corpus"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every key, raw.pkt included, so that every byte of every packet is formatted.
keys=$("$voreld" --read /dev/null --keys '?' 2>&1 | sed -n 's/.*known keys: //p' | tr ' ' ',')
[ -n "$keys" ] || { echo "cannot list the keys"; exit 1; }

check_one() {
    local f=$1 format=$2 out=$3
    timeout 20 "$voreld" --read "$f" --format "$format" --keys "$keys" >"$out" 2>"$out.err"
    local status=$?
    if [ $status -gt 1 ] || ! tail -1 "$out.err" | grep -q '^voreld: summary written='; then
        echo "FAIL $(basename "$f") ($format): exit $status: $(tail -2 "$out.err")"
    elif [ $status -eq 1 ] && [ "$(grep -vc '^voreld: summary' "$out.err")" -ne 1 ]; then
        echo "FAIL $(basename "$f") ($format): exit 1 without one clear error line"
    fi
    [ "$format" = json ] || rm -f "$out"
    rm -f "$out.err"
}
export -f check_one
export voreld keys

n=$(find "$corpus" -maxdepth 1 -type f | wc -l)
i=0
for f in "$corpus"/*; do
    i=$((i + 1))
    printf '%s\0%s\0%s\0' "$f" text "$work/$i.text" "$f" json "$work/$i.json"
done | xargs -0 -n 3 -P "$(nproc)" bash -c 'check_one "$@"' _ >"$work/failures"

python3 - "$work" >>"$work/failures" <<'PY'
import json, os, sys
for name in os.listdir(sys.argv[1]):
    if name.endswith(".json"):
        for line in open(os.path.join(sys.argv[1], name), "rb"):
            try:
                json.loads(line.decode("utf-8"))
            except ValueError as e:
                print("FAIL invalid JSON line in output", name, e)
                break
PY

if [ -s "$work/failures" ]; then
    cat "$work/failures"
    exit 1
fi
echo "all $n captures handled cleanly"
