#!/usr/bin/env bash
# Builds the Debian package, installs it into this machine with dpkg -i,
# runs the installed command on the sample it ships, checks what the
# package put where, and removes it again. Needs root; runs of it take
# turns through a lock.
#   package.sh REPO_DIR
set -uo pipefail
repo=$1
SKIP=77
[ "$(id -u)" = 0 ] || { echo "SKIP: installing a package needs root"; exit $SKIP; }
for tool in dpkg dpkg-deb cpack dpkg-shlibdeps; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit $SKIP; }
done
exec 9>/run/lock/voreld-package-test.lock
flock 9
if dpkg-query -W -f='${Status}' voreld 2>/dev/null | grep -q 'install ok installed'; then
    echo "SKIP: a voreld package is installed here already; this test would replace it"
    exit $SKIP
fi

work=$(mktemp -d)
ns="voreld-pkg-$$"
user_before=$(getent passwd voreld)
installed=0
cleanup() {
    ((installed)) && dpkg --purge voreld >/dev/null 2>&1
    # The package keeps its system user on purge, as Debian does; a user
    # that this test brought in goes again.
    [ -z "$user_before" ] && getent passwd voreld >/dev/null && deluser --system voreld >/dev/null 2>&1
    ip netns delete "$ns" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

deb=$("$repo/scripts/package.sh" "$work/build") || { echo "FAIL: the package did not build"; exit 1; }
dpkg-deb -f "$deb" Depends | grep -q 'libpcap0.8' || fail "Depends lacks libpcap: $(dpkg-deb -f "$deb" Depends)"
dpkg-deb -f "$deb" Depends | grep -q 'libnetfilter-log1' || fail "Depends lacks libnetfilter-log"
# libpq and libcurl are loaded, not linked: named by hand, not found by shlibdeps.
for lib in libpq5 libcurl4; do
    dpkg-deb -f "$deb" Depends | grep -q "$lib" || fail "Depends lacks $lib: $(dpkg-deb -f "$deb" Depends)"
done

dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; echo "FAIL: dpkg -i"; exit 1; }
installed=1

[ "$(/usr/bin/voreld --version)" = "voreld $(dpkg-deb -f "$deb" Version)" ] ||
    fail "voreld --version: $(/usr/bin/voreld --version)"

# The installed command on the shipped sample, with the installed modules,
# writes what the build tree's golden file says.
(cd "$work" && /usr/bin/voreld --read /usr/share/doc/voreld/examples/sample.pcap >out 2>err
 echo "--- exit $?" >status)
{ cat "$work/out"; echo "--- stderr"; cat "$work/err"; cat "$work/status"; } >"$work/sample.text"
diff -u "$repo/tests/cli/golden/sample.text" "$work/sample.text" >"$work/diff" ||
    { head -20 "$work/diff"; fail "the installed replay differs from tests/cli/golden/sample.text"; }

# Every module that the build made is in the module directory, which the
# package's pkg-config file names; the header builds a module. The files
# are the package's own, by path: an earlier `cmake --install` may have
# left others of the same names under /usr/local.
pc=$(dpkg -L voreld | grep '/pkgconfig/voreld\.pc$')
[ -n "$pc" ] || fail "the package has no voreld.pc"
moduledir=$(pkg-config --variable=moduledir "$pc")
[ -n "$moduledir" ] || fail "pkg-config reads no moduledir from $pc"
for module in "$work"/build/bin/voreld_*.so; do
    [ -f "$moduledir/$(basename "$module")" ] || fail "$(basename "$module") is not in $moduledir"
done
# shellcheck disable=SC2046
echo '#include <voreld/voreld.h>' | cc $(pkg-config --cflags "$pc") -fsyntax-only -x c - ||
    fail "the installed header does not compile"
# The package's own page (man -w could find one under /usr/local first),
# with the KEYS section the build made from --list-keys.
page=$(dpkg -L voreld | grep '/man8/voreld\.8')
[ "$page" = /usr/share/man/man8/voreld.8 ] || fail "the package's manual page is '$page'"
MANWIDTH=100 man -l "$page" 2>/dev/null | col -b | sed -n '/^KEYS$/,/^[A-Z]/p' | grep '^ *ip\.fragoff' >/dev/null ||
    fail "$page has no KEYS section naming ip.fragoff"

getent passwd voreld >/dev/null || fail "no system user voreld"
[ "$(stat -c %U /var/log/voreld 2>/dev/null)" = voreld ] || fail "/var/log/voreld is not voreld's"
conffiles=$(dpkg-query -W -f='${Conffiles}' voreld)
for f in /etc/logrotate.d/voreld /etc/default/voreld; do
    grep -q "$f" <<<"$conffiles" || fail "$f is not a conffile"
done

