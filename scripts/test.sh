#!/usr/bin/env bash
# Sets up, builds and runs every test, in two passes; all tests are
# registered with ctest, and both builds treat warnings as errors.
#
#  1. build/ (g++): the C++ suites, the engine and installer checks, the
#     page tests in headless Chromium, the real-window tests under Xvfb and
#     the lint (ctest label lint).
#  2. build-checked/ (clang++): one build under AddressSanitizer and
#     UndefinedBehaviorSanitizer, with Clang's thread-safety analysis, that
#     also holds the fuzz targets; it runs the C++ suites again and a short
#     run of every fuzz target.
#
#   scripts/test.sh              both passes
#   scripts/test.sh ARGS...      only the first pass; ARGS go to ctest
#                                (for example -R desktop_e2e)
#   scripts/test.sh --checked [ARGS...]
#                                only the second pass; ARGS go to ctest
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
bash scripts/setup.sh

checked=0
everything=0
[ $# -eq 0 ] && everything=1
if [ "${1:-}" = "--checked" ]; then
  checked=1
  shift
fi

if ((checked)); then
  build_dir="${VELMARIN_BUILD_DIR:-build}-checked"
  VELMARIN_BUILD_DIR="$build_dir" bash scripts/build.sh -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DVELMARIN_SANITIZE=ON -DVELMARIN_FUZZ=ON -DVELMARIN_WERROR=ON
  # A leak, an overflow or undefined behaviour ends the test that caused it.
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
else
  build_dir="${VELMARIN_BUILD_DIR:-build}"
  bash scripts/build.sh -DVELMARIN_WERROR=ON
fi

# Without a display the window tests get a private Xvfb. Xvfb picks a free
# display number itself and writes it to the pipe once it accepts clients, so
# the number is one it really holds; if it ends first the pipe closes and the
# read comes back empty.
xvfb_pid=""
xvfb_dir=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  [ -n "$xvfb_dir" ] && rm -rf "$xvfb_dir"
  return 0
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  xvfb_dir="$(mktemp -d)"
  mkfifo "$xvfb_dir/displayfd"
  Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp 3>"$xvfb_dir/displayfd" >"$xvfb_dir/log" 2>&1 &
  xvfb_pid=$!
  display_number=""
  read -r -t 120 display_number <"$xvfb_dir/displayfd" || true
  if [ -z "$display_number" ]; then
    if kill -0 "$xvfb_pid" 2>/dev/null; then
      echo "scripts/test.sh: Xvfb gave no display number within 120 s." >&2
    else
      echo "scripts/test.sh: Xvfb ended at start: $(tail -n 3 "$xvfb_dir/log" | tr '\n' ' ')" >&2
    fi
    exit 1
  fi
  export DISPLAY=":$display_number"
fi

cd "$build_dir"
if ((checked)); then
  ctest --output-on-failure -j"$(nproc)" -L '^(cpp|fuzz)$' "$@"
elif ((everything)); then
  # The fuzz targets run in the second pass, from its build.
  ctest --output-on-failure -j"$(nproc)" -LE '^fuzz$'
else
  ctest --output-on-failure -j"$(nproc)" "$@"
fi

if ((everything)); then
  cd "$root"
  bash scripts/test.sh --checked
fi
