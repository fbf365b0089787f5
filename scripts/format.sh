#!/usr/bin/env bash
# Formats every C++ source of the project with the style in .clang-format.
# With --check it changes nothing and fails, naming each file and line, when
# a source is not formatted; the test command runs it that way.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=(-i)
if [ "${1:-}" = "--check" ]; then mode=(--dry-run --Werror); fi

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' files < <(git ls-files -z -- '*.cc' '*.h')
else
  mapfile -d '' files < <(find . -path ./build -prune -o -path ./node_modules -prune -o \
    \( -name '*.cc' -o -name '*.h' \) -type f -print0)
fi
((${#files[@]})) || { echo "format: no C++ sources found" >&2; exit 1; }
clang-format --style=file "${mode[@]}" "${files[@]}"
