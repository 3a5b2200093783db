#!/usr/bin/env bash
# Builds the Debian package from a build folder and checks it: its files, Depends and man
# pages; lintian (--pedantic) and appstreamcli find no error and no warning; the programs are
# built with the distribution's hardening. Installed with dpkg into a throw-away root that
# knows this machine's packages, the programs give their version (and the window its --help)
# without a display, both flashing programs hold the right to bind low ports, and as an
# ordinary user, in a network namespace of its own, ostrel-cli serves UDP port 69 and the
# window listens on it; a reinstall grants the right again, a failing setcap leaves a working
# install with a message, and a purge leaves nothing behind, not even the right on a hard link
# to a removed program.
# Usage: tests/package/check_package.sh [BUILD_FOLDER] (default build-package; scripts/package.sh
# configures it with the hardening flags). Needs root or sudo.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-$top/build-package}")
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
expected=$(sort <<LIST
./usr/bin/ostrel
./usr/bin/ostrel-cli
./usr/bin/ostrel-router-sim
./usr/share/applications/ostrel.desktop
./usr/share/doc/ostrel/changelog.gz
./usr/share/doc/ostrel/copyright
$(for size in 16 24 32 48 64 128 256; do echo "./usr/share/icons/hicolor/${size}x$size/apps/ostrel.png"; done)
./usr/share/icons/hicolor/scalable/apps/ostrel.svg
./usr/share/man/man1/ostrel-cli.1.gz
./usr/share/man/man1/ostrel-router-sim.1.gz
./usr/share/man/man1/ostrel.1.gz
./usr/share/metainfo/invalid.ostrel.ostrel.metainfo.xml
$(cd "$top/layouts" && for layout in *.layout; do echo "./usr/share/ostrel/layouts/$layout"; done)
LIST
)
[ "$files" = "$expected" ] || fail "the package holds"$'\n'"$files"$'\n'"instead of"$'\n'"$expected"

unpacked=$work/unpacked
dpkg-deb -x "$deb" "$unpacked"
man_page() { zcat "$unpacked/usr/share/man/man1/$1.1.gz"; }
for program in ostrel ostrel-cli ostrel-router-sim; do
  man_page "$program" | grep -q '^\.SH "SEE ALSO"' || fail "the man page of $program lacks SEE ALSO"
done
cli_page=$(man_page ostrel-cli)
for section in '"EXIT STATUS"' FILES COMMANDS; do
  grep -q "^\.SH $section" <<<"$cli_page" || fail "the man page of ostrel-cli lacks $section"
done
for installed in /etc/ostrel/ostrel.ini /usr/share/ostrel/layouts/ "layouts/ beside the program" ostrel/backups/; do
  grep -qF "$installed" <<<"$cli_page" || fail "the man page of ostrel-cli names no $installed"
done
if grep -nE 'UINT|TEXT:|INT in \[' <<<"$cli_page"; then fail "the man page of ostrel-cli shows the parser's notation"; fi
[ "$(zcat "$unpacked/usr/share/doc/ostrel/changelog.gz" | head -n 1)" = "ostrel ($version) unstable; urgency=medium" ] ||
  fail "the changelog does not start with this release's entry"
cmp -s "$unpacked/usr/share/doc/ostrel/copyright" "$top/cmake/debian/copyright" || fail "the copyright file differs"

# Bind-now, position independent, stack protector, fortified functions.
for program in ostrel ostrel-cli ostrel-router-sim; do
  binary=$unpacked/usr/bin/$program
  readelf -d "$binary" | grep -q 'FLAGS.*BIND_NOW' || fail "$program is not linked with bind-now"
  readelf -d "$binary" | grep -q 'FLAGS_1.*PIE' || fail "$program is not position independent"
  symbols=$(readelf --dyn-syms -W "$binary")
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "$program has no stack protector"
  grep -qE '__[a-z0-9_]+_chk@' <<<"$symbols" || fail "$program calls no fortified function"
done

echo "lintian --pedantic:"
lintian --pedantic -i -I --fail-on error,warning "$deb" >"$work/lintian.txt" 2>&1 ||
  { cat "$work/lintian.txt" >&2; fail "lintian found errors or warnings"; }
grep -E '^[EWIPX]: ' "$work/lintian.txt" || true # the remaining notes, if any

metainfo=$unpacked/usr/share/metainfo/invalid.ostrel.ostrel.metainfo.xml
appstreamcli validate --no-net --pedantic "$metainfo" || fail "appstreamcli rejects the metainfo"
grep -q "<release version=\"$version\"" "$metainfo" || fail "the metainfo lacks the release $version"
# With a web address for the project's files, the metainfo shows the README's picture.
cmake -DTEMPLATE="$top/src/app/resources/ostrel.metainfo.xml.in" -DOUTPUT="$work/shot.metainfo.xml" \
  -DID=invalid.ostrel.ostrel -DVERSION="$version" -DDATE=2026-12-25 \
  -DSCREENSHOT_BASE_URL=https://example.org/ostrel/ -P "$top/cmake/metainfo.cmake"
grep -qF '<image>https://example.org/ostrel/docs/ostrel-network-transfer.png</image>' "$work/shot.metainfo.xml" ||
  fail "the screenshot does not point at the README's picture"
[ -f "$top/docs/ostrel-network-transfer.png" ] || fail "the README's picture is gone"
appstreamcli validate --no-net --pedantic "$work/shot.metainfo.xml" || fail "appstreamcli rejects the metainfo with a screenshot"
desktop-file-validate "$unpacked/usr/share/applications/ostrel.desktop" || fail "desktop-file-validate rejects ostrel.desktop"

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

for program in ostrel-router-sim ostrel ostrel-cli; do
  said=$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/$program" --version) || fail "the installed $program --version failed"
  [ "$said" = "$program $version" ] || fail "the installed $program --version says '$said', not $version"
  [ "$program" != ostrel-router-sim ] || continue
  [ "$(capability_of "$root/usr/bin/$program")" = cap_net_bind_service=ep ] ||
    fail "$program lacks cap_net_bind_service after the install"
done
help=$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/ostrel" --help) || fail "the installed ostrel --help failed without a display"
grep -q '^Usage: ostrel ' <<<"$help" || fail "ostrel --help says: $help"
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
