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
#     run of every fuzz target, and builds only what those need (the target
#     velmarin_cpp_suites).
#
# With both passes, the second build runs at a lower priority while the
# first pass's tests run: those spend much of their time waiting on engines,
# servers and browsers, and on a small machine the build fits in between.
# Both take as many jobs as there are cores; the niceness keeps the tests
# first, and the build links a few programs at a time (VELMARIN_LINK_JOBS in
# CMakeLists.txt) so the sanitizer links do not run out of memory. Once the
# second build is done its tests start, at the usual priority, beside what is
# left of the first pass (mostly the window suites waiting on their
# scenarios); their output follows the first pass's.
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

# Both builds point the update feed at a loopback port where nothing
# listens: the windows the suites start outlive the page's first check, and
# that check then asks nothing beyond this machine, not even its resolver
# (tests/desktop/feed_on_loopback.sh holds it). A release build
# (scripts/release.sh) names the public feed itself.
test_feed=-DVELMARIN_UPDATE_ENDPOINT=https://127.0.0.1:0/latest.json
# The first pass keeps line tables and function names (enough for a
# backtrace and a debugger's stepping) without the full debug information of
# every type and variable, which costs a third of its compile time.
first_options=(-DVELMARIN_WERROR=ON "$test_feed"
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
checked_dir="${VELMARIN_BUILD_DIR:-build}-checked"
checked_options=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  -DVELMARIN_SANITIZE=ON -DVELMARIN_FUZZ=ON -DVELMARIN_WERROR=ON "$test_feed")

if ((checked)); then
  build_dir="$checked_dir"
  VELMARIN_BUILD_DIR="$checked_dir" VELMARIN_BUILD_TARGET=velmarin_cpp_suites \
    bash scripts/build.sh "${checked_options[@]}"
  # A leak, an overflow or undefined behaviour ends the test that caused it.
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
else
  build_dir="${VELMARIN_BUILD_DIR:-build}"
  bash scripts/build.sh "${first_options[@]}"
fi

# Without a display the window tests get a private Xvfb. Xvfb picks a free
# display number itself and writes it to the pipe once it accepts clients, so
# the number is one it really holds; if it ends first the pipe closes and the
# read comes back empty.
xvfb_pid=""
xvfb_started=""
xvfb_dir=""
checked_pid=""
checked_log=""
# The start time (clock ticks after boot, /proc/PID/stat) of process $1, or
# nothing when there is none. The name may hold blanks and parentheses, so
# fields are counted after the last ')': the start time is the twentieth.
start_time_of() {
  local stat fields
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
  read -r -a fields <<<"${stat##*)}"
  echo "${fields[19]:-}"
}
cleanup() {
  # Once Xvfb has ended and been reaped, its id may name another program:
  # only the process that still started when ours did is ours.
  if [ -n "$xvfb_pid" ] && [ -n "$xvfb_started" ] && [ "$(start_time_of "$xvfb_pid")" = "$xvfb_started" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    # Reaped here, as our own child, so it leaves no zombie behind.
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  if [ -n "$xvfb_dir" ]; then rm -rf "$xvfb_dir"; fi
  # The second pass, if the first ended before it did.
  if [ -n "$checked_pid" ]; then kill -- "-$checked_pid" 2>/dev/null || true; fi
  if [ -n "$checked_log" ]; then rm -f "$checked_log"; fi
  return 0
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  xvfb_dir="$(mktemp -d)"
  mkfifo "$xvfb_dir/displayfd"
  # -noreset: Xvfb otherwise resets whenever its last client leaves, and a
  # client connecting during the reset is dropped.
  Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp -noreset 3>"$xvfb_dir/displayfd" >"$xvfb_dir/log" 2>&1 &
  xvfb_pid=$!
  xvfb_started="$(start_time_of "$xvfb_pid")"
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

if ((everything)); then
  checked_log="$(mktemp)"
  # The second pass: its build at the lower priority, then its tests at the
  # usual one (a test held back by the niceness would run out of its waits
  # on a busy machine). Started with job control on, it gets a process group
  # of its own, so that the cleanup ends its compilers and tests too.
  set -m
  (
    if ! nice -n 10 env VELMARIN_BUILD_DIR="$checked_dir" VELMARIN_BUILD_TARGET=velmarin_cpp_suites \
      bash scripts/build.sh "${checked_options[@]}"; then
      echo "scripts/test.sh: the checked build failed; its output is above." >&2
      exit 1
    fi
    exec bash scripts/test.sh --checked
  ) >"$checked_log" 2>&1 &
  checked_pid=$!
  set +m
fi

# One suite per core, and at least four at once. Most suites spend their
# time waiting (on engines, servers, browsers, the window, the engines'
# simulated calendar), and each is made to pass on a machine several times
# busier than its cores; on two cores, two at a time had the rest of a pass
# queue behind the longest of those waits.
test_jobs="$(nproc)"
((test_jobs >= 4)) || test_jobs=4
cd "$build_dir"
if ((checked)); then
  ctest --output-on-failure -j"$test_jobs" -L '^(cpp|fuzz)$' "$@"
elif ((everything)); then
  # The fuzz targets run in the second pass, from its build.
  ctest --output-on-failure -j"$test_jobs" -LE '^fuzz$'
else
  ctest --output-on-failure -j"$test_jobs" "$@"
fi

if ((everything)); then
  # The first pass is over, so the second build no longer has anything to
  # make room for: on a machine that others keep busy, a build left at the
  # lower priority would get almost no time at all. Raising a priority needs
  # the right to (root has it); without it the build only finishes later.
  renice -n 0 -g "$checked_pid" >/dev/null 2>&1 || true
  cd "$root"
  checked_ok=1
  wait "$checked_pid" || checked_ok=0
  checked_pid=""
  cat "$checked_log"
  if ! ((checked_ok)); then
    echo "scripts/test.sh: the second pass failed; its output is above." >&2
    exit 1
  fi
fi