# The logrotate snippet rotates every line file that the examples of the
# README, of docs/ and of the manual page name (renamed, no new file: voreld
# makes its own at SIGHUP), whatever its format.
examples=$(sed 's/\\-/-/g' "$repo/README.md" "$repo"/docs/*.md "$repo/cli/voreld.8.in" |
    grep -oE '/var/log/voreld/[A-Za-z0-9%._-]+' | sed 's/%i/1/' | sort -u)
[ -n "$examples" ] || fail "no file under /var/log/voreld in the examples"
if command -v logrotate >/dev/null; then
    for f in $examples; do echo "a line" >"$f"; done
    logrotate -f -s "$work/logrotate.state" /etc/logrotate.d/voreld >"$work/logrotate.out" 2>&1 ||
        { cat "$work/logrotate.out"; fail "logrotate failed on /etc/logrotate.d/voreld"; }
    for f in $examples; do
        [ -f "$f.1" ] && [ ! -e "$f" ] || fail "logrotate did not rename $f: $(ls /var/log/voreld)"
        rm -f "$f.1"
    done
else
    echo "note: logrotate is not installed; the snippet was not run"
fi

unit=/usr/lib/systemd/system/voreld@.service
[ -f "$unit" ] || fail "no $unit"
if command -v systemd-analyze >/dev/null; then
    # An instance of the package's own unit, by path; verify exits 0 on
    # warnings too, so what it says is what counts.
    mkdir "$work/units"
    ln -s "$unit" "$work/units/voreld@1.service"
    systemd-analyze verify "$work/units/voreld@1.service" >"$work/verify" 2>&1 ||
        fail "systemd-analyze verify failed"
    [ -s "$work/verify" ] && { cat "$work/verify"; fail "systemd-analyze verify warns"; }
else
    echo "note: systemd-analyze is not installed; the unit was not verified"
fi

# The unit's own command line, run as the unit would run it (user voreld,
# CAP_NET_ADMIN, its umask, its defaults file, %i the group) in a network
# namespace of the test's own: an option put into the defaults file takes
# effect (JSON lines instead of logfmt in the group's file).
envfile=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit")
[ "$envfile" = /etc/default/voreld ] || fail "the unit reads its defaults from '$envfile'"
grep -qx 'UMask=0027' "$unit" || fail "the unit sets no UMask=0027"
group=$((40000 + $$ % 20000))
if command -v nft >/dev/null && command -v setpriv >/dev/null && ip netns add "$ns" 2>/dev/null; then
    ip -n "$ns" link set lo up
    echo 'VORELD_OPTIONS="--format json --qthresh 1"' >>"$envfile"
    # The unit's command line as systemd hands it on: %i the group, $$ a
    # dollar; the shell it runs then splits each $NAME of the defaults file.
    line=$(sed -n 's/^ExecStart=//p' "$unit")
    line=${line//%i/$group}
    line=${line//\$\$/\$}
    eval "argv=($line)"
    [ "${argv[0]}" = /bin/sh ] && [ "${argv[1]}" = -c ] || fail "the unit runs ${argv[*]}"
    # Runs the unit's command line as the unit would until the log at $1
    # holds a line of the rule's ping.
    run_unit() {
        local log=$1
        (umask 0027
         set -a; VORELD_OPTIONS= VORELD_INSTANCE_OPTIONS=; . "$envfile"; set +a
         exec ip netns exec "$ns" setpriv --reuid=voreld --regid=voreld --init-groups \
             --inh-caps=+net_admin --ambient-caps=+net_admin -- "${argv[@]}") 2>"$work/unit.err" &
        unit_pid=$!
        for _ in $(seq 50); do [ -e "$log" ] && break; sleep 0.1; done
        ip netns exec "$ns" ping -c 1 -W 1 127.0.0.1 >/dev/null
        for _ in $(seq 50); do [ -s "$log" ] && break; sleep 0.1; done
        kill -TERM $unit_pid
        wait $unit_pid
    }
    ip netns exec "$ns" nft "add table inet t; add chain inet t out { type filter hook output priority 0; };
        add rule inet t out icmp type echo-request log group $group prefix \"unit-test \""
    log=/var/log/voreld/group-$group.log
    run_unit "$log"
    python3 -c 'import json, sys; line = json.loads(open(sys.argv[1]).readline()); assert line["oob.prefix"] == "unit-test ", line' "$log" ||
        fail "the unit's command line with the defaults file wrote no JSON line: $(head -c 300 "$log"); $(cat "$work/unit.err")"
    [ "$(stat -c '%U %a' "$log")" = "voreld 640" ] || fail "$log: $(stat -c '%U %a' "$log")"
    grep -q "summary written=1 " "$work/unit.err" || fail "the unit's run: $(cat "$work/unit.err")"
    # With the instance's file, the unit runs with it: its outputs, its keys.
    [ -f /etc/voreld/example.toml ] || fail "no /etc/voreld/example.toml"
    sed -e "s|group-1.log|group-$group.toml.log|" -e 's|^# keys = \(.*\)|keys = \1|' \
        /etc/voreld/example.toml >"/etc/voreld/$group.toml"
    run_unit "/var/log/voreld/group-$group.toml.log"
    python3 -c 'import json, sys; line = json.loads(open(sys.argv[1]).readline()); assert set(line) <= {"time", "ip.saddr", "ip.daddr", "ip.protocol", "tcp.dport", "udp.dport"} and "ip.daddr" in line, line' "/var/log/voreld/group-$group.toml.log" ||
        fail "the unit did not run with /etc/voreld/$group.toml: $(head -c 300 "/var/log/voreld/group-$group.toml.log"); $(cat "$work/unit.err")"
    rm -f "/etc/voreld/$group.toml" "/var/log/voreld/group-$group.toml.log"
    ip netns delete "$ns"
else
    echo "note: no nft, setpriv or namespace here; the unit's command line was not run"
fi

# The shipped ruleset, as shipped: it keeps IPv6 working on a namespace
# pair (nft_example.sh skips where namespaces cannot be made).
example=/usr/share/doc/voreld/examples/voreld.nft
[ -f "$example" ] || fail "no $example"
bash "$repo/tests/cli/nft_example.sh" "$example"
status=$?
[ $status -eq 0 ] || [ $status -eq $SKIP ] || fail "the shipped $example"

dpkg --purge voreld >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge"; }
installed=0
[ -e /usr/bin/voreld ] && fail "/usr/bin/voreld is still there after the purge"
[ $failed -eq 0 ] && echo "the package installs, runs the sample from its own paths, and goes again"
exit $failed
