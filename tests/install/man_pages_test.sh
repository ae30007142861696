#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the man pages as man reads them: each renders without a warning, and each program's
# page names every subcommand and every option that the program's own --help lists, so that an
# option added to a program without its manual fails here.
#   man_pages_test.sh PAGE_DIR PROGRAM...
set -euo pipefail
page_dir="${1:?folder of the built pages}"
shift

status=0
fail() {
  echo "man pages: $*" >&2
  status=1
}

# The long options in a --help text: "--name" at the start of an option line.
help_options() {
  grep -oE '^ +(-[a-zA-Z], ?)?--[a-z][a-z0-9-]*' | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u
}

for program in "$@"; do
  name="$(basename "$program")"
  page="$page_dir/$name.1"
  if [ ! -f "$page" ]; then
    fail "no page $page for $name"
    continue
  fi
  # As lintian reads a page: warnings of groff and man are errors here.
  warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null ||
    true)"
  [ -z "$warnings" ] || fail "$page: $warnings"
  text="$(LC_ALL=C.UTF-8 MANWIDTH=200 man -E UTF-8 -l "$page" 2>/dev/null | col -b)"

  help="$("$program" --help 2>&1 || true)"
  checked=0
  for option in $(help_options <<<"$help"); do
    grep -qF -- "$option" <<<"$text" || fail "$name: the page does not name $option"
    checked=$((checked + 1))
  done
  # Subcommands, as a CLI11 help lists them under "Subcommands:"; each has a section and every
  # option of its own --help is named.
  subcommands="$(sed -n '/^Subcommands:/,/^$/p' <<<"$help" | grep -oE '^  [a-z][a-z-]*' |
    tr -d ' ' || true)"
  for sub in $subcommands; do
    grep -qE "^ {3}$sub( |$)" <<<"$text" || fail "$name: the page has no section for $sub"
    for option in $(help_options < <("$program" "$sub" --help 2>&1 || true)); do
      grep -qF -- "$option" <<<"$text" || fail "$name $sub: the page does not name $option"
      checked=$((checked + 1))
    done
  done
  [ $checked -gt 0 ] || fail "$name: its --help lists no option to check"
  echo "man pages: $name: $checked options named"
done
exit $status
