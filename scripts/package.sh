#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages, checks them with lintian, installs them with apt-get, runs the
# programs from /usr/bin, checks the installed library and man page, builds the consumer project
# against the installed -dev package, and removes the packages again (also when a step fails).
#
# It packages the plain build that scripts/test.sh made in build/ (or $KL80X_BUILD_DIR) when
# there is one; otherwise it builds the programs without tests and benchmarks in build-package/.
# Runs as root or through sudo; needs no terminal.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

bash scripts/install-packages.sh lintian dpkg-dev file cmake ninja-build g++ pkg-config scdoc \
  man-db binutils

build_dir="${KL80X_BUILD_DIR:-build}"
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  build_dir=build-package
  KL80X_BUILD_DIR="$build_dir" bash scripts/setup.sh -DKL80X_WERROR=ON \
    -DKL80X_BUILD_TESTS=OFF -DKL80X_BUILD_BENCH=OFF
else
  cmake --build "$build_dir" --parallel "${KL80X_JOBS:-$(nproc)}"
fi
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")"
[ -n "$version" ] || { echo "package: no project version in $build_dir" >&2; exit 1; }

packages=(kl80x-programmer kl80x-cli kl80x-emulator kl80x-dashboard kl80x-postgresql
  libkl80x-bridgelib1 libkl80x-bridgelib-dev)
out="$build_dir/packages"
rm -f "$out"/*.deb
(cd "$build_dir" && cpack -G DEB)
debs=()
for p in "${packages[@]}"; do
  deb="$out/${p}_${version}_amd64.deb"
  [ -f "$deb" ] || { echo "package: $deb was not built" >&2; exit 1; }
  debs+=("$deb")
done

# No error, and no warning but these, each kept on purpose (README, "Debian packages"):
#   pkg-config-unavailable-for-cross-compilation  the .pc lies in /usr/lib/pkgconfig, not in the
#                                                 multiarch folder: the packages are native builds
#   maintscript-calls-ldconfig                    CPack writes postinst and postrm that run
#                                                 ldconfig for the shared library
lintian --fail-on error,warning \
  --suppress-tags pkg-config-unavailable-for-cross-compilation,maintscript-calls-ldconfig \
  "${debs[@]}"

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
apt_get() {
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=300 -y "$@" </dev/null
}
work="$(mktemp -d)"
remove_packages() {
  apt_get purge "${packages[@]}" >/dev/null || true
  rm -rf "$work"
}
trap remove_packages EXIT

# apt-get takes a package file only as a path (./…).
apt_get install --no-install-recommends "${debs[@]/#/$root/}"

for program in kl80x-cli kl80x-emulator kl80x-programmer; do
  printed="$(/usr/bin/$program --version)"
  if [ "$printed" != "$program $version" ]; then
    echo "package: /usr/bin/$program --version printed \"$printed\", not \"$program $version\"" >&2
    exit 1
  fi
  echo "package: $printed"
done
# The dashboard prints its version alone.
printed="$(/usr/bin/kl80x-dashboard --version)"
[ "$printed" = "$version" ] || {
  echo "package: /usr/bin/kl80x-dashboard --version printed \"$printed\", not \"$version\"" >&2
  exit 1
}

# The PostgreSQL store: not linked into the programs, loaded from its installed place for a
# PostgreSQL URL (nothing listens on port 1, so the connection is refused), and named when its
# package is gone.
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
module="/usr/lib/$multiarch/kl80x/kl80x-postgresql.so"
[ -f "$module" ] || { echo "package: $module is not installed" >&2; exit 1; }
for program in kl80x-cli kl80x-dashboard; do
  ! readelf -d "/usr/bin/$program" | grep -q 'libpq' ||
    { echo "package: /usr/bin/$program links libpq" >&2; exit 1; }
done
pg_url="postgresql://station:secret@127.0.0.1:1/trail"
said="$(/usr/bin/kl80x-cli audit --db "$pg_url" 2>&1 || true)"
grep -qF "cannot connect to postgresql://station:***@127.0.0.1:1/trail" <<<"$said" || {
  echo "package: kl80x-cli did not reach PostgreSQL through $module: $said" >&2; exit 1; }
echo "package: kl80x-cli opens PostgreSQL URLs through $module"
apt_get purge kl80x-postgresql >/dev/null
status=0
said="$(/usr/bin/kl80x-cli audit --db "$pg_url" 2>&1)" || status=$?
if [ "$status" -ne 1 ] || ! grep -qF "the PostgreSQL store is not installed" <<<"$said" ||
  ! grep -qF "the package kl80x-postgresql installs it" <<<"$said"; then
  echo "package: without kl80x-postgresql, kl80x-cli said (exit $status): $said" >&2
  exit 1
fi
echo "package: without kl80x-postgresql: $said"

# The QR encoder: not linked into kl80x-cli (dpkg-shlibdeps cannot see it), so its package is in
# kl80x-cli's Depends by hand, and label loads it from there.
! readelf -d /usr/bin/kl80x-cli | grep -q 'libqrencode' ||
  { echo "package: /usr/bin/kl80x-cli links libqrencode" >&2; exit 1; }
depends="$(dpkg-query -W -f='${Depends}' kl80x-cli)"
grep -qE '(^|, )libqrencode4( |,|$)' <<<"$depends" ||
  { echo "package: kl80x-cli's Depends lacks libqrencode4: $depends" >&2; exit 1; }
said="$(LD_DEBUG=libs /usr/bin/kl80x-cli label --db "$work/none.sqlite" --serial KL1 2>&1 || true)"
grep -q 'calling init: /lib.*/libqrencode\.so\.4' <<<"$said" ||
  { echo "package: kl80x-cli label did not load libqrencode.so.4: $said" >&2; exit 1; }
