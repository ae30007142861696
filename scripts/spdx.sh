#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Puts "SPDX-License-Identifier: MIT" on the first line of every source, script and build file
# that lacks it, in the comment form of its kind (after the #! line of a script).
#   scripts/spdx.sh [FILE...]          add the line (default: every file git tracks)
#   scripts/spdx.sh --check [FILE...]  change nothing; list the files without it, exit 1 if any
# Which files count, and their comment form:
#   C and C++ sources and headers (.c .cc .cpp .h .hpp .h.in), resource scripts (.rc)   //
#   CMakeLists.txt, .cmake, .cmake.in, .pc.in, shell and Python scripts, and any file
#   that starts with #!                                                               #
#   linker version scripts (.map)                                                     /* */
# Everything else (data, documents, images, seeds) is left alone.
# Without FILE arguments outside a git checkout, --check exits 77 (a skip for ctest).
set -euo pipefail

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi

readonly tag="SPDX-License-Identifier: MIT"

starts_with_shebang() {
  [ "$(head -c 2 "$1" | tr -d '\0')" = "#!" ]
}

# The comment line for FILE, or nothing when the file is not one that carries it.
line_for() {
  local file="$1" base
  base="$(basename "$file")"
  case "$base" in
    *.c | *.cc | *.cpp | *.h | *.hpp | *.h.in | *.rc) echo "// $tag" ;;
    CMakeLists.txt | *.cmake | *.cmake.in | *.pc.in | *.sh | *.bash | *.py) echo "# $tag" ;;
    *.map) echo "/* $tag */" ;;
    *)
      if [ -f "$file" ] && starts_with_shebang "$file"; then echo "# $tag"; fi
      ;;
  esac
}

# True when the line sits where it belongs: the first line, or the second after a #! line.
has_line() {
  local file="$1" first
  if starts_with_shebang "$file"; then
    first="$(sed -n 2p "$file")"
  else
    first="$(sed -n 1p "$file")"
  fi
  [[ "$first" == *"$tag"* ]]
}

add_line() {
  local file="$1" line="$2" tmp
  tmp="$(mktemp "$file.spdx.XXXXXX")"
  if starts_with_shebang "$file"; then
    { sed -n 1p "$file"; echo "$line"; sed -n '2,$p' "$file"; } >"$tmp"
  else
    { echo "$line"; cat "$file"; } >"$tmp"
  fi
  # Keep the file's mode (scripts stay executable).
  chmod --reference="$file" "$tmp"
  mv "$tmp" "$file"
}

files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  root="$(cd "$(dirname "$0")/.." && pwd)"
  if ! git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    echo "spdx: $root is not a git checkout; nothing to check" >&2
    exit 77
  fi
  cd "$root"
  mapfile -t files < <(git ls-files)
fi

missing=()
for file in "${files[@]}"; do
  # A file deleted in the work tree but still in the index is not there to check.
  [ -f "$file" ] || continue
  line="$(line_for "$file")"
  [ -n "$line" ] || continue
  has_line "$file" && continue
  if [ $check -eq 1 ]; then
    missing+=("$file")
  else
    add_line "$file" "$line"
    echo "spdx: $file"
  fi
done

if [ $check -eq 1 ] && [ ${#missing[@]} -gt 0 ]; then
  echo "spdx: ${#missing[@]} file(s) without \"$tag\" on their first line:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  exit 1
fi
