#!/usr/bin/env bash
# An install honours its prefix: `cmake --install --prefix DIR` and
# `DESTDIR=DIR cmake --install` put every file under DIR and nothing
# anywhere else (the unit, the defaults file and the logrotate snippet
# included), and the installed command finds its modules there. Building
# the target voreld alone builds every module it loads by default.
#   install.sh BUILD_DIR REPO_DIR
set -uo pipefail
build=$1
repo=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")

# Every path the install wrote (its manifest) under the folder, and nothing
# new where the configured prefix is.
#   installed_under DIR [DESTDIR]
installed_under() {
    local dir=$1 manifest=$build/install_manifest.txt
    touch "$work/before"
    sleep 0.01
    if [ $# -gt 1 ]; then
        DESTDIR=$2 cmake --install "$build" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "DESTDIR=$2 install"; return; }
    else
        cmake --install "$build" --prefix "$dir" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "--prefix $dir install"; return; }
    fi
    # The manifest of a DESTDIR install names the paths without it.
    local outside path
    outside=$(grep -v "^${dir#${2:-}}/" "$manifest")
    [ -z "$outside" ] || fail "installed outside $dir: $outside"
    while IFS= read -r path; do
        [ -e "${2:-}$path" ] || fail "$path is in the manifest, not under ${2:-the prefix}"
    done <"$manifest"
    [ "$(wc -l <"$manifest")" -gt 10 ] || fail "the manifest names $(wc -l <"$manifest") files"
    if [ -d "$prefix" ]; then
        outside=$(find "$prefix" -newer "$work/before" \( -type f -o -type l \) 2>/dev/null | head -5)
        [ -z "$outside" ] || fail "new under $prefix: $outside"
    fi
}

stage=$work/stage
installed_under "$stage"
for f in lib/systemd/system/voreld@.service lib/systemd/system/voreld-conntrack.service \
    lib/tmpfiles.d/voreld.conf lib/sysctl.d/voreld.conf etc/default/voreld etc/logrotate.d/voreld \
    bin/voreld share/doc/voreld/copyright; do
    [ -f "$stage/$f" ] || fail "--prefix: no $f under it"
done
# The installed command, run from there, takes its modules from there.
"$stage/bin/voreld" -r "$repo/tests/sources/data/nflog_ipv6.pcap" >"$work/staged.text" 2>&1 ||
    fail "the staged command: $(cat "$work/staged.text")"
"$build/bin/voreld" -r "$repo/tests/sources/data/nflog_ipv6.pcap" >"$work/built.text" 2>&1
cmp -s "$work/staged.text" "$work/built.text" || fail "the staged command writes other lines"

dest=$work/dest
installed_under "$dest$prefix" "$dest"
[ -f "$dest$prefix/lib/systemd/system/voreld@.service" ] || fail "DESTDIR: no unit under $dest$prefix"

# A build of the command alone, in a folder of its own: the IP6 module is
# built with it, and a replay of IPv6 packets finds it.
cmake -S "$repo" -B "$work/one" -DVORELD_TESTS=OFF -DVORELD_BENCH=OFF >/dev/null ||
    fail "configuring a build of its own"
cmake --build "$work/one" --target voreld -j"${VORELD_BUILD_JOBS:-8}" >"$work/one.log" 2>&1 ||
    { tail -20 "$work/one.log"; fail "building the target voreld"; }
[ -f "$work/one/bin/voreld_IP6.so" ] || fail "the target voreld does not build voreld_IP6.so"
"$work/one/bin/voreld" -r "$repo/tests/sources/data/nflog_ipv6.pcap" >/dev/null 2>"$work/one.err" ||
    fail "voreld of a build of its own: $(cat "$work/one.err")"

[ $failed -eq 0 ] && echo "installs stay under their prefix and DESTDIR; the command's target builds its modules"
exit $failed