echo "package: kl80x-cli depends on libqrencode4 ($depends) and loads it for label only"

bash tests/install/exports_test.sh /usr/lib/libkl80x-bridgelib.so.1 \
  /usr/include/kl80x/bridgelib/xq.h

# The installed manual. A minimal image may exclude /usr/share/man from every package
# (dpkg's path-exclude); then the page is read from the package file itself.
if [ -f /usr/share/man/man1/kl80x-cli.1.gz ]; then
  manual="$(MANWIDTH=100 man kl80x-cli 2>/dev/null | col -b)"
else
  echo "package: dpkg left out /usr/share/man; reading the page from the package"
  manual="$(dpkg-deb --fsys-tarfile "$out/kl80x-cli_${version}_amd64.deb" |
    tar -xO ./usr/share/man/man1/kl80x-cli.1.gz | gzip -d | MANWIDTH=100 man -l - | col -b)"
fi
for option in --set --base --dry-run --serial-pattern; do
  grep -qF -- "$option" <<<"$manual" || { echo "package: man kl80x-cli lacks $option" >&2; exit 1; }
done
echo "package: man kl80x-cli names --set, --base, --dry-run and --serial-pattern"

cmake -DPREFIX=/usr -DWORK_DIR="$work/consumer" -DSOURCE_DIR="$root/tests/consumer" \
  -DGENERATOR=Ninja "-DEXPECTED=^kl80x $version, library version 0x01030008" \
  -P tests/consumer/consumer_test.cmake

apt_get purge "${packages[@]}"
for path in /usr/bin/kl80x-cli /usr/bin/kl80x-emulator /usr/bin/kl80x-programmer \
  /usr/bin/kl80x-dashboard /usr/lib/libkl80x-bridgelib.so.1 \
  /usr/include/kl80x/bridgelib/xq.h "$module"; do
  [ ! -e "$path" ] || { echo "package: $path is still there after the purge" >&2; exit 1; }
done
trap 'rm -rf "$work"' EXIT
echo "package: ${#debs[@]} packages built, lintian-clean, installed, used and removed"
