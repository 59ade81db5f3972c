#!/usr/bin/env bash
# Several instances' --metrics files in one directory, as the README sets
# them up, through prometheus-node-exporter's textfile collector started
# here on a free loopback port: every series of every file is scraped, the
# collector reports no error, and promtool passes each file.
#   textfile.sh VORELD REPO_DIR
set -uo pipefail
voreld=$1
repo=$2
exporter=$(command -v prometheus-node-exporter || command -v node_exporter)
[ -n "$exporter" ] || {
    echo "SKIP: prometheus-node-exporter is not installed (apt-get install prometheus-node-exporter)"
    exit 77
}
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir "$work/textfile"
data=$repo/tests/sources/data
# Two captures, and the first again: its base name is the same, so a label
# of its own tells it apart.
"$voreld" -r "$repo/data/sample.pcap" --metrics "$work/textfile/a.prom" >/dev/null 2>&1 || fail "a"
"$voreld" -r "$data/nflog.pcap" --metrics "$work/textfile/b.prom" >/dev/null 2>&1 || fail "b"
"$voreld" -r "$repo/data/sample.pcap" --metrics "$work/textfile/c.prom" --metrics-label run=2 \
    --metrics-label 'note=a "quoted" \ value' >/dev/null 2>&1 || fail "c"
if command -v promtool >/dev/null; then
    for f in a b c; do
        promtool check metrics <"$work/textfile/$f.prom" || fail "promtool rejects $f.prom"
    done
fi

# A free port: the kernel picks one, the exporter takes it a moment later
# (tried again should another process get there first).
for attempt in 1 2 3; do
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    "$exporter" --collector.disable-defaults --collector.textfile \
        --collector.textfile.directory="$work/textfile" --web.listen-address="127.0.0.1:$port" \
        >"$work/exporter.log" 2>&1 &
    pid=$!
    pids+=($pid)
    up=0
    for _ in $(seq 50); do
        python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=1)' \
            "http://127.0.0.1:$port/metrics" 2>/dev/null && { up=1; break; }
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    [ $up = 1 ] && break
done
[ $up = 1 ] || fail "the exporter did not start: $(tail -3 "$work/exporter.log")"

python3 - "http://127.0.0.1:$port/metrics" "$work/textfile" <<'PY'
import glob, re, sys, urllib.request
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')

def series(text):
    out = {}
    for line in text.splitlines():
        if not line or line.startswith('#'):
            continue
        m = SAMPLE.match(line)
        assert m, line
        out[(m.group(1), tuple(sorted(LABEL.findall(m.group(2) or ''))))] = float(m.group(3))
    return out

scraped = series(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())
status = [v for k, v in scraped.items() if k[0] == 'node_textfile_scrape_error']
if status != [0]:
    sys.exit('the textfile collector reports an error (or did not run): %r' % status)
want = {}
for path in sorted(glob.glob(sys.argv[2] + '/*.prom')):
    mine = series(open(path).read())
    missing = [k for k, v in mine.items() if scraped.get(k) != v]
    if missing:
        sys.exit('%s: %d of %d series not scraped as written, e.g. %r' % (path, len(missing), len(mine), missing[0]))
    want.update(mine)
print('node exporter scrapes all %d series of 3 files, no collector error' % len(want))
PY
[ $? -eq 0 ] || fail "the exporter does not serve every series: $(grep -i error "$work/exporter.log" | head -3)"
