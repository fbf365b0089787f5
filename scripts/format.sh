#!/usr/bin/env bash
# Formats every C++ source of the project with the style in .clang-format,
# and the page's JavaScript (webui/js) with prettier and .prettierrc.json:
# the committed files and those not yet committed (git's ignore rules keep
# build folders out). With --check it changes nothing and fails when a file
# is not formatted, naming each file and line (for the page's JavaScript as
# a diff from its formatted form); the test command runs it that way.
# prettier is the one that package-lock.json pins, from node_modules.
set -euo pipefail
cd "$(dirname "$0")/.."

check=false
if [ "${1:-}" = "--check" ]; then check=true; fi

# The files of the work tree matching the patterns. A committed file deleted
# from the work tree is listed by git too; only what is there is taken.
list_files() {
  local -n into=$1
  shift
  into=()
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    local f
    while IFS= read -r -d '' f; do
      [ -f "$f" ] && into+=("$f")
    done < <(git ls-files -z --cached --others --exclude-standard -- "$@" | sort -zu)
  else
    local pattern names=()
    for pattern in "$@"; do
      ((${#names[@]})) && names+=(-o)
      names+=(-path "./$pattern")
    done
    mapfile -d '' into < <(find . -path './build*' -prune -o -path ./node_modules -prune -o \
      \( "${names[@]}" \) -type f -print0)
  fi
}

cpp=()
page=()
list_files cpp '*.cc' '*.h'
((${#cpp[@]})) || { echo "format: no C++ sources found" >&2; exit 1; }
list_files page 'webui/js/*.js'

failed=0
if $check; then
  clang-format --style=file --dry-run --Werror "${cpp[@]}" || failed=1
else
  clang-format --style=file -i "${cpp[@]}"
fi

if ((${#page[@]})); then
  prettier=node_modules/prettier/bin/prettier.cjs
  if [ ! -f "$prettier" ]; then
    echo "format: prettier isn't installed in node_modules; run 'npm ci' (or scripts/setup.sh) first" >&2
    exit 1
  fi
  run_prettier() { node "$prettier" --config .prettierrc.json --no-editorconfig "$@"; }
  if $check; then
    # --list-different names the files (status 1), or says why it could not
    # read one (status 2); the diff shows where each listed file differs.
    status=0
    listed=$(run_prettier --list-different "${page[@]}") || status=$?
    ((status <= 1)) || failed=1
    while IFS= read -r f; do
      [ -n "$f" ] || continue
      diff -u --label "$f" --label "$f (formatted)" "$f" <(run_prettier "$f") >&2 || true
      failed=1
    done <<<"$listed"
  else
    run_prettier --write --log-level warn "${page[@]}"
  fi
fi

if ((failed)); then
  echo "format: files above are not formatted; 'bash scripts/format.sh' formats them" >&2
  exit 1
fi
