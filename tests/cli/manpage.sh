#!/usr/bin/env bash
# The manual page renders without a warning, and it and --help name the
# same options. Both are made from the settings table (cli/settings.cpp);
# this test names what one has and the other lacks, should either drift.
#   manpage.sh VORELD PAGE
set -uo pipefail
voreld=$1
page=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
export LC_ALL=C.UTF-8 MANWIDTH=100

groff -man -ww -z -Tutf8 "$page" 2>"$work/groff"
if [ -s "$work/groff" ]; then
    echo "FAIL: groff -ww warns:"; cat "$work/groff"; failed=1
fi
man --warnings=w -l "$page" >"$work/page" 2>"$work/man"
if [ -s "$work/man" ]; then
    echo "FAIL: man -l warns:"; cat "$work/man"; failed=1
fi

# The option names at the head of a line of options ("-k, --keys LIST"),
# one a line: up to the first gap of two spaces, which starts the text.
names() { sed -E 's/^ +//; s/  .*//' | grep -oE -- '(^|[ ,])--?[A-Za-z0-9][A-Za-z0-9-]*' | sed -E 's/^[ ,]//' | sort -u; }

"$voreld" --help | grep -E '^ +-' | names >"$work/help"
# In the page, the options are the tags of the OPTIONS section.
sed -n '/^OPTIONS$/,/^[A-Z]/p' "$work/page" | col -b | grep -E '^ {7}-' | names >"$work/man_options"
[ -s "$work/help" ] || { echo "FAIL: no option found in --help"; failed=1; }
if ! diff -u --label "--help" --label "voreld(8)" "$work/help" "$work/man_options"; then
    echo "FAIL: --help and the manual page name different options (- only in --help, + only in the page)"
    failed=1
fi
# The KEYS section is made from --list-keys at build time: a page that was
# not remade would name other keys.
"$voreld" --list-keys | awk '{ print $1 }' >"$work/keys"
sed -n '/^KEYS$/,/^[A-Z]/p' "$work/page" | col -b | sed -En 's/^ {7}([a-z0-9]+\.[a-z0-9.]+)([[:space:]].*)?$/\1/p' >"$work/man_keys"
[ -s "$work/keys" ] || { echo "FAIL: --list-keys printed nothing"; failed=1; }
if ! diff -u --label "--list-keys" --label "voreld(8) KEYS" "$work/keys" "$work/man_keys"; then
    echo "FAIL: the KEYS section and --list-keys differ"
    failed=1
fi
[ $failed -eq 0 ] && echo "voreld(8) renders cleanly, names the $(wc -l <"$work/help") options of --help and the $(wc -l <"$work/keys") keys of --list-keys"
exit $failed
