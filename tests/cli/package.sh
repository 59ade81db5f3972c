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
# installed pkg-config file names; the header builds a module.
moduledir=$(pkg-config --variable=moduledir voreld)
[ -n "$moduledir" ] || fail "pkg-config knows no voreld"
for module in "$work"/build/bin/voreld_*.so; do
    [ -f "$moduledir/$(basename "$module")" ] || fail "$(basename "$module") is not in $moduledir"
done
echo '#include <voreld/voreld.h>' | cc $(pkg-config --cflags voreld) -fsyntax-only -x c - ||
    fail "the installed header does not compile"
[ "$(man -w voreld 2>/dev/null)" = /usr/share/man/man8/voreld.8 ] || fail "man -w voreld: $(man -w voreld 2>&1)"

getent passwd voreld >/dev/null || fail "no system user voreld"
[ "$(stat -c %U /var/log/voreld 2>/dev/null)" = voreld ] || fail "/var/log/voreld is not voreld's"
conffiles=$(dpkg-query -W -f='${Conffiles}' voreld)
for f in /etc/logrotate.d/voreld /etc/default/voreld; do
    grep -q "$f" <<<"$conffiles" || fail "$f is not a conffile"
done

# The logrotate snippet rotates a log of the folder (renamed, no new file:
# voreld makes its own at SIGHUP) and keeps the rest alone.
if command -v logrotate >/dev/null; then
    echo "a line" >/var/log/voreld/group-9.log
    logrotate -f -s "$work/logrotate.state" /etc/logrotate.d/voreld >"$work/logrotate.out" 2>&1 ||
        { cat "$work/logrotate.out"; fail "logrotate failed on /etc/logrotate.d/voreld"; }
    [ -f /var/log/voreld/group-9.log.1 ] && [ ! -e /var/log/voreld/group-9.log ] ||
        fail "logrotate did not rename group-9.log: $(ls /var/log/voreld)"
else
    echo "note: logrotate is not installed; the snippet was not run"
fi

unit=/usr/lib/systemd/system/voreld@.service
[ -f "$unit" ] || fail "no $unit"
if command -v systemd-analyze >/dev/null; then
    # verify exits 0 on warnings too, so what it says is what counts.
    systemd-analyze verify "voreld@1.service" >"$work/verify" 2>&1 ||
        fail "systemd-analyze verify failed"
    [ -s "$work/verify" ] && { cat "$work/verify"; fail "systemd-analyze verify warns"; }
else
    echo "note: systemd-analyze is not installed; the unit was not verified"
fi

example=/usr/share/doc/voreld/examples/voreld.nft
[ -f "$example" ] || fail "no $example"
if command -v nft >/dev/null && ip netns add "$ns" 2>/dev/null; then
    ip netns exec "$ns" nft -c -f "$example" || fail "nft -c rejects $example"
else
    echo "note: no nft or no namespace here; $example was not checked"
fi

dpkg --purge voreld >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge"; }
installed=0
[ -e /usr/bin/voreld ] && fail "/usr/bin/voreld is still there after the purge"
[ $failed -eq 0 ] && echo "the package installs, runs the sample from its own paths, and goes again"
exit $failed
