#!/usr/bin/env bash
# Our lock rules are checked by the compiler: Clang with -Wthread-safety
# accepts the right use and refuses each fault of lock_rules_fixture.cc
# (the engine slots' lock, the mutex, its scoped lock and its condition
# variable) with the analysis's own words; and for every field that a mutex
# guards in our sources, a touch without the mutex planted in a copy of its
# source is refused too, so a field that loses its mark fails here. Every
# guarded field needs its row: one declared without a row fails as well.
# Usage: lock_rules_test.sh CLANG++ SOURCE_DIR
set -uo pipefail
clang="$1"
source_dir="$2"
fixture="$source_dir/tests/shared/lock_rules_fixture.cc"
failed=0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

check() {
  "$clang" -std=c++20 -fsyntax-only -Wthread-safety -Werror -I"$source_dir" "$@" 2>&1
}
# A source file, or a header compiled as one.
check_file() {
  case "$1" in
    *.h) check -x c++ -Wno-pragma-once-outside-header "$1" ;;
    *) check "$1" ;;
  esac
}

# The compiles run side by side, each leaving what it found in a file of its
# own, read in order once all have ended: one after another they took up
# to five minutes on a busy machine.
verdict() { echo "$2" >"$scratch/verdict.$1"; }

right_use() {
  local out
  if ! out=$(check -DLOCK_CASE=0 "$fixture"); then
    verdict 0 "the right use of the lock does not compile:"$'\n'"$out"
  fi
}

fixture_case() {
  local case="$1" want="$2" out
  if out=$(check -DLOCK_CASE="$case" "$fixture"); then
    verdict "case$case" "case $case compiled; expected: $want"
  elif ! grep -qF -- "$want" <<<"$out"; then
    verdict "case$case" "case $case failed without \"$want\":"$'\n'"$out"
  fi
}

# A planted fault: the source, the line after which it goes (its first
# match), the planted line, and the words that must refuse it. The source
# must compile as it stands, so that only the planted line is refused.
planted_fault() {
  local n="$1" file="$2" anchor="$3" planted="$4" want="$5" out copy
  copy="$scratch/$n/$(basename "$file")"
  mkdir -p "$scratch/$n"
  if ! out=$(check_file "$source_dir/$file"); then
    verdict "plant$n" "$file does not compile under the analysis as it stands:"$'\n'"$out"
    return
  fi
  if ! grep -qF -- "$anchor" "$source_dir/$file"; then
    verdict "plant$n" "$file no longer has the line \"$anchor\" to plant \"$planted\" after"
    return
  fi
  awk -v anchor="$anchor" -v planted="$planted" \
    '{ print } !done && index($0, anchor) { print planted; done = 1 }' "$source_dir/$file" >"$copy"
  if out=$(check_file "$copy"); then
    verdict "plant$n" "$file with \"$planted\" compiled; expected: $want"
  elif ! grep -qF -- "$want" <<<"$out"; then
    verdict "plant$n" "$file with \"$planted\" failed without \"$want\":"$'\n'"$out"
  fi
}

right_use &

while IFS='|' read -r case want; do
  fixture_case "$case" "$want" &
done <<'CASES'
1|cannot call function 'engine_running' while mutex 'state.engine_slots.mutex_' is held
2|acquiring mutex 'state.engine_slots.mutex_' that is already held
3|calling function 'wait' requires holding mutex 'c.mutex' exclusively
4|reading variable 'count' requires holding mutex 'c.mutex'
5|acquiring mutex 'c.mutex' that is already held
CASES

# One row at least for each guarded field: a touch where its mutex is not
# held. A header's fields are touched in the header itself or in the source
# of the same name beside it.
planted_rows=$(
  cat <<'PLANTED'
desktop/runtime.cc|void ThreadPool::post(std::function<void()> job) {|  if (jobs_.empty()) {}|reading variable 'jobs_' requires holding mutex 'mutex_'
desktop/runtime.cc|void ThreadPool::worker(bool permanent) {|  if (stopping_) return;|reading variable 'stopping_' requires holding mutex 'mutex_'
desktop/runtime.cc|void ThreadPool::worker(bool permanent) {|  if (threads_ == 0) return;|reading variable 'threads_' requires holding mutex 'mutex_'
desktop/runtime.cc|void ThreadPool::worker(bool permanent) {|  ++idle_;|writing variable 'idle_' requires holding mutex 'mutex_' exclusively
desktop/runtime.cc|  --idle_;|  ready_.notify_one(); mutex_.unlock(); ready_.wait(mutex_); mutex_.lock();|calling function 'wait' requires holding mutex 'mutex_' exclusively
desktop/headless_backend.cc|void quit() override EXCLUDES(mutex_) {|    quit_ = true;|writing variable 'quit_' requires holding mutex 'mutex_' exclusively
desktop/headless_backend.cc|void run_loop() override EXCLUDES(mutex_) {|    if (jobs_.empty()) return;|reading variable 'jobs_' requires holding mutex 'mutex_'
shared/app_state.h|const Mutex& mutex() const RETURN_CAPABILITY(mutex_) { return mutex_; }|  bool planted() const { return children_[0].has_value(); }|reading variable 'children_' requires holding mutex 'mutex_'
shared/app_state.h|const Mutex& mutex() const RETURN_CAPABILITY(mutex_) { return mutex_; }|  std::uint64_t planted() const { return log_starts_[0]; }|reading variable 'log_starts_' requires holding mutex 'mutex_'
shared/app_state.h|const Mutex& mutex() const RETURN_CAPABILITY(mutex_) { return mutex_; }|  void planted() { start_failures_[0].reset(); }|variable 'start_failures_' requires holding mutex 'mutex_'
PLANTED
)

# Every field declared GUARDED_BY in the sources (not the tests, not the
# macro's own definition), as "file|field|mutex".
guarded_fields() {
  (cd "$source_dir" && grep -rnE --include='*.h' --include='*.cc' '[A-Za-z0-9_]+ (PT_)?GUARDED_BY\(' \
    context desktop engine platform server shared shell) |
    grep -v '^platform/thread_annotations.h:' |
    sed -E 's/^([^:]*):[0-9]+:.*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*) (PT_)?GUARDED_BY\(([^)]*)\).*/\1|\2|\4/'
}

fields=$(guarded_fields)
if [ -z "$fields" ]; then
  verdict fields "no field declared GUARDED_BY was found under $source_dir"
fi
while IFS='|' read -r declared field mutex; do
  [ -n "$declared" ] || continue
  covered=0
  while IFS='|' read -r file _ _ want; do
    [ "${file%.*}" = "${declared%.*}" ] || continue
    case "$want" in *"variable '$field' requires holding mutex '$mutex'"*) covered=1 ;; esac
  done <<<"$planted_rows"
  if ((!covered)); then
    verdict "field.${declared//\//_}.$field" \
      "$declared declares $field GUARDED_BY($mutex) with no planted row here that touches it without $mutex"
  fi
done <<<"$fields"

n=0
while IFS='|' read -r file anchor planted want; do
  n=$((n + 1))
  planted_fault "$n" "$file" "$anchor" "$planted" "$want" &
done <<<"$planted_rows"

wait
for found in "$scratch"/verdict.*; do
  [ -e "$found" ] || continue
  cat "$found"
  failed=1
done
exit $failed
