#!/usr/bin/env bash
# The engine slots' lock rules are checked by the compiler: Clang with
# -Wthread-safety accepts the right use and refuses each fault of
# lock_rules_fixture.cc with the analysis's own words.
# Usage: lock_rules_test.sh CLANG++ SOURCE_DIR
set -uo pipefail
clang="$1"
source_dir="$2"
fixture="$source_dir/tests/shared/lock_rules_fixture.cc"
failed=0

compile() {
  "$clang" -std=c++20 -fsyntax-only -Wthread-safety -Werror -I"$source_dir" -DLOCK_CASE="$1" "$fixture" 2>&1
}

if ! out=$(compile 0); then
  echo "the right use of the lock does not compile:"
  echo "$out"
  failed=1
fi

while IFS='|' read -r case want; do
  if out=$(compile "$case"); then
    echo "case $case compiled; expected: $want"
    failed=1
  elif ! grep -qF -- "$want" <<<"$out"; then
    echo "case $case failed without \"$want\":"
    echo "$out"
    failed=1
  fi
done <<'CASES'
1|cannot call function 'engine_running' while mutex 'state.engine_slots.mutex_' is held
2|acquiring mutex 'state.engine_slots.mutex_' that is already held
CASES
exit $failed
