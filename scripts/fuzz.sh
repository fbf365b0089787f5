#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) into their own build folder and runs them.
#
#   scripts/fuzz.sh [seconds]      every target for that long (default 60),
#                                  VELMARIN_FUZZ_JOBS at a time (default 4)
#   scripts/fuzz.sh --build        only builds
#   scripts/fuzz.sh --run NAME S   one target for S seconds
#
# Every run first replays the target's whole seed corpus (tests/fuzz/corpus/
# NAME), so an input once found and added there stays a regression test.
# New inputs go to <folder>/corpus/NAME, findings to <folder>/findings/NAME/,
# and one line per run (executions, findings) to <folder>/report.txt.
# The folder is VELMARIN_FUZZ_BUILD_DIR, by default build/fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
fuzz_dir="${VELMARIN_FUZZ_BUILD_DIR:-${VELMARIN_BUILD_DIR:-build}/fuzz}"
jobs="${VELMARIN_FUZZ_JOBS:-4}"

build() {
  local options=()
  [ -f "$fuzz_dir/build.ninja" ] ||
    options=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVELMARIN_FUZZ=ON -DBUILD_TESTING=OFF)
  VELMARIN_BUILD_DIR="$fuzz_dir" VELMARIN_BUILD_TARGET=velmarin_fuzzers bash scripts/build.sh "${options[@]}"
}

targets() {
  for f in tests/fuzz/*_fuzz.cc; do
    f=${f##*/}
    echo "${f%_fuzz.cc}"
  done
}

run_one() {
  local name=$1 seconds=$2
  local program="$fuzz_dir/tests/fuzz/${name}_fuzz"
  local seeds="$root/tests/fuzz/corpus/$name"
  local work="$fuzz_dir/corpus/$name" findings="$fuzz_dir/findings/$name" log="$fuzz_dir/logs/$name.log"
  [ -x "$program" ] || { echo "fuzz: $program is not built (scripts/fuzz.sh --build)" >&2; return 1; }
  mkdir -p "$work" "$findings" "$fuzz_dir/logs" "$seeds"
  local before after rc=0
  before=$(find "$findings" -type f | wc -l)
  # Sanitizer reports end the run; a unit slower than 10 s counts as a hang.
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" \
    "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" "$seeds" >"$log" 2>&1 || rc=$?
  after=$(find "$findings" -type f | wc -l)
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -n 1)
  printf '%-20s %12s executions in %4ss  %d findings\n' "$name" "${runs:-?}" "$seconds" "$((after - before))" |
    tee -a "$fuzz_dir/report.txt"
  if ((rc != 0)); then
    tail -n 80 "$log" >&2
    echo "fuzz: $name failed; the input is in $findings/ (log $log)" >&2
  fi
  return "$rc"
}

case "${1:-}" in
  --build)
    build
    ;;
  --run)
    [ $# -eq 3 ] || { echo "usage: scripts/fuzz.sh --run NAME SECONDS" >&2; exit 2; }
    run_one "$2" "$3"
    ;;
  *)
    seconds="${1:-60}"
    build
    : >"$fuzz_dir/report.txt"
    failed=0
    running=0
    for name in $(targets); do
      if ((running >= jobs)); then
        wait -n || failed=1
        running=$((running - 1))
      fi
      run_one "$name" "$seconds" &
      running=$((running + 1))
    done
    while ((running > 0)); do
      wait -n || failed=1
      running=$((running - 1))
    done
    echo "fuzz: report in $fuzz_dir/report.txt"
    exit "$failed"
    ;;
esac
