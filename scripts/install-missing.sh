#!/usr/bin/env bash
# Installs those of the named Debian packages that are missing, without letting any package
# start a service while it is installed. Usage: scripts/install-missing.sh PACKAGE...
# A policy-rc.d that was there before is left as it is; one made here is removed again.
set -euo pipefail

missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
((${#missing[@]})) || exit 0

printf '\n=== installing %s\n' "${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
policy=${OSTREL_POLICY_RC_D:-/usr/sbin/policy-rc.d} # another path only for the tests
if [ ! -e "$policy" ] && [ ! -L "$policy" ]; then
  trap '$sudo rm -f "$policy"' EXIT
  trap 'exit 130' INT TERM
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod +x "$policy"
fi
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
