#!/bin/sh
# SPDX-License-Identifier: MIT
# The release zip as a user gets it: unpacked into an empty folder, it holds what it must, its
# programs import system DLLs only, kl80x-cli.exe --version answers, and the window starts with
# no bridge and says so on Read (the window test's program case, on the unpacked program).
#   release_zip_test.sh ZIP VERSION WINE_RUNNER PREFIX WITH_DISPLAY WINDOW_TEST WORK_DIR
set -eu
zip="$1" version="$2" runner="$3" prefix="$4" with_display="$5" window_test="$6" work="$7"
fail() { echo "release zip: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
unzip -q "$zip" -d "$work"
dir="$work/kl80x-$version-win64"
for f in kl80x-programmer.exe kl80x-cli.exe README-Windows.txt LICENSE.txt \
  licenses/SQLite.txt licenses/PostgreSQL-libpq.txt; do
  [ -s "$dir/$f" ] || fail "$f is missing"
done
for exe in "$dir"/*.exe; do
  x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\tDLL Name: //p' >"$work/imports"
  # The DLLs of every Windows since 7; nothing to ship beside the program.
  if sed 's/\.dll$//I' "$work/imports" | tr 'A-Z' 'a-z' |
    grep -v -x -E 'kernel32|user32|gdi32|comctl32|advapi32|shell32|ws2_32|secur32|setupapi|msvcrt' \
      >"$work/foreign"; then
    fail "$(basename "$exe") imports DLLs that are not the system's: $(tr '\n' ' ' <"$work/foreign")"
  fi
  x86_64-w64-mingw32-objdump -h "$exe" | grep -q ' \.debug' && fail "$(basename "$exe") is not stripped"
done
answer="$("$runner" "$prefix" "$dir/kl80x-cli.exe" --version)"
[ "$answer" = "kl80x-cli $version" ] || fail "kl80x-cli.exe --version said \"$answer\""
KL80X_PROGRAMMER="$dir/kl80x-programmer.exe" "$with_display" "$runner" "$prefix" "$window_test" \
  --gtest_filter=ProgramTest.WithNoBridgeReadSaysNoDeviceIsConnected
rm -rf "$work"
echo "release zip: $(basename "$zip") unpacks and runs"
