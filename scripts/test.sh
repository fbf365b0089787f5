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
if ((sanitize)); then
  ctest --output-on-failure -j"$(nproc)" -L cpp "$@"
else
  ctest --output-on-failure -j"$(nproc)" "$@"
fi

if ((everything)); then
  cd "$root"
  bash scripts/test.sh --sanitize
fi
