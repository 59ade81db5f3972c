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
# node_exporter's textfile folder, which the package lets voreld write to
# and gives back at a purge; made by the package, it goes again.
collector=/var/lib/prometheus/node-exporter
collector_before=$(stat -c '%U:%G %a' "$collector" 2>/dev/null)
installed=0
cleanup() {
    ((installed)) && dpkg --purge voreld >/dev/null 2>&1
    rm -f "$collector"/voreld-pkg-*.prom
    [ -z "$collector_before" ] && rmdir "$collector" /var/lib/prometheus 2>/dev/null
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
# What Debian's policy asks of a package, as lintian checks it: no error
# (its warnings are shown).
if command -v lintian >/dev/null; then
    lintian --fail-on error "$deb" >"$work/lintian" 2>&1 || { cat "$work/lintian"; fail "lintian finds errors"; }
    grep '^W: ' "$work/lintian"
else
    echo "note: lintian is not installed; the package was not checked against Debian's policy"
fi
case "$(dpkg-deb -f "$deb" Maintainer)" in
*localhost* | "") fail "the maintainer is '$(dpkg-deb -f "$deb" Maintainer)'" ;;
esac
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/voreld/changelog.gz | gzip -dc | head -1 |
    grep -q "^voreld ($(dpkg-deb -f "$deb" Version)) " ||
    fail "the changelog's last entry is not of version $(dpkg-deb -f "$deb" Version)"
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
[ "$page" = /usr/share/man/man8/voreld.8.gz ] || fail "the package's manual page is '$page'"
MANWIDTH=100 man -l "$page" 2>/dev/null | col -b | sed -n '/^KEYS$/,/^[A-Z]/p' | grep '^ *ip\.fragoff' >/dev/null ||
    fail "$page has no KEYS section naming ip.fragoff"

getent passwd voreld >/dev/null || fail "no system user voreld"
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

units=/usr/lib/systemd/system
unit=$units/voreld@.service
ct_unit=$units/voreld-conntrack.service
[ -f "$unit" ] || fail "no $unit"
[ -f "$ct_unit" ] || fail "no $ct_unit"
if command -v systemd-analyze >/dev/null; then
    # An instance of the package's own units, by path; verify exits 0 on
    # warnings too, so what it says is what counts.
    mkdir "$work/units"
    ln -s "$unit" "$work/units/voreld@1.service"
    systemd-analyze verify "$work/units/voreld@1.service" "$ct_unit" >"$work/verify" 2>&1 ||
        fail "systemd-analyze verify failed: $(cat "$work/verify")"
    [ -s "$work/verify" ] && { cat "$work/verify"; fail "systemd-analyze verify warns"; }
else
    echo "note: systemd-analyze is not installed; the units were not verified"
fi

# One owner and mode for the log folder, the one the units leave alone (no
# LogsDirectory=, which would give it to group voreld at each start): the
# adm group reads the firewall's logs as it reads the kernel's. The
# collector's folder takes voreld's --metrics files.
[ "$(stat -c '%U:%G %a' /var/log/voreld 2>/dev/null)" = "voreld:adm 2750" ] ||
    fail "/var/log/voreld is $(stat -c '%U:%G %a' /var/log/voreld 2>&1)"
[ "$(stat -c '%U:%G %a' "$collector" 2>/dev/null)" = "root:voreld 1775" ] ||
    fail "$collector is $(stat -c '%U:%G %a' "$collector" 2>&1)"
for u in "$unit" "$ct_unit"; do
    grep -q '^LogsDirectory' "$u" && fail "$u resets the log folder with LogsDirectory="
    grep -qx 'ReadWritePaths=/var/log/voreld' "$u" || fail "$u may not write /var/log/voreld"
    grep -qx 'UMask=0027' "$u" || fail "$u sets no UMask=0027"
done
# The group's unit tells systemd when it is ready and that it is alive.
grep -qx 'Type=notify' "$unit" && grep -q '^WatchdogSec=' "$unit" && grep -q '^ExecReload=' "$unit" ||
    fail "$unit is not Type=notify with WatchdogSec= and ExecReload="

