#!/usr/bin/env bash
# --check: the effective settings as a file --config takes back, exit 0;
# every fault (with FILE:LINE:COLUMN from the file) and exit 2; and
# nothing opened, created or bound either way.
#   check.sh VORELD CAPTURE
set -uo pipefail
voreld=$1
capture=$2
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

cat >"$work/run.toml" <<TOML
read = "$capture"
format = "json"
stats = 10
keys = ["ip.saddr", "tcp.dport"]

[[output]]
to = "$work/lines.log"
format = "text"
time = "none"

[[output]]
to = "sqlite:$work/packets.db"
table = "pk"
batch = 50
TOML
"$voreld" --check --config "$work/run.toml" >"$work/effective.toml" 2>"$work/err"
status=$?
[ $status -eq 0 ] || fail "a good file: exit $status: $(cat "$work/err")"
grep -qx 'format = "json"' "$work/effective.toml" || fail "no format in: $(cat "$work/effective.toml")"
grep -qx 'batch = 50' "$work/effective.toml" || fail "no batch in: $(cat "$work/effective.toml")"
"$voreld" --check -C "$work/effective.toml" >"$work/again.toml" 2>&1 ||
    fail "its own output is refused: $(cat "$work/again.toml")"
diff -u "$work/effective.toml" "$work/again.toml" || fail "read back, the settings differ"
# The command line overrides the file, and -o there replaces its outputs.
"$voreld" --check -C "$work/run.toml" -f text -o - >"$work/over.toml" || fail "overridden"
grep -qx 'format = "text"' "$work/over.toml" || fail "-f did not override the file"
[ "$(grep -c '^\[\[output\]\]' "$work/over.toml")" = 1 ] || fail "-o did not replace the outputs"
ls "$work" | grep -qE 'lines.log|packets.db' && fail "a check made a file: $(ls "$work")"

# Faults: each one, and the exit status 2.
mkdir "$work/ro" && chmod 555 "$work/ro"
cat >"$work/bad.toml" <<TOML
read = "$capture"
keys = ["ip.saddr", "no.such"]
stats = 0

[[output]]
to = "$work/ro/x.log"
[[output]]
to = "/nonexistent/y.log"
TOML
"$voreld" --check -C "$work/bad.toml" >"$work/out" 2>"$work/err"
status=$?
[ $status -eq 2 ] || fail "a bad file: exit $status"
[ -s "$work/out" ] && fail "a bad file printed settings: $(cat "$work/out")"
grep -q "bad.toml:3:9: stats: expected a whole number from 1 to 86400, got '0'" "$work/err" ||
    fail "no position for stats in: $(cat "$work/err")"
# Past the file's faults nothing is told (the settings are not whole); a
# file without them is checked to the end.
sed -i '/^stats/d' "$work/bad.toml"
"$voreld" --check -C "$work/bad.toml" >"$work/out" 2>"$work/err"
[ $? -eq 2 ] || fail "a bad destination: exit not 2"
# Root too is told of the read-only folder: the run drops every capability
# before it opens anything.
for want in "--keys: unknown key 'no.such'" "no folder /nonexistent" "may not write in $work/ro"; do
    grep -qF -- "$want" "$work/err" || fail "no '$want' in: $(cat "$work/err")"
done

# A password is never printed: not in the settings shown, nor in a
# fault that quotes the URI (libpq's parse error quotes the bad token).
"$voreld" --check -r "$capture" -o 'postgresql://u:s3cr%zzet@localhost/db' >"$work/out" 2>"$work/err"
"$voreld" --check -r "$capture" -o 'postgresql://u:s3cret@localhost/db' \
    -o 'clickhouse://u:s3cret@localhost/db' >>"$work/out" 2>>"$work/err"
grep -q 's3cr' "$work/out" "$work/err" && fail "a password was shown: $(cat "$work/out" "$work/err")"
grep -qF 'to = "postgresql://u:***@localhost/db"' "$work/out" || fail "no masked URI in: $(cat "$work/out")"

[ $failed -eq 0 ] && echo "--check prints what --config takes back, names every fault, and makes nothing"
exit $failed
