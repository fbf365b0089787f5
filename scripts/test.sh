#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ suites, the engine and
# installer checks, the page tests in headless Chromium, the real-window
# tests under Xvfb and a short run of every fuzz target. All of them are
# registered with ctest. Without arguments it then runs the C++ suites once
# more under AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   scripts/test.sh ARGS...      only the first pass; ARGS go to ctest
#                                (for example -R desktop_e2e)
#   scripts/test.sh --sanitize   only the sanitizer pass: builds into
#                                build-sanitize/ and runs the C++ suites there.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
bash scripts/setup.sh

sanitize=0
everything=0
[ $# -eq 0 ] && everything=1
if [ "${1:-}" = "--sanitize" ]; then
  sanitize=1
  shift
fi

if ((sanitize)); then
  build_dir="${VELMARIN_BUILD_DIR:-build}-sanitize"
  VELMARIN_BUILD_DIR="$build_dir" bash scripts/build.sh -DVELMARIN_SANITIZE=ON
  # A leak, an overflow or undefined behaviour ends the test that caused it.
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
else
  build_dir="${VELMARIN_BUILD_DIR:-build}"
  bash scripts/build.sh
fi

xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  display=":$((90 + RANDOM % 100))"
  Xvfb "$display" -screen 0 1920x1200x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY="$display"
  sleep 1
fi

cd "$build_dir"
if ((sanitize)); then
  ctest --output-on-failure -j"$(nproc)" -L cpp "$@"
else
  ctest --output-on-failure -j"$(nproc)" "$@"
fi

if ((everything)); then
  cd "$root"
  bash scripts/test.sh --sanitize
fi
