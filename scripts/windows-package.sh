#!/bin/sh
# SPDX-License-Identifier: MIT
# Packs the Windows release: windows-package.sh BUILD_DIR VERSION PROGRAMMER_EXE CLI_EXE
# THIRD_PARTY_DIR makes BUILD_DIR/kl80x-VERSION-win64.zip, one folder of that name holding both
# programs stripped, README-Windows.txt, the project's licence and, under licenses/, the licences
# of what the programs link in. Called by the build (target windows_zip).
set -eu
build="$1" version="$2" programmer="$3" cli="$4" third_party="$5"
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
name="kl80x-$version-win64"
stage="$build/package"
rm -rf "$stage"
mkdir -p "$stage/$name/licenses"
x86_64-w64-mingw32-strip -o "$stage/$name/kl80x-programmer.exe" "$programmer"
x86_64-w64-mingw32-strip -o "$stage/$name/kl80x-cli.exe" "$cli"
# Text files with Windows line ends, so that Notepad of any age shows them.
crlf() { sed 's/\r*$/\r/' "$1" >"$2"; }
crlf "$source_dir/app/win32/README-Windows.txt" "$stage/$name/README-Windows.txt"
crlf "$source_dir/LICENSE" "$stage/$name/LICENSE.txt"
[ -f "$source_dir/NOTICE" ] && crlf "$source_dir/NOTICE" "$stage/$name/NOTICE.txt"
crlf "$third_party/sqlite/LICENSE.md" "$stage/$name/licenses/SQLite.txt"
crlf "$third_party/libpq/COPYRIGHT.txt" "$stage/$name/licenses/PostgreSQL-libpq.txt"
crlf /usr/share/doc/libcli11-dev/copyright "$stage/$name/licenses/CLI11.txt"
crlf /usr/share/doc/nlohmann-json3-dev/copyright "$stage/$name/licenses/nlohmann-json.txt"
crlf /usr/share/doc/libexpected-dev/copyright "$stage/$name/licenses/tl-expected.txt"
crlf /usr/share/doc/mingw-w64-x86-64-dev/copyright "$stage/$name/licenses/MinGW-w64-runtime.txt"
crlf /usr/share/doc/gcc-mingw-w64-base/copyright "$stage/$name/licenses/GCC-runtime.txt"
rm -f "$build/$name.zip"
(cd "$stage" && zip -q -X -r "$build/$name.zip" "$name")
rm -rf "$stage"
