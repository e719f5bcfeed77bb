#!/usr/bin/env bash
# Builds the Debian package of a configured and built tree, checks what it
# holds, unpacks it into a scratch root with dpkg -x and runs the installed
# binary's --version from there.
#   test_package.sh CPACK BUILD_DIR
set -euo pipefail

cpack=$1
build=$(cd "$2" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/nimbrel-deb.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail() {
  printf 'test_package: FAIL: %s\n' "$*" >&2
  exit 1
}

if ! (cd "$build" && "$cpack" -G DEB -B "$scratch/out") >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack -G DEB failed"
fi
shopt -s nullglob
debs=("$scratch"/out/nimbrel_*.deb)
((${#debs[@]} == 1)) || fail "expected one nimbrel_*.deb, found: ${debs[*]:-none}"
deb=${debs[0]}
echo "built $(basename "$deb")"

version=$(dpkg-deb --field "$deb" Version)
depends=$(dpkg-deb --field "$deb" Depends)
[[ $(dpkg-deb --field "$deb" Package) == nimbrel ]] || fail "package name"
[[ $depends == *libc6* ]] || fail "Depends lacks the shared libraries the binary links: '$depends'"
[[ $(dpkg-deb --field "$deb" Recommends) == *docker* ]] || fail "Recommends names no docker client"

# Exactly these files, nothing else (directories aside).
files=$(dpkg-deb --fsys-tarfile "$deb" | tar -t -v | awk '$1 !~ /^d/ {print $NF}' | sort)
expected=$(printf '%s\n' ./usr/bin/nimbrel ./usr/lib/systemd/user/nimbrel.service \
  ./usr/share/man/man1/nimbrel.1.gz ./usr/share/doc/nimbrel/copyright \
  ./usr/share/doc/nimbrel/changelog.gz | sort)
[[ $files == "$expected" ]] || fail "package files differ: got
$files"

root=$scratch/root
dpkg -x "$deb" "$root"
[[ -x $root/usr/bin/nimbrel ]] || fail "/usr/bin/nimbrel is not executable"
got=$("$root/usr/bin/nimbrel" --version)
[[ $got == "nimbrel $version" ]] || fail "installed binary says '$got', package version is $version"
echo "installed binary: $got"

unit=$root/usr/lib/systemd/user/nimbrel.service
grep -qx 'ExecStart=/usr/bin/nimbrel $NIMBREL_ORIGINS' "$unit" || fail "unit does not start /usr/bin/nimbrel"
grep -qx 'NoNewPrivileges=yes' "$unit" || fail "unit lacks NoNewPrivileges=yes"
grep -qx 'ProtectSystem=strict' "$unit" || fail "unit lacks ProtectSystem=strict"
# A terminal for docker run -it needs the pseudo-terminal devices and ioctl
# and setsid: PrivateDevices= keeps the former, the filter must keep the rest.
grep -qx 'PrivateDevices=yes' "$unit" || fail "unit lacks PrivateDevices=yes"
grep -qx 'SystemCallFilter=@system-service' "$unit" || fail "unit's system-call filter changed"
if command -v systemd-analyze >/dev/null 2>&1; then
  filter=$(systemd-analyze syscall-filter @system-service 2>/dev/null)
  for call in ioctl setsid; do
    grep -qw "$call" <<<"$filter" || fail "@system-service no longer allows $call, which a terminal needs"
  done
fi
gzip -t "$root/usr/share/man/man1/nimbrel.1.gz" || fail "man page is not valid gzip"
zcat "$root/usr/share/man/man1/nimbrel.1.gz" | grep -q '^\.TH NIMBREL 1' || fail "man page has no .TH NIMBREL 1"
zcat "$root/usr/share/doc/nimbrel/changelog.gz" | head -n 1 | grep -q "^nimbrel ($version) " ||
  fail "the changelog's newest entry is not for $version"

# Debian's own checker, where it is installed: nothing about the package's
# documentation files (copyright, changelog) nor its description. The
# maintainer address is the builder's to set (NIMBREL_PACKAGE_MAINTAINER).
if command -v lintian >/dev/null; then
  lintian "$deb" >"$scratch/lintian.log" 2>&1 || true
  if grep -v bogus-mail-host "$scratch/lintian.log" | grep -E '^[EW]: .*(copyright|changelog|description)' >&2; then
    fail "lintian complains about the package's copyright, changelog or description"
  fi
  echo "lintian: nothing about copyright, changelog or description"
fi
echo "package contents, unit and man page as expected"
