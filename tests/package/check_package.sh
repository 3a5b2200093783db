#!/usr/bin/env bash
# Builds the Debian package from a build folder and checks it: its files and Depends; installed
# with dpkg into a throw-away root that knows this machine's packages, both programs give their
# version and hold the right to bind low ports, and as an ordinary user, in a network namespace
# of its own, ostrel-cli serves UDP port 69 and the window listens on it; a reinstall grants
# the right again, a failing setcap leaves a working install with a message, and a purge leaves
# nothing behind, not even the right on a hard link to a removed program.
# Usage: tests/package/check_package.sh [BUILD_FOLDER] (default build). Needs root or sudo.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-$top/build}")
export PATH=$PATH:/usr/sbin:/sbin # setcap, getcap, ldconfig for dpkg
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

deb=$("$top/scripts/package.sh" "$build" | tail -n 1)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-package.XXXXXX")
trap '$sudo rm -rf "$work"' EXIT
chmod 755 "$work" # nobody runs the installed program from here

fail() {
  printf 'check_package.sh: %s\n' "$*" >&2
  exit 1
}

echo "check_package.sh: $(basename "$deb")"
[ "$(basename "$deb")" = "ostrel_${version}_$(dpkg --print-architecture).deb" ] || fail "unexpected name $deb"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
names=$(tr ',|' '\n\n' <<<"$depends" | awk '{ print $1 }')
for needed in libcap2-bin libc6 libstdc++6 libqt6widgets6; do
  grep -qxF "$needed" <<<"$names" || fail "Depends lacks $needed"
done

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
expected=$(sort <<'LIST'
./usr/bin/ostrel
./usr/bin/ostrel-cli
./usr/bin/ostrel-router-sim
./usr/share/applications/ostrel.desktop
./usr/share/icons/hicolor/32x32/apps/ostrel.png
./usr/share/icons/hicolor/48x48/apps/ostrel.png
./usr/share/man/man1/ostrel-cli.1.gz
LIST
)
[ "$files" = "$expected" ] || fail "the package holds"$'\n'"$files"$'\n'"instead of"$'\n'"$expected"
man_page=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/man/man1/ostrel-cli.1.gz | zcat)
grep -q '^\.SH "EXIT STATUS"' <<<"$man_page" || fail "the man page lacks EXIT STATUS"

# An empty root whose dpkg database lists this machine's packages, so that Depends are checked.
new_root() {
  local root=$1
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
  dpkg-query --admindir="$root/var/lib/dpkg" -W -f '${binary:Package}\n' |
    while read -r package; do : >"$root/var/lib/dpkg/info/$package.list"; done
}
in_root() {
  local root=$1
  shift
  $sudo env PATH="$PATH" dpkg --root="$root" --force-script-chrootless "$@"
}
# Every file of the root but dpkg's database, and the package's entries in it.
leftovers() {
  local root=$1
  find "$root" -mindepth 1 ! -path "$root/var" ! -path "$root/var/lib" ! -path "$root/var/lib/dpkg*"
  find "$root/var/lib/dpkg/info" -name 'ostrel.*'
}
capability_of() { getcap "$1" | sed 's/^[^ ]* //'; }

# As nobody, in a network namespace of its own: PROGRAM serves a file on UDP port 69 and
# tftp-hpa's client fetches it. Status 0 when the file came.
serves_port_69_as_nobody() {
  local program=$1
  mkdir -p "$work/home"
  echo "probe $RANDOM" >"$work/home/probe.txt"
  chmod -R a+rX "$work/home"
  rm -f "$work/fetched.txt"
  $sudo unshare --net bash -s "$program" "$work" <<'SH'
set -eu
program=$1 work=$2
ip link set lo up
setpriv --reuid=nobody --regid=nogroup --clear-groups \
  "$program" tftpd --tftp-port 69 --home "$work/home" >"$work/tftpd.out" 2>"$work/tftpd.log" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 200); do
  grep -q 'UDP port 69' "$work/tftpd.log" && break
  kill -0 "$server" 2>/dev/null || exit 1
  sleep 0.05
done
cd "$work" && timeout 10 tftp -m binary 127.0.0.1 69 -c get probe.txt fetched.txt
cmp -s "$work/home/probe.txt" "$work/fetched.txt"
SH
}

# As nobody, in a network namespace of its own: the window program (off screen) listens on
# UDP port 69 within 10 s.
window_binds_port_69_as_nobody() {
  $sudo unshare --net bash -s "$1" "$work" <<'SH'
set -eu
program=$1 work=$2
setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME=/nonexistent QT_QPA_PLATFORM=offscreen \
  "$program" >"$work/window.log" 2>&1 &
window=$!
trap 'kill "$window" 2>/dev/null; wait "$window" 2>/dev/null || true' EXIT
for _ in $(seq 200); do
  ss -Hlun 'sport = :69' | grep -q . && exit 0
  kill -0 "$window" 2>/dev/null || exit 1
  sleep 0.05
done
exit 1
SH
}

root=$work/root
new_root "$root"
before=$(leftovers "$root")
in_root "$root" -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "dpkg -i failed"; }

for program in ostrel ostrel-cli; do
  said=$(DISPLAY="" "$root/usr/bin/$program" --version) || fail "the installed $program --version failed"
  [ "$said" = "$program $version" ] || fail "the installed $program --version says '$said', not $version"
  [ "$(capability_of "$root/usr/bin/$program")" = cap_net_bind_service=ep ] ||
    fail "$program lacks cap_net_bind_service after the install"
done
serves_port_69_as_nobody "$root/usr/bin/ostrel-cli" ||
  { cat "$work/tftpd.log" >&2; fail "the installed ostrel-cli did not serve UDP port 69 as nobody"; }
window_binds_port_69_as_nobody "$root/usr/bin/ostrel" ||
  { cat "$work/window.log" >&2; fail "the installed ostrel did not listen on UDP port 69 as nobody"; }
cp "$root/usr/bin/ostrel-cli" "$work/ostrel-cli-without-capability"
if serves_port_69_as_nobody "$work/ostrel-cli-without-capability"; then
  fail "port 69 needs no privileges in a new network namespace here: the check above proves nothing"
fi
grep -q 'needs privileges' "$work/tftpd.log" || { cat "$work/tftpd.log" >&2; fail "the copy failed otherwise"; }

in_root "$root" -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "reinstall failed"; }
[ "$(capability_of "$root/usr/bin/ostrel-cli")" = cap_net_bind_service=ep ] || fail "a reinstall drops the capability"

$sudo ln "$root/usr/bin/ostrel-cli" "$work/hard-link" # a link someone kept to the installed file
in_root "$root" --purge ostrel >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "dpkg --purge failed"; }
[ "$(leftovers "$root")" = "$before" ] || fail "the purge left:"$'\n'"$(leftovers "$root")"
[ -z "$(capability_of "$work/hard-link")" ] || fail "a hard link kept the capability after the purge"

# A file system without capabilities: setcap fails, the install still succeeds and says so.
mkdir -p "$work/no-caps-bin"
printf '#!/bin/sh\necho "Failed to set capabilities" >&2\nexit 1\n' >"$work/no-caps-bin/setcap"
chmod +x "$work/no-caps-bin/setcap"
new_root "$work/root2"
PATH="$work/no-caps-bin:$PATH" in_root "$work/root2" -i "$deb" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "dpkg -i failed where setcap fails"; }
grep -q 'binds UDP port 69 only when run as root' "$work/install.log" || fail "no message where setcap fails"

echo "check_package.sh: installed, bound port 69 as nobody, reinstalled, purged without a trace"
