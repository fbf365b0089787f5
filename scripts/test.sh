#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ suites, the engine and
# installer checks, the page tests in headless Chromium and the real-window
# tests under Xvfb. All of them are registered with ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
build_dir="${VELMARIN_BUILD_DIR:-build}"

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
ctest --output-on-failure -j"$(nproc)" "$@"
