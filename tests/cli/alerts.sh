#!/usr/bin/env bash
# The shipped alerting rules: promtool accepts them, their unit tests
# (alerts.test.yml) pass, and every voreld series they name is one that
# voreld writes (a renamed metric would leave an alert that never fires).
#   alerts.sh VORELD REPO_DIR
set -uo pipefail
voreld=$1
repo=$2
rules=$repo/cli/packaging/consumers/voreld.rules.yml
command -v promtool >/dev/null || { echo "SKIP: promtool is not installed (Debian package prometheus)"; exit 77; }
failed=0
fail() { echo "FAIL: $*"; failed=1; }
promtool check rules "$rules" || fail "promtool check rules rejects $rules"
promtool test rules "$repo/tests/cli/alerts.test.yml" || fail "the rules' unit tests"
# The commented rule too: it is there to be switched on.
for name in $(grep -oE 'voreld_[a-z_]+' "$rules" | sort -u); do
    grep -qaF "$name" "$voreld" || fail "$rules names $name, which voreld does not write"
done
[ $failed -eq 0 ] && echo "the alerting rules check, pass their tests and name voreld's series"
exit $failed