# The unit's own command line, run as the unit would run it (user voreld,
# CAP_NET_ADMIN, its umask, its defaults file, %i the group) in a network
# namespace of the test's own, with the metrics example of the README as a
# drop-in gives it: an option put into the defaults file takes effect
# (JSON lines instead of logfmt in the group's file), and the metrics file
# lands in the collector's folder.
envfile=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit")
[ "$envfile" = /etc/default/voreld ] || fail "the unit reads its defaults from '$envfile'"
[ "$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$ct_unit")" = "$envfile" ] || fail "$ct_unit reads other defaults"
group=$((40000 + $$ % 20000))
metrics=$collector/voreld-pkg-$group.prom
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
    # holds a line of the rule's ping; the rest are a drop-in's
    # Environment= assignments.
    run_unit() {
        local log=$1
        shift
        (umask 0027
         set -a; VORELD_OPTIONS= VORELD_INSTANCE_OPTIONS=
         for assignment in "$@"; do eval "$assignment"; done
         . "$envfile"; set +a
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
    run_unit "$log" "VORELD_INSTANCE_OPTIONS='--metrics $metrics'"
    python3 -c 'import json, sys; line = json.loads(open(sys.argv[1]).readline()); assert line["oob.prefix"] == "unit-test ", line' "$log" ||
        fail "the unit's command line with the defaults file wrote no JSON line: $(head -c 300 "$log"); $(cat "$work/unit.err")"
    [ "$(stat -c '%U:%G %a' "$log")" = "voreld:adm 640" ] || fail "$log: $(stat -c '%U:%G %a' "$log")"
    grep -q "summary written=1 " "$work/unit.err" || fail "the unit's run: $(cat "$work/unit.err")"
    grep -qx "voreld_packets_total{group=\"$group\",prefix=\"unit-test\"} 1" "$metrics" ||
        fail "the unit's metrics in $collector: $(head -3 "$metrics" 2>&1); $(cat "$work/unit.err")"
    # With the instance's file, the unit runs with it: its outputs, its keys.
    [ -f /etc/voreld/example.toml ] || fail "no /etc/voreld/example.toml"
    sed -e "s|group-1.log|group-$group.toml.log|" -e 's|^# keys = \(.*\)|keys = \1|' \
        /etc/voreld/example.toml >"/etc/voreld/$group.toml"
    run_unit "/var/log/voreld/group-$group.toml.log"
    python3 -c 'import json, sys; line = json.loads(open(sys.argv[1]).readline()); assert set(line) <= {"time", "ip.saddr", "ip.daddr", "ip.protocol", "tcp.dport", "udp.dport"} and "ip.daddr" in line, line' "/var/log/voreld/group-$group.toml.log" ||
        fail "the unit did not run with /etc/voreld/$group.toml: $(head -c 300 "/var/log/voreld/group-$group.toml.log"); $(cat "$work/unit.err")"
    rm -f "/etc/voreld/$group.toml" "/var/log/voreld/group-$group.toml.log"

    # The connection unit: its first command applies the sysctl.d file
    # (here in the namespace, whose switches are its own), then voreld logs
    # the namespace's connections. Its lines are plain: ExecStart= and
    # ExecStartPre= without a shell, each $NAME split into words.
    unit_words() {
        local word
        argv=()
        set -f
        for word in $(sed -n "s/^$1=[-+@!:]*//p" "$ct_unit"); do
            if [[ $word == \$* ]]; then
                # shellcheck disable=SC2086
                argv+=($(env -i bash -c 'set -a; VORELD_CONNTRACK_OPTIONS=; . "$1"; printf "%s\n" "${!2}"' _ "$envfile" "${word#\$}"))
            else
                argv+=("$word")
            fi
        done
        set +f
    }
    ip netns exec "$ns" nft "add table inet tracked; add chain inet tracked out { type filter hook output priority 0; };
        add rule inet tracked out ct state new counter"
    unit_words ExecStartPre
    ip netns exec "$ns" "${argv[@]}" || fail "the connection unit's ExecStartPre: ${argv[*]}"
    for knob in nf_conntrack_acct nf_conntrack_timestamp; do
        [ "$(ip netns exec "$ns" sysctl -n net.netfilter.$knob)" = 1 ] ||
            fail "the sysctl.d file leaves $knob off"
    done
    unit_words ExecStart
    [ "${argv[0]}" = /usr/bin/voreld ] || fail "the connection unit runs ${argv[0]}"
    flows=/var/log/voreld/flows.log
    (umask 0027
     exec ip netns exec "$ns" setpriv --reuid=voreld --regid=voreld --init-groups \
         --inh-caps=+net_admin --ambient-caps=+net_admin -- "${argv[@]}") 2>"$work/ct.err" &
    ct_pid=$!
    for _ in $(seq 50); do [ -e "$flows" ] && break; sleep 0.1; done
    ip netns exec "$ns" ping -c 1 -W 1 127.0.0.2 >/dev/null
    for _ in $(seq 50); do grep -q '127\.0\.0\.2' "$flows" 2>/dev/null && break; sleep 0.1; done
    kill -TERM $ct_pid
    wait $ct_pid
    grep -q 'orig\.daddr=127\.0\.0\.2' "$flows" ||
        fail "the connection unit logged no event: $(head -c 300 "$flows"); $(cat "$work/ct.err")"
    grep -q 'cannot be turned on' "$work/ct.err" && fail "the connection unit: $(cat "$work/ct.err")"
    rm -f "$flows"
    ip netns delete "$ns"
else
    echo "note: no nft, setpriv or namespace here; the units' command lines were not run"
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
rm -f "$metrics"
[ -z "$collector_before" ] || [ "$(stat -c '%U:%G %a' "$collector")" = "$collector_before" ] ||
    fail "the purge left $collector $(stat -c '%U:%G %a' "$collector"), not $collector_before"
[ $failed -eq 0 ] && echo "the package installs, runs the sample from its own paths, and goes again"
exit $failed
