#!/usr/bin/env bash
# scripts/install-missing.sh keeps services from starting only while it installs: the
# policy-rc.d it makes is gone afterwards, after a failed install and after a signal, and one
# that was there before is left as it was. apt-get and sudo are stand-ins on PATH, and
# policy-rc.d lives in a throw-away folder.
set -euo pipefail
script=$(cd "$(dirname "$0")/../.." && pwd)/scripts/install-missing.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-install-missing.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/bin" "$work/sbin"
# apt-get: "install" notes what invoke-rc.d would be told by policy-rc.d, then does what
# FAKE_APT asks: succeed, fail, or end the script with SIGTERM.
cat >"$work/bin/apt-get" <<'SH'
#!/bin/sh
[ "$1" = update ] && exit 0
if [ -x "$OSTREL_POLICY_RC_D" ]; then
  "$OSTREL_POLICY_RC_D" tftpd-hpa start; echo "policy $?" >>"$FAKE_LOG"
else
  echo "policy none" >>"$FAKE_LOG"
fi
case "$FAKE_APT" in
  fail) exit 100 ;;
  signal) kill -TERM "$PPID"; exit 0 ;;
esac
SH
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/apt-get" "$work/bin/sudo"

failures=0
# expect CASE WHAT: WHAT holds, or the case fails.
expect() {
  local case=$1
  shift
  if ! "$@"; then
    echo "FAIL [$case]: $*" >&2
    failures=$((failures + 1))
  fi
}

before_policy='#!/bin/sh
# the administrator'"'"'s own
exit 0'

# case  apt-get's behaviour  policy-rc.d before  status of the script
cases=(
  "installs     ok     none      0"
  "apt-fails    fail   none      100"
  "signal       signal none      130"
  "keeps-own    ok     own       0"
  "keeps-own-on-failure fail own 100"
)
for row in "${cases[@]}"; do
  read -r name apt before want_status <<<"$row"
  policy=$work/sbin/policy-rc.d
  rm -f "$policy" "$work/log"
  [ "$before" = own ] && printf '%s\n' "$before_policy" >"$policy" && chmod 755 "$policy"
  status=0
  PATH="$work/bin:$PATH" OSTREL_POLICY_RC_D=$policy FAKE_APT=$apt FAKE_LOG=$work/log \
    "$script" ostrel-test-no-such-package >"$work/out" 2>&1 || status=$?
  expect "$name" test "$status" = "$want_status"
  if [ "$before" = own ]; then
    expect "$name" test "$(cat "$policy")" = "$before_policy"
    expect "$name" grep -qx 'policy 0' "$work/log" # its own answer, not ours
  else
    expect "$name" test ! -e "$policy"
    expect "$name" grep -qx 'policy 101' "$work/log" # no service started during the install
  fi
done

# Nothing missing: nothing is installed, nothing made.
rm -f "$work/sbin/policy-rc.d" "$work/log"
PATH="$work/bin:$PATH" OSTREL_POLICY_RC_D=$work/sbin/policy-rc.d FAKE_LOG=$work/log \
  "$script" bash >"$work/out" 2>&1
expect nothing-missing test ! -e "$work/log"
expect nothing-missing test ! -e "$work/sbin/policy-rc.d"

((failures == 0)) || exit 1
echo "install-missing.sh: ${#cases[@]} install cases and one with nothing missing passed"
