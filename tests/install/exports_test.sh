#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the shared library's dynamic symbols: every defined one is an XQ_ entry, and every XQ_
# entry that the public header declares is there.
#   exports_test.sh LIBRARY XQ_HEADER
set -euo pipefail
library="${1:?shared library}"
header="${2:?xq.h}"

mapfile -t defined < <(nm -D --defined-only -C "$library" |
  awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }')
if [ ${#defined[@]} -eq 0 ]; then
  echo "exports: $library exports nothing" >&2
  exit 1
fi
status=0
for symbol in "${defined[@]}"; do
  if [[ "$symbol" != kl80x::XQ_* ]]; then
    echo "exports: $library exports \"$symbol\", which is not an XQ_ entry" >&2
    status=1
  fi
done
# The entries the header declares: a name XQ_... followed by its parameter list, outside comments.
mapfile -t declared < <(sed 's://.*$::' "$header" |
  grep -oE '\bXQ_[A-Za-z0-9_]+[[:space:]]*\(' | tr -d '( \t' | sort -u)
if [ ${#declared[@]} -eq 0 ]; then
  echo "exports: $header declares no XQ_ entry" >&2
  exit 1
fi
for entry in "${declared[@]}"; do
  found=0
  for symbol in "${defined[@]}"; do
    if [[ "$symbol" == "kl80x::$entry("* ]]; then found=1; fi
  done
  if [ $found -eq 0 ]; then
    echo "exports: $header declares $entry, but $library does not export it" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "exports: ${#defined[@]} symbols, all XQ_ entries;" \
  "all ${#declared[@]} entries of the header exported"
exit $status
