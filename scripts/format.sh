#!/usr/bin/env bash
# Formats every C++ source of the project with the style in .clang-format:
# the committed ones and those not yet committed (git's ignore rules keep
# build folders out). With --check it changes nothing and fails, naming each
# file and line, when a source is not formatted; the test command runs it
# that way.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=(-i)
if [ "${1:-}" = "--check" ]; then mode=(--dry-run --Werror); fi

files=()
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # A committed file deleted from the work tree is listed too; only what is
  # there is formatted.
  while IFS= read -r -d '' f; do
    [ -f "$f" ] && files+=("$f")
  done < <(git ls-files -z --cached --others --exclude-standard -- '*.cc' '*.h' | sort -zu)
else
  mapfile -d '' files < <(find . -path './build*' -prune -o -path ./node_modules -prune -o \
    \( -name '*.cc' -o -name '*.h' \) -type f -print0)
fi
((${#files[@]})) || { echo "format: no C++ sources found" >&2; exit 1; }
clang-format --style=file "${mode[@]}" "${files[@]}"
